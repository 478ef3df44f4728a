// The kernel's limit on inotify watches, lowered for real: the guard must say
// which folders it could not watch instead of claiming protection. The limit
// is per user and machine-wide, so this runs alone and puts the limit back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/text.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;

constexpr const char* kLimitFile = "/proc/sys/fs/inotify/max_user_watches";

std::string text(const fs::path& p) {
    return platform::path_text(p);
}

// inotify watches held by this user's processes right now.
long watches_in_use() {
    long count = 0;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        std::ifstream status(proc.path() / "status");
        std::string line;
        bool mine = false;
        while (std::getline(status, line)) {
            if (line.starts_with("Uid:")) {
                mine = std::stol(line.substr(4)) == static_cast<long>(::getuid());
                break;
            }
        }
        if (!mine) continue;
        std::error_code inner;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fdinfo", inner)) {
            std::ifstream info(fd.path());
            while (std::getline(info, line)) {
                if (line.starts_with("inotify wd:")) ++count;
            }
        }
    }
    return count;
}

class LoweredWatchLimit {
  public:
    explicit LoweredWatchLimit(long limit) {
        std::ifstream in(kLimitFile);
        in >> original_;
        std::ofstream out(kLimitFile);
        out << limit;
        out.flush();
        lowered_ = static_cast<bool>(out);
    }
    ~LoweredWatchLimit() {
        std::ofstream out(kLimitFile);
        out << original_;
    }
    bool lowered() const { return lowered_; }

  private:
    long original_ = 0;
    bool lowered_ = false;
};

TEST(WatchLimit, RefusedWatchesAreReportedNotHidden) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to lower " << kLimitFile;
    TempDir home;
    const fs::path root = home / "Documentos";
    for (int i = 0; i < 20; ++i)
        fs::create_directories(root / ("carpeta" + std::to_string(i)));

    auto env = testing::isolated_home_environment(home.path());
    env["BRENIX_LOG"] = "error";
    // The limit is inotify's; fanotify (chosen for root) watches no folders.
    env["BRENIX_WATCHER"] = "inotify";
    HeadlessProcess p(env);
    const json config = {{"telegram_token", nullptr},       {"telegram_chat_id", nullptr},
                         {"protection_active", false},      {"auto_kill_process", true},
                         {"monitored_paths", {text(root)}}, {"honeypot_paths", json::array()},
                         {"start_with_windows", false}};
    ASSERT_EQ(p.call("cmd_save_config", {{"config", config}})["ok"], nullptr);

    // Room for the root and a few folders below it, not for all of them.
    LoweredWatchLimit limit(watches_in_use() + 4);
    if (!limit.lowered()) GTEST_SKIP() << "cannot write " << kLimitFile;
    ASSERT_EQ(p.call("cmd_start_protection")["ok"], "Protección activada");
    const json h = p.call("cmd_get_health")["ok"];
    ASSERT_EQ(h["folders"].size(), 1u) << h;
    EXPECT_EQ(h["folders"][0]["state"], "partial") << h;
    EXPECT_NE(h["folders"][0]["reason"].get<std::string>().find("No space left on device"),
              std::string::npos)
        << h;
    EXPECT_GE(h["watches_refused"].get<int>(), 1) << h;
    EXPECT_EQ(h["folders_watched"], 1) << h;
    // At the default level, and once for the burst rather than once per folder.
    // The watcher reports its failures on its own thread: the line may follow
    // the answer.
    std::string log = p.stderr_text();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.find("Vigilancia incompleta") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = p.stderr_text();
    }
    const auto first = log.find("Vigilancia incompleta");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Vigilancia incompleta", first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace brenix
