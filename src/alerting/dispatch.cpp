// Alert dispatch: the page event and the bounded pool of Telegram senders.
#include "alerting/dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace brenix {
namespace {

bool telegram_configured(const AppConfig& config) {
    return config.telegram_token.has_value() && config.telegram_chat_id.has_value();
}

}  // namespace

void emit_threat_detected(AppHandle& app, const ThreatEvent& threat) {
    app.emit("threat_detected", to_json(threat));
}

void emit_threat_updated(AppHandle& app, const ThreatEvent& threat) {
    app.emit("threat_updated", to_json(threat));
}

namespace {

std::atomic<AlertGrouper*> g_process_grouper{nullptr};

AlertGrouper& process_grouper() {
    static AlertGrouper* const grouper = [] {
        auto* g = new AlertGrouper([](ThreatEvent threat, AppConfig config) {
            (void)TelegramSenderPool::process_pool().submit(std::move(threat), std::move(config));
        });
        g_process_grouper.store(g);
        return g;
    }();
    return *grouper;
}

// The folder part of a threat's path, as the grouping compares them.
std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

void start_telegram_sender(const ThreatEvent& threat, const AppConfig& config) {
    // Nothing to send: spare the pool and its threads altogether.
    if (!telegram_configured(config)) return;
    process_grouper().offer(threat, config);
}

AlertGrouper::AlertGrouper(Send send, std::chrono::milliseconds window)
    : send_(std::move(send)), window_(window) {
    timer_ = std::thread([this] { run(); });
}

AlertGrouper::~AlertGrouper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    timer_.join();
    flush();
}

void AlertGrouper::offer(const ThreatEvent& threat, const AppConfig& config) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<ThreatEvent, AppConfig>> due;
    {
        std::lock_guard lock(mutex_);
        due = take_due(now, false);
        const std::string key =
            std::string(to_string(threat.threat_type)) + '\n' + folder_of(threat.file_path);
        auto it = groups_.find(key);
        if (it != groups_.end()) {
            ++it->second.held;
            it->second.config = config;
        } else {
            groups_.emplace(key, Group{now + window_, threat, config, 0});
            due.emplace_back(threat, config);
            changed_.notify_all();
        }
    }
    for (auto& [t, c] : due)
        send_(std::move(t), std::move(c));
}

void AlertGrouper::flush() {
    std::vector<std::pair<ThreatEvent, AppConfig>> due;
    {
        std::lock_guard lock(mutex_);
        due = take_due(std::chrono::steady_clock::now(), true);
    }
    for (auto& [t, c] : due)
        send_(std::move(t), std::move(c));
}

std::vector<std::pair<ThreatEvent, AppConfig>> AlertGrouper::take_due(
    std::chrono::steady_clock::time_point now, bool all) {
    std::vector<std::pair<ThreatEvent, AppConfig>> out;
    for (auto it = groups_.begin(); it != groups_.end();) {
        if (!all && it->second.ends > now) {
            ++it;
            continue;
        }
        if (it->second.held > 0) {
            ThreatEvent summary = it->second.first;
            summary.description += " … y " + std::to_string(it->second.held) + " más";
            out.emplace_back(std::move(summary), std::move(it->second.config));
        }
        it = groups_.erase(it);
    }
    return out;
}

void AlertGrouper::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (groups_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto next = groups_.begin()->second.ends;
        for (const auto& [key, group] : groups_)
            next = std::min(next, group.ends);
        if (changed_.wait_until(lock, next) == std::cv_status::no_timeout) continue;
        auto due = take_due(std::chrono::steady_clock::now(), false);
        lock.unlock();
        for (auto& [t, c] : due)
            send_(std::move(t), std::move(c));
        lock.lock();
    }
}

TelegramSenderPool::TelegramSenderPool(TelegramEndpoint endpoint, SenderPoolLimits limits)
    : endpoint_(std::move(endpoint)), limits_(limits) {
    // The logger must outlive the workers, which log until they are joined.
    (void)log();
    workers_.reserve(limits_.workers);
    for (std::size_t i = 0; i < limits_.workers; ++i) {
        try {
            workers_.emplace_back([this] { run_worker(); });
        } catch (const std::system_error& e) {
            log().error("No se pudo crear un hilo de envío a Telegram: {}", e.what());
            break;
        }
    }
}

TelegramSenderPool::~TelegramSenderPool() {
    shut_down();
}

void TelegramSenderPool::shut_down() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        queue_.clear();
    }
    cancel_.store(true);
    work_ready_.notify_all();
    room_or_idle_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

bool TelegramSenderPool::submit(ThreatEvent threat, AppConfig config) {
    if (!telegram_configured(config)) return true;
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    if (queue_.size() >= limits_.queue_capacity && !in_burst_) {
        // The first alert that finds the queue full waits briefly; later
        // ones of the same burst do not, or the engine would crawl.
        room_or_idle_.wait_for(lock, limits_.full_wait, [this] {
            return stopping_ || queue_.size() < limits_.queue_capacity;
        });
        if (stopping_) return false;
    }
    if (queue_.size() >= limits_.queue_capacity) {
        ++dropped_;
        if (!in_burst_) {
            in_burst_ = true;
            log().warn(
                "Cola de avisos de Telegram llena: aviso descartado (descartados en total: {})",
                dropped_);
        }
        return false;
    }
    queue_.push_back(Job{std::move(threat), std::move(config)});
    lock.unlock();
    work_ready_.notify_one();
    return true;
}

bool TelegramSenderPool::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return room_or_idle_.wait_for(lock, timeout,
                                  [this] { return queue_.empty() && in_flight_ == 0; });
}

std::uint64_t TelegramSenderPool::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void TelegramSenderPool::end_burst_if_drained() {
    // Half empty again: the next overflow is a new burst with a new warning.
    if (in_burst_ && queue_.size() <= limits_.queue_capacity / 2) in_burst_ = false;
}

void TelegramSenderPool::run_worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++in_flight_;
        end_burst_if_drained();
        lock.unlock();
        room_or_idle_.notify_all();

        (void)send_telegram_alert(job.config, job.threat, endpoint_, &cancel_);

        lock.lock();
        --in_flight_;
        if (queue_.empty() && in_flight_ == 0) room_or_idle_.notify_all();
    }
}

namespace {

std::mutex g_process_endpoint_mutex;
std::optional<TelegramEndpoint> g_process_endpoint;
std::atomic<TelegramSenderPool*> g_process_pool{nullptr};

}  // namespace

TelegramSenderPool& TelegramSenderPool::process_pool() {
    static TelegramSenderPool* const pool = [] {
        TelegramEndpoint endpoint = production_endpoint();
        {
            std::lock_guard lock(g_process_endpoint_mutex);
            if (g_process_endpoint) endpoint = *g_process_endpoint;
        }
        auto* p = new TelegramSenderPool(std::move(endpoint));
        // Registered after the logger exists, so this runs before it is gone.
        std::atexit([] { process_pool().shut_down(); });
        g_process_pool.store(p);
        return p;
    }();
    return *pool;
}

void TelegramSenderPool::use_process_endpoint(TelegramEndpoint endpoint) {
    std::lock_guard lock(g_process_endpoint_mutex);
    g_process_endpoint = std::move(endpoint);
}

bool TelegramSenderPool::drain_process_pool(std::chrono::milliseconds timeout) {
    // Summaries still held by the grouping go out with the rest.
    if (AlertGrouper* grouper = g_process_grouper.load()) grouper->flush();
    TelegramSenderPool* pool = g_process_pool.load();
    if (pool == nullptr) return true;
    if (pool->wait_idle(timeout)) return true;
    log().warn("Salida: quedan avisos de Telegram sin enviar tras {} ms", timeout.count());
    return false;
}

}  // namespace brenix
