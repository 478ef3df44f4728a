/*
 * Hands threats to one writer thread through pending_. record() and update() queue without waiting
 * for the disk; run() lets a burst gather, empties the queue in one go and writes the journal and
 * then the history. write_mutex_ covers a whole batch while mutex_ covers the queue and the flags,
 * and write_mutex_ is taken first wherever both are held.
 */
#include "service/threat_recorder.h"

#include <vector>

#include "base/log.h"
#include "service/threat_record.h"

namespace brenix {

ThreatRecorder::ThreatRecorder(HistoryStore* history, JournalWriter journal)
    : history_(history), journal_(std::move(journal)) {
    thread_ = std::thread([this] { run(); });
}

ThreatRecorder::~ThreatRecorder() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // run() returns only once the queue is empty, so what is pending is still processed.
    thread_.join();
}

void ThreatRecorder::record(std::string threat_json) {
    queue({std::move(threat_json), false});
}

void ThreatRecorder::update(std::string threat_json) {
    queue({std::move(threat_json), true});
}

void ThreatRecorder::queue(Pending p) {
    {
        std::lock_guard lock(mutex_);
        if (pending_.size() >= kRecorderBacklog) {
            // Logs the 1st drop, the 1001st and so on.
            if (dropped_++ % 1000 == 0) {
                log().warn("Historial saturado: registros descartados hasta ahora: {}", dropped_);
            }
            return;
        }
        pending_.push_back(std::move(p));
    }
    wake_.notify_one();
}

Status ThreatRecorder::clear() {
    // Waits out a batch under way, which would otherwise reach the history after it was emptied.
    std::lock_guard write(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        pending_.clear();
    }
    return history_ != nullptr ? history_->clear() : Status{};
}

void ThreatRecorder::flush() {
    std::unique_lock lock(mutex_);
    wake_.notify_one();
    idle_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

void ThreatRecorder::run() {
    std::vector<std::string> batch;
    std::vector<std::string> updates;
    for (;;) {
        std::unique_lock write(write_mutex_, std::defer_lock);
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty() && stopping_) return;
            // Released first because clear() takes write_mutex_ before mutex_; the opposite order
            // here could deadlock.
            lock.unlock();
            // Let a burst gather so that it is committed in one transaction.
            write.lock();
            lock.lock();
            // Waits at most 50 ms, less if 1024 records are queued or the recorder stops.
            wake_.wait_for(lock, kHistoryCommitInterval / 4,
                           [this] { return stopping_ || pending_.size() >= 1024; });
            for (Pending& p : pending_)
                (p.update ? updates : batch).push_back(std::move(p.json));
            pending_.clear();
            // Set under the lock that emptied the queue, so flush() cannot take the batch for
            // written in between.
            writing_ = true;
        }
        if (journal_) {
            for (const auto& text : batch) {
                if (auto threat = threat_from_json_text(text)) journal_(*threat);
            }
        }
        if (history_ != nullptr) {
            if (Status s = history_->append(batch, updates); !s) log().error("{}", s.error());
        }
        batch.clear();
        updates.clear();
        write.unlock();
        {
            std::lock_guard lock(mutex_);
            writing_ = false;
        }
        idle_.notify_all();
    }
}

}  // namespace brenix
