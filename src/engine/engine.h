// The protection engine: turns changes in the watched folders into threats.
// One engine thread, one watcher and one process monitor serve the whole
// process; every start of protection re-deploys the decoys and adds watches
// for monitored folders that are not watched yet.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alerting/app_handle.h"
#include "base/change.h"
#include "base/result.h"
#include "engine/change_queue.h"
#include "engine/containment.h"
#include "engine/file_rules.h"
#include "engine/held_reads.h"
#include "engine/process_monitor.h"
#include "model/app_state.h"
#include "platform/preservation.h"
#include "platform/watcher.h"

namespace brenix {

inline constexpr std::size_t kChangeQueueCapacity = 1000;
inline constexpr std::uint64_t kDedupSeconds = 2;
inline constexpr std::uint64_t kDecoyCheckEvery = 100;

// Counts the change and returns true, or returns false for a repeat of the
// same first path within two seconds (not counted, but still judged). Call
// with the state lock held.
bool accept_change(AppState& state, const ChangeRecord& record, std::uint64_t now);

// What the content rules will need of each of the change's paths, found
// without the state (the files' content, their writers): one entry per path,
// empty where no content rule applies. Call without the state lock.
std::vector<std::optional<ContentFacts>> content_facts_of(const ChangeRecord& record);

// The rule chain for one change: decoy touched, ransomware extension and,
// for files whose content changed, the content rules. The first rule that
// fires wins. For a repeat only the content rules may fire. `facts`, when
// given, are those content_facts_of found for the change; else they are
// found here. Call with the state lock held.
std::optional<ThreatEvent> evaluate_change(
    AppState& state, const ChangeRecord& record, std::uint64_t now, bool repeat = false,
    std::vector<std::optional<ContentFacts>>* facts = nullptr);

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
        // Nothing while preservation does not run; then the reason says why.
        std::optional<platform::PreservationHealth> preservation;
        std::string preservation_error;
    };
    Health health();

    // The user's decision on a process this guard named or suspended: ends it
    // (`terminate`) or lets it go on. The records that showed it suspended
    // then say which, and each goes out again as "threat_updated".
    Status settle_process(std::uint32_t pid, bool terminate);
    // Puts back what the processes in `scope` did. Fails when preservation
    // does not run.
    Result<platform::RestoreReport> restore_files(const platform::AttackScope& scope);

    // The restore a user asks for after threat `threat_id` of this run: what
    // its process did (when known), else what changed in its folder within
    // the mass-encryption window around it.
    Result<platform::RestoreReport> restore_threat(const std::string& threat_id);

    // For handle_threat, once the attacker's processes are stopped: puts back
    // everything they (`pids`, descendants included) changed, created,
    // renamed or deleted since `since_ns` (their start) and adds
    // " — N archivos restaurados" to the threat's description.
    void restore_after_attack(ThreatEvent& threat, const std::set<std::uint32_t>& pids,
                              std::int64_t since_ns);

    // For tests: runs one record through the engine as the engine thread does.
    void process(const ChangeRecord& record);

  private:
    void ensure_running();
    void ensure_preserver(const AppConfig& config);
    void run();
    // `first`: when a change held back for another look first came.
    void judge(const ChangeRecord& record,
               std::optional<HeldReads::Clock::time_point> first = std::nullopt);
    void process(const ChangeRecord& record, std::optional<HeldReads::Clock::time_point> first);
    // Holds back a change whose file a lease kept from the rules; a writer
    // that keeps several of its files so is a threat. False when the change
    // is to be judged as it is.
    bool hold_back(const ChangeRecord& record, const std::filesystem::path& held,
                   std::optional<HeldReads::Clock::time_point> first);
    void handle_threat(const ThreatEvent& threat);
    // Names the threat's process (from the change, else from what the system
    // shows at once) and stops it as the settings say.
    void contain(ThreatEvent& threat, const ChangeRecord& record);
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
    // Replaced under start_mutex_ and preserver_ptr_mutex_ both; the engine
    // thread tells it what was judged under the latter alone, so that a long
    // restore never holds up the judging.
    std::unique_ptr<platform::Preserver> preserver_;
    std::mutex preserver_ptr_mutex_;
    std::optional<AppConfig> preserver_config_;
    std::string preserver_error_;
    // When each threat of this run was detected (ns since 1970), by id.
    std::map<std::string, std::int64_t> threat_times_;
    std::thread thread_;
    std::unique_ptr<ProcessMonitor> monitor_;
    Containment containment_;
    // Held from stopping a threat's process until its record is kept, and
    // while the user's decision on a process is carried out, so that no record
    // is left saying "suspended" about a process the user already ended.
    std::mutex settle_mutex_;

    std::size_t prune_threshold_ = 8192;
    HeldReads held_reads_;

    std::mutex failure_mutex_;
    std::uint64_t watch_failures_ = 0;
    std::chrono::steady_clock::time_point last_failure_log_{};
};

}  // namespace brenix
