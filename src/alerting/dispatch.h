// Alert dispatch: the threat_detected event to the page and the Telegram
// senders, which run on a small bounded pool so that a burst of threats
// cannot flood the process with threads and connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerting/app_handle.h"
#include "alerting/telegram.h"
#include "model/config.h"
#include "model/threat.h"

namespace brenix {

// Writes the threat's JSON and emits it as "threat_detected". Does not wait
// for the page.
void emit_threat_detected(AppHandle& app, const ThreatEvent& threat);
// A threat already announced, changed since (same id).
void emit_threat_updated(AppHandle& app, const ThreatEvent& threat);

// Hands copies of the threat and the settings, through the process-wide
// grouping of alerts, to the process-wide sender pool and returns at once; the message goes out on
// a pool thread. Without a token or a chat id nothing is queued and no connection is made.
void start_telegram_sender(const ThreatEvent& threat, const AppConfig& config);

// Telegram messages for threats of the same rule in the same folder are
// grouped over a window: the first goes out at once, the others leave one
// message at the end of the window, the first one's text with "… y N más"
// after its description. Records and page events are not grouped.
class AlertGrouper {
  public:
    using Send = std::function<void(ThreatEvent, AppConfig)>;
    explicit AlertGrouper(Send send, std::chrono::milliseconds window = std::chrono::seconds(60));
    // Sends what is still held, then stops.
    ~AlertGrouper();
    AlertGrouper(const AlertGrouper&) = delete;
    AlertGrouper& operator=(const AlertGrouper&) = delete;

    void offer(const ThreatEvent& threat, const AppConfig& config);
    // Sends the held summaries now rather than at the end of their windows.
    void flush();

  private:
    struct Group {
        std::chrono::steady_clock::time_point ends;
        ThreatEvent first;
        AppConfig config;
        std::size_t held = 0;
    };
    void run();
    // Takes the summaries of the windows ended by `now` (all, when `all`).
    std::vector<std::pair<ThreatEvent, AppConfig>> take_due(
        std::chrono::steady_clock::time_point now,
        bool all);  // mutex_ held

    const Send send_;
    const std::chrono::milliseconds window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, Group> groups_;
    std::thread timer_;
};

// How long a normal exit lets the alerts already queued go out.
inline constexpr std::chrono::milliseconds kExitDrainTime{2000};

struct SenderPoolLimits {
    std::size_t workers = 4;
    std::size_t queue_capacity = 1000;
    // How long submit waits for room when the queue is full, once per burst.
    std::chrono::milliseconds full_wait{100};
};

// A few threads sending one Telegram message per submitted threat, fed by a
// bounded queue. When the queue stays full the newest alert is dropped and
// counted; one warning is logged per burst of drops.
class TelegramSenderPool {
  public:
    explicit TelegramSenderPool(TelegramEndpoint endpoint, SenderPoolLimits limits = {});
    // Abandons requests in flight and queued alerts, then joins the threads.
    ~TelegramSenderPool();
    TelegramSenderPool(const TelegramSenderPool&) = delete;
    TelegramSenderPool& operator=(const TelegramSenderPool&) = delete;

    // Queues one send. Never waits on the network; waits at most
    // `full_wait` for room. False when the alert was dropped. Unconfigured
    // settings are accepted and never reach the queue.
    bool submit(ThreatEvent threat, AppConfig config);

    // Whether the queue emptied and no send was in flight within `timeout`.
    bool wait_idle(std::chrono::milliseconds timeout);

    std::uint64_t dropped() const;

    // The pool behind start_telegram_sender, on the production endpoint. It
    // is never destroyed, since engine threads may still submit while the
    // process exits; its workers are stopped at exit and later submits drop.
    static TelegramSenderPool& process_pool();
    // Where the process pool sends; takes effect only before its first use.
    // Test builds point it at a local server.
    static void use_process_endpoint(TelegramEndpoint endpoint);
    // At a normal exit: waits up to `timeout` for the process pool's queue
    // and sends under way to finish. Returns at once when no alert was ever
    // queued; true when nothing was left behind.
    static bool drain_process_pool(std::chrono::milliseconds timeout);

  private:
    struct Job {
        ThreatEvent threat;
        AppConfig config;
    };

    void run_worker();
    void shut_down();
    void end_burst_if_drained();  // mutex_ held

    const TelegramEndpoint endpoint_;
    const SenderPoolLimits limits_;
    std::atomic<bool> cancel_{false};

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable room_or_idle_;
    std::deque<Job> queue_;
    std::size_t in_flight_ = 0;
    bool stopping_ = false;
    bool in_burst_ = false;
    std::uint64_t dropped_ = 0;

    std::vector<std::thread> workers_;
};

}  // namespace brenix
