// Stopping the process behind a threat. A Critical threat whose change named
// its writer ends that process and every process it started (a worker pool is
// one attacker): the tree is frozen first so that nothing in it starts more,
// then killed. With `auto_kill_process` off the tree is only suspended, for
// the user to end or resume. Some processes are never stopped: process 1,
// kernel threads, this guard and its ancestors, its session leader, display
// servers, and the programs the user trusts (whose threats are only logged).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/change.h"
#include "base/result.h"
#include "model/config.h"
#include "model/threat.h"

namespace brenix {

// The eldest ancestor of `pid` that runs the same program (see
// base/writers.h), from the running processes.
std::uint32_t eldest_same_program(std::uint32_t pid,
                                  const std::function<bool(std::uint32_t)>& may_join = {});

// The file name of an executable path ("/usr/bin/python3" -> "python3").
std::string program_name(const std::string& exe_path);

// The processes a threat's containment ended.
struct EndedAttack {
    // Empty when nothing was ended.
    std::set<std::uint32_t> pids;
    // When the eldest of them started (ns since 1970); 0 when unknown.
    std::int64_t since_ns = 0;
};

class Containment {
  public:
    // Names the writer on the threat and acts on it as the threat and the
    // settings say; `action_taken` and `description` tell what was done.
    EndedAttack apply(ThreatEvent& threat, const std::optional<ChangeWriter>& writer,
                      const AppConfig& config);

    // For the commands: act on a process that a record named (with its
    // tree, when this guard suspended one). The failure is the text to show.
    Status terminate(std::uint32_t pid);
    Status resume(std::uint32_t pid);

  private:
    struct Named {
        std::uint32_t pid = 0;
        std::shared_ptr<const ProcessPin> pin;
        // The processes suspended with it, itself first; empty when none.
        std::vector<std::pair<std::uint32_t, std::shared_ptr<const ProcessPin>>> tree;
    };

    // Why `pid` must not be stopped; empty when it may be.
    std::string protected_reason(std::uint32_t pid);
    // The process a change's writer belongs to: the writer, or the eldest
    // ancestor running the same program (the pool it is a worker of).
    std::uint32_t attacker_root(std::uint32_t pid);
    // Suspends `root` and every descendant; returns them, root first.
    // `error` says why none of them could be stopped.
    std::vector<std::pair<std::uint32_t, std::shared_ptr<const ProcessPin>>> freeze_tree(
        std::uint32_t root, std::shared_ptr<const ProcessPin> root_pin, std::string& error);
    void remember(Named named);
    std::optional<Named> find(std::uint32_t pid);

    std::mutex mutex_;
    std::deque<Named> named_;
};

}  // namespace brenix
