// What one user's processes do in a watched folder takes only that user's
// share of what the guard keeps as root: the vault's history of names, and
// the folders marked (each pins kernel memory).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/linux/vault_index.h"
#include "platform/preservation.h"
#include "security/two_homes.h"
#include "security/user_program.h"
#include "service/guard_fixture.h"
#include "support/temp_dir.h"

namespace brenix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(NameHistory, OneUsersFloodOfNamesTakesOnlyThatUsersShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(have_test_users());
    ScopedEnv preservation_on("BRENIX_PRESERVE_MODE", std::nullopt);
    constexpr std::uint64_t share = 256 * 1024;
    platform::PreservationSettings settings;
    settings.name_history_per_user = share;
    TwoHomes homes;
    ASSERT_TRUE(homes.start(settings));
    const auto& plain_home = homes.plain;
    const auto& admin_home = homes.admin;
    auto& preserver = homes.preserver;

    UserProgram theirs(kAdminUser, R"(
import os, sys
for i in range(5):
    open(os.path.join(sys.argv[1], 'informe%d.txt' % i), 'w').write('x')
print('ok', flush=True)
)",
                       {admin_home.string()});
    ASSERT_EQ(theirs.read_line(20s), "ok");
    // Create, rename and delete of long names, as fast as it goes.
    UserProgram flood(kPlainUser, R"(
import os, sys
for i in range(3000):
    a = os.path.join(sys.argv[1], ('%05d' % i) + 'a' * 200)
    open(a, 'w').close()
    os.rename(a, a + 'b')
    os.unlink(a + 'b')
print('ok', flush=True)
)",
                      {plain_home.string()});
    ASSERT_EQ(flood.read_line(120s), "ok");
    std::this_thread::sleep_for(2s);  // its events read
    preserver.reset();                // and its index written

    auto index = platform::VaultIndex::open((homes.vault / "index.db").string(), share);
    ASSERT_TRUE(index) << index.error();
    const uid_t plain = ::getpwnam(kPlainUser)->pw_uid;
    const uid_t admin = ::getpwnam(kAdminUser)->pw_uid;
    std::uint64_t plain_bytes = 0;
    std::size_t admin_names = 0;
    for (const auto& n : (*index)->names_between(0, INT64_MAX)) {
        if (n.uid == plain) plain_bytes += platform::name_bytes(n);
        if (n.uid == admin) ++admin_names;
    }
    EXPECT_LE(plain_bytes, share);
    EXPECT_GT(plain_bytes, share / 2);
    EXPECT_GE(admin_names, 5u);
}

// Past a user's share of marked folders, that user's new folders are left
// unwatched and counted; another user's new folders are still watched.
TEST(FolderMarks, AUsersFoldersPastTheirShareAreLeftUnwatchedAndOthersStillWatched) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(have_test_users());
    ScopedEnv preservation_on("BRENIX_PRESERVE_MODE", std::nullopt);
    platform::PreservationSettings settings;
    settings.folders_per_user = 50;
    TwoHomes homes;
    ASSERT_TRUE(homes.start(settings));
    const auto& plain_home = homes.plain;
    const auto& admin_home = homes.admin;
    auto& preserver = homes.preserver;

    UserProgram flood(kPlainUser, R"(
import os, sys
for i in range(200):
    os.makedirs(os.path.join(sys.argv[1], 'c%d' % i))
print('ok', flush=True)
)",
                      {plain_home.string()});
    ASSERT_EQ(flood.read_line(60s), "ok");
    UserProgram theirs(kAdminUser, R"(
import os, sys, time
time.sleep(0.5)
os.makedirs(os.path.join(sys.argv[1], 'nueva'))
time.sleep(0.5)
open(os.path.join(sys.argv[1], 'nueva', 'informe.txt'), 'w').write('x' * 3000)
print('ok', flush=True)
)",
                       {admin_home.string()});
    ASSERT_EQ(theirs.read_line(60s), "ok");
    for (int i = 0; i < 100 && preserver->health().folders_unmarked < 150; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(preserver->health().folders_unmarked, 151u);  // the plain home is one of the 50

    const auto copied = preserver->health().copied;
    UserProgram reader(kAdminUser, "import sys\nopen(sys.argv[1]).read()\nprint('ok', flush=True)",
                       {(admin_home / "nueva" / "informe.txt").string()});
    ASSERT_EQ(reader.read_line(20s), "ok");
    EXPECT_EQ(preserver->health().copied, copied + 1);

    // Folders deleted give their places back.
    UserProgram again(kPlainUser, R"(
import os, sys, time
for i in range(200):
    os.rmdir(os.path.join(sys.argv[1], 'c%d' % i))
time.sleep(1)
for i in range(20):
    os.makedirs(os.path.join(sys.argv[1], 'd%d' % i))
print('ok', flush=True)
)",
                      {plain_home.string()});
    ASSERT_EQ(again.read_line(60s), "ok");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(preserver->health().folders_unmarked, 151u);
}

}  // namespace
}  // namespace brenix::testing
