#include "platform/change_handoff.h"

#include <algorithm>

namespace brenix::platform {
namespace {

// What a waiting record costs beside its path: the queue slot, the change,
// the path object and the coalescing entry with its key.
constexpr std::size_t kRecordOverhead = 192;

}  // namespace

ChangeHandoff::ChangeHandoff(FileWatcher::Callback callback, Options options)
    : callback_(std::move(callback)), options_(options) {
    delivery_ = std::thread([this] { delivery_loop(); });
}

ChangeHandoff::~ChangeHandoff() {
    stop();
    delivery_.join();
}

std::size_t ChangeHandoff::record_bytes(const Native& path) {
    // The path is held twice: in the record and in its key.
    return kRecordOverhead + 2 * (path.size() + 1) * sizeof(Native::value_type);
}

// ---- settling ---------------------------------------------------------------

void ChangeHandoff::note_write(const Native& path, bool created, Clock::time_point now,
                               std::optional<ChangeWriter> writer) {
    auto [it, inserted] = pending_writes_.try_emplace(path, PendingWrite{created, now, {}});
    if (!inserted) {
        it->second.created = it->second.created || created;
        it->second.last_activity = now;
    }
    if (writer) it->second.writer = std::move(writer);
}

bool ChangeHandoff::finish_write(const Native& path, std::optional<ChangeWriter> writer) {
    const auto it = pending_writes_.find(path);
    if (it == pending_writes_.end()) return false;
    const bool created = it->second.created;
    // The process that wrote is the one to name, not the one that closed:
    // a descriptor passed to another process (or inherited by a child that
    // outlives its parent) is closed by whoever held it last.
    if (it->second.writer) writer = std::move(it->second.writer);
    pending_writes_.erase(it);
    push_change(created ? ChangeKind::Create : ChangeKind::Modify, path, true, Lane::Normal,
                std::move(writer));
    return true;
}

void ChangeHandoff::forget_write(const Native& path) {
    pending_writes_.erase(path);
}

bool ChangeHandoff::is_writing(const Native& path) const {
    return pending_writes_.contains(path);
}

std::vector<ChangeHandoff::Native> ChangeHandoff::flush_settled(Clock::time_point now) {
    struct Due {
        Clock::time_point last_activity;
        ChangeKind kind;
        Native path;
        std::optional<ChangeWriter> writer;
    };
    std::vector<Due> due;
    for (auto it = pending_writes_.begin(); it != pending_writes_.end();) {
        if (now - it->second.last_activity < options_.settle_time) {
            ++it;
            continue;
        }
        due.push_back(Due{it->second.last_activity,
                          it->second.created ? ChangeKind::Create : ChangeKind::Modify, it->first,
                          std::move(it->second.writer)});
        it = pending_writes_.erase(it);
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const Due& a, const Due& b) { return a.last_activity < b.last_activity; });
    std::vector<Native> paths;
    paths.reserve(due.size());
    for (auto& d : due) {
        push_change(d.kind, d.path, true, Lane::Normal, std::move(d.writer));
        paths.push_back(std::move(d.path));
    }
    return paths;
}

std::optional<std::chrono::milliseconds> ChangeHandoff::next_settle(Clock::time_point now) const {
    if (pending_writes_.empty()) return std::nullopt;
    auto oldest = Clock::time_point::max();
    for (const auto& [path, p] : pending_writes_)
        oldest = std::min(oldest, p.last_activity);
    const auto due =
        std::chrono::ceil<std::chrono::milliseconds>(oldest + options_.settle_time - now);
    return std::max(due, std::chrono::milliseconds(0));
}

// ---- queueing -----------------------------------------------------------------

void ChangeHandoff::push_change(ChangeKind kind, const Native& path, bool content_changed,
                                Lane lane, std::optional<ChangeWriter> writer) {
    Native key(1, static_cast<Native::value_type>('0' + static_cast<int>(kind)));
    key += path;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (const auto it = waiting_.find(key); it != waiting_.end()) {
            // The same change already waiting says nothing new, unless this
            // one is about the content and the waiting one was not.
            it->second->content_changed = it->second->content_changed || content_changed;
            if (!it->second->writer) it->second->writer = std::move(writer);
            return;
        }
        ChangeRecord record{
            kind, {std::filesystem::path(path)}, content_changed, std::move(writer)};
        const std::size_t bytes = record_bytes(path);
        enqueue_locked(Ready{std::move(record), std::move(key), bytes}, lane);
    }
    ready_cv_.notify_one();
}

void ChangeHandoff::push_failure(std::string message) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        const std::size_t bytes = kRecordOverhead + message.size();
        enqueue_locked(Ready{WatchFailure{std::move(message)}, {}, bytes}, Lane::Normal);
    }
    ready_cv_.notify_one();
}

void ChangeHandoff::enqueue_locked(Ready ready, Lane lane) {
    auto& queue = lane == Lane::Urgent ? urgent_ : normal_;
    bytes_ += ready.bytes;
    queue.push_back(std::move(ready));
    Ready& placed = queue.back();
    // Elements of a deque stay where they are while others are added or
    // taken at its ends, so the address stays good until delivery.
    if (!placed.key.empty()) waiting_.emplace(placed.key, &std::get<ChangeRecord>(placed.event));
}

bool ChangeHandoff::full() const {
    std::lock_guard lock(mutex_);
    return bytes_ >= options_.byte_limit;
}

bool ChangeHandoff::wait_for_room() {
    std::unique_lock lock(mutex_);
    if (bytes_ >= options_.byte_limit) {
        room_cv_.wait(lock, [this] { return stopping_ || bytes_ <= options_.byte_limit / 2; });
    }
    return !stopping_;
}

void ChangeHandoff::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_cv_.notify_all();
    room_cv_.notify_all();
}

std::size_t ChangeHandoff::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t ChangeHandoff::queued_records() const {
    std::lock_guard lock(mutex_);
    return normal_.size() + urgent_.size();
}

void ChangeHandoff::delivery_loop() {
    for (;;) {
        Ready next;
        bool room = false;
        {
            std::unique_lock lock(mutex_);
            ready_cv_.wait(lock,
                           [this] { return stopping_ || !urgent_.empty() || !normal_.empty(); });
            if (stopping_) return;
            auto& queue = urgent_.empty() ? normal_ : urgent_;
            next = std::move(queue.front());
            queue.pop_front();
            if (!next.key.empty()) waiting_.erase(next.key);
            const bool was_full = bytes_ > options_.byte_limit / 2;
            bytes_ -= next.bytes;
            room = was_full && bytes_ <= options_.byte_limit / 2;
        }
        if (room) room_cv_.notify_all();
        callback_(std::move(next.event));
    }
}

}  // namespace brenix::platform
