// The real brenix-guard in a temporary folder, and clients on its socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/local_socket.h"
#include "support/temp_dir.h"

namespace brenix::testing {

// One connection to the guard, read line by line.
class GuardClient {
  public:
    explicit GuardClient(const std::string& socket_path);
    bool connected() const { return stream_ != nullptr; }
    void send_raw(const std::string& bytes);
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Sends a request and returns the answer with its id; events read
    // meanwhile are kept for next_event().
    nlohmann::json call(const std::string& cmd,
                        const nlohmann::json& args = nlohmann::json::object());
    std::optional<nlohmann::json> next_event(
        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the threat event of `file_path`, skipping others.
    bool saw_threat_for(const std::string& file_path,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Whether the guard closed the connection within `timeout`.
    bool closed_by_guard(std::chrono::milliseconds timeout);
    void close() { stream_.reset(); }

  private:
    std::unique_ptr<platform::LocalStream> stream_;
    std::string buffer_;
    std::deque<nlohmann::json> events_;
    int next_id_ = 1;
};

// Settings, state and socket under one temp folder (world-readable, so that
// a second user can reach its own folders below it).
class GuardFixture {
  public:
    GuardFixture();
    ~GuardFixture();
    std::filesystem::path root() const { return dir_.path(); }
    std::filesystem::path watched() const { return dir_ / "watched"; }
    std::filesystem::path state_dir() const { return dir_ / "state"; }
    std::string socket_path() const { return (dir_ / "guard.sock").string(); }
    std::string log_text() const;
    pid_t pid() const { return pid_; }
    // The guard's resident memory in KiB, or -1.
    long rss_kib() const;
    // Replaces a list of folders of the settings, "monitored_paths" or
    // "honeypot_paths" (before start()).
    void set_folders(const char* key, const std::vector<std::filesystem::path>& folders);
    // Replaces one setting (before start()).
    void set_setting(const char* key, nlohmann::json value);

    void start(std::vector<std::string> extra_args = {});
    void stop();      // SIGTERM, and waits
    void kill_now();  // SIGKILL, and waits
    void pause();     // SIGSTOP: connections stay open and nothing answers
    void resume();    // SIGCONT
    // A connection the guard has taken in: one request answered, so that
    // no event goes out before it is among the guard's clients. `silent`:
    // just connected, nothing asked.
    std::unique_ptr<GuardClient> connect(bool silent = false);
    // A script that runs `headless` --connect to this guard as `user` (under
    // setpriv), with the user's groups or none.
    std::filesystem::path client_script(const std::string& user, const std::string& headless,
                                        bool with_groups) const;

  private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// The test users: made when missing (needs root). The plain one is no
// administrator of the service; the admin one is in its group.
inline constexpr const char* kPlainUser = "brenix-test-plain";
inline constexpr const char* kAdminUser = "brenix-test-admin";
bool ensure_user(const char* name);
bool ensure_admin_group_member(const char* name);

// Writes a file that the engine takes for encrypted (ransomware extension).
std::string write_threat_file(const std::filesystem::path& folder, const std::string& stem);

}  // namespace brenix::testing
