// Local time-zone conversion.
#pragma once

#include <chrono>
#include <string>

namespace brenix::platform {

// "%Y-%m-%d %H:%M:%S" in the local time zone.
std::string format_local_time(std::chrono::system_clock::time_point when);

}  // namespace brenix::platform
