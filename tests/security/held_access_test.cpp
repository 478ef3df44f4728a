// What one user does to a file of theirs never holds another user's access
// to theirs for longer than the stall guard's limit: real users, a real
// preserver holding first touches.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/preservation.h"
#include "security/user_program.h"
#include "service/guard_fixture.h"
#include "support/temp_dir.h"

namespace brenix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A user's write lease on a fresh file of theirs, SIGIO ignored, and a read
// of it through the same descriptor: the guard's open of the file for that
// read's event would wait the kernel's lease-break time (45 s here) on the
// thread that answers every first touch. Another user's read of a file of
// theirs meanwhile goes on at once.
TEST(HeldAccess, AUsersWriteLeaseHoldsNoOtherUsersRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(have_test_users());
    ScopedEnv preservation_on("BRENIX_PRESERVE_MODE", std::nullopt);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto plain_home = dir / "plain";
    const auto admin_home = dir / "admin";
    ASSERT_TRUE(make_users_folder(plain_home, kPlainUser));
    ASSERT_TRUE(make_users_folder(admin_home, kAdminUser));
    platform::PreservationSettings settings;
    settings.vault_folders = {dir / "boveda"};
    auto created = platform::create_preserver(settings);
    ASSERT_TRUE(created) << created.error();
    auto preserver = std::move(created.value());
    ASSERT_TRUE(preserver->watch(plain_home));
    ASSERT_TRUE(preserver->watch(admin_home));

    // The other user's file, written before (its first touch is yet to come).
    UserProgram writer(
        kAdminUser, "import sys\nopen(sys.argv[1], 'w').write('x' * 5000)\nprint('ok', flush=True)",
        {(admin_home / "informe.txt").string()});
    ASSERT_EQ(writer.read_line(20s), "ok");

    UserProgram lease(kPlainUser, R"(
import fcntl, os, signal, sys, time
signal.signal(signal.SIGIO, signal.SIG_IGN)
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
os.write(fd, b'y' * 5000)
for _ in range(500):
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        break
    except OSError:
        time.sleep(0.01)
else:
    print('no lease', flush=True)
    sys.exit(1)
print('leased', flush=True)
os.pread(fd, 100, 0)
print('read', flush=True)
time.sleep(120)
)",
                      {(plain_home / "fresco.bin").string()});
    ASSERT_EQ(lease.read_line(20s), "leased");
    std::this_thread::sleep_for(300ms);  // its read's event is with the guard

    const auto start = std::chrono::steady_clock::now();
    UserProgram reader(kAdminUser, "import sys\nopen(sys.argv[1]).read()\nprint('ok', flush=True)",
                       {(admin_home / "informe.txt").string()});
    EXPECT_EQ(reader.read_line(10s), "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace brenix::testing
