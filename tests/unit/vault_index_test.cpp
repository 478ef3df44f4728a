#include "platform/linux/vault_index.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace brenix::platform {
namespace {

NameEvent name_of(std::uint32_t uid, int i, std::size_t length = 100) {
    NameEvent n;
    n.kind = NameKind::Create;
    n.path = "/w/" + std::to_string(uid) + "/" + std::to_string(i) + std::string(length, 'n');
    n.at_ns = 1000 + i;
    n.pid = 4242;
    n.uid = uid;
    return n;
}

// One user making names without end (create, rename, delete of long names)
// takes only that user's share of the history: the oldest of that user's go,
// every other user's stay, and the total is what the vault's cap counts.
TEST(VaultIndex, EachUsersNameHistoryIsBoundedToItsShare) {
    testing::TempDir dir;
    constexpr std::uint64_t share = 64 * 1024;
    const auto path = (dir / "index.db").string();
    {
        auto index = VaultIndex::open(path, share);
        ASSERT_TRUE(index) << index.error();
        ASSERT_TRUE((*index)->add_all({}, {name_of(1001, 0), name_of(1001, 1)}));
        for (int batch = 0; batch < 20; ++batch) {
            std::vector<NameEvent> flood;
            for (int i = 0; i < 100; ++i)
                flood.push_back(name_of(1000, batch * 100 + i, 250));
            ASSERT_TRUE((*index)->add_all({}, flood));
        }
        EXPECT_LE((*index)->names_bytes(), share + 2 * name_bytes(name_of(1001, 0)));
    }
    // Counted again from the database when opened.
    auto index = VaultIndex::open(path, share);
    ASSERT_TRUE(index) << index.error();
    const auto names = (*index)->names_between(0, INT64_MAX);
    std::uint64_t flood_bytes = 0;
    std::size_t others = 0;
    std::int64_t oldest_flood = INT64_MAX;
    for (const auto& n : names) {
        if (n.uid == 1000) {
            flood_bytes += name_bytes(n);
            oldest_flood = std::min(oldest_flood, n.at_ns);
        } else {
            ++others;
        }
    }
    EXPECT_EQ(others, 2u);
    EXPECT_LE(flood_bytes, share);
    EXPECT_GT(flood_bytes, share / 2);
    // The newest of the flood stay.
    EXPECT_GT(oldest_flood, 1000 + 1000);
    EXPECT_EQ((*index)->names_bytes(), flood_bytes + 2 * name_bytes(name_of(1001, 0)));
}

}  // namespace
}  // namespace brenix::platform
