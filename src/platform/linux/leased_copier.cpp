#include "platform/linux/leased_copier.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/read_lease.h"

namespace brenix::platform {
namespace {

// Copies waiting for the copying thread, at most; past that a first touch
// waits for its own.
constexpr std::size_t kMaxLeasedCopies = 64;

}  // namespace

LeasedCopier::LeasedCopier(std::mutex& lock, Copy copy, Finish finish, Drop drop)
    : lock_(lock), copy_(std::move(copy)), finish_(std::move(finish)), drop_(std::move(drop)) {}

LeasedCopier::~LeasedCopier() {
    stop();
}

void LeasedCopier::start() {
    thread_ = std::thread([this] { loop(); });
}

void LeasedCopier::stop() {
    {
        std::lock_guard lock(lock_);
        stop_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    // Those waiting are dropped: their silence goes with the group, their
    // leases with their descriptors.
    std::lock_guard lock(lock_);
    for (LeasedCopy& c : copies_) {
        ::close(c.fd);
        drop_(c);
    }
    copies_.clear();
}

bool LeasedCopier::full() const {
    return copies_.size() >= kMaxLeasedCopies;
}

bool LeasedCopier::add(LeasedCopy&& c) {
    // A copier stopped already would leave it, and its lease, behind.
    if (stop_) return false;
    copies_.push_back(std::move(c));
    cv_.notify_one();
    return true;
}

std::uint64_t LeasedCopier::let_writers_go(std::chrono::steady_clock::time_point limit) {
    std::uint64_t released = 0;
    // A lease whose break is pending has a writer waiting.
    for (LeasedCopy& c : copies_) {
        if (c.dropped || c.since >= limit || ::fcntl(c.fd, F_GETLEASE) != F_UNLCK) continue;
        give_lease_back(c.fd);
        c.dropped = true;
        ++released;
    }
    return released;
}

void LeasedCopier::loop() {
    std::unique_lock lock(lock_);
    while (true) {
        cv_.wait(lock, [&] { return stop_ || !copies_.empty(); });
        if (stop_) return;
        // Stays first, and in place, until copied: the stall guard may give
        // its lease back meanwhile.
        LeasedCopy& c = copies_.front();
        lock.unlock();
        bool cloned = false;
        const bool copied = copy_(c, cloned);
        lock.lock();
        if (!c.dropped) give_lease_back(c.fd);
        finish_(c, copied, cloned);
        ::close(c.fd);
        copies_.pop_front();
    }
}

}  // namespace brenix::platform
