#include "engine/engine.h"

#include <algorithm>

#include "alerting/dispatch.h"
#include "base/log.h"
#include "engine/decoys.h"
#include "engine/file_rules.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace brenix {
namespace {

constexpr std::string_view kDedupPrefix = "dedup::";
// Attribute-only changes have a repeat-guard of their own: one must not hide
// a rewrite of the same file that follows it.
constexpr std::string_view kAttributeDedupPrefix = "dedup::attr::";
constexpr auto kFailureLogInterval = std::chrono::seconds(10);
const std::string kNothingWatched = "No se pudo vigilar ninguna carpeta: ";
const std::string kNoRecovery = "recuperación no disponible";
constexpr std::size_t kThreatTimesKept = 500;
// How far back a restore on demand looks for a known process's changes.
constexpr std::int64_t kKnownProcessLookBackNs = std::int64_t{3600} * 1'000'000'000;

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

platform::PreservationSettings preservation_settings(const AppConfig& c) {
    platform::PreservationSettings s;
    s.enabled = c.preservation_enabled;
    s.size_limit = c.preservation_size_limit_mb << 20;
    s.vault_cap = c.preservation_vault_cap_mb << 20;
    s.retention_seconds = c.preservation_retention_days * 24 * 3600;
    for (const auto& folder : c.preservation_vault_folders)
        s.vault_folders.push_back(platform::path_from_text(folder));
    return s;
}

bool same_preservation(const AppConfig& a, const AppConfig& b) {
    return a.preservation_enabled == b.preservation_enabled &&
           a.preservation_size_limit_mb == b.preservation_size_limit_mb &&
           a.preservation_vault_cap_mb == b.preservation_vault_cap_mb &&
           a.preservation_retention_days == b.preservation_retention_days &&
           a.preservation_vault_folders == b.preservation_vault_folders;
}

}  // namespace

bool accept_change(AppState& state, const ChangeRecord& record, std::uint64_t now) {
    std::string key(record.content_changed ? kDedupPrefix : kAttributeDedupPrefix);
    if (!record.paths.empty()) key += platform::path_text(record.paths.front());
    auto& times = state.activity_times[key];
    if (!times.empty()) {
        const std::uint64_t last = times.back();
        if (last <= now && now - last < kDedupSeconds) return false;
    }
    // Only the newest time of a repeat-guard is ever consulted.
    times.assign(1, now);
    state.stats.files_monitored += 1;
    return true;
}

namespace {

// Whether the content rules look at this path of the change: its content
// changed and no rule on its name alone (decoy, extension) took it.
bool content_judged(const ChangeRecord& record, const std::filesystem::path& path) {
    return record.content_changed &&
           (record.kind == ChangeKind::Create || record.kind == ChangeKind::Modify) &&
           final_component(path) && !decoy_touched_rule(path, record.kind) &&
           !ransomware_extension_rule(path);
}

std::optional<std::uint32_t> writer_pid(const ChangeRecord& record) {
    if (record.writer) return record.writer->pid;
    return std::nullopt;
}

// The path of the change whose file a lease kept from the rules, if any.
const std::filesystem::path* held_from_rules(
    const ChangeRecord& record, const std::vector<std::optional<ContentFacts>>& facts) {
    for (std::size_t i = 0; i < facts.size(); ++i) {
        if (facts[i] && !facts[i]->judged &&
            facts[i]->judged.failure().problem == platform::ReadProblem::Held)
            return &record.paths[i];
    }
    return nullptr;
}

}  // namespace

std::vector<std::optional<ContentFacts>> content_facts_of(const ChangeRecord& record) {
    std::vector<std::optional<ContentFacts>> facts(record.paths.size());
    for (std::size_t i = 0; i < record.paths.size(); ++i) {
        if (!final_component(record.paths[i])) break;
        if (content_judged(record, record.paths[i]))
            facts[i] = content_facts(record.paths[i], writer_pid(record),
                                     record.writer ? &*record.writer : nullptr);
    }
    return facts;
}

std::optional<ThreatEvent> evaluate_change(AppState& state, const ChangeRecord& record,
                                           std::uint64_t now, bool repeat,
                                           std::vector<std::optional<ContentFacts>>* facts) {
    for (std::size_t i = 0; i < record.paths.size(); ++i) {
        const auto& path = record.paths[i];
        // Facts found beforehand say the name rules did not take the path.
        if (facts != nullptr && i < facts->size() && (*facts)[i]) {
            if (auto t = entropy_rules(state, path, now, std::move(*(*facts)[i]))) return t;
            continue;
        }
        if (!final_component(path)) return std::nullopt;
        // A repeat within two seconds was already named by these rules; only
        // its content is judged again.
        if (auto t = decoy_touched_rule(path, record.kind)) {
            if (!repeat) return t;
            continue;
        }
        if (auto t = ransomware_extension_rule(path)) {
            if (!repeat) return t;
            continue;
        }
        // Only the attributes changed: the content the rules would read is
        // the one already judged.
        if (!record.content_changed) continue;
        if (record.kind == ChangeKind::Create || record.kind == ChangeKind::Modify) {
            if (auto t = entropy_rules(state, path, now, content_facts(path, writer_pid(record))))
                return t;
        }
    }
    return std::nullopt;
}

void prune_activity(AppState& state, std::uint64_t now) {
    prune_turned_files(state, now);
    std::erase_if(state.activity_times, [now](const auto& entry) {
        const auto& [key, times] = entry;
        if (times.empty()) return true;
        if (key.starts_with(kDedupPrefix)) {
            const std::uint64_t last = times.back();
            return last <= now && now - last >= kDedupSeconds;
        }
        // A window entry counts while now - entry <= 9; later changes only
        // move "now" forward, so a window of expired entries is dead.
        for (const std::uint64_t t : times) {
            if (t > now || now - t <= kMassEncryptionWindowSeconds - 1) return false;
        }
        return true;
    });
}

ProtectionEngine::ProtectionEngine(SharedState& state, AppHandle& app, SendAlert send_alert,
                                   Clock clock)
    : state_(state), app_(app), send_alert_(std::move(send_alert)), clock_(clock) {}

ProtectionEngine::~ProtectionEngine() {
    queue_.close();
    watcher_.reset();
    if (thread_.joinable()) thread_.join();
    monitor_.reset();
}

Result<std::string> ProtectionEngine::start_protection() {
    std::vector<std::string> monitored;
    std::vector<std::filesystem::path> decoys;
    AppConfig config;
    {
        auto s = state_.lock();
        deploy_decoys(*s);
        monitored = s->config.monitored_paths;
        config = s->config;
        for (const auto& [path, fingerprint] : s->honeypot_hashes)
            decoys.push_back(platform::path_from_text(path));
    }
    std::lock_guard lock(start_mutex_);
    ensure_running();
    ensure_preserver(config);
    // Whoever reads a decoy, an attacker's touch of it is still held.
    if (preserver_) preserver_->never_silence(decoys);
    if (!watcher_) return Failure{kNothingWatched + watcher_error_};
    std::size_t watched = 0;
    std::string first_reason;
    for (const auto& folder : monitored) {
        // Every folder is given to the watcher, present or not: one that
        // appears later is watched then.
        if (preserver_) {
            if (const Status p = preserver_->watch(platform::path_from_text(folder)); !p)
                log().error("Carpeta sin preservación: {}", p.error());
        }
        if (const Status s = watcher_->watch(platform::path_from_text(folder)); s) {
            ++watched;
            log().info("Monitorizando: {}", folder);
        } else {
            if (first_reason.empty()) first_reason = s.error();
            log().error("Carpeta no vigilada: {}", s.error());
        }
    }
    if (watched == 0) {
        if (first_reason.empty()) first_reason = "no hay carpetas que vigilar";
        return Failure{kNothingWatched + first_reason};
    }
    state_.lock()->stats.status = "active";
    return std::string("Protección activada");
}

ProtectionEngine::Health ProtectionEngine::health() {
    std::lock_guard lock(start_mutex_);
    Health h;
    if (watcher_) h.watcher = watcher_->health();
    h.watcher_error = watcher_error_;
    if (preserver_) h.preservation = preserver_->health();
    h.preservation_error = preserver_ ? std::string() : kNoRecovery + ": " + preserver_error_;
    if (!preserver_ && preserver_error_.empty()) h.preservation_error = kNoRecovery;
    return h;
}

void ProtectionEngine::ensure_preserver(const AppConfig& config) {
    if (preserver_config_ && same_preservation(*preserver_config_, config)) return;
    {
        std::lock_guard lock(preserver_ptr_mutex_);
        preserver_.reset();
    }
    preserver_config_ = config;
    auto created = platform::create_preserver(preservation_settings(config));
    if (!created) {
        preserver_error_ = created.error();
        log().warn("Preservación: {}: {}", kNoRecovery, created.error());
        return;
    }
    preserver_error_.clear();
    auto fresh = std::move(created.value());
    // The preserver's look takes the same samples as the rules.
    static_assert(platform::kSuspectSampleBytes == kEntropySampleSize);
    static_assert(platform::kSuspectHeadBytes == kHeadSampleSize);
    fresh->hold_writers_of(looks_scrambled);
    const auto mode = fresh->health().mode;
    {
        std::lock_guard lock(preserver_ptr_mutex_);
        preserver_ = std::move(fresh);
    }
    log().info("Preservación activa ({})", platform::preservation_mode_name(mode));
}

Result<platform::RestoreReport> ProtectionEngine::restore_files(
    const platform::AttackScope& scope) {
    std::lock_guard lock(start_mutex_);
    if (!preserver_) return Failure{"No se pueden restaurar archivos: " + kNoRecovery};
    return preserver_->restore(scope);
}

Result<platform::RestoreReport> ProtectionEngine::restore_threat(const std::string& threat_id) {
    std::optional<ThreatEvent> threat;
    {
        auto s = state_.lock();
        for (const auto& e : s->events)
            if (e.id == threat_id) threat = e;
    }
    if (!threat) return Failure{"Amenaza no encontrada: " + threat_id};
    std::int64_t detected = 0;
    {
        std::lock_guard lock(start_mutex_);
        const auto it = threat_times_.find(threat_id);
        if (it == threat_times_.end())
            return Failure{"No se sabe qué cambió en esta amenaza: es de una ejecución anterior"};
        detected = it->second;
    }
    platform::AttackScope scope;
    if (threat->process_pid) {
        scope.pids = {*threat->process_pid};
        scope.since_ns = detected - kKnownProcessLookBackNs;
    } else {
        scope.since_ns =
            detected - static_cast<std::int64_t>(kMassEncryptionWindowSeconds) * 1'000'000'000;
        scope.until_ns =
            detected + static_cast<std::int64_t>(kMassEncryptionWindowSeconds) * 1'000'000'000;
        scope.folder = platform::path_from_text(threat->file_path).parent_path();
    }
    return restore_files(scope);
}

void ProtectionEngine::restore_after_attack(ThreatEvent& threat,
                                            const std::set<std::uint32_t>& pids,
                                            std::int64_t since_ns) {
    platform::AttackScope scope;
    scope.pids = pids;
    scope.since_ns = since_ns;
    const auto report = restore_files(scope);
    if (!report) return;
    threat.description += " — " + std::to_string(report->restored) + " archivos restaurados";
}

std::string ProtectionEngine::stop_protection() {
    state_.lock()->stats.status = "paused";
    return "Protección pausada";
}

void ProtectionEngine::ensure_running() {
    if (!watcher_) {
        auto created = platform::create_file_watcher(
            [this](platform::WatchEvent&& event) { on_watch_event(std::move(event)); });
        if (!created) {
            // A later start tries again.
            watcher_error_ = created.error();
            log().error("Error en watcher: {}", created.error());
        } else {
            watcher_error_.clear();
            watcher_ = std::move(created.value());
        }
    }
    if (watcher_ && !thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (!monitor_) monitor_ = std::make_unique<ProcessMonitor>();
}

void ProtectionEngine::on_watch_event(platform::WatchEvent&& event) {
    if (auto* failure = std::get_if<platform::WatchFailure>(&event)) {
        report_watch_failure(failure->message);
        return;
    }
    queue_.push(std::get<ChangeRecord>(std::move(event)));
}

void ProtectionEngine::report_watch_failure(const std::string& message) {
    std::lock_guard lock(failure_mutex_);
    ++watch_failures_;
    const auto now = std::chrono::steady_clock::now();
    // One line per burst: the first failure, then at most one every 10 s.
    if (watch_failures_ == 1 || now - last_failure_log_ >= kFailureLogInterval) {
        last_failure_log_ = now;
        log().error("Vigilancia incompleta: {} (fallos hasta ahora: {})", message, watch_failures_);
    }
}

void ProtectionEngine::run() {
    while (true) {
        // Changes held back are looked at again in time; new ones meanwhile.
        const auto next = held_reads_.next();
        auto record = next ? queue_.pop_until(*next) : queue_.pop();
        if (!record && (!next || queue_.closed())) return;
        if (record) process(*record, std::nullopt);
        for (auto& held : held_reads_.due(HeldReads::Clock::now()))
            process(held.record, held.first);
    }
}

void ProtectionEngine::process(const ChangeRecord& record) {
    process(record, std::nullopt);
}

void ProtectionEngine::process(const ChangeRecord& record,
                               std::optional<HeldReads::Clock::time_point> first) {
    judge(record, first);
    // A writer held until its file was judged goes on, stopped first when
    // the judgement was to stop it.
    // Under preserver_ptr_mutex_ throughout: a preserver being replaced is
    // gone before its successor opens the same vault.
    std::lock_guard lock(preserver_ptr_mutex_);
    if (!preserver_) return;
    for (const auto& path : record.paths)
        preserver_->judged(path);
}

void ProtectionEngine::judge(const ChangeRecord& record,
                             std::optional<HeldReads::Clock::time_point> first) {
    // The files are read, and their writers looked up, before the state is
    // locked: commands and the window never wait on the disk.
    auto facts = content_facts_of(record);
    if (const auto* held = held_from_rules(record, facts)) {
        if (hold_back(record, *held, first)) return;
    }
    auto s = state_.lock();
    if (s->stats.status != "active") return;
    const std::uint64_t now = clock_();
    // A repeat is judged too: it may be the real write after a rename, or a
    // writer's second pass over its output.
    const bool repeat = !accept_change(*s, record, now);
    if (s->activity_times.size() > prune_threshold_) {
        prune_activity(*s, now);
        prune_threshold_ = std::max<std::size_t>(8192, 2 * s->activity_times.size());
    }
    auto threat = evaluate_change(*s, record, now, repeat, &facts);
    s.unlock();

    if (threat) {
        std::lock_guard settling(settle_mutex_);
        contain(*threat, record);
        handle_threat(*threat);
    }

    auto again = state_.lock();
    if (again->stats.files_monitored % kDecoyCheckEvery != 0) return;
    const auto altered = check_decoys(*again);
    again.unlock();
    if (altered) emit_threat_detected(app_, *altered);
}

bool ProtectionEngine::hold_back(const ChangeRecord& record, const std::filesystem::path& held,
                                 std::optional<HeldReads::Clock::time_point> first) {
    {
        auto s = state_.lock();
        if (s->stats.status != "active") return true;
    }
    const auto now = HeldReads::Clock::now();
    if (!held_reads_.hold(record, first.value_or(now), now)) return false;
    // Its writer is counted at the first try only; without one named, the
    // change is only looked at again.
    if (first || !record.writer) return true;
    const std::string path = platform::path_text(held);
    const std::size_t blocked = held_reads_.blocked_by(record.writer->pid, path, now);
    if (blocked != HeldReads::kBlockedFiles) return true;
    auto threat = new_threat_event(
        ThreatType::MassEncryption, Severity::Critical, path, std::nullopt, std::nullopt,
        ActionTaken::ProcessKilled,
        "🚨 LECTURA IMPEDIDA: " + std::to_string(blocked) +
            " archivos recién escritos por el mismo proceso no se dejan leer → posible cifrado "
            "que se oculta");
    std::lock_guard settling(settle_mutex_);
    contain(threat, record);
    handle_threat(threat);
    return true;
}

void ProtectionEngine::contain(ThreatEvent& threat, const ChangeRecord& record) {
    AppConfig config;
    {
        auto s = state_.lock();
        config = s->config;
    }
    auto writer = record.writer;
    // Without a writer from the watcher, only a threat worth stopping is
    // worth the look for one: the preserver's own record of who wrote the
    // file first, then the process table.
    if (!writer && threat.severity == Severity::Critical) {
        const auto path = platform::path_from_text(threat.file_path);
        {
            std::lock_guard lock(preserver_ptr_mutex_);
            if (preserver_) writer = preserver_->writer_of(path);
        }
        if (!writer) writer = platform::find_writer(path);
    }
    const EndedAttack ended = containment_.apply(threat, writer, config);
    if (ended.pids.empty()) return;
    // The attacker is gone: what it did can be undone before the record goes
    // out. Without its start time, look back as far as a user's restore does.
    const std::int64_t since =
        ended.since_ns != 0 ? ended.since_ns : wall_ns() - kKnownProcessLookBackNs;
    restore_after_attack(threat, ended.pids, since);
}

Status ProtectionEngine::settle_process(std::uint32_t pid, bool terminate) {
    std::lock_guard settling(settle_mutex_);
    const Status done = terminate ? containment_.terminate(pid) : containment_.resume(pid);
    if (!done) return done;
    const auto changed = settle_suspended_process(*state_.lock(), pid, terminate);
    for (const ThreatEvent& e : changed)
        emit_threat_updated(app_, e);
    return done;
}

void ProtectionEngine::handle_threat(const ThreatEvent& threat) {
    {
        std::lock_guard lock(start_mutex_);
        if (threat_times_.size() >= kThreatTimesKept) {
            threat_times_.erase(
                std::min_element(threat_times_.begin(), threat_times_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        threat_times_[threat.id] = wall_ns();
    }
    AppConfig config;
    {
        auto s = state_.lock();
        config = s->config;
    }
    send_alert_(threat, config);
    // Counted before it is announced: a client that reads the counters on
    // the event must find the threat in them.
    record_threat(*state_.lock(), threat);
    emit_threat_detected(app_, threat);
}

}  // namespace brenix
