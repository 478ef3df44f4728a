#include "platform/linux/pending_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/linux/unique_fd.h"

namespace brenix::platform {
namespace {

// The flags an openat2 call points at, read from the caller's memory.
std::optional<std::uint64_t> openat2_flags(std::uint32_t pid, std::uint64_t how) {
    static_assert(offsetof(open_how, flags) == 0);
    std::uint64_t flags = 0;
    const iovec local{&flags, sizeof flags};
    const iovec remote{reinterpret_cast<void*>(how), sizeof flags};
    if (::process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0) !=
        static_cast<ssize_t>(sizeof flags))
        return std::nullopt;
    return flags;
}

// The open flags of the call the thread whose syscall file is `path` waits
// in; nothing when it is in no open (or that cannot be read).
std::optional<std::uint64_t> open_flags(std::uint32_t pid, const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char text[256];
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    // "NR arg0 arg1 …" (hex arguments), "-1 …" outside a call, "running".
    char* end = nullptr;
    const long nr = std::strtol(text, &end, 10);
    if (end == text) return std::nullopt;
    std::array<std::uint64_t, 6> args{};
    for (auto& a : args) {
        char* next = nullptr;
        a = std::strtoull(end, &next, 16);
        if (next == end) break;
        end = next;
    }
    switch (nr) {
#ifdef SYS_open
        case SYS_open:
            return args[1];
#endif
#ifdef SYS_creat
        case SYS_creat:
            return std::uint64_t{O_WRONLY | O_CREAT | O_TRUNC};
#endif
        case SYS_openat:
        case SYS_open_by_handle_at:
            return args[2];
#ifdef SYS_openat2
        case SYS_openat2:
            return openat2_flags(pid, args[2]);
#endif
        default:
            return std::nullopt;
    }
}

bool for_writing(std::uint64_t flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
}

}  // namespace

bool opening_for_writing(std::uint32_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // Most programs open on their first thread.
    if (const auto flags = open_flags(pid, proc + "/syscall")) return for_writing(*flags);
    DIR* tasks = ::opendir((proc + "/task").c_str());
    if (tasks == nullptr) return false;
    bool writing = false;
    while (const dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const auto flags = open_flags(pid, proc + "/task/" + e->d_name + "/syscall");
        if (flags && for_writing(*flags)) {
            writing = true;
            break;
        }
    }
    ::closedir(tasks);
    return writing;
}

}  // namespace brenix::platform
