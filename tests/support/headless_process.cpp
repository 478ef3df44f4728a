#include "support/headless_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace brenix::testing {
namespace {

void drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

HeadlessProcess::HeadlessProcess(std::map<std::string, std::string> env)
    : HeadlessProcess(BRENIX_HEADLESS_PATH, std::move(env)) {}

HeadlessProcess::HeadlessProcess(std::map<std::string, std::string> env, bool share_output)
    : HeadlessProcess(BRENIX_HEADLESS_PATH, std::move(env), share_output) {}

HeadlessProcess::HeadlessProcess(const std::filesystem::path& exe_path,
                                 std::map<std::string, std::string> env)
    : HeadlessProcess(exe_path, std::move(env), false) {}

HeadlessProcess::HeadlessProcess(const std::filesystem::path& exe_path,
                                 std::map<std::string, std::string> env, bool share_output) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env.try_emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    std::vector<std::string> entries;
    for (const auto& [k, v] : env)
        entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : entries)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::string exe = exe_path.string();
    char* argv[] = {exe.data(), nullptr};
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    if (share_output)
        out_writer_ = out_pipe[1];
    else
        ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) throw std::runtime_error("cannot start brenix-headless");
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
}

HeadlessProcess::~HeadlessProcess() {
    if (pid_ > 0) {
        close_input();
        if (wait_exit(std::chrono::seconds(5)) == -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    if (out_writer_ >= 0) ::close(out_writer_);
}

nlohmann::json HeadlessProcess::parse_line(const std::string& line) const {
    if (out_writer_ < 0) return nlohmann::json::parse(line);
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return nlohmann::json{{"line", line}};
    return value;
}

void HeadlessProcess::send_line(const std::string& line) {
    std::string data = line + "\n";
    std::string_view rest = data;
    while (!rest.empty()) {
        const ssize_t n = ::write(in_fd_, rest.data(), rest.size());
        if (n < 0) throw std::runtime_error("write to brenix-headless failed");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::string> HeadlessProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
            std::string line = out_buffer_.substr(0, nl);
            out_buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // With no time left, still look once at what is already there.
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
            if (left.count() <= 0) return std::nullopt;
            continue;
        }
        drain(err_fd_, err_buffer_);
        const std::size_t before = out_buffer_.size();
        drain(out_fd_, out_buffer_);
        if (out_buffer_.size() == before && (fds[0].revents & POLLHUP)) return std::nullopt;
    }
}

nlohmann::json HeadlessProcess::call(const std::string& cmd, const nlohmann::json& args) {
    const int id = next_id_++;
    send_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    for (;;) {
        auto line = read_line(std::chrono::seconds(30));
        if (!line) throw std::runtime_error("no answer to " + cmd + "; stderr: " + stderr_text());
        auto value = parse_line(*line);
        if (value.contains("event") || value.contains("line")) {
            events_.push_back(std::move(value));
            continue;
        }
        if (value.value("id", nlohmann::json()) == id) return value;
    }
}

std::optional<nlohmann::json> HeadlessProcess::next_event(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (events_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
        if (!line) return std::nullopt;
        auto value = parse_line(*line);
        if (value.contains("event") || value.contains("line")) events_.push_back(std::move(value));
    }
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

void HeadlessProcess::close_input() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
}

int HeadlessProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        ::poll(fds, 2, 20);
        drain(out_fd_, out_buffer_);
        drain(err_fd_, err_buffer_);
    }
}

std::string HeadlessProcess::stderr_text() {
    drain(err_fd_, err_buffer_);
    return err_buffer_;
}

}  // namespace brenix::testing
