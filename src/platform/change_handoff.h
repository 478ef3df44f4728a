// The hand-off between a watcher's reader thread, which turns what the OS
// reports into changes, and its delivery thread, which passes them to the
// watcher's callback (that may block). Shared by every watcher so that all of
// them settle written files, coalesce repeats and bound their backlog alike.
//
// Settling: a file being written is held until its writer is done with it,
// then reported once, as `Create` when it was new and `Modify` when it
// existed. The reader says when a writer closed the file, if the OS tells; a
// file left alone for the settle time counts as done too.
//
// Coalescing: a change equal to one still waiting for delivery (same kind,
// same path) is not queued again; if either said the content changed, the
// waiting one says so.
//
// Bound: the records waiting take at most about `byte_limit` bytes. The
// reader asks `full()` before it takes more from the OS and waits in
// `wait_for_room()`; meanwhile the OS's own queue fills and overflows, which
// the watcher learns and mends by walking its folders again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/watcher.h"

namespace brenix::platform {

class ChangeHandoff {
  public:
    using Clock = std::chrono::steady_clock;
    using Native = std::filesystem::path::string_type;

    struct Options {
        // How long a file must be left alone before an unclosed write counts
        // as finished.
        std::chrono::milliseconds settle_time{1000};
        std::size_t byte_limit = std::size_t{32} << 20;
    };

    // Where a change goes: `Urgent` ones are delivered before any `Normal`
    // one still waiting (a watcher catching up after missed changes puts new
    // names there).
    enum class Lane : std::uint8_t { Normal, Urgent };

    ChangeHandoff(FileWatcher::Callback callback, Options options);
    ~ChangeHandoff();
    ChangeHandoff(const ChangeHandoff&) = delete;
    ChangeHandoff& operator=(const ChangeHandoff&) = delete;

    // ---- settling (reader thread only) --------------------------------

    // The file was written to (or created, with `created`), by `writer` when
    // the OS named it; the newest writer named is the one reported.
    void note_write(const Native& path, bool created, Clock::time_point now,
                    std::optional<ChangeWriter> writer = std::nullopt);
    // Its writer closed it: reported at once, with the newest writer named
    // by a write, else `writer` (the process that closed it). False when no
    // write was held.
    bool finish_write(const Native& path, std::optional<ChangeWriter> writer = std::nullopt);
    // The file left under that name (deleted or renamed): nothing to report.
    void forget_write(const Native& path);
    bool is_writing(const Native& path) const;
    // Reports the writes left alone for the settle time, oldest first, and
    // returns their paths.
    std::vector<Native> flush_settled(Clock::time_point now);
    // Time until the next held write settles; nothing when none is held.
    std::optional<std::chrono::milliseconds> next_settle(Clock::time_point now) const;

    // ---- queueing (any thread) ------------------------------------------

    // A coalesced repeat keeps the writer of the waiting change, or gives it
    // one when it had none.
    void push_change(ChangeKind kind, const Native& path, bool content_changed = true,
                     Lane lane = Lane::Normal, std::optional<ChangeWriter> writer = std::nullopt);
    void push_failure(std::string message);

    // Whether the waiting records reached the byte limit.
    bool full() const;
    // When full, waits until half of the bytes are delivered. False once
    // stopping.
    bool wait_for_room();
    // Stops delivery (what still waits is dropped) and wakes every waiter.
    // Pushes after this are ignored.
    void stop();

    std::size_t queued_bytes() const;
    std::size_t queued_records() const;

    // The bytes one waiting change of `path` is counted as.
    static std::size_t record_bytes(const Native& path);

  private:
    struct PendingWrite {
        bool created = false;
        Clock::time_point last_activity;
        std::optional<ChangeWriter> writer;
    };
    struct Ready {
        WatchEvent event;
        Native key;  // empty for a failure
        std::size_t bytes = 0;
    };

    void enqueue_locked(Ready ready, Lane lane);
    void delivery_loop();

    FileWatcher::Callback callback_;
    const Options options_;

    // Reader thread only.
    std::unordered_map<Native, PendingWrite> pending_writes_;

    mutable std::mutex mutex_;
    std::condition_variable ready_cv_;
    std::condition_variable room_cv_;
    std::deque<Ready> normal_;
    std::deque<Ready> urgent_;
    // The waiting changes by key, to coalesce repeats.
    std::unordered_map<Native, ChangeRecord*> waiting_;
    std::size_t bytes_ = 0;
    bool stopping_ = false;

    std::thread delivery_;
};

}  // namespace brenix::platform
