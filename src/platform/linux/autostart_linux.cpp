// Start with the session on Linux: an XDG autostart Desktop Entry.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/json_text.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/linux/desktop_entry.h"
#include "platform/linux/xdg_dirs.h"

namespace brenix::platform {
namespace {

Result<std::string> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Failure{"/proc/self/exe: " + ec.message()};
    return path.string();
}

}  // namespace

Status set_session_autostart(bool enable) {
    const std::string folder = xdg::config_home() + "/autostart";
    const std::string entry = folder + "/" + kAutostartName + ".desktop";
    if (!enable) {
        if (::unlink(entry.c_str()) == 0) return Status::success();
        const int err = errno;
        // No folder or no entry: nothing is registered, which is what was asked.
        if (err == ENOENT || err == ENOTDIR) return Status::success();
        return Failure{entry + ": " + std::generic_category().message(err)};
    }
    auto exe = executable_path();
    if (!exe) return Failure{exe.error()};
    // Desktop entries are UTF-8; any other path could not be named in one.
    if (!json_text::is_valid_utf8(*exe)) {
        return Failure{json_text::repair_utf8(*exe) + ": path is not valid UTF-8"};
    }
    if (Status made = create_folders(folder); !made) return made;
    return write_file_replacing(entry, xdg::autostart_entry_text(kAutostartName, *exe));
}

}  // namespace brenix::platform
