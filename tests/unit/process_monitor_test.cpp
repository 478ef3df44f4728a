#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "engine/process_monitor.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;

// A copy of a harmless program under another file name, running until killed.
class RunningCopy {
  public:
    RunningCopy(const fs::path& folder, const std::string& name) {
        const auto exe = folder / name;
        fs::copy_file("/bin/sleep", exe);
        fs::permissions(exe, fs::perms::owner_all);
        std::string path = exe.string();
        char arg[] = "30";
        char* argv[] = {path.data(), arg, nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, nullptr) != 0) pid_ = -1;
    }
    ~RunningCopy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

TEST(ProcessMonitor, FindsToolsByWholeExecutableNameKeepingItsCase) {
    testing::TempDir dir;
    RunningCopy tool(dir.path(), "VSSADMIN.EXE");
    RunningCopy lookalike(dir.path(), "myvssadmin.exe");
    RunningCopy backup(dir.path(), "vssadmin.exe.bak");
    ASSERT_GT(tool.pid(), 0);

    testing::LogCapture log;
    scan_processes_once();
    const std::string text = log.text();
    EXPECT_NE(text.find("warning Proceso sospechoso detectado: VSSADMIN.EXE (PID: " +
                        std::to_string(tool.pid()) + ")\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("myvssadmin"), std::string::npos);
    EXPECT_EQ(text.find(".bak"), std::string::npos);
}

TEST(ProcessMonitor, NamesLongerThanTheKernelCommandNameAreSeenWhole) {
    // The kernel's command name stops at 15 characters; the exe name does not.
    const std::vector<platform::ProcessEntry> snapshot = {
        {1, "bcdedit.exe"}, {2, "Cipher.Exe"}, {3, "wmic.exe "}, {4, "wbadmin.ex"}};
    const auto found = suspicious_processes(snapshot);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].exe_name, "Cipher.Exe");

    testing::TempDir dir;
    RunningCopy long_name(dir.path(), "a-very-long-program-name.exe");
    const auto list = platform::list_processes();
    ASSERT_TRUE(list);
    bool seen = false;
    for (const auto& p : *list)
        seen |= p.exe_name == "a-very-long-program-name.exe";
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace brenix
