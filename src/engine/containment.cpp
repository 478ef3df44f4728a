#include "engine/containment.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "platform/processes.h"

namespace brenix {
namespace {

// Processes remembered for the commands, newest kept.
constexpr std::size_t kNamedLimit = 256;
// Rounds of looking for children started while the tree was being frozen.
constexpr int kFreezeRounds = 4;

// Programs that draw the user's screen: stopping one takes the desktop away.
const std::set<std::string> kDisplayServers = {
    "Xorg",         "X",         "Xwayland", "gnome-shell",  "kwin_wayland", "kwin_x11",
    "weston",       "sway",      "mutter",   "gdm",          "gdm3",         "sddm",
    "lightdm",      "csrss.exe", "dwm.exe",  "winlogon.exe", "explorer.exe", "wininit.exe",
    "services.exe", "lsass.exe", "smss.exe", "systemd",      "init",
};

std::string no_open(std::uint32_t pid) {
    return "No se pudo abrir proceso PID " + std::to_string(pid);
}

}  // namespace

std::string program_name(const std::string& exe_path) {
    const auto slash = exe_path.find_last_of("/\\");
    return slash == std::string::npos ? exe_path : exe_path.substr(slash + 1);
}

std::string Containment::protected_reason(std::uint32_t pid) {
    if (pid <= 1) return "es el proceso inicial del sistema";
    const auto facts = platform::process_facts(pid);
    if (!facts) return "ya no existe";
    if (facts->kernel_thread) return "es un hilo del núcleo";
    // Known by name only where the system installed it: a user's copy of an
    // encryptor named like a display server is stopped as any other.
    if (kDisplayServers.contains(program_name(facts->exe_path)) &&
        platform::runs_system_executable(pid))
        return "es parte del escritorio";
    // This guard, its ancestors and its session leader.
    const std::uint32_t self = platform::current_process_id();
    const auto me = platform::process_facts(self);
    if (me && me->session != 0 && pid == me->session)
        return "es el líder de la sesión del guardián";
    for (std::uint32_t p = self, hops = 0; p > 1 && hops < 64; ++hops) {
        if (p == pid) return "es el propio guardián o uno de sus antecesores";
        const auto f = platform::process_facts(p);
        if (!f) break;
        p = f->parent;
    }
    return {};
}

std::uint32_t eldest_same_program(std::uint32_t pid,
                                  const std::function<bool(std::uint32_t)>& may_join) {
    return eldest_same_program(pid, platform::kin_of, may_join);
}

std::uint32_t Containment::attacker_root(std::uint32_t pid) {
    return eldest_same_program(pid,
                               [this](std::uint32_t p) { return protected_reason(p).empty(); });
}

std::vector<std::pair<std::uint32_t, std::shared_ptr<const ProcessPin>>> Containment::freeze_tree(
    std::uint32_t root, std::shared_ptr<const ProcessPin> root_pin, std::string& error) {
    std::vector<std::pair<std::uint32_t, std::shared_ptr<const ProcessPin>>> tree;
    if (!root_pin) root_pin = platform::pin_process(root);
    const Status stopped =
        platform::signal_process(root, root_pin.get(), platform::ProcessSignal::Stop);
    if (!stopped) {
        // Where processes cannot be stopped (Windows), the tree is still
        // collected, to be killed; `error` says it is not frozen.
        error = stopped.error();
        if (!root_pin && !platform::process_facts(root)) return tree;
    }
    bool any_stopped = static_cast<bool>(stopped);
    tree.emplace_back(root, std::move(root_pin));
    std::set<std::uint32_t> seen = {root};
    // Each round stops every descendant of what is stopped, from one look at
    // the process table (a pool's workers are stopped within a moment of
    // each other, while they may still be writing); a round that finds nobody
    // new ends it (stopped processes start nothing).
    for (int round = 0; round < kFreezeRounds; ++round) {
        const auto table = platform::process_parents();
        bool grew = false;
        for (bool found = true; found;) {
            found = false;
            for (const auto& [pid, parent] : table) {
                if (pid == parent || seen.count(parent) == 0 || !seen.insert(pid).second) continue;
                auto pin = platform::pin_process(pid);
                if (platform::signal_process(pid, pin.get(), platform::ProcessSignal::Stop))
                    any_stopped = true;
                tree.emplace_back(pid, std::move(pin));
                grew = found = true;
            }
        }
        if (!grew) break;
    }
    // A root killed by someone else a moment before cannot be stopped, but
    // its children it has not outlived are: those stopped are suspended.
    if (any_stopped) error.clear();
    return tree;
}

EndedAttack Containment::apply(ThreatEvent& threat, const std::optional<ChangeWriter>& writer,
                               const AppConfig& config) {
    if (!writer || writer->pid == 0) {
        // Nothing was stopped, so nothing may claim so.
        if (threat.action_taken == ActionTaken::ProcessKilled)
            threat.action_taken = ActionTaken::Alerted;
        return {};
    }
    const std::string name = writer->exe_path.empty()
                                 ? std::string("PID ") + std::to_string(writer->pid)
                                 : program_name(writer->exe_path);
    threat.process_name = name;
    threat.process_pid = writer->pid;
    if (!writer->exe_path.empty() &&
        std::find(config.trusted_programs.begin(), config.trusted_programs.end(),
                  writer->exe_path) != config.trusted_programs.end()) {
        threat.action_taken = ActionTaken::Logged;
        return {};
    }
    if (threat.severity != Severity::Critical) {
        remember(Named{writer->pid, writer->pin, {}});
        return {};
    }
    const auto fail = [&](const std::string& why) {
        threat.action_taken = ActionTaken::Alerted;
        log().warn("No se detuvo el proceso {} (PID {}): {}", name, writer->pid, why);
        remember(Named{writer->pid, writer->pin, {}});
    };
    if (const std::string why = protected_reason(writer->pid); !why.empty()) {
        // Not a failure: these are never stopped.
        threat.action_taken = ActionTaken::Alerted;
        log().info("Proceso no detenido: {} (PID {}): {}", name, writer->pid, why);
        remember(Named{writer->pid, writer->pin, {}});
        return {};
    }

    const std::uint32_t root = attacker_root(writer->pid);
    std::string error;
    auto tree = freeze_tree(root, root == writer->pid ? writer->pin : nullptr, error);
    if (tree.empty()) {
        fail(error);
        return {};
    }

    if (!config.auto_kill_process) {
        if (!error.empty()) {  // not suspended
            fail(error);
            return {};
        }
        threat.action_taken = ActionTaken::Blocked;
        threat.description +=
            " — proceso suspendido: " + name + " (PID " + std::to_string(writer->pid) + ")";
        log().warn("Proceso suspendido: {} (PID {}), {} procesos", name, writer->pid, tree.size());
        Named named{writer->pid, writer->pin, tree};
        if (root != writer->pid) named.tree.emplace_back(writer->pid, writer->pin);
        remember(std::move(named));
        return {};
    }
    EndedAttack ended;
    // Read while the tree is frozen, before the processes are gone.
    for (const auto& member : tree) {
        const auto facts = platform::process_facts(member.first);
        if (!facts || facts->start_ns == 0) continue;
        if (ended.since_ns == 0 || facts->start_ns < ended.since_ns)
            ended.since_ns = facts->start_ns;
    }
    bool root_killed = false;
    for (const auto& [pid, pin] : tree) {
        const Status s = platform::signal_process(pid, pin.get(), platform::ProcessSignal::Kill);
        if (pid == root) root_killed = static_cast<bool>(s);
        if (s) ended.pids.insert(pid);
        if (!s) log().warn("No se pudo terminar PID {}: {}", pid, s.error());
    }
    if (!root_killed) {
        fail("no se pudo terminar");
        return {};
    }
    threat.action_taken = ActionTaken::ProcessKilled;
    threat.description +=
        " — proceso terminado: " + name + " (PID " + std::to_string(writer->pid) + ")";
    log().warn("Proceso terminado: {} (PID {}), {} procesos", name, writer->pid, tree.size());
    return ended;
}

void Containment::remember(Named named) {
    std::lock_guard lock(mutex_);
    std::erase_if(named_, [&](const Named& n) { return n.pid == named.pid; });
    named_.push_back(std::move(named));
    while (named_.size() > kNamedLimit)
        named_.pop_front();
}

std::optional<Containment::Named> Containment::find(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    for (const Named& n : named_) {
        if (n.pid == pid) return n;
    }
    return std::nullopt;
}

Status Containment::terminate(std::uint32_t pid) {
    const auto named = find(pid);
    if (!named) return Failure{no_open(pid)};
    auto tree = named->tree;
    if (tree.empty()) tree.emplace_back(pid, named->pin);
    if (!named->pin && !platform::process_facts(pid)) return Failure{no_open(pid)};
    bool ok = true;
    for (const auto& [p, pin] : tree) {
        const Status s = platform::signal_process(p, pin.get(), platform::ProcessSignal::Kill);
        if (!s && p == pid) {
            log().warn("No se pudo terminar PID {}: {}", p, s.error());
            ok = false;
        }
    }
    if (!ok) return Failure{"No se pudo terminar proceso PID " + std::to_string(pid)};
    std::lock_guard lock(mutex_);
    std::erase_if(named_, [&](const Named& n) { return n.pid == pid; });
    return Status::success();
}

Status Containment::resume(std::uint32_t pid) {
    const auto named = find(pid);
    const std::string failed = "No se pudo reanudar proceso PID " + std::to_string(pid);
    if (!named || named->tree.empty()) return Failure{failed};
    bool ok = true;
    for (const auto& [p, pin] : named->tree) {
        const Status s = platform::signal_process(p, pin.get(), platform::ProcessSignal::Resume);
        if (!s && p == pid) ok = false;
    }
    if (!ok) return Failure{failed};
    std::lock_guard lock(mutex_);
    for (Named& n : named_) {
        if (n.pid == pid) n.tree.clear();
    }
    return Status::success();
}

}  // namespace brenix
