// Where clients look for the system service.
#pragma once

#include <string>

namespace brenix {

inline constexpr const char* kDefaultSocketPath = "/run/brenix-davevezorizoro/guard.sock";

inline constexpr const char* kServiceAlreadyProtects =
    "el servicio del sistema ya protege estas carpetas; este programa funciona como su cliente";

// BRENIX_GUARD_SOCKET when set (tests, private instances), otherwise the
// service's fixed socket.
std::string service_socket_path();

// False when the socket file is plainly absent: no need to try connecting.
bool service_may_exist(const std::string& socket_path);

}  // namespace brenix
