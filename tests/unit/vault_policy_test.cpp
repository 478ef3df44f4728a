// What a vault keeps and lets go, from sizes and times alone.
#include <gtest/gtest.h>

#include <vector>

#include "recovery/vault_policy.h"

namespace brenix::recovery {
namespace {

// Checks the vault's decisions with plain values: sizes, limits and a fixed clock go in, and a
// choice, a number or a count comes out, so no file is touched and no test depends on another. The
// cases sit on the edges, the last value accepted beside the first one refused. They go from how a
// file is kept, through its place in a pack and the room made for it, to which entries are dropped
// and when.
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::int64_t kSecond = 1'000'000'000;

VaultEntry entry(std::uint64_t size, EntryKind kind = EntryKind::Copy) {
    VaultEntry e;
    e.size = size;
    e.kind = kind;
    return e;
}

// Both bounds are inclusive: kPackedMax bytes still go in a pack, and a file of exactly the limit
// still gets its own copy. The limit wins over the packed size.
TEST(VaultPolicy, EachFileIsKeptTheCheapestWayItsSizeAllows) {
    const struct {
        std::uint64_t size;
        std::uint64_t limit;
        KeepBy how;
    } cases[] = {
        {1, 100 * kMiB, KeepBy::Pack},
        {kPackedMax, 100 * kMiB, KeepBy::Pack},
        {kPackedMax + 1, 100 * kMiB, KeepBy::OwnCopy},
        {100 * kMiB, 100 * kMiB, KeepBy::OwnCopy},
        {100 * kMiB + 1, 100 * kMiB, KeepBy::Link},
        // A limit below the packed size links even small files.
        {10, 5, KeepBy::Link},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keep_by(c.size, c.limit), c.how) << c.size << " bytes, limit " << c.limit;
}

TEST(VaultPolicy, PackedCopiesStartOnBlocksOfTheirOwnAndAPackClosesWhenFull) {
    EXPECT_EQ(pack_end_after(0, 1), kPackAlign);
    EXPECT_EQ(pack_end_after(0, kPackAlign), kPackAlign);
    // The copy starts at kPackAlign and ends one byte past 2 * kPackAlign, so the end rounds up to
    // the third block.
    EXPECT_EQ(pack_end_after(kPackAlign, kPackAlign + 1), 3 * kPackAlign);
    EXPECT_TRUE(pack_takes(kPackBytes - kPackedMax, kPackedMax));
    EXPECT_FALSE(pack_takes(kPackBytes - kPackedMax, kPackedMax + 1));
}

TEST(VaultPolicy, RoomIsMadeALittleBeyondTheNeedAndTrimmedAheadOfIt) {
    // The cap comes first, then two amounts that both count as used: 60 + 2 = 62 MiB, which leaves
    // 2 MiB free.
    const VaultFill fill{64 * kMiB, 60 * kMiB, 2 * kMiB};
    EXPECT_EQ(fill.used(), 62 * kMiB);
    EXPECT_TRUE(fill.fits(2 * kMiB));
    EXPECT_FALSE(fill.fits(2 * kMiB + 1));
    EXPECT_EQ(room_for(fill, 3 * kMiB), 4 * kMiB);
    // Never more than the whole vault, and nothing for a file larger than it.
    EXPECT_EQ(room_for(fill, 64 * kMiB), 64 * kMiB);
    EXPECT_EQ(room_for(fill, 64 * kMiB + 1), std::nullopt);
    // Trimmed once less than a thirty-second is free, to a sixteenth free.
    EXPECT_FALSE(wants_trim({64 * kMiB, 62 * kMiB, 0}));
    // A thirty-second of 64 MiB is 2 MiB. With 62 MiB used exactly that is free, which is still
    // enough; one more byte tips it.
    EXPECT_TRUE(wants_trim({64 * kMiB, 62 * kMiB, 1}));
    EXPECT_EQ(trim_room(fill), 4 * kMiB);
    EXPECT_EQ(default_vault_cap(1000 * kMiB), 100 * kMiB);
}

// The result is a count from the front of the list. Wanting 6 MiB with 2 free, the first entry
// brings 5, the link adds nothing and the third reaches 6, so three go.
TEST(VaultPolicy, TheOldestEntriesGoUntilTheRoomWantedIsFreeAndLinksFreeNone) {
    const std::vector<VaultEntry> oldest = {entry(3 * kMiB), entry(50 * kMiB, EntryKind::Link),
                                            entry(1 * kMiB), entry(4 * kMiB)};
    const struct {
        const char* what;
        VaultFill fill;
        std::uint64_t want;
        std::size_t drop;
    } cases[] = {
        {"room enough already", {64 * kMiB, 10 * kMiB, 0}, 4 * kMiB, 0},
        {"the first frees enough", {64 * kMiB, 62 * kMiB, 0}, 4 * kMiB, 1},
        {"a link on the way goes but frees nothing", {64 * kMiB, 62 * kMiB, 0}, 6 * kMiB, 3},
        {"names count against the cap", {64 * kMiB, 59 * kMiB, 3 * kMiB}, 6 * kMiB, 3},
        {"all of them, and still not enough", {64 * kMiB, 64 * kMiB, 0}, 20 * kMiB, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entries_to_drop(oldest, c.fill, c.want), c.drop) << c.what;
}

TEST(VaultPolicy, RecentEntriesStayAndRetentionEndsOldOnes) {
    const std::int64_t now = 1'800'000'000 * kSecond;
    EXPECT_EQ(evictable_before(now), now - 600 * kSecond);
    EXPECT_EQ(retention_cutoff(now, 86400), now - 86400 * kSecond);
    // A retention longer than time itself keeps everything, without
    // overflowing.
    EXPECT_LT(retention_cutoff(now, ~std::uint64_t{0}), 0);
}

}  // namespace
}  // namespace brenix::recovery
