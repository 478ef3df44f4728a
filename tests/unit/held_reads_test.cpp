#include "engine/held_reads.h"

#include <gtest/gtest.h>

namespace brenix {
namespace {

using Clock = HeldReads::Clock;

ChangeRecord change_of(const char* path) {
    ChangeRecord r;
    r.kind = ChangeKind::Create;
    r.paths = {path};
    return r;
}

TEST(HeldReads, AChangeIsLookedAtAgainUntilItWaitedTooLong) {
    HeldReads held;
    const auto t0 = Clock::now();
    ASSERT_TRUE(held.hold(change_of("/w/a.cry"), t0, t0));
    EXPECT_TRUE(held.due(t0).empty());
    ASSERT_EQ(held.next(), t0 + HeldReads::kRetry);
    const auto again = held.due(t0 + HeldReads::kRetry);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].first, t0);
    EXPECT_FALSE(held.next());
    // Still held at the lease-break time's end: judged as it is.
    EXPECT_FALSE(held.hold(change_of("/w/a.cry"), t0, t0 + HeldReads::kGiveUp));
}

TEST(HeldReads, HeldChangesAreBounded) {
    HeldReads held;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < HeldReads::kMaxHeld; ++i)
        ASSERT_TRUE(held.hold(change_of("/w/a"), t0, t0));
    EXPECT_FALSE(held.hold(change_of("/w/b"), t0, t0));
}

TEST(HeldReads, AWritersBlockedFilesCountOncePerFileWithinTheWindow) {
    HeldReads held;
    const auto t0 = Clock::now();
    EXPECT_EQ(held.blocked_by(7, "/w/a", t0), 1u);
    EXPECT_EQ(held.blocked_by(7, "/w/a", t0), 1u);
    EXPECT_EQ(held.blocked_by(8, "/w/b", t0), 1u);
    EXPECT_EQ(held.blocked_by(7, "/w/b", t0), 2u);
    EXPECT_EQ(held.blocked_by(7, "/w/c", t0 + HeldReads::kBlockedWindow), 1u);
}

}  // namespace
}  // namespace brenix
