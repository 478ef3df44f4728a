// The process list from a Tool Help snapshot.
#include "platform/windows/win32.h"
// tlhelp32.h needs the base types of windows.h first.
#include <tlhelp32.h>
// Restart Manager: which processes hold a file.
#include <restartmanager.h>

#include <memory>
#include <vector>

#include "platform/processes.h"

namespace brenix::platform {
namespace {

static_assert(sizeof(PROCESSENTRY32W) == 568, "PROCESSENTRY32W as the system defines it");

// Each UTF-16 unit stands for the character with that code point; a
// surrogate, paired or not, shows as "?".
std::string exe_name(const PROCESSENTRY32W& entry) {
    std::wstring name;
    for (const wchar_t unit : entry.szExeFile) {
        if (unit == L'\0') break;
        name.push_back(unit >= 0xD800 && unit <= 0xDFFF ? L'?' : unit);
    }
    return win32::narrow(name);
}

}  // namespace

std::optional<std::vector<ProcessEntry>> list_processes() {
    const win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.get(), &entry)) return std::nullopt;
    std::vector<ProcessEntry> out;
    do {
        out.push_back(
            ProcessEntry{static_cast<std::uint32_t>(entry.th32ProcessID), exe_name(entry)});
    } while (::Process32NextW(snapshot.get(), &entry));
    return out;
}

namespace {

// A process handle with the rights to end it and wait for it: the handle
// keeps the process object, so its id cannot be given to another meanwhile.
class HandlePin final : public ProcessPin {
  public:
    explicit HandlePin(HANDLE h) : handle_(h) {}
    HANDLE get() const { return handle_.get(); }

  private:
    win32::UniqueHandle handle_;
};

std::optional<PROCESSENTRY32W> snapshot_entry(std::uint32_t pid) {
    const win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.get(), &entry)) return std::nullopt;
    do {
        if (entry.th32ProcessID == pid) return entry;
    } while (::Process32NextW(snapshot.get(), &entry));
    return std::nullopt;
}

std::string image_path(HANDLE process) {
    wchar_t buf[32768];
    DWORD size = static_cast<DWORD>(std::size(buf));
    if (!::QueryFullProcessImageNameW(process, 0, buf, &size)) return {};
    return win32::narrow(std::wstring_view(buf, size));
}

// Whether `image` lies below the Windows folder, where only administrators
// may put programs.
bool in_windows_folder(const std::wstring& image) {
    wchar_t folder[MAX_PATH + 1];
    const UINT n = ::GetSystemWindowsDirectoryW(folder, MAX_PATH);
    if (n == 0 || n > MAX_PATH || image.size() <= n || image[n] != L'\\') return false;
    return ::CompareStringOrdinal(image.c_str(), static_cast<int>(n), folder, static_cast<int>(n),
                                  TRUE) == CSTR_EQUAL;
}

}  // namespace

std::optional<ProcessFacts> process_facts(std::uint32_t pid) {
    const auto entry = snapshot_entry(pid);
    if (!entry) return std::nullopt;
    ProcessFacts f;
    f.pid = pid;
    f.parent = static_cast<std::uint32_t>(entry->th32ParentProcessID);
    const win32::UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (h) {
        f.exe_path = image_path(h.get());
        FILETIME created{}, exited{}, kernel{}, user{};
        if (::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) {
            // 100-ns steps since 1601.
            const auto steps = (static_cast<std::int64_t>(created.dwHighDateTime) << 32) |
                               static_cast<std::int64_t>(created.dwLowDateTime);
            f.start_ns = (steps - 116'444'736'000'000'000) * 100;
        }
    }
    if (f.exe_path.empty()) f.exe_path = exe_name(*entry);
    // The idle and system processes are the kernel's own.
    f.kernel_thread = pid == 0 || pid == 4;
    return f;
}

bool runs_system_executable(std::uint32_t pid) {
    const win32::UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return false;
    const std::string image = image_path(h.get());
    return !image.empty() && in_windows_folder(win32::widen(image));
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> process_parents() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    const win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.get(), &entry)) return out;
    do {
        out.emplace_back(static_cast<std::uint32_t>(entry.th32ProcessID),
                         static_cast<std::uint32_t>(entry.th32ParentProcessID));
    } while (::Process32NextW(snapshot.get(), &entry));
    return out;
}

std::vector<std::uint32_t> child_processes(std::uint32_t pid) {
    std::vector<std::uint32_t> out;
    for (const auto& [p, parent] : process_parents())
        if (parent == pid && p != pid) out.push_back(p);
    return out;
}

std::shared_ptr<const ProcessPin> pin_process(std::uint32_t pid) {
    const HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return nullptr;
    return std::make_shared<HandlePin>(h);
}

Status signal_process(std::uint32_t pid, const ProcessPin* pin, ProcessSignal signal) {
    // Windows has no stop signal a process cannot refuse; only ending it.
    if (signal != ProcessSignal::Kill)
        return Failure{"no se puede suspender un proceso en este sistema"};
    const auto* held = dynamic_cast<const HandlePin*>(pin);
    win32::UniqueHandle opened;
    HANDLE h = held != nullptr ? held->get() : nullptr;
    if (h == nullptr) {
        opened = win32::UniqueHandle(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        h = opened.get();
    }
    if (h == nullptr) return Failure{win32::error_text(::GetLastError())};
    if (!::TerminateProcess(h, 1)) return Failure{win32::error_text(::GetLastError())};
    return Status::success();
}

std::optional<ChangeWriter> find_writer(const std::filesystem::path& path) {
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) return std::nullopt;
    const std::unique_ptr<void, void (*)(void*)> end(
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(session) + 1), [](void* s) {
            ::RmEndSession(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(s) - 1));
        });
    const std::wstring file = path.wstring();
    LPCWSTR files[] = {file.c_str()};
    if (::RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS)
        return std::nullopt;
    UINT needed = 0, count = 4;
    RM_PROCESS_INFO info[4] = {};
    DWORD reasons = 0;
    if (::RmGetList(session, &needed, &count, info, &reasons) != ERROR_SUCCESS) return std::nullopt;
    // One holder is evidence; several are only when they are one program's.
    if (count == 0) return std::nullopt;
    std::vector<std::uint32_t> holders;
    for (UINT i = 0; i < count; ++i)
        holders.push_back(static_cast<std::uint32_t>(info[i].Process.dwProcessId));
    const auto chosen = one_writer(holders, kin_of);
    if (!chosen) return std::nullopt;
    ChangeWriter w;
    w.pid = *chosen;
    if (const auto f = process_facts(w.pid)) w.exe_path = f->exe_path;
    w.pin = pin_process(w.pid);
    return w;
}

}  // namespace brenix::platform
