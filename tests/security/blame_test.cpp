// Who is stopped for a file: the process that wrote it, never one that only
// held or closed its descriptor, and never another user's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "security/user_program.h"
#include "service/guard_fixture.h"

namespace brenix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The writer of an encrypted file hands its descriptor over a Unix socket to
// another user's service and closes its own copy: the service's close is the
// last one. The writer is stopped; the service goes on.
TEST(Blame, ADescriptorPassedToAnotherUsersServiceStopsItsWriterNotTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for second users";
    ASSERT_TRUE(have_test_users());
    GuardFixture guard;
    guard.set_setting("auto_kill_process", true);
    const auto folder = guard.watched() / "plain";
    ASSERT_TRUE(make_users_folder(folder, kPlainUser));
    guard.start();
    auto root_client = guard.connect();

    const std::string address = "brenix-test-blame-" + std::to_string(::getpid());
    UserProgram service(kAdminUser, R"(
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind('\0' + sys.argv[1])
s.listen(1)
print(os.getpid(), flush=True)
c, _ = s.accept()
msg, fds, _, _ = socket.recv_fds(c, 16, 1)
time.sleep(0.2)
for fd in fds:
    os.close(fd)
print('closed', flush=True)
time.sleep(120)
)",
                        {address});
    const auto service_pid = service.read_line(20s);
    ASSERT_TRUE(service_pid);

    const std::string target = (folder / "informe.docx.locked").string();
    UserProgram writer(kPlainUser, R"(
import os, socket, sys, time
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT, 0o600)
os.write(fd, os.urandom(8192))
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect('\0' + sys.argv[1])
print(os.getpid(), flush=True)
socket.send_fds(s, [b'x'], [fd])
os.close(fd)
time.sleep(120)
)",
                       {address, target});
    const auto writer_pid = writer.read_line(20s);
    ASSERT_TRUE(writer_pid);
    ASSERT_EQ(service.read_line(20s), "closed");

    ASSERT_TRUE(root_client->saw_threat_for(target));
    for (int i = 0; i < 100 && !has_ended(*writer_pid); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(has_ended(*writer_pid)) << "the writer runs on";
    EXPECT_FALSE(has_ended(*service_pid)) << "the other user's service was stopped";
}

}  // namespace
}  // namespace brenix::testing
