// Start with the session: the autostart entry on disk and the two commands
// that write it.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/desktop_entry.h"
#include "shell/commands.h"
#include "support/temp_dir.h"
#include "system/autostart.h"

namespace brenix {
namespace {

using testing::IsolatedHome;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

struct ExecCase {
    const char* program;
    const char* exec;
};

class DesktopExec : public ::testing::TestWithParam<ExecCase> {};

// Quoting, then string-value escaping: a literal backslash becomes four, a
// dollar sign "\\$", a percent sign "%%".
TEST_P(DesktopExec, QuotesTheProgramAsOneArgument) {
    EXPECT_EQ(platform::xdg::desktop_exec_value(GetParam().program), GetParam().exec);
}

const ExecCase kExecCases[] = {
    {"/usr/bin/brenix", R"("/usr/bin/brenix")"},
    {"/opt/Mi App/brenix", R"("/opt/Mi App/brenix")"},
    {R"(/a"b)", R"("/a\\"b")"},
    {R"(/a\b)", R"("/a\\\\b")"},
    {"/a$HOME`x`", R"("/a\\$HOME\\`x\\`")"},
    {"/100%/d", R"("/100%%/d")"},
    {"/a\nb\tc", R"("/a\nb\tc")"},
    {"/año/ñ'(x)", "\"/año/ñ'(x)\""},
};

INSTANTIATE_TEST_SUITE_P(Table, DesktopExec, ::testing::ValuesIn(kExecCases));

std::string executable() {
    return fs::read_symlink("/proc/self/exe").string();
}

std::string expected_entry() {
    return "[Desktop Entry]\nType=Application\nName=BrenixDaveVezorizoro\nExec=\"" + executable() +
           "\"\n";
}

class Autostart : public ::testing::Test {
  protected:
    fs::path entry() const {
        return home_.home() / ".config/autostart/BrenixDaveVezorizoro.desktop";
    }
    // `autostart` as a plain file: no entry can be written under it (permission
    // bits would not stop root).
    void block_autostart_folder() { write_file(home_.home() / ".config/autostart", "x"); }

    IsolatedHome home_;
};

TEST_F(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    ASSERT_TRUE(executable().find_first_of("\"\\$`% ") == std::string::npos) << executable();
    ASSERT_FALSE(fs::exists(home_.home() / ".config"));
    ASSERT_TRUE(set_autostart(true).ok());
    EXPECT_EQ(read_file(entry()), expected_entry());

    write_file(entry(), "[Desktop Entry]\nExec=/old/place\n");
    ASSERT_TRUE(set_autostart(true).ok());
    EXPECT_EQ(read_file(entry()), expected_entry());

    EXPECT_TRUE(set_autostart(false).ok());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(set_autostart(false).ok());
    fs::remove(entry().parent_path());
    EXPECT_TRUE(set_autostart(false).ok());
}

TEST_F(Autostart, UnwritableFolderIsAFailureButNothingToRemoveIsNot) {
    block_autostart_folder();
    const Status s = set_autostart(true);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.error().find("autostart"), std::string::npos) << s.error();
    EXPECT_TRUE(set_autostart(false).ok());
}

class NullApp final : public AppHandle {
  public:
    void emit(std::string_view, const std::string&) override {}
};

class AutostartCommands : public Autostart {
  protected:
    CommandReply run(std::string_view name, const std::string& args) {
        return dispatch_command(ctx_, name, Json::parse(args));
    }
    CommandReply save_with(bool start, const char* token = "t") {
        return run("cmd_save_config",
                   std::string(R"({"config":{"telegram_token":")") + token +
                       R"(","telegram_chat_id":null,"protection_active":false,)"
                       R"("auto_kill_process":true,"monitored_paths":[],"honeypot_paths":[],)"
                       R"("start_with_windows":)" +
                       (start ? "true" : "false") + "}}");
    }
    bool flag_in_memory() { return state_.lock()->config.start_with_windows; }
    bool flag_on_disk() { return load_config().start_with_windows; }

    SharedState state_{make_app_state(default_config(), std::chrono::system_clock::now())};
    NullApp app_;
    CommandContext ctx_{state_, app_};
};

TEST_F(AutostartCommands, SetAutostartRegistersAndSavesTheFlag) {
    auto reply = run("cmd_set_autostart", R"({"enable":true})");
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(reply.body, "null");
    EXPECT_EQ(read_file(entry()), expected_entry());
    EXPECT_TRUE(flag_in_memory());
    EXPECT_TRUE(flag_on_disk());

    reply = run("cmd_set_autostart", R"({"enable":false})");
    EXPECT_EQ(reply.body, "null");
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(flag_in_memory());
    EXPECT_FALSE(flag_on_disk());

    reply = run("cmd_set_autostart", R"({"enable":false})");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.body, "null");
}

TEST_F(AutostartCommands, FailedRegistrationIsReportedAndTheFlagStillSaved) {
    block_autostart_folder();
    const auto reply = run("cmd_set_autostart", R"({"enable":true})");
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.body.starts_with("No se pudo registrar el inicio automático: "))
        << reply.body;
    EXPECT_TRUE(flag_in_memory());
    EXPECT_TRUE(flag_on_disk());
}

TEST_F(AutostartCommands, ArgumentErrorsChangeNothing) {
    for (const auto& [args, reason] : std::initializer_list<std::pair<const char*, const char*>>{
             {"{}", "command cmd_set_autostart missing required key enable"},
             {R"({"Enable":true})", "command cmd_set_autostart missing required key enable"},
             {R"({"enable":"true"})", "invalid type: string \"true\", expected a boolean"},
             {R"({"enable":1})", "invalid type: integer `1`, expected a boolean"},
             {R"({"enable":null})", "invalid type: null, expected a boolean"}}) {
        const auto reply = run("cmd_set_autostart", args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body,
                  std::string("invalid args `enable` for command `cmd_set_autostart`: ") + reason);
    }
    EXPECT_FALSE(fs::exists(home_.home() / ".config"));
    EXPECT_FALSE(flag_in_memory());
}

TEST_F(AutostartCommands, SaveConfigTouchesTheEntryOnlyWhenTheFlagChanges) {
    ASSERT_EQ(save_with(false).body, "null");
    EXPECT_FALSE(fs::exists(entry().parent_path()));

    ASSERT_EQ(save_with(true).body, "null");
    EXPECT_EQ(read_file(entry()), expected_entry());

    write_file(entry(), "left alone");
    ASSERT_EQ(save_with(true, "other").body, "null");
    EXPECT_EQ(read_file(entry()), "left alone");
    EXPECT_EQ(load_config().telegram_token, "other");

    ASSERT_EQ(save_with(false).body, "null");
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(flag_on_disk());
}

TEST_F(AutostartCommands, SaveConfigAnswersTheFirstFailure) {
    block_autostart_folder();
    auto reply = save_with(true);
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.body.starts_with("No se pudo registrar el inicio automático: "))
        << reply.body;
    EXPECT_TRUE(flag_on_disk());

    // Unchanged flag: the blocked folder is not even looked at.
    EXPECT_EQ(save_with(true, "x").body, "null");

    // Settings file and registration both fail: the save, which comes first, is told.
    ASSERT_EQ(run("cmd_set_autostart", R"({"enable":false})").body, "null");
    const fs::path settings_folder = home_.home() / ".config/com.brenix.davevezorizoro";
    fs::remove_all(settings_folder);
    write_file(settings_folder, "a file, not a folder");
    reply = save_with(true);
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.body.starts_with("No se pudo guardar la configuración: ")) << reply.body;
    EXPECT_TRUE(flag_in_memory());
}

}  // namespace
}  // namespace brenix
