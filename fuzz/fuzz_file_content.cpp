// Fuzz target: the content judgement on file bytes of any kind (an attacker
// writes what it likes). The input is a file's content, judged whole, and
// also as the head and tail samples of a larger file, the size of which the
// first bytes choose. It must not fail or read outside the samples, must give
// the same answer twice, and name a format exactly when it says the content
// is one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/file_rules.h"
#include "engine/formats.h"
#include "fuzz_support.h"

namespace {

void check(std::span<const std::span<const std::uint8_t>> samples, std::uint64_t size) {
    const auto a = brenix::judge_samples(samples, size);
    const auto b = brenix::judge_samples(samples, size);
    const std::string what = "size " + std::to_string(size);
    FUZZ_CHECK(a.has_value() == b.has_value(), what);
    if (!a) return;
    FUZZ_CHECK(a->content == b->content && a->format == b->format, what);
    FUZZ_CHECK(a->entropy >= 0.0 && a->entropy <= 8.0, what);
    FUZZ_CHECK(a->format.has_value() == (a->content == brenix::ContentClass::KnownFormat), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> whole(data, size);
    const std::span<const std::uint8_t> one[] = {whole};
    check(one, size);

    // The same bytes as the head and tail of a larger file.
    if (size < 16) return 0;
    std::uint64_t declared = 0;
    for (int i = 0; i < 8; ++i)
        declared = declared << 8 | data[i];
    const std::size_t half = size / 2;
    const std::span<const std::uint8_t> head = whole.first(half);
    const std::span<const std::uint8_t> tail = whole.subspan(half);
    declared = std::max<std::uint64_t>(declared % (std::uint64_t{1} << 40), size + 1);
    const std::span<const std::uint8_t> two[] = {head, tail};
    check(two, declared);
    return 0;
}
