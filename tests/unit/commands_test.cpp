#include <gtest/gtest.h>

#include "platform/text.h"
#include "shell/commands.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using testing::IsolatedHome;
using testing::read_file;
using testing::write_file;

class NullApp final : public AppHandle {
  public:
    void emit(std::string_view, const std::string&) override {}
};

class Commands : public ::testing::Test {
  protected:
    CommandReply run(std::string_view name, const char* args_json = "{}") {
        return dispatch_command(ctx_, name, Json::parse(args_json));
    }

    IsolatedHome home_;
    SharedState state_{make_app_state(load_config(), std::chrono::system_clock::now())};
    NullApp app_;
    CommandContext ctx_{state_, app_};
};

constexpr const char* kConfigArg =
    R"({"config":{"telegram_token":"tok","telegram_chat_id":"","protection_active":true,)"
    R"("auto_kill_process":true,"monitored_paths":["/m"],"honeypot_paths":[],)"
    R"("start_with_windows":false,"extra":{"ignored":1}}})";

TEST_F(Commands, ReadCommandsAnswerTheirJsonForms) {
    const auto stats = run("cmd_get_stats");
    ASSERT_TRUE(stats.ok);
    const auto parsed = Json::parse(stats.body);
    EXPECT_EQ(parsed["status"], "disabled");
    EXPECT_TRUE(parsed["uptime_hours"].is_number_float());

    EXPECT_EQ(run("cmd_get_events").body, "[]");
    EXPECT_EQ(run("cmd_get_config").body, config_to_json(default_config()));
}

TEST_F(Commands, ClearEventsKeepsCounters) {
    record_threat(*state_.lock(), ThreatEvent{});
    const auto events = run("cmd_get_events");
    EXPECT_EQ(Json::parse(events.body).size(), 1u);
    EXPECT_EQ(run("cmd_clear_events").body, "null");
    EXPECT_EQ(run("cmd_get_events").body, "[]");
    EXPECT_EQ(Json::parse(run("cmd_get_stats").body)["threats_blocked"], 1);
}

TEST_F(Commands, SaveConfigReplacesMemoryAndFileAndDropsExtraKeys) {
    const auto reply = run("cmd_save_config", kConfigArg);
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(reply.body, "null");
    const auto config = run("cmd_get_config").body;
    EXPECT_EQ(config,
              R"({"telegram_token":"tok","telegram_chat_id":"","protection_active":true,)"
              R"("auto_kill_process":true,"monitored_paths":["/m"],"honeypot_paths":[],)"
              R"("start_with_windows":false,"trusted_programs":[],"preservation_enabled":true,)"
              R"("preservation_size_limit_mb":64,"preservation_vault_cap_mb":0,)"
              R"("preservation_retention_days":7,"preservation_vault_folders":[]})");
    EXPECT_EQ(config_to_json(load_config()), config);
    EXPECT_EQ(read_file(home_.config_file()).find("tok\""), std::string::npos);
}

TEST_F(Commands, SaveConfigThatCannotBeWrittenKeepsMemoryAndSaysSo) {
    write_file(home_.config_file().parent_path(), "a file, not a folder");
    const auto reply = run("cmd_save_config", kConfigArg);
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.body.starts_with("No se pudo guardar la configuración: ")) << reply.body;
    EXPECT_NE(run("cmd_get_config").body.find("\"/m\""), std::string::npos);
}

struct ArgCase {
    const char* command;
    const char* args;
    const char* error;
    friend void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.args; }
};

class ArgumentErrors : public Commands, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentErrors, AreExactAndChangeNothing) {
    write_file(home_.config_file(), "{}");
    const auto before = run("cmd_get_config").body;
    const auto reply = run(GetParam().command, GetParam().args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, GetParam().error);
    EXPECT_EQ(run("cmd_get_config").body, before);
    EXPECT_EQ(read_file(home_.config_file()), "{}");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentErrors,
    ::testing::Values(
        ArgCase{"cmd_test_entropy", R"({"file_path":"/etc/hostname"})",
                "invalid args `filePath` for command `cmd_test_entropy`: command cmd_test_entropy "
                "missing required key filePath"},
        ArgCase{"cmd_test_entropy", R"({"filePath":5})",
                "invalid args `filePath` for command `cmd_test_entropy`: invalid type: integer "
                "`5`, expected a string"},
        ArgCase{"cmd_save_config", "{}",
                "invalid args `config` for command `cmd_save_config`: command cmd_save_config "
                "missing required key config"},
        ArgCase{
            "cmd_save_config",
            R"({"config":{"protection_active":true,"auto_kill_process":true,"honeypot_paths":[],"start_with_windows":false}})",
            "invalid args `config` for command `cmd_save_config`: missing field `monitored_paths`"},
        ArgCase{
            "cmd_save_config",
            R"({"config":{"protection_active":"true","auto_kill_process":true,"monitored_paths":[],"honeypot_paths":[],"start_with_windows":false}})",
            "invalid args `config` for command `cmd_save_config`: field `protection_active`: "
            "invalid type: string \"true\", expected a boolean"},
        ArgCase{"cmd_save_config", R"({"config":[]})",
                "invalid args `config` for command `cmd_save_config`: invalid type: sequence, "
                "expected struct AppConfig"}));

TEST_F(Commands, TestEntropyAnswersNumberOrReadError) {
    testing::TempDir dir;
    std::string uniform;
    for (int t = 0; t < 2; ++t)
        for (int v = 0; v < 256; ++v)
            uniform.push_back(static_cast<char>(v));
    write_file(dir / "u", uniform);
    write_file(dir / "z", std::string(512, '\0'));
    write_file(dir / "s", std::string(511, 'x'));
    const auto entropy_of = [&](const char* name) {
        return run("cmd_test_entropy",
                   Json{{"filePath", platform::path_text(dir / name)}}.dump().c_str());
    };
    EXPECT_EQ(entropy_of("u").body, "8.0");
    EXPECT_EQ(entropy_of("z").body, "0.0");
    const auto short_file = entropy_of("s");
    EXPECT_FALSE(short_file.ok);
    EXPECT_EQ(short_file.body, "No se pudo leer el archivo");
}

TEST_F(Commands, ProcessCommandsTakeAPidAndActOnlyOnProcessesARecordNamed) {
    struct Case {
        const char* command;
        const char* args;
        const char* answer;
    };
    const std::string bad_pid = "invalid args `pid` for command `";
    for (const Case& c : {
             Case{"cmd_terminate_process", R"({"pid":4242})", "No se pudo abrir proceso PID 4242"},
             Case{"cmd_resume_process", R"({"pid":4242})", "No se pudo reanudar proceso PID 4242"},
             Case{"cmd_terminate_process", "{}", nullptr},
             Case{"cmd_terminate_process", R"({"pid":"4242"})", nullptr},
             Case{"cmd_resume_process", R"({"pid":0})", nullptr},
             Case{"cmd_resume_process", R"({"pid":-5})", nullptr},
             Case{"cmd_terminate_process", R"({"pid":4294967296})", nullptr},
             Case{"cmd_terminate_process", R"({"pid":1.5})", nullptr},
         }) {
        const auto reply = run(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.args;
        if (c.answer != nullptr) {
            EXPECT_EQ(reply.body, c.answer);
        } else {
            EXPECT_TRUE(reply.body.starts_with(bad_pid + c.command + "`: ")) << reply.body;
        }
    }
}

TEST_F(Commands, UnknownCommandIsAnError) {
    const auto reply = run("cmd_format_disk");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, "Comando desconocido: cmd_format_disk");
}

}  // namespace
}  // namespace brenix
