// Files that are not there to be read, met by the real brenix-headless: its
// own standard input named as a file, and watched files that the guard has no
// right to read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;

// The console's own requests must not be read as the file's content.
TEST(SpecialFiles, EntropyOfStandardInputIsRefusedAndTheRequestsAfterItAnswered) {
    TempDir home;
    HeadlessProcess p(testing::isolated_home_environment(home.path()));
    constexpr int kFollowing = 600;
    std::string batch =
        json{{"id", 0}, {"cmd", "cmd_test_entropy"}, {"args", {{"filePath", "/dev/stdin"}}}}.dump();
    for (int id = 1; id <= kFollowing; ++id)
        batch += "\n" + json{{"id", id}, {"cmd", "cmd_get_events"}}.dump();
    // One write, so that the requests wait in the pipe while the first is answered.
    p.send_line(batch);

    std::set<int> answered;
    for (int i = 0; i <= kFollowing; ++i) {
        const auto line = p.read_line(std::chrono::seconds(30));
        ASSERT_TRUE(line) << answered.size() << " answers; stderr: " << p.stderr_text();
        const json answer = json::parse(*line);
        const int id = answer["id"];
        if (id == 0) {
            EXPECT_EQ(answer, (json{{"id", 0}, {"error", "No se pudo leer el archivo"}}));
        } else {
            EXPECT_EQ(answer["ok"], json::array());
        }
        answered.insert(id);
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kFollowing + 1));
}

constexpr unsigned kNobody = 65534;

void chown_tree(const fs::path& root) {
    ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
}

// Root reads any file: the guard runs here as an unprivileged user in a home
// of its own, and the files are root's with no permissions at all.
TEST(SpecialFiles, UnreadableFilesAreLoggedOnceAndJudgeNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the guard as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    TempDir home;
    const fs::path watched = home / "Documentos";
    fs::create_directories(watched);
    const fs::path launcher = home / "guard-as-nobody";
    testing::write_file(launcher, std::string("#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 "
                                              "--regid=65534 --clear-groups '") +
                                      BRENIX_HEADLESS_PATH + "'\n");
    fs::permissions(launcher, fs::perms::owner_all);
    chown_tree(home.path());
    ASSERT_EQ(::chown(launcher.c_str(), 0, 0), 0);

    auto env = testing::isolated_home_environment(home.path());
    env["BRENIX_LOG"] = "warn";
    HeadlessProcess p(launcher, env);
    const json config = {{"telegram_token", nullptr},
                         {"telegram_chat_id", nullptr},
                         {"protection_active", false},
                         {"auto_kill_process", true},
                         {"monitored_paths", {watched.string()}},
                         {"honeypot_paths", {watched.string()}},
                         {"start_with_windows", false}};
    ASSERT_EQ(p.call("cmd_save_config", {{"config", config}})["ok"], nullptr) << p.stderr_text();
    ASSERT_EQ(p.call("cmd_start_protection")["ok"], "Protección activada");

    for (int i = 0; i < 8; ++i) {
        const fs::path file = watched / ("cifrado" + std::to_string(i) + ".bin");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const std::string bytes = testing::random_bytes_string(65536, static_cast<unsigned>(i));
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // Judged after the eight: the only threat.
    const fs::path marker = watched / "fin.locked";
    testing::write_file(marker, "m");
    const auto event = p.next_event(std::chrono::seconds(20));
    ASSERT_TRUE(event) << p.stderr_text();
    EXPECT_EQ((*event)["payload"]["file_path"], marker.string());
    EXPECT_EQ(p.call("cmd_get_stats")["ok"]["threats_blocked"], 1);

    const std::string err = p.stderr_text();
    const std::string warning = "Archivo ilegible: " + (watched / "cifrado").string();
    const auto first = err.find(warning);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find("(Permission denied)", first), std::string::npos) << err;
    EXPECT_EQ(err.find("Archivo ilegible"), err.rfind("Archivo ilegible")) << err;
}

}  // namespace
}  // namespace brenix
