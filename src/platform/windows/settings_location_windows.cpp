// Settings file under the roaming application-data folder; default folders
// under the user's profile. Both come from the environment as the system
// sets it for the session.
#include "platform/settings_location.h"
#include "platform/windows/win32.h"

namespace brenix::platform {
namespace {

// Unset, or not Unicode text (an unpaired surrogate), reads as empty.
std::string variable_text(const wchar_t* name) {
    const auto value = win32::environment_variable(name);
    if (!value || win32::has_unpaired_surrogate(*value)) return {};
    return win32::narrow(*value);
}

}  // namespace

std::string settings_file_path() {
    if (auto fixed = service_settings_file(); !fixed.empty()) return fixed;
    return variable_text(L"APPDATA") + "\\" + kAppIdentifier + "\\config.json";
}

UserFolders user_folders() {
    const std::string home = variable_text(L"USERPROFILE");
    return UserFolders{home + "\\Documents", home + "\\Desktop", home + "\\Downloads",
                       home + "\\Pictures", home + "\\Videos"};
}

}  // namespace brenix::platform
