/*
 * Runs Python code under another user's identity and hands its standard output to the test one
 * line at a time, with helpers that prepare users and folders and tell whether a process is gone.
 * The constructor forks a child that writes into a pipe, read_line() drains the pipe through a
 * buffer kept between calls, and the destructor kills and reaps the child. Users are looked up by
 * name, so have_test_users() has to succeed first.
 */
#include "security/user_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "service/guard_fixture.h"

namespace brenix::testing {

UserProgram::UserProgram(const char* user, const std::string& code, std::vector<std::string> args,
                         bool init_groups) {
    int out[2];
    // Both ends close at exec, but the copy dup2 puts on descriptor 1 does not inherit the flag,
    // so the program keeps just its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"setpriv",
                                     std::string("--reuid=") + user,
                                     std::string("--regid=") + user,
                                     init_groups ? "--init-groups" : "--clear-groups",
                                     "/usr/bin/python3",
                                     "-c",
                                     code};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execvp("setpriv", raw.data());
        ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
}

UserProgram::~UserProgram() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
}

std::optional<std::string> UserProgram::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer comes before the clock: a line already received is returned even when no time
        // is left. From "ok\nab" this returns "ok" and keeps "ab" for the next call.
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char chunk[4096];
        const auto n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool have_test_users() {
    return ensure_user(kPlainUser) && ensure_user(kAdminUser) &&
           ensure_admin_group_member(kAdminUser);
}

bool make_users_folder(const std::filesystem::path& path, const char* user) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    const passwd* pw = ::getpwnam(user);
    return !ec && pw != nullptr && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

bool has_ended(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The state follows the command's closing parenthesis.
    const auto close = text.rfind(')');
    // A process that is gone gives an empty text and counts as ended. In "7 (a) b) S 1" the last
    // parenthesis is at 7, so the state is read at 9.
    if (close == std::string::npos || close + 2 >= text.size()) return true;
    const char state = text[close + 2];
    return state == 'Z' || state == 'X';
}

}  // namespace brenix::testing
