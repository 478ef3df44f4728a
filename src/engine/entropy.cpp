// Shannon entropy and the block randomness test: the engine's hot loops,
// kept apart so that they alone are built with -O3.
#include "engine/entropy.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace brenix {
namespace {

// c * log2(c) for every count a block can hold.
const std::array<double, kRandomnessBlock + 1>& count_log_table() {
    static const auto table = [] {
        std::array<double, kRandomnessBlock + 1> t{};
        for (std::size_t c = 1; c <= kRandomnessBlock; ++c) {
            const double d = static_cast<double>(c);
            t[c] = d * std::log2(d);
        }
        return t;
    }();
    return table;
}

}  // namespace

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

BlockCounts judge_blocks(std::span<const std::uint8_t> bytes, ByteHistogram& histogram) {
    const auto& clog = count_log_table();
    BlockCounts out;
    for (std::size_t start = 0; start < bytes.size(); start += kRandomnessBlock) {
        const std::size_t n = std::min(kRandomnessBlock, bytes.size() - start);
        const std::uint8_t* p = bytes.data() + start;
        constexpr int kLanes = 4;
        std::uint16_t counts[kLanes][256] = {};
        std::size_t i = 0;
        for (; i + kLanes <= n; i += kLanes) {
            counts[0][p[i]]++;
            counts[1][p[i + 1]]++;
            counts[2][p[i + 2]]++;
            counts[3][p[i + 3]]++;
        }
        for (; i < n; ++i)
            counts[0][p[i]]++;
        std::uint64_t squares = 0;
        double c_log_c = 0.0;
        for (int v = 0; v < 256; ++v) {
            const std::uint32_t c = static_cast<std::uint32_t>(counts[0][v]) + counts[1][v] +
                                    counts[2][v] + counts[3][v];
            histogram.counts[v] += c;
            squares += static_cast<std::uint64_t>(c) * c;
            c_log_c += clog[c];
        }
        histogram.total += n;
        if (n < kRandomnessMinimumBlock) continue;
        const double dn = static_cast<double>(n);
        // Sum of (c - n/256)^2 / (n/256) = 256 * sum(c^2) / n - n.
        const double chi = 256.0 * static_cast<double>(squares) / dn - dn;
        ++out.blocks;
        if (chi < kDenseBlockChiSquare) ++out.dense;
        const double h = std::log2(dn) - c_log_c / dn;
        if (h > out.max_block_entropy) out.max_block_entropy = h;
    }
    return out;
}

double chi_square(const ByteHistogram& histogram) {
    if (histogram.total == 0) return 0.0;
    const double expected = static_cast<double>(histogram.total) / 256.0;
    double chi = 0.0;
    for (const std::uint64_t c : histogram.counts) {
        const double d = static_cast<double>(c) - expected;
        chi += d * d / expected;
    }
    return chi;
}

double shannon_entropy(const ByteHistogram& histogram) {
    if (histogram.total == 0) return 0.0;
    const double total = static_cast<double>(histogram.total);
    double h = 0.0;
    for (const std::uint64_t c : histogram.counts) {
        if (c == 0) continue;
        const double prob = static_cast<double>(c) / total;
        h -= prob * std::log2(prob);
    }
    return h;
}

}  // namespace brenix
