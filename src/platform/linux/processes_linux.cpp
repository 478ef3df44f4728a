// Process list from /proc. The executable's name comes from the exe link
// (the real file name, not the 15-character command name); for processes
// whose link we may not read, from the first command-line argument.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "base/json_text.h"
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
    if (const auto facts = process_facts(pid)) {
        w.exe_path = facts->exe_path;
        w.uid = facts->uid;
        w.parent = facts->parent;
    }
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

namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
// How long a process in the threat's folder is watched for writing.
constexpr auto kWriteSample = std::chrono::milliseconds(100);

std::vector<std::uint32_t> all_pids() {
    std::vector<std::uint32_t> out;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir.get())) {
        std::uint32_t pid = 0;
        const char* p = e->d_name;
        if (*p == '\0') continue;
        for (; *p >= '0' && *p <= '9'; ++p)
            pid = pid * 10 + static_cast<std::uint32_t>(*p - '0');
        if (*p == '\0') out.push_back(pid);
    }
    return out;
}

// The fields of /proc/PID/stat after the command name, from the state on.
std::optional<std::vector<std::string>> stat_fields(std::uint32_t pid) {
    const auto text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    std::size_t i = close + 1;
    while (i < text->size()) {
        while (i < text->size() && (*text)[i] == ' ')
            ++i;
        const auto end = text->find(' ', i);
        fields.push_back(text->substr(i, end == std::string::npos ? std::string::npos : end - i));
        if (end == std::string::npos) break;
        i = end + 1;
    }
    if (fields.size() < 7) return std::nullopt;
    return fields;
}

// Whether the process has been killed: the kill stays pending for the whole
// process from the moment it is sent until it is reaped, while the process
// acts on it (a large one takes a while to give its memory back). Such a
// process takes a stop signal and ignores it. (Its first thread's state says
// nothing of the rest: that thread may have ended while others run.)
bool killed(std::uint32_t pid) {
    const auto status = read_whole_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;  // gone: its descriptor tells
    constexpr unsigned long long kKill = 1ULL << (SIGKILL - 1);
    for (const std::string_view key : {"\nShdPnd:", "\nSigPnd:"}) {
        const auto at = status->find(key);
        if (at != std::string::npos &&
            (std::strtoull(status->c_str() + at + key.size(), nullptr, 16) & kKill) != 0)
            return true;
    }
    return false;
}

// The wall-clock time of a start given in clock ticks after boot.
std::int64_t start_time_ns(unsigned long long ticks) {
    static const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return 0;
    timespec real{}, boot{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    const auto after_boot =
        static_cast<std::int64_t>(ticks / static_cast<unsigned long long>(hz)) * 1'000'000'000 +
        static_cast<std::int64_t>(ticks % static_cast<unsigned long long>(hz)) * 1'000'000'000 / hz;
    return ns(real) - ns(boot) + after_boot;
}

std::string link_of(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0) return {};
    return std::string(target, static_cast<std::size_t>(n));
}

std::optional<std::uint64_t> written_bytes(std::uint32_t pid) {
    const auto io = read_whole_file("/proc/" + std::to_string(pid) + "/io");
    if (!io) return std::nullopt;
    const auto at = io->find("wchar:");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(io->c_str() + at + 6, nullptr, 10);
}

// Whether descriptor `fd` of `pid` is open for writing.
bool open_for_writing(const std::string& proc_dir, const std::string& fd) {
    const auto info = read_whole_file(proc_dir + "/fdinfo/" + fd);
    if (!info) return false;
    const auto at = info->find("flags:");
    if (at == std::string::npos) return false;
    const unsigned long flags = std::strtoul(info->c_str() + at + 6, nullptr, 8);
    return (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace

std::optional<ProcessFacts> process_facts(std::uint32_t pid) {
    const auto f = stat_fields(pid);
    if (!f) return std::nullopt;
    ProcessFacts facts;
    facts.pid = pid;
    facts.parent = static_cast<std::uint32_t>(std::strtoul((*f)[1].c_str(), nullptr, 10));
    facts.session = static_cast<std::uint32_t>(std::strtoul((*f)[3].c_str(), nullptr, 10));
    const unsigned long flags = std::strtoul((*f)[6].c_str(), nullptr, 10);
    facts.kernel_thread = (flags & kKernelThreadFlag) != 0 || pid == 2 || facts.parent == 2;
    if (f->size() > 19)
        facts.start_ns = start_time_ns(std::strtoull((*f)[19].c_str(), nullptr, 10));
    const std::string dir = "/proc/" + std::to_string(pid);
    facts.exe_path = json_text::repair_utf8(exe_path(dir));
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) facts.uid = st.st_uid;
    return facts;
}

bool runs_system_executable(std::uint32_t pid) {
    // The file the process runs, even when its name was removed or replaced.
    struct stat exe {};
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0) return false;
    return exe.st_uid == 0 && (exe.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> process_parents() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const std::uint32_t p : all_pids()) {
        if (const auto f = stat_fields(p))
            out.emplace_back(
                p, static_cast<std::uint32_t>(std::strtoul((*f)[1].c_str(), nullptr, 10)));
    }
    return out;
}

std::vector<std::uint32_t> child_processes(std::uint32_t pid) {
    std::vector<std::uint32_t> out;
    for (const auto& [p, parent] : process_parents())
        if (parent == pid) out.push_back(p);
    return out;
}

std::shared_ptr<const ProcessPin> pin_process(std::uint32_t pid) {
    const int fd = open_pidfd(pid);
    if (fd < 0) return nullptr;
    return std::make_shared<PidfdPin>(fd);
}

Status signal_process(std::uint32_t pid, const ProcessPin* pin, ProcessSignal signal) {
    const int sig = signal == ProcessSignal::Stop     ? SIGSTOP
                    : signal == ProcessSignal::Resume ? SIGCONT
                                                      : SIGKILL;
    const auto* pidfd = dynamic_cast<const PidfdPin*>(pin);
    UniqueFd opened;
    int fd = pidfd != nullptr ? pidfd->fd() : -1;
    if (fd < 0) {
        opened = UniqueFd(open_pidfd(pid));
        fd = opened.get();
    }
    if (fd < 0) {
        // No pidfd (gone, or a kernel without them): the id is all there is.
        if (errno == ESRCH) return Failure{std::generic_category().message(ESRCH)};
        if (::kill(static_cast<pid_t>(pid), sig) != 0)
            return Failure{std::generic_category().message(errno)};
        return Status::success();
    }
    if (::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) != 0)
        return Failure{std::generic_category().message(errno)};
    // A process killed, or ended and not reaped yet, takes the signal and
    // does nothing with it: it was not stopped, and must not be said to be.
    // The descriptor is asked last: while it says the process is there, the
    // pid read was its own.
    if (signal == ProcessSignal::Stop && (killed(pid) || pidfd_ended(fd)))
        return Failure{"el proceso ya terminó"};
    return Status::success();
}

bool pidfd_ended(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 1 && (ended.revents & POLLIN) != 0;
}

std::optional<ChangeWriter> find_writer(const std::filesystem::path& path) {
    const std::string target = path.string();
    const std::string folder = path.parent_path().string();
    const std::uint32_t self = current_process_id();
    const uid_t me = ::geteuid();
    // As root, a guess names only a process of the user whose file it is: a
    // process of another user in a shared folder (a logger appending to its
    // own file there) is never stopped on a guess.
    uid_t owner = me;
    if (me == 0) {
        struct stat file {};
        if (::lstat(target.c_str(), &file) != 0) return std::nullopt;
        owner = file.st_uid;
    }
    std::vector<std::uint32_t> exact, in_folder;
    std::map<std::uint32_t, std::uint64_t> idle_in_folder;  // pid -> bytes written so far
    for (const std::uint32_t pid : all_pids()) {
        if (pid == self) continue;
        const std::string dir = "/proc/" + std::to_string(pid);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) continue;
        // Only the processes of the user the guard runs as, or as root those
        // of the file's owner.
        if (st.st_uid != owner) continue;
        bool holds_target = false, writes_folder = false, near = false;
        if (link_of(dir + "/cwd") == folder) near = true;
        const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((dir + "/fd").c_str()), ::closedir);
        if (!fds) continue;
        while (const dirent* e = ::readdir(fds.get())) {
            if (e->d_name[0] == '.') continue;
            const std::string open_path = link_of(dir + "/fd/" + e->d_name);
            if (open_path.empty() || open_path[0] != '/') continue;
            const bool same = open_path == target;
            const auto slash = open_path.rfind('/');
            const bool beside = open_path.compare(0, slash, folder) == 0 && slash == folder.size();
            if (!same && !beside) continue;
            near = true;
            if (open_for_writing(dir, e->d_name)) {
                holds_target = holds_target || same;
                writes_folder = true;
            }
        }
        if (holds_target) {
            exact.push_back(pid);
        } else if (writes_folder) {
            in_folder.push_back(pid);
        } else if (near) {
            if (const auto w = written_bytes(pid)) idle_in_folder.emplace(pid, *w);
        }
    }
    std::vector<std::uint32_t> found = !exact.empty() ? exact : in_folder;
    if (found.empty() && !idle_in_folder.empty()) {
        // Near the file but not holding it: only one that is writing counts.
        std::this_thread::sleep_for(kWriteSample);
        for (const auto& [pid, before] : idle_in_folder) {
            const auto now = written_bytes(pid);
            if (now && *now > before) found.push_back(pid);
        }
    }
    // Several processes of one program (a worker pool) are one writer.
    const auto chosen = one_writer(found, kin_of);
    if (!chosen) return std::nullopt;
    auto pin = pin_process(*chosen);
    return describe_writer(*chosen, std::move(pin));
}

}  // namespace brenix::platform
