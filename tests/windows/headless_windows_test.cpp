// brenix-headless.exe under Windows (Wine): the Run value names the very
// executable, quoted, from a folder with spaces; and the hardening commands
// run their script only in an elevated process.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"
#include "system/hardening.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HeadlessProcess;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"BrenixDaveVezorizoro";

fs::path headless_exe() {
    return fs::path(BRENIX_HEADLESS_PATH).make_preferred();
}

std::optional<std::wstring> run_value(DWORD* bytes_out = nullptr) {
    wchar_t buffer[4096];
    DWORD bytes = sizeof buffer;
    DWORD type = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, &type, buffer,
                       &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (bytes_out != nullptr) *bytes_out = bytes;
    return std::wstring(buffer);
}

TEST(HeadlessWindows, RunValueNamesTheRunningExecutableQuoted) {
    TempDir home;
    const fs::path exe = home / "Mis programas" / "brenix headless.exe";
    fs::create_directories(exe.parent_path());
    fs::copy_file(headless_exe(), exe);

    HeadlessProcess p(exe, testing::isolated_home_environment(home.path()));
    ASSERT_EQ(p.call("cmd_set_autostart", {{"enable", true}})["ok"], nullptr);
    DWORD bytes = 0;
    const auto value = run_value(&bytes);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, L"\"" + exe.native() + L"\"");
    EXPECT_EQ(bytes, (value->size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(p.call("cmd_get_config")["ok"]["start_with_windows"], true);

    ASSERT_EQ(p.call("cmd_set_autostart", {{"enable", false}})["ok"], nullptr);
    EXPECT_FALSE(run_value());
    p.close_input();
    EXPECT_EQ(p.wait_exit(), 0);
}

// A stand-in powershell.exe that notes in "ran" that it was started.
class Hardening : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin_);
        fs::copy_file(fs::path(BRENIX_TEST_CHILD_PATH).make_preferred(), bin_ / "powershell.exe");
        write_file(bin_ / "stdout", "HARDENING_OK\r\n");
    }
    std::map<std::string, std::string> environment() const {
        auto env = testing::isolated_home_environment(home_.path());
        env["PATH"] = platform::path_text(bin_);
        return env;
    }
    TempDir home_;
    fs::path bin_ = home_ / "bin";
};

// The limited half of this (elevated) process's token: what the same user
// runs with when the program is not started as administrator.
HANDLE limited_token() {
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own)) return nullptr;
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    const BOOL ok = ::GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size);
    ::CloseHandle(own);
    if (!ok) return nullptr;
    HANDLE primary = nullptr;
    ::DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                       TokenPrimary, &primary);
    ::CloseHandle(linked.LinkedToken);
    return primary;
}

// Runs brenix-headless.exe with `token` and this process's environment,
// hands it `input` and returns all it wrote on standard output once it ended.
std::string run_headless_as(HANDLE token, const std::string& input) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write;
    if (!::CreatePipe(&in_read, &in_write, &inherit, 0) ||
        !::CreatePipe(&out_read, &out_write, &inherit, 0)) {
        return "pipes failed";
    }
    ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = out_write;
    PROCESS_INFORMATION pi{};
    std::wstring command = L"\"" + headless_exe().native() + L"\"";
    const BOOL started =
        ::CreateProcessAsUserW(token, headless_exe().c_str(), command.data(), nullptr, nullptr,
                               TRUE, 0, nullptr, nullptr, &si, &pi);
    ::CloseHandle(in_read);
    ::CloseHandle(out_write);
    std::string output;
    if (started) {
        DWORD n = 0;
        ::WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
        ::CloseHandle(in_write);
        char buf[4096];
        while (::ReadFile(out_read, buf, sizeof buf, &n, nullptr) && n > 0)
            output.append(buf, n);
        ::WaitForSingleObject(pi.hProcess, 30'000);
        ::CloseHandle(pi.hProcess);
        ::CloseHandle(pi.hThread);
    } else {
        ::CloseHandle(in_write);
        output = "start failed: " + std::to_string(::GetLastError());
    }
    ::CloseHandle(out_read);
    return output;
}

TEST_F(Hardening, WithoutElevationTheScriptsAreNotRun) {
    const HANDLE token = limited_token();
    ASSERT_NE(token, nullptr);
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const auto& [name, value] : environment())
        env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    const std::string output = run_headless_as(token,
                                               "{\"id\":1,\"cmd\":\"cmd_apply_hardening\"}\n{"
                                               "\"id\":2,\"cmd\":\"cmd_revert_hardening\"}\n");
    ::CloseHandle(token);
    EXPECT_NE(output.find(R"({"id":1,"error":"Error en hardening: se necesitan permisos de )"
                          R"(administrador"})"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(R"({"id":2,"error":"Error al revertir: se necesitan permisos de )"
                          R"(administrador"})"),
              std::string::npos)
        << output;
    EXPECT_FALSE(fs::exists(bin_ / "ran"));
}

TEST_F(Hardening, ElevatedTheScriptRunsAsBefore) {
    write_file(bin_ / "expected", HARDENING_SCRIPT);
    HeadlessProcess p(environment());
    EXPECT_EQ(p.call("cmd_apply_hardening")["ok"], "Hardening aplicado correctamente")
        << p.stderr_text();
    EXPECT_TRUE(fs::exists(bin_ / "ran"));
}

}  // namespace
}  // namespace brenix
