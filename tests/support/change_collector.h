// Collects what a watcher reports and waits for it with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/watcher.h"

namespace brenix::testing {

class ChangeCollector {
  public:
    platform::FileWatcher::Callback callback() {
        return [this](platform::WatchEvent&& e) {
            std::lock_guard lock(mutex_);
            if (auto* r = std::get_if<ChangeRecord>(&e)) {
                records_.push_back(*r);
            } else {
                failures_.push_back(std::get<platform::WatchFailure>(e).message);
            }
            cv_.notify_all();
        };
    }

    // Waits until `done(records)` holds; false after the time limit.
    bool wait_until(const std::function<bool(const std::vector<ChangeRecord>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return done(records_); });
    }

    bool wait_for(ChangeKind kind, const std::filesystem::path& path,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return wait_until([&](const auto& rs) { return count_in(rs, kind, path) > 0; }, limit);
    }

    static std::size_t count_in(const std::vector<ChangeRecord>& rs, ChangeKind kind,
                                const std::filesystem::path& path) {
        std::size_t n = 0;
        for (const auto& r : rs)
            n += r.kind == kind && r.paths.at(0) == path;
        return n;
    }

    std::vector<ChangeRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ChangeRecord> records_;
    std::vector<std::string> failures_;
};

}  // namespace brenix::testing
