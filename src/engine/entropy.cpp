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

namespace {

struct BlockMeasure {
    bool dense = false;
    double entropy = 0.0;
};

// Counts the `n` bytes at `p` into `counts` (zeroed first) and judges them.
BlockMeasure measure_block(const std::uint8_t* p, std::size_t n, std::uint32_t (&counts)[256]) {
    const auto& clog = count_log_table();
    // Four count tables, one per byte lane, as shannon_entropy() keeps
    // eight; 32-bit counts: some processors add into 16-bit counters in
    // memory at half the speed (the whole judgement of a file took 1.4x).
    constexpr int kLanes = 4;
    std::uint32_t lanes[kLanes][256] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        lanes[0][p[i]]++;
        lanes[1][p[i + 1]]++;
        lanes[2][p[i + 2]]++;
        lanes[3][p[i + 3]]++;
    }
    for (; i < n; ++i)
        lanes[0][p[i]]++;
    std::uint64_t squares = 0;
    double c_log_c = 0.0;
    for (int v = 0; v < 256; ++v) {
        const std::uint32_t c = lanes[0][v] + lanes[1][v] + lanes[2][v] + lanes[3][v];
        counts[v] = c;
        squares += static_cast<std::uint64_t>(c) * c;
        c_log_c += clog[c];
    }
    const double dn = static_cast<double>(n);
    // Sum of (c - n/256)^2 / (n/256) = 256 * sum(c^2) / n - n.
    const double chi = 256.0 * static_cast<double>(squares) / dn - dn;
    return {chi < kDenseBlockChiSquare, std::log2(dn) - c_log_c / dn};
}

}  // namespace

BlockCounts judge_blocks(std::span<const std::uint8_t> bytes, ByteHistogram& histogram,
                         bool file_start) {
    BlockCounts out;
    std::uint32_t counts[256];
    bool first_dense = false;
    for (std::size_t start = 0; start < bytes.size(); start += kRandomnessBlock) {
        const std::size_t n = std::min(kRandomnessBlock, bytes.size() - start);
        const BlockMeasure m = measure_block(bytes.data() + start, n, counts);
        for (int v = 0; v < 256; ++v)
            histogram.counts[v] += counts[v];
        histogram.total += n;
        if (n < kRandomnessMinimumBlock) continue;
        ++out.blocks;
        if (m.dense) ++out.dense;
        if (start == 0) first_dense = m.dense;
        if (m.entropy > out.max_block_entropy) out.max_block_entropy = m.entropy;
    }
    if (file_start && !first_dense && bytes.size() >= kKeptHeader + kMinimumPastHeader) {
        const std::size_t n = std::min(kRandomnessBlock, bytes.size() - kKeptHeader);
        const BlockMeasure m = measure_block(bytes.data() + kKeptHeader, n, counts);
        if (m.dense) {
            ++out.blocks;
            ++out.dense;
            if (m.entropy > out.max_block_entropy) out.max_block_entropy = m.entropy;
        }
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
