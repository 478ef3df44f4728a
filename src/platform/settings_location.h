// Where the settings live and which folders a fresh install protects.
#pragma once

#include <string>

namespace brenix::platform {

inline constexpr const char* kAppIdentifier = "com.brenix.davevezorizoro";

// Full path of the settings file, as text.
std::string settings_file_path();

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
