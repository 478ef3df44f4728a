#include "shell/command_workers.h"

#include "base/log.h"

namespace brenix {

CommandWorkers::CommandWorkers(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

CommandWorkers::~CommandWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void CommandWorkers::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Idle threads are woken for the queued jobs; a new thread is started
    // only for jobs that no idle thread can take.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { run(); });
            ++idle_;  // it takes a job as soon as it runs
        } catch (const std::system_error& e) {
            // The job waits for a running thread to come free.
            log().warn("No se pudo crear un hilo para los comandos: {}", e.what());
        }
    }
    wake_.notify_one();
}

std::size_t CommandWorkers::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void CommandWorkers::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping, nothing left
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
        ++idle_;
    }
}

}  // namespace brenix
