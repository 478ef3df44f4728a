// Writes every threat to the history and the system journal on a thread of
// its own, so that neither holds up detection. Records are committed in
// batches at least every 200 ms: a crash loses at most that much.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "service/history_store.h"

namespace brenix {

inline constexpr auto kHistoryCommitInterval = std::chrono::milliseconds(200);
inline constexpr std::size_t kRecorderBacklog = 100000;

class ThreatRecorder {
  public:
    // Sends one threat to the journal; false when none is reachable.
    using JournalWriter = std::function<bool(const ThreatEvent&)>;

    // `history` may be null (no history); so may `journal`.
    ThreatRecorder(HistoryStore* history, JournalWriter journal);
    ~ThreatRecorder();
    ThreatRecorder(const ThreatRecorder&) = delete;
    ThreatRecorder& operator=(const ThreatRecorder&) = delete;

    // Queues the JSON text of one threat. Never blocks; past the backlog
    // limit the record is dropped with a log line.
    void record(std::string threat_json);
    // Queues a new version of a threat already recorded (same id); the
    // journal has the first one already and is not told again.
    void update(std::string threat_json);
    // Drops the queued records and empties the history.
    Status clear();
    // Waits until everything queued so far is written.
    void flush();

  private:
    void run();

    HistoryStore* history_;
    JournalWriter journal_;
    std::mutex write_mutex_;  // held while a batch is written
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    struct Pending {
        std::string json;
        bool update = false;
    };
    void queue(Pending p);

    std::deque<Pending> pending_;
    bool writing_ = false;
    bool stopping_ = false;
    std::size_t dropped_ = 0;
    std::thread thread_;
};

}  // namespace brenix
