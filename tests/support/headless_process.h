// Runs the real brenix-headless with piped standard streams.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenix::testing {

class HeadlessProcess {
  public:
    // Extra environment entries are added to (or replace those of) the test's own.
    explicit HeadlessProcess(std::map<std::string, std::string> env = {});
    // Runs the executable at `exe` (a copy of brenix-headless) instead.
    HeadlessProcess(const std::filesystem::path& exe, std::map<std::string, std::string> env);
    // With `share_output`, output_writer() is a descriptor of the pipe that
    // brenix-headless writes to, for another process to write its own lines
    // into: they arrive in the order they were written among the events, as
    // {"line": text} from next_event().
    HeadlessProcess(std::map<std::string, std::string> env, bool share_output);
    HeadlessProcess(const std::filesystem::path& exe, std::map<std::string, std::string> env,
                    bool share_output);
    ~HeadlessProcess();
    HeadlessProcess(const HeadlessProcess&) = delete;
    HeadlessProcess& operator=(const HeadlessProcess&) = delete;

    void send_line(const std::string& line);
    // The next line of output, or nothing when none came within `timeout`.
    std::optional<std::string> read_line(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends {"id":N,"cmd":…,"args":…} and returns the answer with that id;
    // event lines read meanwhile are kept for next_event().
    nlohmann::json call(const std::string& cmd,
                        const nlohmann::json& args = nlohmann::json::object());
    std::optional<nlohmann::json> next_event(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    int output_writer() const { return out_writer_; }

    void close_input();
    // Exit status after the process ended (waits up to `timeout`), or -1.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string stderr_text();

  private:
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int out_writer_ = -1;
    std::string out_buffer_;
    std::string err_buffer_;
    // An output line as an event, a shared writer's as {"line": text}.
    nlohmann::json parse_line(const std::string& line) const;

    std::deque<nlohmann::json> events_;
    int next_id_ = 1;
};

}  // namespace brenix::testing
