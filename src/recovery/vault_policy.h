// What a vault keeps, and what it lets go: how each file is kept, when the
// vault makes room and how much, which entries go first, and how long any
// stays. Sizes in bytes, times in nanoseconds since 1970.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "recovery/records.h"

namespace brenix::recovery {

// A vault entry younger than this is not pushed out to make room: it may be
// the original of a file under attack right now.
constexpr std::int64_t kMinKeepNs = std::int64_t{10} * 60 * 1'000'000'000;
// Files up to this size are copied into a pack file rather than into a file
// of their own: making a file costs more than copying this much, and a small
// file's clone saves nothing.
constexpr std::uint64_t kPackedMax = 64 * 1024;
// A pack is closed once this full, and a new one begun.
constexpr std::uint64_t kPackBytes = 16ull << 20;
// Each copy in a pack starts on a block of its own, so that dropping it
// frees its blocks.
constexpr std::uint64_t kPackAlign = 4096;
// Entries let go at once.
constexpr std::int64_t kDropBatch = 256;

// How full a vault is: its copies and its history of names, against its cap.
struct VaultFill {
    std::uint64_t cap = 0;
    std::uint64_t bytes = 0;
    std::uint64_t names = 0;

    std::uint64_t used() const { return bytes + names; }
    // Whether `size` more bytes fit.
    bool fits(std::uint64_t size) const { return used() + size <= cap; }
};

// A vault's cap when the settings give none: a tenth of the space free.
std::uint64_t default_vault_cap(std::uint64_t free_bytes);

// How a file of `size` bytes is kept. A file larger than `size_limit` is
// linked, which guards against deletion and replacement only.
enum class KeepBy : std::uint8_t { Pack, OwnCopy, Link };
KeepBy keep_by(std::uint64_t size, std::uint64_t size_limit);

// Where the next copy of `size` bytes goes in a pack filled up to `end`.
std::uint64_t pack_end_after(std::uint64_t end, std::uint64_t size);
// Whether a pack filled up to `end` takes `size` more bytes.
bool pack_takes(std::uint64_t end, std::uint64_t size);

// How much room a first touch that needs `need` bytes makes: a little more
// than asked, so that a full vault is not searched again at the next one;
// none when the file is larger than the whole vault.
std::optional<std::uint64_t> room_for(const VaultFill& fill, std::uint64_t need);
// Whether a vault nearly full is trimmed ahead of need, and the room it is
// trimmed to (a sixteenth of it free).
bool wants_trim(const VaultFill& fill);
std::uint64_t trim_room(const VaultFill& fill);

// Entries kept before this time may be pushed out to make room.
std::int64_t evictable_before(std::int64_t now_ns);
// Of `oldest` (oldest first, none newer than evictable_before()), how many
// go to leave `want` bytes free; links take no room and free none.
std::size_t entries_to_drop(const std::vector<VaultEntry>& oldest, const VaultFill& fill,
                            std::uint64_t want);

// Entries and names from before this time are let go.
std::int64_t retention_cutoff(std::int64_t now_ns, std::uint64_t retention_seconds);

}  // namespace brenix::recovery
