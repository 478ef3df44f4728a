// Worker threads that run the page's commands away from the UI thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brenix {

// Runs submitted jobs on up to `max_threads` threads, started as the load
// needs them and kept until the pool goes. A job waits in line only while
// every thread is busy, so a command that waits for minutes (hardening) holds
// one thread and the polls keep being answered by the others.
class CommandWorkers {
  public:
    explicit CommandWorkers(std::size_t max_threads);
    // Finishes the jobs already submitted, then joins the threads.
    ~CommandWorkers();
    CommandWorkers(const CommandWorkers&) = delete;
    CommandWorkers& operator=(const CommandWorkers&) = delete;

    void submit(std::function<void()> job);

    std::size_t thread_count() const;

  private:
    void run();

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace brenix
