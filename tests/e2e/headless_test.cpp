// The real brenix-headless, driven over its standard streams with a private home.
#include <gtest/gtest.h>

#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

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
    EXPECT_FALSE(std::filesystem::exists(settings_file(home)));
    p.close_input();
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(Headless, SavedSettingsReadBackIdenticallyAfterRestart) {
    TempDir home;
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
        saved_form = p.call("cmd_get_config")["ok"].dump();
    }
    const std::string file = read_file(settings_file(home));
    EXPECT_EQ(file.find("SECRET"), std::string::npos) << file;
    HeadlessProcess again(private_home(home));
    EXPECT_EQ(again.call("cmd_get_config")["ok"].dump(), saved_form);
    EXPECT_EQ(again.call("cmd_get_config")["ok"]["telegram_token"], "987654:SECRET-token_x");
}

TEST(Headless, UnusableSettingsGiveDefaultsAndStayUntouched) {
    TempDir home;
    const std::string garbage = "{\"protection_active\": true,,,";
    write_file(settings_file(home), garbage);
    HeadlessProcess p(private_home(home));
    EXPECT_EQ(p.call("cmd_get_config")["ok"]["protection_active"], false);
    p.close_input();
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(read_file(settings_file(home)), garbage);
}

TEST(Headless, BadLinesGetAnErrorLineAndTheConsoleGoesOn) {
    TempDir home;
    HeadlessProcess p(private_home(home));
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

}  // namespace
}  // namespace brenix
