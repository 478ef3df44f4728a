// The real brenix-headless, driven over its standard streams with a private home.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs the console program as a child process and checks its JSON answers, its log on stderr and
// the settings file it leaves on disk. Each test makes its own temporary directory, from which
// both the environment of the process and the path of the settings file are derived, so what is
// read from disk belongs to that process. State passes from one process to the next only through
// that directory, which is how the restart test works. Tests that inspect the file after a run end
// the process first.
std::map<std::string, std::string> private_home(const TempDir& dir) {
    return testing::isolated_home_environment(dir.path());
}

std::filesystem::path settings_file(const TempDir& dir) {
    return testing::settings_file_under(dir.path());
}

TEST(Headless, FreshStartAnswersStatsAndDefaults) {
    TempDir home;
    HeadlessProcess p(private_home(home));
    const json stats = p.call("cmd_get_stats");
    EXPECT_EQ(stats["ok"]["status"], "disabled");
    EXPECT_EQ(stats["ok"]["threats_blocked"], 0);
    const json config = p.call("cmd_get_config");
    EXPECT_EQ(config["ok"]["monitored_paths"][0], (home / "Documents").string());
    // Both requests above only read, so answering them with defaults must not create the file.
    EXPECT_FALSE(std::filesystem::exists(settings_file(home)));
    p.close_input();
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(Headless, SavedSettingsReadBackIdenticallyAfterRestart) {
    TempDir home;
    // The list mixes a POSIX path, one with backslashes and an empty string, so that escaping and
    // empty entries are tried on the way to disk and back.
    const json config = {{"telegram_token", "987654:SECRET-token_x"},
                         {"telegram_chat_id", "-100123456789"},
                         {"protection_active", false},
                         {"auto_kill_process", true},
                         {"monitored_paths", {"/srv/datos", "C:\\Users\\ana", ""}},
                         {"honeypot_paths", json::array()},
                         {"start_with_windows", false}};
    std::string saved_form;
    {
        HeadlessProcess p(private_home(home));
        EXPECT_EQ(p.call("cmd_save_config", {{"config", config}})["ok"], nullptr);
        // The later comparison is with this answer, not with the config sent, so it shows what a
        // restart changes and nothing else.
        saved_form = p.call("cmd_get_config")["ok"].dump();
    }
    const std::string file = read_file(settings_file(home));
    // The token must not be on disk as plain text, yet the second process has to give it back
    // whole.
    EXPECT_EQ(file.find("SECRET"), std::string::npos) << file;
    HeadlessProcess again(private_home(home));
    EXPECT_EQ(again.call("cmd_get_config")["ok"].dump(), saved_form);
    EXPECT_EQ(again.call("cmd_get_config")["ok"]["telegram_token"], "987654:SECRET-token_x");
}

TEST(Headless, UnusableSettingsGiveDefaultsAndStayUntouched) {
    TempDir home;
    // The text breaks only after a readable true, so a reader that kept what came before the error
    // would answer true instead of the default false.
    const std::string garbage = "{\"protection_active\": true,,,";
    write_file(settings_file(home), garbage);
    HeadlessProcess p(private_home(home));
    EXPECT_EQ(p.call("cmd_get_config")["ok"]["protection_active"], false);
    p.close_input();
    EXPECT_EQ(p.wait_exit(), 0);
    // Compared after the exit, so that a write made while shutting down would show too.
    EXPECT_EQ(read_file(settings_file(home)), garbage);
}

TEST(Headless, BadLinesGetAnErrorLineAndTheConsoleGoesOn) {
    TempDir home;
    HeadlessProcess p(private_home(home));
    // In turn: no JSON, JSON that is no object, no command, an unknown command, and an argument of
    // the wrong type.
    for (const char* bad : {"hola", "[]", "{\"id\":1}", "{\"id\":2,\"cmd\":\"cmd_x\"}",
                            "{\"id\":3,\"cmd\":\"cmd_test_entropy\",\"args\":{\"filePath\":1}}"}) {
        p.send_line(bad);
        const auto line = p.read_line();
        ASSERT_TRUE(line) << bad;
        const json answer = json::parse(*line);
        EXPECT_TRUE(answer.contains("error")) << *line;
    }
    EXPECT_EQ(p.call("cmd_get_events")["ok"], json::array());
}

TEST(Headless, ForeignTextInTheLogIsEscapedWhileTheLogKeepsItsColours) {
    if (testing::running_under_wine())
        GTEST_SKIP() << "Windows file names cannot hold control characters";
    TempDir home;
    // The name holds a line break that could start a forged log line, a colour sequence, and
    // U+009B, the one-character form of ESC [. The literal is split because a hex escape takes in
    // every hex digit after it, and the 0 would join \x9b.
    const std::string name =
        "x\nfalso error\x1b[31mrojo\xc2\x9b"
        "0m";
    const auto folder = home / name;
    std::filesystem::create_directories(folder);
    auto env = private_home(home);
    env["BRENIX_LOG"] = "info";
    env["BRENIX_LOG_STYLE"] = "always";
    HeadlessProcess p(env);
    const json config = {{"telegram_token", nullptr},
                         {"telegram_chat_id", nullptr},
                         {"protection_active", false},
                         {"auto_kill_process", true},
                         {"monitored_paths", {folder.string()}},
                         {"honeypot_paths", json::array()},
                         {"start_with_windows", false}};
    ASSERT_EQ(p.call("cmd_save_config", {{"config", config}})["ok"], nullptr);
    ASSERT_EQ(p.call("cmd_start_protection")["ok"], "Protección activada");

    // The home path stands as it is, while the name appears escaped, with the two bytes of U+009B
    // written separately.
    const std::string logged =
        "Monitorizando: " + (home / "").string() + "x\\nfalso error\\x1b[31mrojo\\xc2\\x9b0m";
    std::string err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The log comes by another stream than the answers, so the line may arrive after the start has
    // been answered.
    while ((err = p.stderr_text()).find(logged) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto at = err.find(logged);
    ASSERT_NE(at, std::string::npos) << err;
    const auto line_start = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
    const auto line_end = err.find('\n', at);
    ASSERT_NE(line_end, std::string::npos);
    const std::string line = err.substr(line_start, line_end - line_start);
    // One line: the level in its colour, then the escaped text up to the end.
    EXPECT_NE(line.find("\x1b[32minfo\x1b[m brenix_davevezorizoro: "), std::string::npos) << line;
    // Nothing may follow the escaped text, not even a colour code.
    EXPECT_EQ(line.substr(line.size() - logged.size()), logged) << line;
    // These two search the whole log, so the raw bytes may not slip out through another message
    // either.
    EXPECT_EQ(err.find("rojo\xc2\x9b"), std::string::npos);
    EXPECT_EQ(err.find("\x1b[31m"), std::string::npos);
}

}  // namespace
}  // namespace brenix
