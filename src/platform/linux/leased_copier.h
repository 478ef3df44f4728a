// The copying thread: a larger file's first touch goes on at once while its
// copy into the vault is made here, under a read lease (the kernel holds any
// writer's open until the lease is given back, so only a writer waits for
// the copy).
//
// Shares its owner's lock: add(), full() and let_writers_go() are called with
// it held; the thread takes it between copies. The copy itself and what is
// done with it are the owner's, passed in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/linux/vault_store.h"

namespace brenix::platform {

// A copy into a vault file of its own, waiting for the copying thread.
struct LeasedCopy {
    int fd = -1;  // owned: a duplicate of the first touch's descriptor
    Vault* vault = nullptr;
    VaultEntry entry;
    FileKey key{};
    bool try_clone = false;
    std::chrono::steady_clock::time_point since;
    // The lease given back by the stall guard: writers went on.
    bool dropped = false;
};

class LeasedCopier {
  public:
    // Without the lock: makes the copy; whether it was made, and `cloned`
    // whether as a clone.
    using Copy = std::function<bool(LeasedCopy& c, bool& cloned)>;
    // With the lock: what follows a copy made or not (its descriptor is
    // closed after).
    using Finish = std::function<void(LeasedCopy& c, bool copied, bool cloned)>;
    // Called with every copy left unmade at stop(), with the lock.
    using Drop = std::function<void(LeasedCopy& c)>;

    LeasedCopier(std::mutex& lock, Copy copy, Finish finish, Drop drop);
    ~LeasedCopier();
    LeasedCopier(const LeasedCopier&) = delete;
    LeasedCopier& operator=(const LeasedCopier&) = delete;

    void start();
    // Without the lock: the copy being made is finished, those waiting
    // dropped; add() takes no more.
    void stop();

    // Whether enough copies wait: a first touch then copies its own file.
    bool full() const;
    // Queues `c`; false when stopped (the caller keeps it).
    bool add(LeasedCopy&& c);
    // The stall guard: gives back the leases of copies waiting since before
    // `limit` that a writer waits for. How many it let go.
    std::uint64_t let_writers_go(std::chrono::steady_clock::time_point limit);

  private:
    void loop();

    std::mutex& lock_;
    Copy copy_;
    Finish finish_;
    Drop drop_;
    // Copies waiting, the first one being made.
    std::list<LeasedCopy> copies_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace brenix::platform
