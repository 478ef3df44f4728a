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
#include "security/two_homes.h"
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
    TwoHomes homes;
    ASSERT_TRUE(homes.start({}));
    const auto& plain_home = homes.plain;
    const auto& admin_home = homes.admin;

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

// A user's tree of 100,000 folders moved into their watched folder: every
// folder is marked, and meanwhile another user's first reads of their own
// files go on within the stall guard's limit.
TEST(HeldAccess, ALargeTreeMovedInHoldsNoOtherUsersRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(have_test_users());
    ScopedEnv preservation_on("BRENIX_PRESERVE_MODE", std::nullopt);
    TwoHomes homes;
    platform::PreservationSettings settings;
    settings.folders_per_user = 1'000'000;
    ASSERT_TRUE(homes.start(settings));

    UserProgram tree(kPlainUser, R"(
import os, sys
top = os.path.join(sys.argv[1], 'arbol')
for i in range(400):
    for j in range(250):
        os.makedirs(os.path.join(top, 'a%d' % i, 'b%d' % j))
print('made', flush=True)
)",
                     {homes.outside.string()});
    ASSERT_EQ(tree.read_line(120s), "made");
    // The other user's files, written before (their first touches yet to
    // come), read one after another while the tree comes in.
    UserProgram reader(kAdminUser, R"(
import os, sys, time
for i in range(300):
    open(os.path.join(sys.argv[1], 'doc%d.txt' % i), 'w').write('x' * 3000)
print('ready', flush=True)
worst = 0.0
end = time.monotonic() + float(sys.argv[2])
i = 0
while time.monotonic() < end and i < 300:
    start = time.monotonic()
    open(os.path.join(sys.argv[1], 'doc%d.txt' % i)).read()
    worst = max(worst, time.monotonic() - start)
    i += 1
    time.sleep(0.02)
print('%.3f' % worst, flush=True)
)",
                       {homes.admin.string(), "8"});
    ASSERT_EQ(reader.read_line(60s), "ready");
    fs::rename(homes.outside / "arbol", homes.plain / "arbol");
    const auto worst = reader.read_line(60s);
    ASSERT_TRUE(worst);
    EXPECT_LT(std::stod(*worst), 3.0) << "the other user's read waited";
    EXPECT_EQ(homes.preserver->health().stalls, 0u);
    // The deepest folders of the tree are watched too, in time: a file there
    // is kept at its first read.
    const auto deep = homes.plain / "arbol" / "a399" / "b249" / "nota.txt";
    write_file(deep, "contenido");
    const auto copied = homes.preserver->health().copied;
    const std::string cat = "cat '" + deep.string() + "' > /dev/null";
    for (int i = 0; i < 100 && homes.preserver->health().copied == copied; ++i) {
        ASSERT_EQ(std::system(cat.c_str()), 0);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(homes.preserver->health().copied, copied);
}

}  // namespace
}  // namespace brenix::testing
