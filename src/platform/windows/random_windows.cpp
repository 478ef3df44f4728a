// Random bytes from the system's preferred generator.
#include "platform/windows/win32.h"
// bcrypt.h needs the base types of windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "platform/random.h"

namespace brenix::platform {

void random_bytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const std::size_t n = std::min<std::size_t>(out.size(), 1u << 30);
        const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // Predictable identifiers or file names are worse than stopping.
        if (status < 0) std::abort();
        out = out.subspan(n);
    }
}

}  // namespace brenix::platform
