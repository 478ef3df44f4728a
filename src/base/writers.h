// Who is the writer. The processes of one program at work are one writer:
// a worker pool and the process that started it, or a program run once per
// file by one parent. These rules answer that question everywhere it is
// asked (the rules counting files per writer, the guess at a file's writer,
// the pacing of held writers), from process facts passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brenix {

// What the rules need to know of a process.
struct ProcessKin {
    std::uint32_t parent = 0;
    // Its executable's absolute path; empty when it cannot be read.
    std::string exe_path;
    std::uint32_t uid = 0;
    // Its session (0 where the system has none).
    std::uint32_t session = 0;
};
// Nothing when no such process runs.
using KinOf = std::function<std::optional<ProcessKin>(std::uint32_t pid)>;

// The eldest ancestor of `pid` that runs the same program, with every
// process between them running it too; `pid` itself when it has none. The
// climb stays within one user and below session leaders (a daemon, or the
// shell of a login, is not its worker's pool); `may_join`, when given, can
// stop it at an ancestor.
std::uint32_t eldest_same_program(std::uint32_t pid, const KinOf& kin_of,
                                  const std::function<bool(std::uint32_t)>& may_join = {});

// The one writer among processes found writing a file: the processes of one
// program are one writer, the one that none of the others descends from
// (the lowest such pid); processes of two programs are no evidence.
std::optional<std::uint32_t> one_writer(const std::vector<std::uint32_t>& found,
                                        const KinOf& kin_of);

// The pool whose writes are paced as one writer's: the processes of one
// program started by one parent, or the process alone (started by init, or
// its parent or program unknown).
std::string pool_key(std::uint32_t pid, std::uint32_t parent, const std::string& exe_path);

}  // namespace brenix
