// The system service exists on Linux only; on Windows the programs always
// run their own engine.
#include "platform/local_socket.h"

namespace brenix::platform {

Result<std::unique_ptr<LocalListener>> listen_local(const std::string&) {
    return Failure{"el servicio del sistema no está disponible en Windows"};
}

Result<std::unique_ptr<LocalStream>> connect_local(const std::string&) {
    return Failure{"el servicio del sistema no está disponible en Windows"};
}

bool folder_owned_by_user(std::uint32_t, const std::string&) {
    return false;
}

bool owned_by_user(std::uint32_t, const std::string&) {
    return false;
}

}  // namespace brenix::platform
