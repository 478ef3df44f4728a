// The process scan on a Tool Help snapshot: copies of a harmless program run
// under the names of the tools and of look-alikes.
#include <windows.h>

#include <gtest/gtest.h>

#include "engine/process_monitor.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;

// A copy of the test's stand-in program under another file name, running
// until the object goes.
class RunningCopy {
  public:
    RunningCopy(const fs::path& folder, const fs::path& name) {
        const fs::path exe = folder / name;
        fs::copy_file(fs::path(BRENIX_TEST_CHILD_PATH).make_preferred(), exe);
        std::wstring command = L"\"" + exe.native() + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi)) {
            ::CloseHandle(pi.hThread);
            process_ = pi.hProcess;
            pid_ = pi.dwProcessId;
        }
    }
    ~RunningCopy() {
        if (process_ == nullptr) return;
        ::TerminateProcess(process_, 1);
        ::WaitForSingleObject(process_, 10'000);
        ::CloseHandle(process_);
    }
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;
    DWORD pid() const { return pid_; }

  private:
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

TEST(ProcessMonitorWindows, FindsToolsByWholeExecutableNameKeepingItsCase) {
    testing::TempDir dir;
    RunningCopy tool(dir.path(), "VSSADMIN.EXE");
    RunningCopy other_tool(dir.path(), "wbadmin.exe");
    RunningCopy lookalike(dir.path(), "myvssadmin.exe");
    RunningCopy backup(dir.path(), "vssadmin.exe.bak");
    ASSERT_NE(tool.pid(), 0u);
    ASSERT_NE(backup.pid(), 0u);

    testing::LogCapture log;
    scan_processes_once();
    const std::string text = log.text();
    EXPECT_NE(text.find("warning Proceso sospechoso detectado: VSSADMIN.EXE (PID: " +
                        std::to_string(tool.pid()) + ")\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("warning Proceso sospechoso detectado: wbadmin.exe (PID: " +
                        std::to_string(other_tool.pid()) + ")\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("myvssadmin"), std::string::npos);
    EXPECT_EQ(text.find(".bak"), std::string::npos);
}

TEST(ProcessMonitorWindows, SnapshotNamesAreTextWithTheirProcessIds) {
    testing::TempDir dir;
    RunningCopy accented(dir.path(), u8"copia-señal-ñ.exe");
    ASSERT_NE(accented.pid(), 0u);
    const auto list = platform::list_processes();
    ASSERT_TRUE(list);
    bool seen = false;
    for (const auto& p : *list)
        seen |= p.pid == accented.pid() && p.exe_name == "copia-señal-ñ.exe";
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace brenix
