// The hardening scripts and their runner, run against a stand-in "powershell"
// that the tests put first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/digest.h"
#include "shell/commands.h"
#include "support/temp_dir.h"
#include "system/hardening.h"

namespace brenix {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr const char* kApplied = "Hardening aplicado correctamente";
constexpr const char* kReverted =
    "Hardening revertido \u2014 configuración restaurada al estado original";

std::string sha256_of(std::string_view bytes) {
    TempDir dir;
    write_file(dir / "bytes", bytes);
    return platform::file_sha256_hex(dir / "bytes").value_or("");
}

TEST(HardeningScripts, AreTheExactBytes) {
    EXPECT_EQ(HARDENING_SCRIPT.size(), 1119u);
    EXPECT_EQ(REVERT_SCRIPT.size(), 892u);
    for (const auto script : {HARDENING_SCRIPT, REVERT_SCRIPT}) {
        EXPECT_TRUE(script.starts_with("\n    # "));
        EXPECT_TRUE(script.ends_with("\"\n    "));
        EXPECT_EQ(script.find('\r'), std::string_view::npos);
    }
    EXPECT_EQ(sha256_of(HARDENING_SCRIPT),
              "34abc409d0d5925c3cdd18464d1da36c718e7b90e09a45ba1d854b80573c0a32");
    EXPECT_EQ(sha256_of(REVERT_SCRIPT),
              "c658f7260b5f07302740f84549e62caf0a6f1d7d83000ecb95c9c7b1fb1a38e8");
}

std::string current_path_env() {
    const char* p = std::getenv("PATH");
    return p != nullptr ? p : "/usr/bin:/bin";
}

// A "powershell" shell script first on PATH. It fails loudly unless it got
// exactly the four expected arguments and an empty standard input, then does
// what the test asks.
class FakePowerShell : public ::testing::Test {
  protected:
    void install(const std::string& behaviour, std::string_view expected_script,
                 mode_t mode = 0755) {
        write_file(dir_ / "expected", expected_script);
        const std::string d = dir_.path().string();
        write_file(
            bin(),
            "#!/bin/sh\n"
            "D='" +
                d +
                "'\n"
                "[ \"$#\" -eq 4 ] && [ \"$1\" = -NoProfile ] && "
                "[ \"$2\" = -NonInteractive ] && [ \"$3\" = -Command ] || "
                "{ echo \"bad arguments: $*\" >&2; exit 1; }\n"
                "printf '%s' \"$4\" > \"$D/got\"\n"
                "cmp -s \"$D/got\" \"$D/expected\" || { echo 'script differs' >&2; exit 1; }\n"
                "[ -z \"$(cat)\" ] || { echo 'input not empty' >&2; exit 1; }\n" +
                behaviour + "\n");
        ::chmod(bin().c_str(), mode);
    }
    std::filesystem::path bin() const { return dir_ / "bin/powershell"; }

    TempDir dir_;
    ScopedEnv path_{"PATH", (dir_ / "bin").string() + ":" + current_path_env()};
};

struct Outcome {
    const char* behaviour;
    bool revert;
    bool ok;
    std::string text;
    friend void PrintTo(const Outcome& o, std::ostream* os) { *os << o.behaviour; }
};

class RunnerAnswers : public FakePowerShell, public ::testing::WithParamInterface<Outcome> {};

TEST_P(RunnerAnswers, FollowTheMarkerInStandardOutput) {
    const auto& c = GetParam();
    install(c.behaviour, c.revert ? REVERT_SCRIPT : HARDENING_SCRIPT);
    const auto r = c.revert ? revert_hardening(30s) : apply_hardening(30s);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r.value() : r.error());
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunnerAnswers,
    ::testing::Values(
        Outcome{"echo HARDENING_OK", false, true, kApplied},
        Outcome{"echo 'warn' >&2; echo 'done: HARDENING_OK!'; exit 3", false, true, kApplied},
        Outcome{"echo REVERT_OK", true, true, kReverted},
        Outcome{"echo hardening_ok; printf 'line 1\\nline 2\\n' >&2", false, false,
                "Error en hardening: line 1\nline 2\n"},
        Outcome{"echo HARDENING_OK >&2", false, false, "Error en hardening: HARDENING_OK\n"},
        Outcome{"exit 0", false, false, "Error en hardening: "},
        Outcome{"echo HARDENING_OK; echo 'no se pudo' >&2", true, false,
                "Error al revertir: no se pudo\n"},
        Outcome{"printf 'HARDENING_\\377OK\\n'; printf 'p\\341gina\\n' >&2", false, false,
                "Error en hardening: p\xEF\xBF\xBDgina\n"},
        Outcome{"printf '\\377\\376 HARDENING_OK'", false, true, kApplied}));

TEST_F(FakePowerShell, LargeOutputOnBothStreamsCannotStallTheRun) {
    // A megabyte on standard error before anything on standard output: a
    // runner that read one stream to its end first would wait forever.
    install(
        "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
        "head -c 1048576 /dev/zero | tr '\\0' o",
        HARDENING_SCRIPT);
    const auto r = apply_hardening(30s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error() == "Error en hardening: " + std::string(1048576, 'e'))
        << r.error().size() << " bytes: " << r.error().substr(0, 80);
}

bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // Killed but not yet reaped by whoever adopted it.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

TEST_F(FakePowerShell, ScriptThatNeverEndsIsStoppedWithEverythingItStarted) {
    install("sleep 1000 & echo $! > \"$D/child\"\nsleep 1000", HARDENING_SCRIPT);
    const auto started = std::chrono::steady_clock::now();
    const auto r = apply_hardening(2000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Error en hardening: PowerShell no terminó en 2 segundos");
    const std::string child = read_file(dir_ / "child");
    ASSERT_FALSE(child.empty());
    const pid_t pid = std::stoi(child);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(pid));

    install("sleep 1000", REVERT_SCRIPT);
    const auto revert = revert_hardening(1500ms);
    EXPECT_EQ(revert.error(), "Error al revertir: PowerShell no terminó en 1500 milisegundos");
}

TEST_F(FakePowerShell, ProgramNotFoundAndNotRunnable) {
    install("echo HARDENING_OK", HARDENING_SCRIPT);
    {
        ScopedEnv empty("PATH", "");
        EXPECT_EQ(apply_hardening(30s).error(), "program not found");
    }
    {
        // Empty and relative entries would mean the current folder: never searched.
        struct Cwd {
            explicit Cwd(const std::filesystem::path& p) : old(std::filesystem::current_path()) {
                std::filesystem::current_path(p);
            }
            ~Cwd() { std::filesystem::current_path(old); }
            std::filesystem::path old;
        } in_bin(dir_ / "bin");
        ScopedEnv relative("PATH", ":.:../bin");
        EXPECT_EQ(apply_hardening(30s).error(), "program not found");
    }
    ::chmod(bin().c_str(), 0644);
    EXPECT_EQ(apply_hardening(30s).error(), "Permission denied (os error 13)");

    // As execvp does, a later runnable one is still found.
    TempDir later;
    write_file(later / "powershell", "#!/bin/sh\necho HARDENING_OK\n");
    ::chmod((later / "powershell").c_str(), 0755);
    ScopedEnv both(
        "PATH", (dir_ / "bin").string() + ":" + later.path().string() + ":" + current_path_env());
    EXPECT_EQ(apply_hardening(30s).value(), kApplied);
}

class NullApp final : public AppHandle {
  public:
    void emit(std::string_view, const std::string&) override {}
};

class HardeningCommands : public FakePowerShell {
  protected:
    CommandReply run(std::string_view name, const char* args = "{}") {
        return dispatch_command(ctx_, name, Json::parse(args));
    }
    testing::IsolatedHome home_;
    SharedState state_{make_app_state(default_config(), std::chrono::system_clock::now())};
    NullApp app_;
    CommandContext ctx_{state_, app_};
};

TEST_F(HardeningCommands, AnswerJsonTextsOrErrors) {
    install("echo HARDENING_OK", HARDENING_SCRIPT);
    auto reply = run("cmd_apply_hardening", R"({"ignored":1})");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.body, "\"Hardening aplicado correctamente\"");

    install("echo REVERT_OK", REVERT_SCRIPT);
    reply = run("cmd_revert_hardening");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(Json::parse(reply.body), kReverted);

    install("echo 'Parse error' >&2; exit 1", REVERT_SCRIPT);
    reply = run("cmd_revert_hardening");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, "Error al revertir: Parse error\n");

    ScopedEnv empty("PATH", "");
    for (const char* cmd : {"cmd_apply_hardening", "cmd_revert_hardening"}) {
        reply = run(cmd);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, "program not found");
    }
}

TEST_F(HardeningCommands, RunWhileTheStateLockIsHeld) {
    install("echo HARDENING_OK", HARDENING_SCRIPT);
    auto held = state_.lock();
    auto reply = std::async(std::launch::async, [&] { return run("cmd_apply_hardening"); });
    const auto status = reply.wait_for(60s);
    held.unlock();
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(reply.get().body, "\"Hardening aplicado correctamente\"");
}

}  // namespace
}  // namespace brenix
