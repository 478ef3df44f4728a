#include "engine/process_monitor.h"

#include <algorithm>

#include "base/log.h"
#include "platform/text.h"

namespace brenix {

std::vector<platform::ProcessEntry> suspicious_processes(
    const std::vector<platform::ProcessEntry>& snapshot) {
    std::vector<platform::ProcessEntry> found;
    for (const auto& entry : snapshot) {
        const std::string lower = platform::to_lower_unicode(entry.exe_name);
        if (std::find(SUSPICIOUS_PROCESS_NAMES.begin(), SUSPICIOUS_PROCESS_NAMES.end(), lower) !=
            SUSPICIOUS_PROCESS_NAMES.end()) {
            found.push_back(entry);
        }
    }
    return found;
}

void scan_processes_once() {
    const auto snapshot = platform::list_processes();
    if (!snapshot) return;  // retried at the next interval
    for (const auto& p : suspicious_processes(*snapshot)) {
        log().warn("Proceso sospechoso detectado: {} (PID: {})", p.exe_name, p.pid);
    }
}

ProcessMonitor::ProcessMonitor() : thread_([this] { run(); }) {}

ProcessMonitor::~ProcessMonitor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ProcessMonitor::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        scan_processes_once();
        lock.lock();
        wake_.wait_for(lock, kProcessScanInterval, [this] { return stopping_; });
    }
}

}  // namespace brenix
