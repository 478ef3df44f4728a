// All eleven commands of the console, sent to the real brenix-headless, each
// answer checked for its shape (and the exact key order of the records).
#include <gtest/gtest.h>

#include <regex>

#include "platform/text.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;

// Sends one request and returns the raw answer line (no events are due here).
std::string raw_call(HeadlessProcess& p, int id, const std::string& cmd,
                     const json& args = json::object()) {
    p.send_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    auto line = p.read_line(std::chrono::seconds(30));
    if (!line) throw std::runtime_error("no answer to " + cmd + "; stderr: " + p.stderr_text());
    return *line;
}

bool matches(const std::string& line, const std::string& pattern) {
    return std::regex_match(line, std::regex(pattern));
}

TEST(HeadlessCommands, EveryCommandAnswersInItsShape) {
    TempDir home;
    const fs::path watched = home / "watched";
    const fs::path decoys = home / "decoys";
    fs::create_directories(watched);
    fs::create_directories(decoys);
    std::string every_byte;
    for (int t = 0; t < 2; ++t)
        for (int v = 0; v < 256; ++v)
            every_byte.push_back(static_cast<char>(v));
    testing::write_file(home / "sample.bin", every_byte);

    auto env = testing::isolated_home_environment(home.path());
    // No PowerShell to be found: the hardening commands must fail to start it.
    env["PATH"] = "";
    HeadlessProcess p(env);
    const std::string time = R"("\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")";
    const std::string number = R"(-?\d+(\.\d+)?(e-?\d+)?)";

    EXPECT_TRUE(matches(raw_call(p, 1, "cmd_get_stats"),
                        R"(\{"id":1,"ok":\{"status":"disabled","threats_blocked":0,)"
                        R"("files_monitored":0,"honeypots_active":0,"uptime_hours":)" +
                            number + R"(,"last_scan":)" + time + R"(\}\})"));
    EXPECT_EQ(raw_call(p, 2, "cmd_get_events"), R"({"id":2,"ok":[]})");
    EXPECT_TRUE(
        matches(raw_call(p, 3, "cmd_get_config"),
                R"(\{"id":3,"ok":\{"telegram_token":null,"telegram_chat_id":null,)"
                R"("protection_active":false,"auto_kill_process":true,)"
                R"("monitored_paths":\[("[^"]*",?){5}\],"honeypot_paths":\[("[^"]*",?){2}\],)"
                R"("start_with_windows":false,"trusted_programs":\[\],"preservation_enabled":true,)"
                R"("preservation_size_limit_mb":64,"preservation_vault_cap_mb":0,)"
                R"("preservation_retention_days":7,"preservation_vault_folders":\[\]\}\})"));

    const json config = {{"telegram_token", nullptr},
                         {"telegram_chat_id", nullptr},
                         {"protection_active", false},
                         {"auto_kill_process", true},
                         {"monitored_paths", {platform::path_text(watched)}},
                         {"honeypot_paths", {platform::path_text(decoys)}},
                         {"start_with_windows", false}};
    EXPECT_EQ(raw_call(p, 4, "cmd_save_config", {{"config", config}}), R"({"id":4,"ok":null})");
    EXPECT_EQ(raw_call(p, 5, "cmd_start_protection"), R"({"id":5,"ok":"Protección activada"})");
    EXPECT_EQ(p.call("cmd_get_stats")["ok"]["honeypots_active"], 1);
    EXPECT_EQ(raw_call(p, 7, "cmd_stop_protection"), R"({"id":7,"ok":"Protección pausada"})");

    EXPECT_EQ(raw_call(p, 8, "cmd_set_autostart", {{"enable", true}}), R"({"id":8,"ok":null})");
    EXPECT_EQ(p.call("cmd_get_config")["ok"]["start_with_windows"], true);
    EXPECT_EQ(raw_call(p, 10, "cmd_set_autostart", {{"enable", false}}), R"({"id":10,"ok":null})");

    // Without PowerShell the run cannot start; a process without the rights
    // that the scripts need does not even try.
    for (const auto& [cmd, prefix] : {std::pair{"cmd_apply_hardening", "Error en hardening: "},
                                      std::pair{"cmd_revert_hardening", "Error al revertir: "}}) {
        const json answer = json::parse(raw_call(p, 11, cmd));
        ASSERT_TRUE(answer["error"].is_string()) << answer.dump();
        const std::string error = answer["error"];
        EXPECT_TRUE(error == "program not found" ||
                    error == std::string(prefix) + "se necesitan permisos de administrador")
            << error;
    }

    EXPECT_EQ(raw_call(p, 12, "cmd_test_entropy",
                       {{"filePath", platform::path_text(home / "sample.bin")}}),
              R"({"id":12,"ok":8.0})");
    EXPECT_EQ(raw_call(p, 13, "cmd_test_entropy",
                       {{"filePath", platform::path_text(home / "missing.bin")}}),
              R"({"id":13,"error":"No se pudo leer el archivo"})");
    EXPECT_EQ(raw_call(p, 14, "cmd_clear_events"), R"({"id":14,"ok":null})");
    p.close_input();
    EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace brenix
