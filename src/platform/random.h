// The operating system's random source.
#pragma once

#include <cstdint>
#include <span>

namespace brenix::platform {

// Fills `out` with random bytes. The OS source does not fail in practice; if
// it ever does, the process is ended rather than using predictable bytes.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace brenix::platform
