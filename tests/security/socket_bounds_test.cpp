// The guard's socket as a local user without rights would attack it: real
// second users (setpriv) running real clients against the real guard.
// Whatever one user sends or leaves unread, the guard keeps answering the
// others, its memory stays bounded, and a user sees only what is theirs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "security/user_program.h"
#include "service/guard_fixture.h"
#include "support/headless_process.h"

namespace brenix::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Opens `argv[2]` connections and holds them; prints how many the guard
// refused (it says so in one line and closes), then sleeps.
constexpr const char* kConnectionFlood = R"(
import socket, sys, time
socks = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    socks.append(s)
refused = 0
deadline = time.time() + 10
for s in socks:
    s.settimeout(max(0.05, min(1.0, deadline - time.time())))
    try:
        if b'demasiadas conexiones' in s.recv(4096):
            refused += 1
    except socket.timeout:
        pass
print(len(socks), refused, flush=True)
time.sleep(120)
)";

// Over `argv[2]` connections, sends `argv[3]` request lines of `argv[4]`
// bytes each (the id carries them), as fast as the guard takes them, and
// never reads; prints "sent" after 5 s and holds the connections.
constexpr const char* kUnreadFlood = R"(
import socket, sys, time
path, count, lines, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
line = b'{"id":"' + b'x' * size + b'","cmd":"cmd_get_stats"}\n'
pending = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.setblocking(False)
    pending.append([s, memoryview(line * lines)])
deadline = time.time() + 5
while time.time() < deadline and any(len(p[1]) for p in pending):
    for p in pending:
        if len(p[1]):
            try:
                p[1] = p[1][p[0].send(p[1][:1 << 20]):]
            except BlockingIOError:
                pass
    time.sleep(0.01)
print("sent", flush=True)
time.sleep(120)
)";

TEST(SocketBounds, OneUsersConnectionsAreBoundedAndOthersStillServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for second users";
    ASSERT_TRUE(have_test_users());
    GuardFixture guard;
    guard.start();
    UserProgram flood(kPlainUser, kConnectionFlood, {guard.socket_path(), "300"});
    const auto counts = flood.read_line(60s);
    ASSERT_TRUE(counts.has_value()) << guard.log_text();
    EXPECT_EQ(*counts, "300 268") << "opened, refused";

    // Another user, and root, are served while the flood holds its share.
    HeadlessProcess member(guard.client_script(kAdminUser, BRENIX_HEADLESS_PATH, true), {});
    EXPECT_EQ(member.call("cmd_get_stats")["ok"]["status"], "active");
    EXPECT_EQ(guard.connect()->call("cmd_get_stats")["ok"]["status"], "active");
    EXPECT_TRUE(guard.log_text().find("Conexión rechazada") != std::string::npos);
}

// A connection that never asks anything holds a place of its user's (and
// the guard's threads) for nothing: it is closed. One that asked once may
// stay and listen for events.
TEST(SocketBounds, AConnectionThatAsksNothingIsClosedAndAListenerStays) {
    GuardFixture guard;
    guard.start({"--request-seconds", "1"});
    auto silent = guard.connect(/*silent=*/true);
    auto listener = guard.connect();
    ASSERT_EQ(listener->call("cmd_get_stats")["ok"]["status"], "active");
    EXPECT_TRUE(silent->closed_by_guard(10s));
    EXPECT_FALSE(listener->closed_by_guard(3s));
    EXPECT_NE(guard.log_text().find("ninguna petición desde que se conectó"), std::string::npos);
}

TEST(SocketBounds, LongRequestsAndUnreadAnswersKeepTheGuardsMemoryBounded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for second users";
    ASSERT_TRUE(have_test_users());
    GuardFixture guard;
    guard.start();
    const long before = guard.rss_kib();
    // A user without rights: 16 MB lines on 20 connections. An administrator
    // (in the group): 40 answers of 900 KB each on 4 connections, unread.
    UserProgram lines(kPlainUser, kUnreadFlood, {guard.socket_path(), "20", "1", "16000000"});
    UserProgram unread(kAdminUser, kUnreadFlood, {guard.socket_path(), "4", "40", "900000"}, true);
    ASSERT_EQ(lines.read_line(60s), "sent");
    ASSERT_EQ(unread.read_line(60s), "sent");
    const long during = guard.rss_kib();
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine (256 MB): resident
    // memory says nothing of the guard's own bounds there.
    (void)during;
    (void)before;
#else
    EXPECT_LT(during, 128 * 1024) << "KiB; " << before << " KiB before";
#endif
    // The guard still answers, at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(guard.connect()->call("cmd_get_stats")["ok"]["status"], "active");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(SocketBounds, AnOverlongLineGetsAClearAnswerAndTheConnectionGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for second users";
    ASSERT_TRUE(have_test_users());
    GuardFixture guard;
    guard.start();
    constexpr const char* kOverlong = R"(
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b'{"id":"' + b'x' * 100000 + b'","cmd":"cmd_get_stats"}\n{"id":2,"cmd":"cmd_get_stats"}\n')
f = s.makefile('rb')
for _ in range(2):
    print(f.readline().decode().strip()[:4000], flush=True)
)";
    UserProgram user(kPlainUser, kOverlong, {guard.socket_path()});
    EXPECT_EQ(user.read_line(20s),
              R"({"id":null,"error":"la petición supera el tamaño máximo de 64 KiB"})");
    const auto second = user.read_line(20s);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(json::parse(*second)["ok"]["status"], "active");
}

// --- what a user sees ------------------------------------------------------

// A client program running as `user`, without the user's groups.
std::filesystem::path client_as(const GuardFixture& guard, const char* user) {
    return guard.client_script(user, BRENIX_HEADLESS_PATH, false);
}

TEST(WhatAUserSees, TheHealthReportListsOnlyTheirOwnFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for second users";
    ASSERT_TRUE(have_test_users());
    GuardFixture guard;
    const auto plain_home = guard.root() / "plain";
    const auto admin_home = guard.root() / "admin";
    for (const auto& [folder, user] :
         {std::pair{plain_home, kPlainUser}, std::pair{admin_home, kAdminUser}}) {
        std::filesystem::create_directories(folder / "Documentos");
        const passwd* pw = ::getpwnam(user);
        ASSERT_EQ(::chown(folder.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    guard.set_folders("monitored_paths",
                      {plain_home / "Documentos", admin_home / "Documentos", guard.watched()});
    guard.start();

    HeadlessProcess plain(client_as(guard, kPlainUser), {});
    const auto health = plain.call("cmd_get_health")["ok"];
    ASSERT_EQ(health["folders"].size(), 1u) << health;
    EXPECT_EQ(health["folders"][0]["path"], (plain_home / "Documentos").string());
    EXPECT_EQ(health["folders_watched"], 1);
    EXPECT_EQ(health["folders_not_watched"], 0);
    EXPECT_EQ(health["can_configure"], false);
    // The service's administrators see every folder.
    EXPECT_EQ(guard.connect()->call("cmd_get_health")["ok"]["folders"].size(), 3u);
}

// A user's --standalone program on folders the service already protects is
// its client, though the service's settings are not the user's to read.
TEST(WhatAUserSees, AUsersStandaloneProgramOnTheServicesFoldersIsItsClient) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for second users";
    ASSERT_TRUE(have_test_users());
    GuardFixture guard;
    const passwd* pw = ::getpwnam(kPlainUser);
    const auto home = guard.root() / "plain";
    const auto settings = home / ".config/com.brenix.davevezorizoro/config.json";
    std::filesystem::create_directories(home / "Documentos");
    std::filesystem::create_directories(settings.parent_path());
    const json config = {{"telegram_token", nullptr},
                         {"telegram_chat_id", nullptr},
                         {"protection_active", false},
                         {"auto_kill_process", false},
                         {"monitored_paths", {(home / "Documentos").string()}},
                         {"honeypot_paths", json::array()},
                         {"start_with_windows", false}};
    std::ofstream(settings) << config.dump();
    for (const auto& e : std::filesystem::recursive_directory_iterator(home))
        ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
    guard.set_folders("monitored_paths", {home / "Documentos"});
    guard.start();

    const auto script = guard.root() / "standalone.sh";
    std::ofstream(script) << "#!/bin/sh\nexec setpriv --reuid=" << kPlainUser
                          << " --regid=" << kPlainUser
                          << " --clear-groups env HOME=" << home.string()
                          << " XDG_CONFIG_HOME=" << (home / ".config").string()
                          << " XDG_DATA_HOME=" << (home / ".local/share").string()
                          << " BRENIX_GUARD_SOCKET=" << guard.socket_path() << " "
                          << BRENIX_HEADLESS_PATH << " --standalone\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    HeadlessProcess standalone(script, {});
    EXPECT_EQ(standalone.call("cmd_get_health")["ok"]["can_configure"], false);
    EXPECT_NE(standalone.stderr_text().find("el servicio del sistema ya protege"),
              std::string::npos)
        << standalone.stderr_text();
}

TEST(WhatAUserSees, AFileMadeAtAThreatsPathInASharedFolderShowsNoOneElsesThreat) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for second users";
    ASSERT_TRUE(have_test_users());
    GuardFixture guard;
    // A folder everyone may write in, as /tmp is.
    const auto shared = guard.watched() / "compartida";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    guard.start();
    auto root_client = guard.connect();
    const std::string theirs = write_threat_file(shared, "de-otro");
    ASSERT_TRUE(root_client->saw_threat_for(theirs));
    // The event goes out just before the record is kept.
    for (int i = 0; i < 200 && root_client->call("cmd_get_events")["ok"].empty(); ++i)
        std::this_thread::sleep_for(50ms);
    std::filesystem::remove(theirs);

    // The plain user makes a file of their own at that very path.
    UserProgram planted(kPlainUser,
                        "import sys\nopen(sys.argv[1], 'w').write('mio')\nprint('ok', flush=True)",
                        {theirs});
    ASSERT_EQ(planted.read_line(20s), "ok");
    HeadlessProcess plain(client_as(guard, kPlainUser), {});
    const auto events = plain.call("cmd_get_events");
    ASSERT_TRUE(events["ok"].is_array()) << events;
    for (const auto& event : events["ok"])
        EXPECT_NE(event["file_path"], theirs) << event;
}

}  // namespace
}  // namespace brenix::testing
