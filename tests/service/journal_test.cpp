// Threats reach the systemd journal as structured entries. A private
// journald runs in a mount namespace of its own (a tmpfs over /run), the real
// brenix-guard logs to it, and journalctl reads the fields back.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "service/guard_fixture.h"

namespace brenix::testing {
namespace {

TEST(GuardJournal, ThreatsAreStructuredJournalEntries) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private journal";
    if (std::system("command -v unshare >/dev/null && test -x /lib/systemd/systemd-journald") !=
        0) {
        GTEST_SKIP() << "unshare or systemd-journald missing";
    }
    GuardFixture guard;
    const auto out = guard.root() / "entries.json";
    const auto script = guard.root() / "journal.sh";
    const std::string threat = (guard.watched() / "nomina.locked").string();
    std::ofstream(script) << "set -u\n"
                          << "mount -t tmpfs tmpfs /run || exit 3\n"
                          << "mkdir -p /run/systemd/journal\n"
                          << "/lib/systemd/systemd-journald >/dev/null 2>&1 &\n"
                          << "JOURNALD=$!\n"
                          << "for i in $(seq 100); do [ -S /run/systemd/journal/socket ] && "
                             "break; sleep 0.1; done\n"
                          << "BRENIX_LOG=warn " << BRENIX_GUARD_PATH << " --foreground --config "
                          << (guard.root() / "config").string() << " --state "
                          << guard.state_dir().string() << " --socket " << guard.socket_path()
                          << " 2>" << (guard.root() / "guard.log").string() << " &\n"
                          << "GUARD=$!\n"
                          << "for i in $(seq 100); do [ -S " << guard.socket_path()
                          << " ] && break; sleep 0.1; done\n"
                          << "sleep 0.5\n"
                          << "echo cifrado > " << threat << "\n"
                          << "for i in $(seq 100); do\n"
                          << "  journalctl --directory /run/log/journal/* -o json MESSAGE_ID="
                          << platform::kThreatMessageId << " > " << out.string() << " 2>/dev/null\n"
                          << "  [ -s " << out.string() << " ] && break; sleep 0.2\n"
                          << "done\n"
                          << "kill $GUARD $JOURNALD; wait\n";
    const std::string command =
        "timeout 120 unshare --mount --propagation private sh " + script.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << guard.log_text();

    std::ifstream in(out);
    std::string line;
    ASSERT_TRUE(std::getline(in, line))
        << "no entry in the journal; guard log: " << guard.log_text();
    const auto entry = nlohmann::json::parse(line);
    EXPECT_EQ(entry["MESSAGE_ID"], platform::kThreatMessageId);
    EXPECT_EQ(entry["PRIORITY"], "2");  // Critical
    EXPECT_EQ(entry["BRENIX_THREAT_TYPE"], "RansomwareExtension");
    EXPECT_EQ(entry["BRENIX_SEVERITY"], "Critical");
    EXPECT_EQ(entry["BRENIX_FILE_PATH"], threat);
    EXPECT_EQ(entry["BRENIX_ACTION"], "Alerted");
    EXPECT_EQ(entry["BRENIX_THREAT_ID"].get<std::string>().size(), 36u);
    EXPECT_TRUE(entry["MESSAGE"].get<std::string>().find("EXTENSIÓN RANSOMWARE") !=
                std::string::npos)
        << entry.dump();
    for (const char* field : {"BRENIX_PROCESS_NAME", "BRENIX_PROCESS_PID", "BRENIX_ENTROPY"}) {
        EXPECT_TRUE(entry.contains(field)) << field;
    }
}

}  // namespace
}  // namespace brenix::testing
