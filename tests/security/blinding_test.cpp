// A process in a watched folder cannot blind the rules: files it keeps from
// the guard's reads are judged once they can be read, and keeping them so is
// itself a sign of an attack.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "security/user_program.h"
#include "service/guard_fixture.h"

namespace brenix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An encryptor that takes a write lease on each file it writes and lets go
// only once the guard has tried to read it: the guard's read fails then
// (and breaks the lease). The encryptor is stopped all the same.
TEST(Blinding, AnEncryptorThatHoldsLeasesOnWhatItWritesIsStopped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for second users";
    ASSERT_TRUE(have_test_users());
    GuardFixture guard;
    guard.set_setting("auto_kill_process", true);
    const auto folder = guard.watched() / "plain";
    ASSERT_TRUE(make_users_folder(folder, kPlainUser));
    const passwd* pw = ::getpwnam(kPlainUser);
    for (int i = 0; i < 8; ++i) {
        const auto doc = folder / ("informe" + std::to_string(i) + ".txt");
        std::ofstream(doc) << std::string(6000, static_cast<char>('a' + i)) << "\n";
        ASSERT_EQ(::chown(doc.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    guard.start();
    auto root_client = guard.connect();

    UserProgram encryptor(kPlainUser, R"(
import fcntl, glob, os, signal, sys, time
broken = []
signal.signal(signal.SIGIO, lambda *_: broken.append(1))
print(os.getpid(), flush=True)
for doc in sorted(glob.glob(os.path.join(sys.argv[1], '*.txt'))):
    data = open(doc, 'rb').read()
    fd = os.open(doc + '.cry', os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
    broken.clear()
    os.write(fd, os.urandom(len(data)))
    # Held until the guard's read breaks the lease.
    for _ in range(200):
        if broken:
            break
        time.sleep(0.05)
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    os.close(fd)
    os.unlink(doc)
    print('turned', doc, 'read' if broken else 'unread', flush=True)
print('finished', flush=True)
time.sleep(120)
)",
                          {folder.string()});
    const auto pid = encryptor.read_line(20s);
    ASSERT_TRUE(pid);
    bool finished = false;
    while (const auto line = encryptor.read_line(60s)) {
        if (*line == "finished") {
            finished = true;
            break;
        }
    }
    for (int i = 0; i < 100 && !has_ended(*pid); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(finished) << "the encryptor turned every file";
    EXPECT_TRUE(has_ended(*pid)) << "the encryptor runs on";
}

}  // namespace
}  // namespace brenix::testing
