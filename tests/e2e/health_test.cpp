// What is watched and what is not, told truthfully: the health report and the
// start command through the real brenix-headless on real folders.
#include <gtest/gtest.h>

#include <unistd.h>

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
using testing::write_file;
using Clock = std::chrono::steady_clock;

// Compares what the program reports about its folders with what the tests do to them on disk. A
// test first calls the fixture's configure, which starts the process and saves the folder list;
// until then there is no process to ask. Protection begins only with the start command, after
// which the tests create, fill or remove folders and read both the health report and the threat
// events. The report is polled where the program has to notice a change by itself, and read once
// where a command must already have taken effect.
std::string text(const fs::path& p) {
    return platform::path_text(p);
}

class Health : public ::testing::Test {
  protected:
    // Leaves protection off. An empty `watcher` sets no variable, so the program chooses for
    // itself. A second call in one test replaces the process but keeps the home; the new process
    // is created before the old one is destroyed.
    void configure(const std::vector<fs::path>& folders, const std::string& watcher = "") {
        auto env = testing::isolated_home_environment(home_.path());
        env["BRENIX_LOG"] = "info";
        if (!watcher.empty()) env["BRENIX_WATCHER"] = watcher;
        p_ = std::make_unique<HeadlessProcess>(env);
        json paths = json::array();
        for (const auto& f : folders)
            paths.push_back(text(f));
        const json config = {{"telegram_token", nullptr},  {"telegram_chat_id", nullptr},
                             {"protection_active", false}, {"auto_kill_process", true},
                             {"monitored_paths", paths},   {"honeypot_paths", json::array()},
                             {"start_with_windows", false}};
        ASSERT_EQ(p_->call("cmd_save_config", {{"config", config}})["ok"], nullptr);
    }

    json health() { return p_->call("cmd_get_health")["ok"]; }

    // Polls the health report until `done` holds for it (or a generous deadline).
    json health_when(const std::function<bool(const json&)>& done) {
        json h;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        do {
            h = health();
            if (done(h)) return h;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() < deadline);
        return h;
    }

    TempDir home_;
    std::unique_ptr<HeadlessProcess> p_;
};

TEST_F(Health, BeforeAnyStartNothingIsWatched) {
    configure({home_ / "Documentos"});
    const json h = health();
    EXPECT_EQ(h["status"], "disabled");
    EXPECT_EQ(h["watcher"], nullptr);
    ASSERT_EQ(h["folders"].size(), 1u);
    // The folder was never created, yet it is inactive and not missing: before a start the report
    // does not say whether it exists.
    EXPECT_EQ(h["folders"][0]["state"], "inactive");
    EXPECT_EQ(h["folders_watched"], 0);
    EXPECT_EQ(h["folders_not_watched"], 1);
    EXPECT_EQ(h["token_unreadable"], false);
}

TEST_F(Health, InotifyCanBeChosen) {
    // Without an existing folder the start would fail.
    fs::create_directories(home_ / "Documentos");
    configure({home_ / "Documentos"}, "inotify");
    ASSERT_EQ(p_->call("cmd_start_protection")["ok"], "Protección activada");
    const json h = health();
    EXPECT_EQ(h["watcher"], "inotify");
    // A watcher that was asked for is not reported as a fallback.
    EXPECT_EQ(h["watcher_fallback"], nullptr);
}

TEST_F(Health, StartWithNoFolderToWatchFailsAndKeepsTheStatus) {
    struct Case {
        const char* name;
        std::vector<fs::path> folders;
        const char* reason;
    };
    // A list whose only folder is absent and an empty list both leave nothing to watch, but each
    // must give its own reason.
    const Case cases[] = {
        {"missing", {home_ / "no-existe"}, "No such file or directory"},
        {"none configured", {}, "no hay carpetas que vigilar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh process for each case, so the status checked below cannot come from the case
        // before.
        configure(c.folders);
        const json answer = p_->call("cmd_start_protection");
        ASSERT_TRUE(answer.contains("error")) << answer;
        const std::string error = answer["error"];
        EXPECT_TRUE(error.starts_with("No se pudo vigilar ninguna carpeta: ")) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(p_->call("cmd_get_stats")["ok"]["status"], "disabled");
        // Shown at the default log level, not only when asked for more.
        if (!c.folders.empty()) {
            EXPECT_NE(p_->stderr_text().find("Carpeta no vigilada"), std::string::npos);
        }
    }
}

TEST_F(Health, FolderThatAppearsLaterIsWatchedAndJudged) {
    const fs::path present = home_ / "Documentos";
    const fs::path later = home_ / "Trabajo";
    fs::create_directories(present);
    configure({present, later});
    ASSERT_EQ(p_->call("cmd_start_protection")["ok"], "Protección activada");

    json h = health();
    // One folder that can be watched is enough to be active, although the other is missing.
    EXPECT_EQ(h["status"], "active");
    // fanotify where the guard may use it (root), else inotify.
    EXPECT_EQ(h["watcher"], ::geteuid() == 0 ? "fanotify" : "inotify");
    // Nothing is demanded of this field without root, where inotify stands in for fanotify.
    if (::geteuid() == 0) {
        EXPECT_EQ(h["watcher_fallback"], nullptr);
    }
    ASSERT_EQ(h["folders"].size(), 2u);
    // The folders come in the order of the settings, so index 0 is `present` and 1 is `later`. The
    // whole object is compared, so an extra field would fail too.
    EXPECT_EQ(h["folders"][0],
              json({{"path", text(present)}, {"state", "watched"}, {"reason", nullptr}}));
    EXPECT_EQ(h["folders"][1]["state"], "missing");
    EXPECT_EQ(h["folders"][1]["reason"], "No such file or directory");
    EXPECT_EQ(h["folders_watched"], 1);
    EXPECT_EQ(h["folders_not_watched"], 1);

    // A folder made later, with a file already inside when it is found.
    fs::create_directories(later / "sub");
    write_file(later / "sub" / "antes.docx.locked", "x");
    // No command is sent in between: the running program has to find the folder itself and raise
    // the count from 1 to 2.
    h = health_when([](const json& r) { return r["folders_watched"] == 2; });
    EXPECT_EQ(h["folders"][1]["state"], "watched") << h;
    auto event = p_->next_event(std::chrono::seconds(10));
    ASSERT_TRUE(event) << p_->stderr_text();
    EXPECT_EQ((*event)["payload"]["file_path"], text(later / "sub" / "antes.docx.locked"));

    // And changes made in it from then on are judged.
    write_file(later / "despues.docx.locked", "x");
    // The event for the earlier file has been read already, so the next one must belong to this
    // write.
    event = p_->next_event(std::chrono::seconds(10));
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"]["file_path"], text(later / "despues.docx.locked"));

    // Gone again: the report follows.
    fs::remove_all(later);
    h = health_when([](const json& r) { return r["folders_watched"] == 1; });
    // Back to missing, not inactive, since protection is still running.
    EXPECT_EQ(h["folders"][1]["state"], "missing") << h;
}

TEST_F(Health, FolderAddedWhileProtectionRunsIsWatchedAtOnce) {
    const fs::path first = home_ / "Documentos";
    const fs::path added = home_ / "Fotos";
    fs::create_directories(first);
    fs::create_directories(added);
    configure({first});
    ASSERT_EQ(p_->call("cmd_start_protection")["ok"], "Protección activada");
    // Starts from the program's own settings, so that only the folder list differs when they are
    // saved again.
    json config = p_->call("cmd_get_config")["ok"];
    config["monitored_paths"].push_back(text(added));
    ASSERT_EQ(p_->call("cmd_save_config", {{"config", config}})["ok"], nullptr);
    // Asked once, without polling: the save must have put the new folder under watch before it was
    // answered.
    const json h = health();
    EXPECT_EQ(h["folders_watched"], 2) << h;
    write_file(added / "x.locked", "x");
    const auto event = p_->next_event(std::chrono::seconds(10));
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"]["file_path"], text(added / "x.locked"));
}

TEST_F(Health, PlatformIsNamed) {
    // No folders are needed here, but this call is what starts the process.
    configure({});
    EXPECT_EQ(p_->call("cmd_get_platform")["ok"], json({{"os", "linux"}}));
}

}  // namespace
}  // namespace brenix
