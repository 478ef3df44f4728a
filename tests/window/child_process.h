// A child process for the window tests: its own process group (so that
// everything it starts ends with it), output to a log file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenix::testing {

class ChildProcess {
  public:
    // `env` entries are added to (or replace, or with nullopt remove) the
    // test's own environment. Standard output and error go to `log_file`.
    ChildProcess(std::vector<std::string> argv,
                 const std::map<std::string, std::optional<std::string>>& env,
                 std::filesystem::path log_file);
    // Ends the whole process group.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Exit status once the process ended within `timeout`, else nullopt.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    std::string log_text() const;
    // Waits until the log holds `text`.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path log_file_;
};

// Polls `condition` every 50 ms until it holds or `timeout` passes.
template <class F>
bool wait_until(F&& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        struct timespec ts {
            0, 50'000'000
        };
        nanosleep(&ts, nullptr);
    }
}

}  // namespace brenix::testing
