// The process list from a Tool Help snapshot.
#include "platform/windows/win32.h"
// tlhelp32.h needs the base types of windows.h first.
#include <tlhelp32.h>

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

}  // namespace brenix::platform
