// Settings file under the roaming application-data folder; default folders
// under the user's profile. Both come from the environment as the system
// sets it for the session.
#include <mutex>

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

std::mutex service_mutex;
std::string service_settings;
std::string service_key;

}  // namespace

void use_service_locations(std::string settings_file, std::string key_file) {
    std::lock_guard lock(service_mutex);
    service_settings = std::move(settings_file);
    service_key = std::move(key_file);
}

std::string service_key_file() {
    std::lock_guard lock(service_mutex);
    return service_key;
}

std::string settings_file_path() {
    {
        std::lock_guard lock(service_mutex);
        if (!service_settings.empty()) return service_settings;
    }
    return variable_text(L"APPDATA") + "\\" + kAppIdentifier + "\\config.json";
}

UserFolders user_folders() {
    const std::string home = variable_text(L"USERPROFILE");
    return UserFolders{home + "\\Documents", home + "\\Desktop", home + "\\Downloads",
                       home + "\\Pictures", home + "\\Videos"};
}

}  // namespace brenix::platform
