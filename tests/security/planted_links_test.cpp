// Links a user plants where the guard, as root, writes: a folder of theirs
// replaced by a link to a folder of root's must never lead the guard's write
// there, and what the guard makes in a user's folder is that user's.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/decoys.h"
#include "security/user_program.h"
#include "service/guard_fixture.h"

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

}  // namespace
}  // namespace brenix::testing
