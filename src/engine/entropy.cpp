// Shannon entropy of a byte sample: the engine's hot loop, kept apart so that
// it alone is built with -O3.
#include "engine/entropy.h"

#include <cmath>

namespace brenix {

double shannon_entropy(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return 0.0;
    // Eight count tables, one per byte lane, so that a run of one byte value
    // does not serialise every increment on the same counter.
    constexpr int kLanes = 8;
    std::uint32_t counts[kLanes][256] = {};
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        counts[0][p[i]]++;
        counts[1][p[i + 1]]++;
        counts[2][p[i + 2]]++;
        counts[3][p[i + 3]]++;
        counts[4][p[i + 4]]++;
        counts[5][p[i + 5]]++;
        counts[6][p[i + 6]]++;
        counts[7][p[i + 7]]++;
    }
    for (; i < n; ++i)
        counts[0][p[i]]++;

    const double total = static_cast<double>(n);
    double h = 0.0;
    for (int v = 0; v < 256; ++v) {
        std::uint32_t c = 0;
        for (int lane = 0; lane < kLanes; ++lane)
            c += counts[lane][v];
        if (c == 0) continue;
        const double prob = static_cast<double>(c) / total;
        h -= prob * std::log2(prob);
    }
    return h;
}

}  // namespace brenix
