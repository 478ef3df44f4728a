// Links a user plants where the guard, as root, writes: a folder of theirs
// replaced by a link to a folder of root's must never lead the guard's write
// there, and what the guard makes in a user's folder is that user's. Vaults
// stay where they belong or are not made at all.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/decoys.h"
#include "platform/preservation.h"
#include "security/user_program.h"
#include "service/guard_fixture.h"
#include "support/temp_dir.h"

namespace brenix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PlantedLinks, ADecoyFolderReplacedByALinkLeadsNoWriteToRootsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for second users";
    ASSERT_TRUE(have_test_users());
    GuardFixture guard;
    const passwd* pw = ::getpwnam(kPlainUser);
    const auto home = guard.root() / "home";
    fs::create_directories(home / "Escritorio");
    ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(::chown((home / "Escritorio").c_str(), pw->pw_uid, pw->pw_gid), 0);
    const auto roots = guard.root() / "solo-root";
    fs::create_directories(roots);
    ::chmod(roots.c_str(), 0700);
    // The user puts a link where a folder of theirs is expected.
    UserProgram plant(
        kPlainUser, "import os, sys\nos.symlink(sys.argv[1], sys.argv[2])\nprint('ok', flush=True)",
        {roots.string(), (home / "Documentos").string()});
    ASSERT_EQ(plant.read_line(20s), "ok");
    guard.set_folders("honeypot_paths", {home / "Documentos", home / "Escritorio"});
    guard.start();

    const std::string name(DECOY_FILE_NAME);
    EXPECT_FALSE(fs::exists(roots / name)) << "the decoy went through the link";
    // The decoy in the user's real folder is made, and is the user's.
    struct stat st {};
    ASSERT_EQ(::stat((home / "Escritorio" / name).c_str(), &st), 0) << guard.log_text();
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(guard.connect()->call("cmd_get_stats")["ok"]["honeypots_active"], 1);
}

// Preservation's vaults, with preservation on in this test alone.
class VaultPlace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        fs::create_directories(data_);
    }
    std::unique_ptr<platform::Preserver> start(std::vector<fs::path> vault_folders) {
        platform::PreservationSettings settings;
        settings.vault_folders = std::move(vault_folders);
        auto created = platform::create_preserver(settings);
        EXPECT_TRUE(created) << (created ? "" : created.error());
        return created ? std::move(created.value()) : nullptr;
    }

    ScopedEnv preservation_on_{"BRENIX_PRESERVE_MODE", std::nullopt};
    TempDir dir_;
    fs::path data_ = dir_ / "datos";
};

// A bind mount of a folder has the device of the filesystem it comes from:
// its vault is at the mount's own top, not at that filesystem's root.
TEST_F(VaultPlace, ABindMountedFolderKeepsItsVaultAtTheMount) {
    const auto source = dir_ / "origen";
    const auto mount = dir_ / "montado";
    fs::create_directories(source / "docs");
    fs::create_directories(mount);
    ASSERT_EQ(::mount(source.c_str(), mount.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    {
        auto p = start({});
        ASSERT_TRUE(p);
        const Status s = p->watch(mount / "docs");
        EXPECT_TRUE(s) << s.error();
        EXPECT_TRUE(fs::is_directory(mount / ".brenix-vault"));
    }
    ::umount2(mount.c_str(), MNT_DETACH);
}

// A vault folder of the settings that a link leads to is refused, and its
// filesystem gets no vault anywhere else: recovery is said to be unavailable.
TEST_F(VaultPlace, AVaultFolderReachedThroughALinkIsRefusedAndNoneIsMadeElsewhere) {
    const auto real = dir_ / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, dir_ / "enlace");
    auto p = start({dir_ / "enlace" / "boveda"});
    ASSERT_TRUE(p);
    const Status s = p->watch(data_);
    EXPECT_FALSE(s);
    EXPECT_FALSE(fs::exists(real / "boveda"));
}

// The attack of a user who wants root's files: an encryptor of theirs
// rewrites a kept file and is stopped; then another process of theirs puts a
// link to a folder of root's where the file's folder was. The restore that
// follows writes nothing there and moves nothing of root's away.
TEST_F(VaultPlace, ARestoreFollowsNoLinkPlantedAfterTheAttack) {
    ASSERT_TRUE(have_test_users());
    const passwd* pw = ::getpwnam(kPlainUser);
    ::chmod(dir_.path().c_str(), 0755);
    const auto sub = data_ / "sub";
    fs::create_directories(sub);
    std::ofstream(sub / "victim.conf") << "del usuario\n";
    for (const auto& p : {data_, sub, sub / "victim.conf"})
        ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
    const auto roots = dir_ / "de-root";
    fs::create_directories(roots);
    ::chmod(roots.c_str(), 0700);
    std::ofstream(roots / "victim.conf") << "de root\n";
    std::ofstream(roots / "otro.conf") << "otro de root\n";

    auto p = start({dir_ / "boveda"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->watch(data_));
    const std::int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    UserProgram attacker(kPlainUser, R"(
import os, sys
with open(sys.argv[1] + '/victim.conf', 'r+') as f:
    f.read()
    f.seek(0)
    f.write('cifrado!!!!')
open(sys.argv[1] + '/nuevo.locked', 'w').write('cifrado')
print(os.getpid(), flush=True)
)",
                         {sub.string()});
    const auto pid_line = attacker.read_line(20s);
    ASSERT_TRUE(pid_line.has_value());
    UserProgram planter(kPlainUser, R"(
import os, sys
os.rename(sys.argv[1], sys.argv[1] + '-movido')
os.symlink(sys.argv[2], sys.argv[1])
print('ok', flush=True)
)",
                        {sub.string(), roots.string()});
    ASSERT_EQ(planter.read_line(20s), "ok");

    const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(*pid_line));
    const auto report = p->restore(platform::AttackScope{{pid}, since, 0, {}});
    EXPECT_EQ(read_file(roots / "victim.conf"), "de root\n");
    EXPECT_EQ(read_file(roots / "otro.conf"), "otro de root\n");
    struct stat st {};
    ASSERT_EQ(::stat((roots / "victim.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(report.restored, 0u);
    EXPECT_FALSE(report.failed.empty());
}

}  // namespace
}  // namespace brenix::testing
