// Background scan for the tools that ransomware runs to delete shadow copies
// and backups; each running instance is logged as a warning.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/processes.h"

namespace brenix {

inline constexpr std::array<std::string_view, 5> SUSPICIOUS_PROCESS_NAMES = {
    "vssadmin.exe", "wmic.exe", "bcdedit.exe", "wbadmin.exe", "cipher.exe"};

inline constexpr auto kProcessScanInterval = std::chrono::seconds(2);

// The entries of one snapshot whose executable name, lower-cased, is one of
// the suspicious names.
std::vector<platform::ProcessEntry> suspicious_processes(
    const std::vector<platform::ProcessEntry>& snapshot);

// Runs one scan and writes the warning line for each finding.
void scan_processes_once();

// The monitor thread: scans at once, then every 2 seconds after the end of
// the previous scan, until destroyed.
class ProcessMonitor {
  public:
    ProcessMonitor();
    ~ProcessMonitor();
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace brenix
