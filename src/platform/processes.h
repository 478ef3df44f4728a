// The list of running processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenix::platform {

struct ProcessEntry {
    std::uint32_t pid = 0;
    // The executable's file name as the system reports it (UTF-8 text,
    // letter case kept), not a shortened command name.
    std::string exe_name;
};

// One snapshot of all processes; nothing when no snapshot could be taken.
std::optional<std::vector<ProcessEntry>> list_processes();

}  // namespace brenix::platform
