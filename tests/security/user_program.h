// Programs run as another real user for the local-attacker tests: the
// system's python3 under setpriv, read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brenix::testing {

// The system's python3 running `code` as `user` (no supplementary groups unless
// `init_groups`), with `args`; its output read line by line. Killed when it
// goes out of scope.
class UserProgram {
  public:
    UserProgram(const char* user, const std::string& code, std::vector<std::string> args,
                bool init_groups = false);
    UserProgram(const UserProgram&) = delete;
    UserProgram& operator=(const UserProgram&) = delete;
    ~UserProgram();

    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// The test users exist (made when missing; needs root), the admin one in
// the service's group.
bool have_test_users();

// Makes the folder `path` (and those above it) and gives it to `user`;
// false when it could not.
bool make_users_folder(const std::filesystem::path& path, const char* user);

// Whether the process a test program printed the pid of has ended (gone, or
// a zombie its parent has yet to reap).
bool has_ended(const std::string& pid);

}  // namespace brenix::testing
