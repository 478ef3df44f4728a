// Measures of a byte sample: Shannon entropy, and a randomness test by
// blocks that tells ciphertext from text and from most compressed data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brenix {

// 0 to 8; 0 for an empty sample. Summed in double precision in ascending
// byte-value order.
double shannon_entropy(std::span<const std::uint8_t> bytes);

// Blocks of a sample are judged one by one, so that a few encrypted
// kilobytes inside a document still show.
inline constexpr std::size_t kRandomnessBlock = 4096;
// A shorter last block is judged only from this size on.
inline constexpr std::size_t kRandomnessMinimumBlock = 512;
// Chi-square of a block's byte counts against even counts, 255 degrees of
// freedom: below this the block is dense (ciphertext or compressed data).
// Random 4 KiB blocks stay below about 330; text lies in the thousands.
inline constexpr double kDenseBlockChiSquare = 390.0;
// Chi-square of a whole sample whose blocks are all dense: below this it is
// taken for ciphertext. Compressed formats keep a small bias that grows
// with the sample (deflate reaches 350 and more over 64 KiB); random data
// exceeds 345 about once in ten thousand samples.
inline constexpr double kNearRandomChiSquare = 345.0;

// Some attackers leave a file's first bytes plain, so that its header still
// names its type, and encrypt the rest. When the first block of a file is
// not dense, the block that starts this far in is judged as well: dense, it
// counts as one more dense block. Only a file with no dense block otherwise
// changes class by it (from plain to partly dense); measured over some 32 000
// system files, those were nearly all intact images and archives of known
// formats, which stay known.
inline constexpr std::size_t kKeptHeader = 512;
// A file's bytes past a kept header are judged from this many on. The
// block threshold holds for short blocks too: random bytes give a chi-square
// of 255 on average whatever their number, but less skewed data passes as
// dense the shorter the block (text is still far above it at 256 bytes).
inline constexpr std::size_t kMinimumPastHeader = 256;

struct BlockCounts {
    std::size_t blocks = 0;  // blocks judged
    std::size_t dense = 0;   // of them, dense
    // The highest Shannon entropy of a judged block, in bits per byte.
    double max_block_entropy = 0.0;
};

// Byte counts of everything measured so far.
struct ByteHistogram {
    std::uint64_t counts[256] = {};
    std::uint64_t total = 0;
};

// Judges each block of `bytes` and adds its bytes to `histogram`. With
// `file_start`, `bytes` starts the file: the block past a kept header is
// judged too (its bytes are not counted twice).
BlockCounts judge_blocks(std::span<const std::uint8_t> bytes, ByteHistogram& histogram,
                         bool file_start = false);

double chi_square(const ByteHistogram& histogram);
double shannon_entropy(const ByteHistogram& histogram);

}  // namespace brenix
