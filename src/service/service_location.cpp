/*
 * Picks the socket path, from the environment or the default, and checks for its file before a
 * connection is tried.
 */
#include "service/service_location.h"

#include <cstdlib>
#include <filesystem>

namespace brenix {

std::string service_socket_path() {
    const char* set = std::getenv("BRENIX_GUARD_SOCKET");
    if (set != nullptr && set[0] != '\0') return set;
    return kDefaultSocketPath;
}

bool service_may_exist(const std::string& socket_path) {
    std::error_code ec;
    // A check that fails, say for lack of permission on the folder, counts as present.
    return std::filesystem::exists(socket_path, ec) || ec;
}

}  // namespace brenix
