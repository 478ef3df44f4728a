// Runs the real brenix-headless.exe with piped standard streams (Windows).
// The process and pipe handles are kept in the class's int fields through
// HandleToLong/LongToHandle: kernel handles are 32-bit values on 64-bit
// Windows too.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <stdexcept>

#include "support/headless_process.h"

namespace brenix::testing {
namespace {

std::wstring wide(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).native();
}

HANDLE handle(int value) {
    return LongToHandle(value);
}

int store(HANDLE h) {
    return HandleToLong(h);
}

std::wstring upper(std::wstring s) {
    for (auto& c : s)
        c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// The test's own environment with `extra` laid over it, as a sorted block.
std::wstring environment_block(const std::map<std::string, std::string>& extra) {
    std::map<std::wstring, std::wstring> entries;  // upper-case name -> "Name=value"
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
            const std::wstring entry = p;
            // Entries like "=C:=C:\dir" have their name after the first "=".
            const auto eq = entry.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            entries[upper(entry.substr(0, eq))] = entry;
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& [name, value] : extra)
        entries[upper(wide(name))] = wide(name) + L"=" + wide(value);
    std::wstring block;
    for (const auto& [key, entry] : entries) {
        block += entry;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// Appends what the pipe holds now without waiting; false once it is closed.
bool drain(HANDLE pipe, std::string& into) {
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        std::string chunk(available, '\0');
        DWORD n = 0;
        if (!::ReadFile(pipe, chunk.data(), available, &n, nullptr)) return false;
        into.append(chunk.data(), n);
    }
}

// Inheritable pipe ends exist only while this is held.
std::mutex spawn_mutex;

}  // namespace

HeadlessProcess::HeadlessProcess(std::map<std::string, std::string> env)
    : HeadlessProcess(std::filesystem::path(BRENIX_HEADLESS_PATH).make_preferred(),
                      std::move(env)) {}

HeadlessProcess::HeadlessProcess(const std::filesystem::path& exe_path,
                                 std::map<std::string, std::string> env) {
    std::lock_guard lock(spawn_mutex);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
    if (!::CreatePipe(&in_read, &in_write, &inherit, 0) ||
        !::CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !::CreatePipe(&err_read, &err_write, &inherit, 0)) {
        throw std::runtime_error("pipe failed");
    }
    for (HANDLE own : {in_write, out_read, err_read})
        ::SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    PROCESS_INFORMATION pi{};
    std::wstring command_line = L"\"" + exe_path.native() + L"\"";
    std::wstring block = environment_block(env);
    const BOOL started =
        ::CreateProcessW(exe_path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi);
    ::CloseHandle(in_read);
    ::CloseHandle(out_write);
    ::CloseHandle(err_write);
    if (!started) {
        ::CloseHandle(in_write);
        ::CloseHandle(out_read);
        ::CloseHandle(err_read);
        throw std::runtime_error("cannot start " + exe_path.string());
    }
    ::CloseHandle(pi.hThread);
    pid_ = store(pi.hProcess);
    in_fd_ = store(in_write);
    out_fd_ = store(out_read);
    err_fd_ = store(err_read);
}

HeadlessProcess::~HeadlessProcess() {
    if (pid_ > 0) {
        close_input();
        if (wait_exit(std::chrono::seconds(5)) == -1) {
            ::TerminateProcess(handle(pid_), 1);
            ::WaitForSingleObject(handle(pid_), 5000);
        }
    }
    if (pid_ > 0) ::CloseHandle(handle(pid_));
    if (out_fd_ != -1) ::CloseHandle(handle(out_fd_));
    if (err_fd_ != -1) ::CloseHandle(handle(err_fd_));
}

void HeadlessProcess::send_line(const std::string& line) {
    const std::string data = line + "\n";
    DWORD written = 0;
    if (!::WriteFile(handle(in_fd_), data.data(), static_cast<DWORD>(data.size()), &written,
                     nullptr) ||
        written != data.size()) {
        throw std::runtime_error("write to brenix-headless failed");
    }
}

std::optional<std::string> HeadlessProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
            std::string line = out_buffer_.substr(0, nl);
            out_buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();  // text-mode output
            return line;
        }
        drain(handle(err_fd_), err_buffer_);
        const std::size_t before = out_buffer_.size();
        const bool open = drain(handle(out_fd_), out_buffer_);
        if (out_buffer_.size() != before) continue;
        if (!open || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ::Sleep(2);
    }
}

nlohmann::json HeadlessProcess::call(const std::string& cmd, const nlohmann::json& args) {
    const int id = next_id_++;
    send_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    for (;;) {
        auto line = read_line(std::chrono::seconds(30));
        if (!line) throw std::runtime_error("no answer to " + cmd + "; stderr: " + stderr_text());
        auto value = nlohmann::json::parse(*line);
        if (value.contains("event")) {
            events_.push_back(std::move(value));
            continue;
        }
        if (value.value("id", nlohmann::json()) == id) return value;
    }
}

std::optional<nlohmann::json> HeadlessProcess::next_event(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (events_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
        if (!line) return std::nullopt;
        auto value = nlohmann::json::parse(*line);
        if (value.contains("event")) events_.push_back(std::move(value));
    }
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

void HeadlessProcess::close_input() {
    if (in_fd_ != -1) ::CloseHandle(handle(in_fd_));
    in_fd_ = -1;
}

int HeadlessProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drain(handle(out_fd_), out_buffer_);
        drain(handle(err_fd_), err_buffer_);
        if (::WaitForSingleObject(handle(pid_), 10) == WAIT_OBJECT_0) {
            DWORD code = 0;
            ::GetExitCodeProcess(handle(pid_), &code);
            drain(handle(out_fd_), out_buffer_);
            drain(handle(err_fd_), err_buffer_);
            ::CloseHandle(handle(pid_));
            pid_ = -1;
            return static_cast<int>(code);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
    }
}

std::string HeadlessProcess::stderr_text() {
    drain(handle(err_fd_), err_buffer_);
    return err_buffer_;
}

}  // namespace brenix::testing
