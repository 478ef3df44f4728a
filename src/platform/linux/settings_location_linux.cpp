#include <mutex>

#include "platform/files.h"
#include "platform/linux/xdg_dirs.h"
#include "platform/settings_location.h"

namespace brenix::platform {
namespace {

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
