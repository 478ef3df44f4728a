// Process list from /proc. The executable's name comes from the exe link
// (the real file name, not the 15-character command name); for processes
// whose link we may not read, from the first command-line argument.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "model/json_text.h"
#include "platform/files.h"
#include "platform/linux/process_pin.h"
#include "platform/processes.h"

namespace brenix::platform {
namespace {

std::string base_name(std::string path) {
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) path.erase(0, slash + 1);
    return path;
}

std::optional<std::string> exe_name(const std::string& proc_dir) {
    char target[4096];
    const ssize_t n = ::readlink((proc_dir + "/exe").c_str(), target, sizeof target);
    if (n > 0) {
        std::string path(target, static_cast<std::size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
        return base_name(path);
    }
    // Kernel threads have neither an exe link nor a command line.
    const auto cmdline = read_whole_file(proc_dir + "/cmdline");
    if (!cmdline || cmdline->empty()) return std::nullopt;
    return base_name(cmdline->substr(0, cmdline->find('\0')));
}

std::string exe_path(const std::string& proc_dir) {
    char target[4096];
    const ssize_t n = ::readlink((proc_dir + "/exe").c_str(), target, sizeof target);
    if (n <= 0) return {};
    std::string path(target, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

}  // namespace

int open_pidfd(std::uint32_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

ChangeWriter describe_writer(std::uint32_t pid, std::shared_ptr<const ProcessPin> pin) {
    ChangeWriter w;
    w.pid = pid;
    const std::string dir = "/proc/" + std::to_string(pid);
    w.exe_path = json_text::repair_utf8(exe_path(dir));
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) w.uid = st.st_uid;
    w.pin = std::move(pin);
    return w;
}

std::optional<std::vector<ProcessEntry>> list_processes() {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return std::nullopt;
    std::vector<ProcessEntry> out;
    while (const dirent* e = ::readdir(dir.get())) {
        std::uint32_t pid = 0;
        const char* p = e->d_name;
        if (*p == '\0') continue;
        for (; *p >= '0' && *p <= '9'; ++p)
            pid = pid * 10 + static_cast<std::uint32_t>(*p - '0');
        if (*p != '\0') continue;
        auto name = exe_name(std::string("/proc/") + e->d_name);
        if (!name) continue;  // ended meanwhile, or a kernel thread
        out.push_back(ProcessEntry{pid, json_text::repair_utf8(*name)});
    }
    return out;
}

}  // namespace brenix::platform
