/*
 * Starts a real guard process on a temporary folder and talks to it over its local socket in lines
 * of JSON. The fixture writes the settings first, start() spawns the process and polls it with
 * throwaway clients until one gets an answer, and stop() or kill_now() reaps it. A client reads
 * everything through one buffer, where answers and events arrive mixed: call() picks its answer by
 * id and queues the events it passes, which next_event() hands out before reading more. Settings
 * are changed in the file, so before start().
 */
#include "service/guard_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brenix::testing {

using namespace std::chrono_literals;

GuardClient::GuardClient(const std::string& socket_path) {
    auto stream = platform::connect_local(socket_path);
    // A failed connection leaves the stream null: connected() is then false, sending does nothing
    // and reading returns no line.
    if (stream) stream_ = std::move(*stream);
}

void GuardClient::send_raw(const std::string& bytes) {
    if (stream_) stream_->write_all(bytes);
}

std::optional<std::string> GuardClient::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    for (;;) {
        // Served from memory first, so lines that came together with an earlier one need neither
        // the socket nor time left.
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (!stream_) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Waits just for what remains of the timeout, so bytes trickling in without a newline
        // cannot prolong it.
        if (left.count() <= 0 || !stream_->wait_readable(static_cast<int>(left.count())))
            return std::nullopt;
        const auto n = stream_->read_some(chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

nlohmann::json GuardClient::call(const std::string& cmd, const nlohmann::json& args) {
    const int id = next_id_++;
    send_raw(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    for (;;) {
        // The 20 seconds apply to each line, not to the whole call, which can last longer while
        // events keep coming.
        auto line = read_line(20s);
        // A JSON null, on which contains() is false: start() relies on this to take silence for
        // "not ready yet".
        if (!line) return nullptr;
        auto value = nlohmann::json::parse(*line);
        if (value.contains("event")) {
            events_.push_back(std::move(value));
            continue;
        }
        if (value["id"] == id) return value;
    }
}

std::optional<nlohmann::json> GuardClient::next_event(std::chrono::milliseconds timeout) {
    // Events that call() set aside are older than anything still unread, so they go first to keep
    // the order of arrival.
    if (!events_.empty()) {
        auto e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line) return std::nullopt;
        auto value = nlohmann::json::parse(*line);
        if (value.contains("event")) return value;
    }
    return std::nullopt;
}

bool GuardClient::saw_threat_for(const std::string& file_path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = next_event(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!e) return false;
        // Events that do not match are consumed, not put back. With events for A and then B,
        // asking for B first leaves nothing to find for A.
        if ((*e)["event"] == "threat_detected" && (*e)["payload"]["file_path"] == file_path)
            return true;
    }
    return false;
}

bool GuardClient::closed_by_guard(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    while (stream_ && std::chrono::steady_clock::now() < deadline) {
        // Waits in slices of 200 ms, so the deadline can be passed by about one slice. What is
        // read here is thrown away, because just the end of the stream matters.
        if (!stream_->wait_readable(200)) continue;
        if (stream_->read_some(chunk, sizeof chunk) <= 0) return true;
    }
    return false;
}

GuardFixture::GuardFixture() {
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(watched());
    ::chmod(watched().c_str(), 0755);
    const nlohmann::json config = {{"telegram_token", nullptr},
                                   {"telegram_chat_id", nullptr},
                                   {"protection_active", true},
                                   {"auto_kill_process", false},
                                   {"monitored_paths", {watched().string()}},
                                   {"honeypot_paths", nlohmann::json::array()},
                                   {"start_with_windows", false}};
    std::ofstream(dir_ / "config" / "config.json") << config.dump(2);
}

GuardFixture::~GuardFixture() {
    if (pid_ > 0) kill_now();
}

std::string GuardFixture::log_text() const {
    std::ifstream in(dir_ / "guard.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long GuardFixture::rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        // For a line such as "VmRSS:   5120 kB", stol skips the blanks and stops at the unit,
        // giving 5120.
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

void GuardFixture::set_folders(const char* key, const std::vector<std::filesystem::path>& folders) {
    auto list = nlohmann::json::array();
    for (const auto& f : folders)
        list.push_back(f.string());
    set_setting(key, std::move(list));
}

void GuardFixture::set_setting(const char* key, nlohmann::json value) {
    const auto file = dir_ / "config" / "config.json";
    std::ifstream in(file);
    // Parsed in full before the file is opened for writing, since that opening empties it. The
    // other settings are written back with their values unchanged.
    auto config = nlohmann::json::parse(in);
    config[key] = std::move(value);
    std::ofstream(file) << config.dump(2);
}

void GuardFixture::start(std::vector<std::string> extra_args) {
    std::vector<std::string> args = {
        BRENIX_GUARD_PATH, "--foreground",       "--config", (dir_ / "config").string(),
        "--state",         state_dir().string(), "--socket", socket_path()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not grow or change from here until
    // the spawn.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"BRENIX_LOG=warn", "BRENIX_LOG_STYLE=never"};
    for (char** e = environ; *e != nullptr; ++e) {
        // Inherited variables with this prefix are dropped, so the two set above are not
        // contradicted by the environment of the test run.
        if (std::string_view(*e).starts_with("BRENIX_LOG")) continue;
        env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "guard.log").string();
    // Appending keeps the output of earlier runs when a test restarts the guard, so log_text()
    // covers them all.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start brenix-guard");
    // Ready once it answers on its socket.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        GuardClient probe(socket_path());
        // Accepting a connection is not enough: the guard must also answer a request with "ok".
        // Each attempt uses a new connection, since one that failed stays unconnected.
        if (probe.connected() && probe.call("cmd_get_stats").contains("ok")) return;
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("brenix-guard did not answer: " + log_text());
}

void GuardFixture::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a paused guard ends too
    ::waitpid(pid_, nullptr, 0);
    // Once reaped, the pid may be given to another process. Forgetting it turns later signals, a
    // second stop() and the destructor into no-ops.
    pid_ = -1;
}

// Works on a paused guard without SIGCONT, because SIGKILL also ends stopped processes.
void GuardFixture::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void GuardFixture::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void GuardFixture::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::unique_ptr<GuardClient> GuardFixture::connect(bool silent) {
    auto client = std::make_unique<GuardClient>(socket_path());
    if (!silent && client->connected()) (void)client->call("cmd_get_stats");
    return client;
}

std::filesystem::path GuardFixture::client_script(const std::string& user,
                                                  const std::string& headless,
                                                  bool with_groups) const {
    // The user and the choice of groups are in the name, so scripts for both variants can exist
    // side by side.
    const auto script = dir_ / ("client-" + user + (with_groups ? "-groups" : "") + ".sh");
    std::ofstream(script) << "#!/bin/sh\nexec setpriv --reuid=" << user << " --regid=" << user
                          << (with_groups ? " --init-groups " : " --clear-groups ") << headless
                          << " --connect " << socket_path() << "\n";
    // Sets the mode to 0705. A shell script needs read as well as execute permission, because the
    // interpreter opens it as the user who runs it.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    return script;
}

bool ensure_user(const char* name) {
    if (::getpwnam(name) != nullptr) return true;
    const std::string command = std::string("useradd --no-create-home --shell /usr/sbin/nologin ") +
                                name + " >/dev/null 2>&1";
    // The user is looked up again after the command, so true means that later getpwnam() calls by
    // name will find it.
    return std::system(command.c_str()) == 0 && ::getpwnam(name) != nullptr;
}

bool ensure_admin_group_member(const char* name) {
    if (::getgrnam("brenix") == nullptr &&
        std::system("groupadd --system brenix >/dev/null 2>&1") != 0) {
        return false;
    }
    // With -a the group is added to those the user already has, instead of replacing them, and
    // repeating it for a member does no harm.
    const std::string command = std::string("usermod -aG brenix ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string write_threat_file(const std::filesystem::path& folder, const std::string& stem) {
    const auto path = folder / (stem + ".locked");
    // The temporary stream closes at the end of this statement, so the content is written before
    // the path is returned. That path is what saw_threat_for() compares, as exact text, with the
    // one in the event.
    std::ofstream(path) << "cifrado";
    return path.string();
}

}  // namespace brenix::testing
