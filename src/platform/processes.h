// The list of running processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/change.h"
#include "base/result.h"
#include "base/writers.h"

namespace brenix::platform {

struct ProcessEntry {
    std::uint32_t pid = 0;
    // The executable's file name as the system reports it (UTF-8 text,
    // letter case kept), not a shortened command name.
    std::string exe_name;
};

// One snapshot of all processes; nothing when no snapshot could be taken.
std::optional<std::vector<ProcessEntry>> list_processes();

// What the system says about one running process.
struct ProcessFacts {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    // The session it belongs to (0 where the system has none).
    std::uint32_t session = 0;
    std::uint32_t uid = 0;
    // Absolute path of its executable; empty when it cannot be read.
    std::string exe_path;
    // A thread of the kernel rather than a program.
    bool kernel_thread = false;
    // When it started, in nanoseconds since 1970; 0 when unknown.
    std::int64_t start_ns = 0;
};

// Nothing when no such process runs (or it cannot be looked at).
std::optional<ProcessFacts> process_facts(std::uint32_t pid);
// What the rules of who is the writer need of `pid` (see base/writers.h).
inline std::optional<ProcessKin> kin_of(std::uint32_t pid) {
    const auto f = process_facts(pid);
    if (!f) return std::nullopt;
    return ProcessKin{f->parent, f->exe_path, f->uid, f->session};
}
// Whether the executable `pid` runs is the system's own: owned by root and
// writable by no one else (on Windows: below the Windows folder). A user's
// copy of a program, whatever its name, is not. Asked apart from the facts,
// which every judged change reads: this look costs a path walk.
bool runs_system_executable(std::uint32_t pid);
std::uint32_t current_process_id();
// Every running process with its parent, from one look at the process table.
std::vector<std::pair<std::uint32_t, std::uint32_t>> process_parents();
// The processes whose parent is `pid`.
std::vector<std::uint32_t> child_processes(std::uint32_t pid);

// A pin for `pid` (null where the system has none or the process is gone).
std::shared_ptr<const ProcessPin> pin_process(std::uint32_t pid);

enum class ProcessSignal : std::uint8_t { Stop, Resume, Kill };

// Stops, resumes or kills the process, through `pin` when given (so a later
// process with the same id is never hit). Fails with the system's reason.
Status signal_process(std::uint32_t pid, const ProcessPin* pin, ProcessSignal signal);

// At detection, without help from the watcher: the process that, on exact
// evidence, is writing `path` or the folder it is in right now. Nothing
// without evidence, or when the evidence names more than one program.
std::optional<ChangeWriter> find_writer(const std::filesystem::path& path);

}  // namespace brenix::platform
