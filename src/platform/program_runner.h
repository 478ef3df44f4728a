// Running an outside program to its end with its output captured.
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace brenix::platform {

// What the program wrote, byte for byte.
struct ProgramOutput {
    std::string standard_output;
    std::string standard_error;
};

struct RunFailure {
    enum class Kind {
        NotFound,     // no program of that name on the executable search path
        StartFailed,  // found, but the system refused to start it
        TimedOut,     // started, but neither it nor its output ended within the limit
    };
    Kind kind = Kind::StartFailed;
    // StartFailed: the system's error code and its message (no trailing white space).
    int os_error = 0;
    std::string os_message;
};

using ProgramRun = std::variant<ProgramOutput, RunFailure>;

// Starts `name` (searched for on the executable search path, the current folder
// excluded, unless it names a path) with `args`, an empty standard input and
// both output streams captured; reads both streams to their end and waits for
// the program to exit. Past `time_limit` the program and everything it started
// are ended and the run counts as timed out. The exit code is not reported.
ProgramRun run_program(const std::string& name, const std::vector<std::string>& args,
                       std::chrono::milliseconds time_limit);

}  // namespace brenix::platform
