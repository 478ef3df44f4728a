// Where the settings live and which folders a fresh install protects.
#pragma once

#include <string>

namespace brenix::platform {

inline constexpr const char* kAppIdentifier = "com.brenix.davevezorizoro";

// Full path of the settings file, as text.
std::string settings_file_path();

// For the system service: the settings file and the file holding the key
// that seals the token, both at fixed places instead of the user's folders.
// Call before the settings are first loaded.
void use_service_locations(std::string settings_file, std::string key_file);

// The key file set by use_service_locations, or empty.
std::string service_key_file();
// The settings file set by use_service_locations, or empty.
std::string service_settings_file();

// The user's usual document folders, as text.
struct UserFolders {
    std::string documents;
    std::string desktop;
    std::string downloads;
    std::string pictures;
    std::string videos;
};

UserFolders user_folders();

}  // namespace brenix::platform
