// The protection engine: turns changes in the watched folders into threats.
// One engine thread, one watcher and one process monitor serve the whole
// process; every start of protection re-deploys the decoys and adds watches
// for monitored folders that are not watched yet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "alerting/app_handle.h"
#include "engine/change_queue.h"
#include "engine/process_monitor.h"
#include "model/app_state.h"
#include "model/change.h"
#include "model/result.h"
#include "platform/watcher.h"

namespace brenix {

inline constexpr std::size_t kChangeQueueCapacity = 1000;
inline constexpr std::uint64_t kDedupSeconds = 2;
inline constexpr std::uint64_t kDecoyCheckEvery = 100;

// Counts the change and returns true, or returns false for a repeat of the
// same first path within two seconds (not counted, but still judged). Call
// with the state lock held.
bool accept_change(AppState& state, const ChangeRecord& record, std::uint64_t now);

// The rule chain for one change: decoy touched, ransomware extension and,
// for files whose content changed, the content rules. The first rule that
// fires wins. For a repeat only the content rules may fire. Call with the
// state lock held.
std::optional<ThreatEvent> evaluate_change(AppState& state, const ChangeRecord& record,
                                           std::uint64_t now, bool repeat = false);

// Drops bookkeeping that can no longer affect any decision: repeat-guards
// older than two seconds and files no mass-encryption window counts.
void prune_activity(AppState& state, std::uint64_t now);

class ProtectionEngine {
  public:
    using SendAlert = std::function<void(const ThreatEvent&, const AppConfig&)>;
    // Seconds since 1970 as the engine's time windows count them.
    using Clock = std::uint64_t (*)();

    ProtectionEngine(SharedState& state, AppHandle& app, SendAlert send_alert,
                     Clock clock = now_seconds);
    ~ProtectionEngine();
    ProtectionEngine(const ProtectionEngine&) = delete;
    ProtectionEngine& operator=(const ProtectionEngine&) = delete;

    // Deploys the decoys, makes sure the engine and the process monitor run,
    // watches every monitored folder (a folder that does not exist yet is
    // watched once it does) and marks protection active. When no folder at
    // all could be watched, fails with the first reason and leaves the status
    // as it was.
    Result<std::string> start_protection();
    // Marks protection paused; watches, threads and decoys stay.
    std::string stop_protection();

    // What the watcher watches and what it does not.
    struct Health {
        // Nothing while protection was never started.
        std::optional<platform::WatcherHealth> watcher;
        // Why no watcher could be created, when none could.
        std::string watcher_error;
    };
    Health health();

    // For tests: runs one record through the engine as the engine thread does.
    void process(const ChangeRecord& record);

  private:
    void ensure_running();
    void run();
    void handle_threat(const ThreatEvent& threat);
    void on_watch_event(platform::WatchEvent&& event);
    void report_watch_failure(const std::string& message);

    SharedState& state_;
    AppHandle& app_;
    SendAlert send_alert_;
    Clock clock_;

    std::mutex start_mutex_;
    BoundedQueue<ChangeRecord> queue_{kChangeQueueCapacity};
    std::unique_ptr<platform::FileWatcher> watcher_;
    std::string watcher_error_;
    std::thread thread_;
    std::unique_ptr<ProcessMonitor> monitor_;

    std::size_t prune_threshold_ = 8192;

    std::mutex failure_mutex_;
    std::uint64_t watch_failures_ = 0;
    std::chrono::steady_clock::time_point last_failure_log_{};
};

}  // namespace brenix
