// Linux program runner: posix_spawn over our own PATH search, both output pipes
// drained together with poll, the child in its own process group so that a
// timeout can end everything it started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/linux/unique_fd.h"
#include "platform/program_runner.h"

extern char** environ;

namespace brenix::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

bool make_pipe(Pipe& p) {
    // Close-on-exec so that programs started meanwhile by other threads do
    // not inherit an end and keep it open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = UniqueFd(fds[0]);
    p.write = UniqueFd(fds[1]);
    return true;
}

class SpawnActions {
  public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

// Ends and reaps the child unless it was reaped normally, whatever way the
// runner leaves.
class ChildGuard {
  public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    // Whether the child has exited (and is reaped).
    bool reap_if_exited() {
        for (;;) {
            const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                pid_ = -1;
                return true;
            }
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
    }

  private:
    pid_t pid_;
};

std::string default_search_path() {
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/bin:/usr/bin";
    std::string out(n, '\0');
    ::confstr(_CS_PATH, out.data(), n);
    out.resize(n - 1);
    return out;
}

// The places to try, in order. Empty and relative PATH entries would mean the
// current folder, which is never searched.
std::vector<std::string> candidates(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name};
    const char* env = std::getenv("PATH");
    const std::string search = env != nullptr ? env : default_search_path();
    std::vector<std::string> out;
    std::string_view rest = search;
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate.push_back('/');
            out.push_back(candidate + name);
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out;
}

RunFailure start_failure(int err) {
    return RunFailure{RunFailure::Kind::StartFailed, err, std::generic_category().message(err)};
}

int poll_timeout(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Reads what is there now; false once the writer side is closed for good.
bool drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

}  // namespace

ProgramRun run_program(const std::string& name, const std::vector<std::string>& args,
                       std::chrono::milliseconds time_limit) {
    const auto deadline = Clock::now() + time_limit;
    if (name.empty()) return RunFailure{RunFailure::Kind::NotFound, 0, {}};

    Pipe in, out, err;
    if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) return start_failure(errno);

    SpawnActions actions;
    // Standard input is a pipe whose writing end is closed at once: reads see
    // end of file straight away.
    posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

    SpawnAttributes attr;
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setflags(
        attr.get(),
        static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    posix_spawnattr_setpgroup(attr.get(), 0);
    posix_spawnattr_setsigmask(attr.get(), &no_signals);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);

    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(name);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Tried in PATH order as execvp does: a place where the file is missing is
    // skipped, one where it may not be run is remembered and skipped.
    pid_t pid = -1;
    bool refused = false;
    int started = ENOENT;
    for (const auto& candidate : candidates(name)) {
        started =
            posix_spawn(&pid, candidate.c_str(), actions.get(), attr.get(), argv.data(), environ);
        if (started == 0) break;
        if (started == EACCES) {
            refused = true;
        } else if (started != ENOENT && started != ENOTDIR) {
            return start_failure(started);
        }
    }
    if (started != 0) {
        if (refused) return start_failure(EACCES);
        return RunFailure{RunFailure::Kind::NotFound, 0, {}};
    }
    ChildGuard child(pid);
    in.read.reset();
    in.write.reset();
    out.write.reset();
    err.write.reset();
    ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

    ProgramOutput output;
    const auto timed_out = [] { return RunFailure{RunFailure::Kind::TimedOut, 0, {}}; };
    while (out.read || err.read) {
        pollfd fds[2];
        std::string* sinks[2];
        UniqueFd* owners[2];
        nfds_t n = 0;
        if (out.read) {
            fds[n] = {out.read.get(), POLLIN, 0};
            sinks[n] = &output.standard_output;
            owners[n++] = &out.read;
        }
        if (err.read) {
            fds[n] = {err.read.get(), POLLIN, 0};
            sinks[n] = &output.standard_error;
            owners[n++] = &err.read;
        }
        const int timeout = poll_timeout(deadline);
        if (timeout == 0) return timed_out();
        const int ready = ::poll(fds, n, timeout);
        if (ready < 0 && errno != EINTR) return start_failure(errno);
        if (ready <= 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (!drain(fds[i].fd, *sinks[i])) owners[i]->reset();
        }
    }
    // Both streams ended; the exit normally follows at once.
    while (!child.reap_if_exited()) {
        if (Clock::now() >= deadline) return timed_out();
        ::poll(nullptr, 0, 5);
    }
    return output;
}

}  // namespace brenix::platform
