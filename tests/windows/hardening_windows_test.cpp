// The hardening runner on Windows against a stand-in powershell.exe that the
// tests put first on PATH (see test_child.cpp for what it can be told to do).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/elevation.h"
#include "platform/text.h"
#include "shell/commands.h"
#include "support/temp_dir.h"
#include "system/hardening.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr const char* kApplied = "Hardening aplicado correctamente";
constexpr const char* kReverted =
    "Hardening revertido \u2014 configuración restaurada al estado original";

std::string current_path_env() {
    wchar_t buf[32768];
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", buf, 32768);
    return platform::path_text(std::wstring(buf, n < 32768 ? n : 0));
}

struct Behaviour {
    std::string standard_output;
    std::string standard_error;
    int exit_code = 0;
    std::string mode;  // "", "flood" or "hang"
};

class FakePowerShell : public ::testing::Test {
  protected:
    void install(std::string_view expected_script, const Behaviour& b,
                 const fs::path& folder = {}) {
        const fs::path where = folder.empty() ? bin() : folder;
        fs::create_directories(where);
        fs::copy_file(fs::path(BRENIX_TEST_CHILD_PATH).make_preferred(), where / "powershell.exe",
                      fs::copy_options::overwrite_existing);
        write_file(where / "expected", expected_script);
        write_file(where / "stdout", b.standard_output);
        write_file(where / "stderr", b.standard_error);
        write_file(where / "exit", std::to_string(b.exit_code));
        write_file(where / "mode", b.mode);
    }
    fs::path bin() const { return dir_ / "bin"; }

    Result<std::string> apply(std::chrono::milliseconds limit = 30s) {
        return run_hardening_script(HARDENING_SCRIPT, "HARDENING_OK", kApplied,
                                    "Error en hardening: ", limit);
    }
    Result<std::string> revert(std::chrono::milliseconds limit = 30s) {
        return run_hardening_script(REVERT_SCRIPT, "REVERT_OK", kReverted,
                                    "Error al revertir: ", limit);
    }

    TempDir dir_;
    ScopedEnv path_{"PATH", platform::path_text(bin()) + ";" + current_path_env()};
};

struct Outcome {
    const char* name;
    Behaviour behaviour;
    bool revert;
    bool ok;
    std::string text;
    friend void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }
};

class RunnerAnswers : public FakePowerShell, public ::testing::WithParamInterface<Outcome> {};

TEST_P(RunnerAnswers, FollowTheMarkerInStandardOutput) {
    const auto& c = GetParam();
    install(c.revert ? REVERT_SCRIPT : HARDENING_SCRIPT, c.behaviour);
    const auto r = c.revert ? revert() : apply();
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r.value() : r.error());
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.text);
    EXPECT_EQ(read_file(bin() / "got"), c.revert ? REVERT_SCRIPT : HARDENING_SCRIPT);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunnerAnswers,
    ::testing::Values(Outcome{"marker", {"HARDENING_OK\r\n", "", 0, ""}, false, true, kApplied},
                      Outcome{"marker_inside_a_line_and_exit_code_ignored",
                              {"done: HARDENING_OK!\r\n", "warn\r\n", 3, ""},
                              false,
                              true,
                              kApplied},
                      Outcome{"revert_marker", {"REVERT_OK\r\n", "", 0, ""}, true, true, kReverted},
                      Outcome{"marker_in_other_case",
                              {"hardening_ok\r\n", "line 1\r\nline 2\r\n", 0, ""},
                              false,
                              false,
                              "Error en hardening: line 1\r\nline 2\r\n"},
                      Outcome{"marker_on_standard_error",
                              {"", "HARDENING_OK\r\n", 0, ""},
                              false,
                              false,
                              "Error en hardening: HARDENING_OK\r\n"},
                      Outcome{
                          "nothing_at_all", {"", "", 0, ""}, false, false, "Error en hardening: "},
                      Outcome{"other_script_marker",
                              {"HARDENING_OK\r\n", "no se pudo\r\n", 0, ""},
                              true,
                              false,
                              "Error al revertir: no se pudo\r\n"},
                      Outcome{"invalid_utf8",
                              {"HARDENING_\xFFOK\r\n", "p\xE1gina\r\n", 0, ""},
                              false,
                              false,
                              "Error en hardening: p\xEF\xBF\xBDgina\r\n"},
                      Outcome{"marker_after_invalid_bytes",
                              {"\xFF\xFE HARDENING_OK", "", 0, ""},
                              false,
                              true,
                              kApplied}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakePowerShell, LargeOutputOnBothStreamsCannotStallTheRun) {
    install(HARDENING_SCRIPT, {"", "", 0, "flood"});
    const auto r = apply();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error() == "Error en hardening: " + std::string(1 << 20, 'e'))
        << r.error().size() << " bytes: " << r.error().substr(0, 80);
}

bool process_ended(DWORD pid) {
    const HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return true;  // gone already
    const bool ended = ::WaitForSingleObject(h, 10'000) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
}

TEST_F(FakePowerShell, ScriptThatNeverEndsIsStoppedWithEverythingItStarted) {
    install(HARDENING_SCRIPT, {"", "", 0, "hang"});
    const auto started = std::chrono::steady_clock::now();
    const auto r = apply(2000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Error en hardening: PowerShell no terminó en 2 segundos");
    const std::string child = read_file(bin() / "child");
    ASSERT_FALSE(child.empty());
    EXPECT_TRUE(process_ended(static_cast<DWORD>(std::stoul(child))));
}

// Makes `dir` the current folder for the scope.
class InFolder {
  public:
    explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(old_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

  private:
    fs::path old_;
};

TEST_F(FakePowerShell, OnlyThePathIsSearchedAndOnlyForPrograms) {
    install(HARDENING_SCRIPT, {"HARDENING_OK", "", 0, ""});
    {
        ScopedEnv empty("PATH", "");
        EXPECT_EQ(apply().error(), "program not found");
    }
    {
        // The current folder holds one, and relative entries would mean it:
        // neither is searched.
        install(HARDENING_SCRIPT, {"HARDENING_OK", "", 0, ""}, dir_.path());
        InFolder here(dir_.path());
        ScopedEnv relative("PATH", ".;bin;;");
        EXPECT_EQ(apply().error(), "program not found");
    }
    {
        // A batch file would be read by cmd.exe's rules, not the C runtime's.
        TempDir scripts;
        write_file(scripts / "powershell.bat", "@echo HARDENING_OK\r\n");
        ScopedEnv only_batch("PATH", platform::path_text(scripts.path()));
        EXPECT_EQ(apply().error(), "program not found");
    }
    {
        // Quoted entries and a name whose extension comes from PATHEXT.
        ScopedEnv quoted("PATH", "\"" + platform::path_text(bin()) + "\"");
        ScopedEnv pathext("PATHEXT", ".BAT;.EXE");
        EXPECT_EQ(apply().value(), kApplied);
    }
}

TEST_F(FakePowerShell, ProgramThatCannotStartGivesTheSystemsReason) {
    fs::create_directories(bin());
    write_file(bin() / "powershell.exe", "this is no program");
    const auto r = apply();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().ends_with(" (os error " + std::to_string(ERROR_BAD_EXE_FORMAT) + ")"))
        << r.error();
    EXPECT_FALSE(r.error().starts_with("Error en hardening: ")) << r.error();
    EXPECT_GT(r.error().size(), std::string(" (os error 193)").size());
}

class NullApp final : public AppHandle {
  public:
    void emit(std::string_view, const std::string&) override {}
};

// Under Wine, as for an administrator's elevated process, the commands run the
// scripts; without elevation they refuse (see headless_windows_test.cpp).
class HardeningCommands : public FakePowerShell {
  protected:
    CommandReply run(std::string_view name) { return dispatch_command(ctx_, name, Json::object()); }
    testing::IsolatedHome home_;
    SharedState state_{make_app_state(default_config(), std::chrono::system_clock::now())};
    NullApp app_;
    CommandContext ctx_{state_, app_};
};

TEST_F(HardeningCommands, ElevatedProcessRunsTheScripts) {
    ASSERT_TRUE(platform::process_is_elevated());
    install(HARDENING_SCRIPT, {"HARDENING_OK\r\n", "", 0, ""});
    EXPECT_EQ(run("cmd_apply_hardening").body, "\"Hardening aplicado correctamente\"");
    install(REVERT_SCRIPT, {"", "Parse error\r\n", 1, ""});
    const auto reply = run("cmd_revert_hardening");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, "Error al revertir: Parse error\r\n");
}

}  // namespace
}  // namespace brenix
