// Stopping the process behind a threat on Windows, on real processes the test
// starts and names itself: copies of the stand-in program. Windows cannot
// suspend a process, so containment either ends it (exit code 1) or leaves it
// named for the user to end with the command.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "engine/containment.h"
#include "engine/engine.h"
#include "model/threat.h"
#include "platform/processes.h"
#include "shell/commands.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine under Wine.
constexpr DWORD kEndWaitMs = 30'000;

// How a process ended: its exit code, or STILL_ACTIVE when it has not ended
// within the wait.
DWORD exit_code_after_end(HANDLE process) {
    if (::WaitForSingleObject(process, kEndWaitMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(process, &code);
    return code;
}

bool still_running(HANDLE process) {
    return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

// A handle of our own on a process, to see how it ended.
class Watched {
  public:
    explicit Watched(DWORD pid)
        : handle_(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)),
          pid_(pid) {}
    Watched(HANDLE handle, DWORD pid) : handle_(handle), pid_(pid) {}
    ~Watched() {
        if (handle_ == nullptr) return;
        // Whatever the test left running goes, with a code no test expects.
        if (still_running(handle_)) {
            if (const HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid_)) {
                ::TerminateProcess(h, 99);
                ::CloseHandle(h);
            }
            ::WaitForSingleObject(handle_, kEndWaitMs);
        }
        ::CloseHandle(handle_);
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    HANDLE get() const { return handle_; }
    DWORD pid() const { return pid_; }

  private:
    HANDLE handle_;
    DWORD pid_;
};

// Starts a copy of the stand-in program under `name` in `folder`.
std::unique_ptr<Watched> start_copy(const fs::path& folder, const fs::path& name,
                                    const std::wstring& args = {}) {
    const fs::path exe = folder / name;
    fs::copy_file(fs::path(BRENIX_TEST_CHILD_PATH).make_preferred(), exe);
    std::wstring command = L"\"" + exe.native() + L"\"" + (args.empty() ? L"" : L" " + args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &si, &pi)) {
        return nullptr;
    }
    ::CloseHandle(pi.hThread);
    return std::make_unique<Watched>(pi.hProcess, pi.dwProcessId);
}

// The worker a "--pool" copy started, once it has said which it is.
DWORD worker_of(const fs::path& folder) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        std::ifstream in(folder / "worker");
        DWORD pid = 0;
        if (in >> pid && pid != 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// What the watcher would tell about the process, had it the means.
ChangeWriter writer_of(DWORD pid) {
    ChangeWriter w;
    w.pid = pid;
    if (const auto facts = platform::process_facts(pid)) w.exe_path = facts->exe_path;
    w.pin = platform::pin_process(pid);
    return w;
}

std::string killed_suffix(const std::string& name, DWORD pid) {
    return " — proceso terminado: " + name + " (PID " + std::to_string(pid) + ")";
}

TEST(ContainmentWindows, PlatformEndsAProcessWithExitCodeOneButCannotSuspendIt) {
    testing::TempDir dir;
    const auto pinned = start_copy(dir.path(), "objetivo.exe");
    const auto unpinned = start_copy(dir.path(), "otro.exe");
    ASSERT_TRUE(pinned && unpinned);

    const auto facts = platform::process_facts(pinned->pid());
    ASSERT_TRUE(facts);
    EXPECT_EQ(program_name(facts->exe_path), "objetivo.exe") << facts->exe_path;
    EXPECT_EQ(facts->parent, platform::current_process_id());
    EXPECT_GT(facts->start_ns, 0);
    const auto children = platform::child_processes(platform::current_process_id());
    EXPECT_NE(std::find(children.begin(), children.end(), pinned->pid()), children.end());

    const auto pin = platform::pin_process(pinned->pid());
    ASSERT_TRUE(pin);
    for (const auto signal : {platform::ProcessSignal::Stop, platform::ProcessSignal::Resume}) {
        const Status s = platform::signal_process(pinned->pid(), pin.get(), signal);
        EXPECT_FALSE(s);
        EXPECT_EQ(s.error(), "no se puede suspender un proceso en este sistema");
    }
    EXPECT_TRUE(still_running(pinned->get()));

    EXPECT_TRUE(platform::signal_process(pinned->pid(), pin.get(), platform::ProcessSignal::Kill));
    EXPECT_EQ(exit_code_after_end(pinned->get()), 1u);
    // Without a pin the process is opened by its id.
    EXPECT_TRUE(platform::signal_process(unpinned->pid(), nullptr, platform::ProcessSignal::Kill));
    EXPECT_EQ(exit_code_after_end(unpinned->get()), 1u);

    // No process has an id that is not a multiple of four: a clear failure.
    constexpr std::uint32_t kNobody = 0xFFFFFFF1;
    EXPECT_FALSE(platform::pin_process(kNobody));
    EXPECT_FALSE(platform::process_facts(kNobody));
    const Status nobody = platform::signal_process(kNobody, nullptr, platform::ProcessSignal::Kill);
    EXPECT_FALSE(nobody);
    EXPECT_FALSE(nobody.error().empty());
}

TEST(ContainmentWindows, CriticalThreatEndsTheWriterAndThePoolItIsAWorkerOf) {
    testing::TempDir dir;
    const auto pool = start_copy(dir.path(), "cifrador.exe", L"--pool");
    ASSERT_TRUE(pool);
    const DWORD worker_pid = worker_of(dir.path());
    ASSERT_NE(worker_pid, 0u);
    const Watched worker(worker_pid);
    ASSERT_NE(worker.get(), nullptr);

    Containment c;
    AppConfig config;
    config.auto_kill_process = true;
    auto t = new_threat_event(ThreatType::RansomwareExtension, Severity::Critical,
                              (dir / "a.doc.locked").string(), std::nullopt, std::nullopt,
                              ActionTaken::Alerted, "Extensión de ransomware detectada");
    const auto ended = c.apply(t, writer_of(worker_pid), config);

    EXPECT_EQ(t.action_taken, ActionTaken::ProcessKilled);
    EXPECT_EQ(t.process_name, "cifrador.exe");
    EXPECT_EQ(t.process_pid, worker_pid);
    EXPECT_EQ(t.description,
              "Extensión de ransomware detectada" + killed_suffix("cifrador.exe", worker_pid));
    EXPECT_EQ(ended.pids, (std::set<std::uint32_t>{pool->pid(), worker_pid}));
    EXPECT_GT(ended.since_ns, 0);
    EXPECT_EQ(exit_code_after_end(worker.get()), 1u);
    EXPECT_EQ(exit_code_after_end(pool->get()), 1u);
}

class NullApp final : public AppHandle {
  public:
    void emit(std::string_view, const std::string&) override {}
};

// A guard whose settings leave the ending to the user: where nothing can be
// suspended, the record names the process, says only that it alerted, and
// the command ends the process it named.
TEST(ContainmentWindows, WithoutAutoKillTheRecordNamesTheProcessAndTheCommandEndsIt) {
    testing::IsolatedHome home;
    testing::TempDir dir;
    fs::create_directories(dir / "watched");
    AppConfig config;
    config.auto_kill_process = false;
    config.preservation_enabled = false;
    config.monitored_paths = {(dir / "watched").string()};
    config.honeypot_paths = {dir.path().string()};
    SharedState state{make_app_state(config, std::chrono::system_clock::now())};
    NullApp app;
    CommandContext ctx{state, app};
    ASSERT_TRUE(ctx.engine().start_protection());

    const auto target = start_copy(dir.path(), "cifrador.exe");
    ASSERT_TRUE(target);
    ChangeRecord record;
    record.kind = ChangeKind::Modify;
    record.paths = {dir / "watched" / "a.docx.locked"};
    record.writer = writer_of(target->pid());
    ctx.engine().process(record);

    {
        auto s = state.lock();
        ASSERT_EQ(s->events.size(), 1u);
        const ThreatEvent& t = s->events[0];
        EXPECT_EQ(t.action_taken, ActionTaken::Alerted);
        EXPECT_EQ(t.process_name, "cifrador.exe");
        EXPECT_EQ(t.process_pid, target->pid());
        EXPECT_EQ(t.description.find(" — proceso"), std::string::npos) << t.description;
    }
    EXPECT_TRUE(still_running(target->get()));

    const std::string pid = std::to_string(target->pid());
    const auto ended =
        dispatch_command(ctx, "cmd_terminate_process", Json::parse(R"({"pid":)" + pid + "}"));
    EXPECT_TRUE(ended.ok) << ended.body;
    EXPECT_EQ(ended.body, "null");
    EXPECT_EQ(exit_code_after_end(target->get()), 1u);
    // Ended and forgotten: a second try, like one for a process no record
    // named, fails with the text to show.
    const auto again =
        dispatch_command(ctx, "cmd_terminate_process", Json::parse(R"({"pid":)" + pid + "}"));
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.body, "No se pudo abrir proceso PID " + pid);
}

}  // namespace
}  // namespace brenix
