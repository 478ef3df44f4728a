// Local wall-clock time through the system's time-zone conversion.
#include <chrono>
#include <cstdio>

#include "platform/clock.h"
#include "platform/windows/win32.h"

namespace brenix::platform {
namespace {

// 100-nanosecond ticks between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr long long kFiletimeUnixOffset = 116444736000000000LL;

}  // namespace

std::string format_local_time(std::chrono::system_clock::time_point when) {
    using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;
    const long long ticks =
        std::chrono::floor<Ticks>(when.time_since_epoch()).count() + kFiletimeUnixOffset;
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    FILETIME ft{};
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32);
    if (ticks < 0 || !::FileTimeToSystemTime(&ft, &utc)) return "1970-01-01 00:00:00";
    // Outside the zone rules' range the UTC reading is the best there is.
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth,
                  local.wDay, local.wHour, local.wMinute, local.wSecond);
    return buf;
}

}  // namespace brenix::platform
