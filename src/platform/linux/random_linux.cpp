#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "platform/random.h"

namespace brenix::platform {

void random_bytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::fputs("brenix: the system random source failed\n", stderr);
        std::abort();
    }
}

}  // namespace brenix::platform
