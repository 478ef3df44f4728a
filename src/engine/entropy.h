// Shannon entropy of a byte sample in bits per byte.
#pragma once

#include <cstdint>
#include <span>

namespace brenix {

// 0 to 8; 0 for an empty sample. Summed in double precision in ascending
// byte-value order.
double shannon_entropy(std::span<const std::uint8_t> bytes);

}  // namespace brenix
