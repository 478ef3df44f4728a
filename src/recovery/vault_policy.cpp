/*
 * Does the vault's arithmetic on sizes and times; the caller acts on the results, and the fill
 * passed in is left unchanged.
 */
#include "recovery/vault_policy.h"

#include <algorithm>
#include <limits>

namespace brenix::recovery {

std::uint64_t default_vault_cap(std::uint64_t free_bytes) {
    return free_bytes / 10;
}

KeepBy keep_by(std::uint64_t size, std::uint64_t size_limit) {
    if (size > size_limit) return KeepBy::Link;
    return size <= kPackedMax ? KeepBy::Pack : KeepBy::OwnCopy;
}

std::uint64_t pack_end_after(std::uint64_t end, std::uint64_t size) {
    // Rounds up to a whole block: end 4096 and size 100 give 8192.
    return (end + size + kPackAlign - 1) / kPackAlign * kPackAlign;
}

bool pack_takes(std::uint64_t end, std::uint64_t size) {
    return end + size <= kPackBytes;
}

std::optional<std::uint64_t> room_for(const VaultFill& fill, std::uint64_t need) {
    if (need > fill.cap) return std::nullopt;
    // With a cap of 6400, a need of 1000 asks for 1100, and 6350 is held to 6400.
    return std::min(fill.cap, need + fill.cap / 64);
}

bool wants_trim(const VaultFill& fill) {
    return fill.used() > fill.cap - fill.cap / 32;
}

std::uint64_t trim_room(const VaultFill& fill) {
    // Twice the margin in wants_trim, so a trimmed vault does not ask again at once.
    return fill.cap / 16;
}

std::int64_t evictable_before(std::int64_t now_ns) {
    return now_ns - kMinKeepNs;
}

std::size_t entries_to_drop(const std::vector<VaultEntry>& oldest, const VaultFill& fill,
                            std::uint64_t want) {
    std::uint64_t used = fill.used();
    std::size_t n = 0;
    // Links count as dropped but free nothing. With cap 100, used 95, want 20 and sizes 10, a
    // link, 10, the result is 3.
    for (; n < oldest.size() && used + want > fill.cap; ++n)
        if (oldest[n].kind != EntryKind::Link) used -= std::min(used, oldest[n].size);
    return n;
}

std::int64_t retention_cutoff(std::int64_t now_ns, std::uint64_t retention_seconds) {
    // Longer retentions are clamped, as their nanoseconds would overflow.
    constexpr auto kMaxSeconds =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
    const auto seconds = static_cast<std::int64_t>(std::min(retention_seconds, kMaxSeconds));
    return now_ns - seconds * 1'000'000'000;
}

}  // namespace brenix::recovery
