// Windows program runner: our own PATH search (the current folder is never
// looked at, so CreateProcessW is handed the full path and searches nothing),
// both output pipes read together through overlapped I/O, and a job object so
// that a run past its time limit ends with everything it started.
#include <algorithm>
#include <array>
#include <atomic>
#include <cwctype>
#include <mutex>

#include "platform/program_runner.h"
#include "platform/windows/win32.h"
#include "platform/windows_command_line.h"

namespace brenix::platform {
namespace {

using win32::UniqueHandle;
using Clock = std::chrono::steady_clock;

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool is_absolute(std::wstring_view dir) {
    if (dir.size() >= 3 && std::iswalpha(dir[0]) && dir[1] == L':' && is_separator(dir[2]))
        return true;
    return dir.size() >= 2 && is_separator(dir[0]) && is_separator(dir[1]);
}

std::wstring upper(std::wstring text) {
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

std::vector<std::wstring> split(std::wstring_view text) {
    std::vector<std::wstring> out;
    for (;;) {
        const auto semicolon = text.find(L';');
        std::wstring item(text.substr(0, semicolon));
        if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"')
            item = item.substr(1, item.size() - 2);
        if (!item.empty()) out.push_back(std::move(item));
        if (semicolon == std::wstring_view::npos) return out;
        text.remove_prefix(semicolon + 1);
    }
}

// Endings tried for a bare name, in PATHEXT's order. Only programs that
// CreateProcessW starts itself count: a batch file would be handed to cmd.exe,
// which reads the command line by rules of its own, not the C runtime's.
std::vector<std::wstring> program_extensions() {
    std::vector<std::wstring> out;
    const auto pathext = win32::environment_variable(L"PATHEXT");
    for (auto& ext : split(pathext.value_or(L".COM;.EXE"))) {
        const std::wstring u = upper(ext);
        if ((u == L".COM" || u == L".EXE") && std::find(out.begin(), out.end(), u) == out.end())
            out.push_back(u);
    }
    if (out.empty()) out.push_back(L".EXE");
    return out;
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The first file that the name stands for, as the system's search would find
// it but without the current folder.
std::optional<std::wstring> find_program(const std::wstring& name) {
    const auto last_separator = name.find_last_of(L"\\/:");
    const std::wstring_view file_name = last_separator == std::wstring::npos
                                            ? std::wstring_view(name)
                                            : std::wstring_view(name).substr(last_separator + 1);
    const bool has_extension = file_name.find(L'.') != std::wstring_view::npos;
    const auto extensions = program_extensions();
    const auto first_in = [&](const std::wstring& base) -> std::optional<std::wstring> {
        if (has_extension) return is_file(base) ? std::optional(base) : std::nullopt;
        for (const auto& ext : extensions) {
            if (is_file(base + ext)) return base + ext;
        }
        return std::nullopt;
    };
    if (last_separator != std::wstring::npos) return first_in(name);
    const auto path = win32::environment_variable(L"PATH");
    if (!path) return std::nullopt;
    for (const auto& dir : split(*path)) {
        if (!is_absolute(dir)) continue;  // relative entries would mean the current folder
        std::wstring base = dir;
        if (!is_separator(base.back())) base.push_back(L'\\');
        if (auto found = first_in(base + name)) return found;
    }
    return std::nullopt;
}

RunFailure start_failure(DWORD code) {
    return RunFailure{RunFailure::Kind::StartFailed, static_cast<int>(code),
                      win32::system_message(code)};
}

// The reading end of one captured stream, read through overlapped I/O; the
// writing end goes to the program.
class CapturedStream {
  public:
    explicit CapturedStream(std::string& sink) : sink_(sink) {}
    ~CapturedStream() { abandon(); }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    // Creates the pipe; the writing end is inheritable. 0 or the error code.
    DWORD create(UniqueHandle& writer) {
        static std::atomic<unsigned> counter{0};
        const std::wstring name = L"\\\\.\\pipe\\brenix-run-" +
                                  std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(counter.fetch_add(1));
        pipe_.reset(::CreateNamedPipeW(
            name.c_str(),
            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr));
        if (!pipe_) return ::GetLastError();
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        writer.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!writer) return ::GetLastError();
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_) return ::GetLastError();
        return 0;
    }

    bool done() const { return done_; }
    HANDLE event() const { return event_.get(); }

    // Asks for the next bytes; the event is set when they (or the end) arrive.
    void read_next() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        if (::ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr,
                       &overlapped_) ||
            ::GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
        } else {
            done_ = true;  // the program closed its end (or the pipe broke)
        }
    }

    // Takes what the finished read brought and asks for more.
    void on_event() {
        DWORD n = 0;
        const BOOL ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE);
        pending_ = false;
        if (!ok) {
            done_ = true;
            return;
        }
        sink_.append(buffer_.data(), n);
        read_next();
    }

    // Stops a read in flight and waits until the system no longer uses the buffer.
    void abandon() {
        if (!pending_) return;
        ::CancelIoEx(pipe_.get(), &overlapped_);
        DWORD n = 0;
        ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
        pending_ = false;
        done_ = true;
    }

  private:
    std::string& sink_;
    UniqueHandle pipe_;
    UniqueHandle event_;
    OVERLAPPED overlapped_{};
    std::array<char, 65536> buffer_{};
    bool pending_ = false;
    bool done_ = false;
};

// Ends the program and all it started unless it finished normally, whatever
// way the runner leaves.
class ChildGuard {
  public:
    ChildGuard(HANDLE process, HANDLE job) : process_(process), job_(job) {}
    ~ChildGuard() {
        if (finished_) return;
        if (job_ != nullptr) ::TerminateJobObject(job_, 1);
        ::TerminateProcess(process_, 1);
        ::WaitForSingleObject(process_, 5000);
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    void finished() { finished_ = true; }

  private:
    HANDLE process_;
    HANDLE job_;
    bool finished_ = false;
};

DWORD wait_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

// Inheritable handles exist only while this is held, so that two runs at
// once cannot hand each other's pipe ends to their programs (which would keep
// a pipe open after its own program ended).
std::mutex& spawn_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

ProgramRun run_program(const std::string& name, const std::vector<std::string>& args,
                       std::chrono::milliseconds time_limit) {
    const auto deadline = Clock::now() + time_limit;
    if (name.empty()) return RunFailure{RunFailure::Kind::NotFound, 0, {}};
    const auto program = find_program(win32::widen(name));
    if (!program) return RunFailure{RunFailure::Kind::NotFound, 0, {}};

    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(win32::narrow(*program));
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring command_line = win32::widen(build_windows_command_line(argv));

    ProgramOutput output;
    CapturedStream out(output.standard_output);
    CapturedStream err(output.standard_error);
    PROCESS_INFORMATION pi{};
    {
        std::lock_guard lock(spawn_mutex());
        UniqueHandle out_writer, err_writer;
        if (const DWORD e = out.create(out_writer)) return start_failure(e);
        if (const DWORD e = err.create(err_writer)) return start_failure(e);
        // Standard input reads as empty at once.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const UniqueHandle input(::CreateFileW(L"NUL", GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!input) return start_failure(::GetLastError());

        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = input.get();
        si.hStdOutput = out_writer.get();
        si.hStdError = err_writer.get();
        // No creation flags: the program gets a console window of its own as
        // any console program started from a windowed one does.
        if (!::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                              nullptr, nullptr, &si, &pi)) {
            return start_failure(::GetLastError());
        }
    }
    const UniqueHandle process(pi.hProcess);
    const UniqueHandle thread(pi.hThread);
    // Put in the job at once: whatever it starts from now on belongs to the
    // job too. Without a job (nested jobs refused) only the program itself can
    // be ended at the time limit.
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ChildGuard child(process.get(), job.get());

    const auto timed_out = [] { return RunFailure{RunFailure::Kind::TimedOut, 0, {}}; };
    out.read_next();
    err.read_next();
    while (!out.done() || !err.done()) {
        std::array<HANDLE, 2> events{};
        std::array<CapturedStream*, 2> streams{};
        DWORD n = 0;
        for (CapturedStream* s : {&out, &err}) {
            if (s->done()) continue;
            events[n] = s->event();
            streams[n++] = s;
        }
        const DWORD woke = ::WaitForMultipleObjects(n, events.data(), FALSE, wait_ms(deadline));
        if (woke == WAIT_TIMEOUT) return timed_out();
        if (woke >= WAIT_OBJECT_0 + n) return start_failure(::GetLastError());
        streams[woke - WAIT_OBJECT_0]->on_event();
    }
    // Both streams ended; the exit normally follows at once.
    if (::WaitForSingleObject(process.get(), wait_ms(deadline)) != WAIT_OBJECT_0)
        return timed_out();
    child.finished();
    return output;
}

}  // namespace brenix::platform
