#include <map>

#include "platform/files.h"
#include "platform/linux/xdg_dirs.h"
#include "platform/settings_location.h"

namespace brenix::platform {

std::string settings_file_path() {
    if (auto fixed = service_settings_file(); !fixed.empty()) return fixed;
    return xdg::config_home() + "/" + kAppIdentifier + "/config.json";
}

UserFolders user_folders() {
    const std::string home = xdg::home_dir();
    std::map<std::string, std::string> dirs;
    if (auto text = read_whole_file(xdg::config_home() + "/user-dirs.dirs")) {
        dirs = xdg::parse_user_dirs(*text, home);
    }
    auto pick = [&](const char* key, const char* fallback) {
        const auto it = dirs.find(key);
        return it != dirs.end() ? it->second : home + "/" + fallback;
    };
    return UserFolders{pick("DOCUMENTS", "Documents"), pick("DESKTOP", "Desktop"),
                       pick("DOWNLOAD", "Downloads"), pick("PICTURES", "Pictures"),
                       pick("VIDEOS", "Videos")};
}

}  // namespace brenix::platform
