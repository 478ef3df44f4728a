// Figures for stopping an attacker: the emulated attacker (a real python3
// process, tests/tools/attacker.py) encrypts a folder at full speed while the
// engine watches it with auto-kill on. Printed: the files it completed before
// it was stopped (median and worst over the runs, one process and a pool of
// four), the time from its close() of the file that made the threat to its
// death (p50/p99), and each watcher's CPU cost per change on one storm.
// `brenix_bench_contain --full` runs more; without it, the quick sizes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "platform/watcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Keeps the path of the first Critical threat.
class FirstCritical final : public brenix::AppHandle {
  public:
    void emit(std::string_view event, const std::string& payload) override {
        if (event != "threat_detected") return;
        const auto json = nlohmann::json::parse(payload);
        if (json["severity"] != "Critical") return;
        std::lock_guard lock(mutex_);
        if (path_.empty()) path_ = json["file_path"].get<std::string>();
        killed_ = killed_ || json["action_taken"] == "ProcessKilled";
    }
    std::string path() {
        std::lock_guard lock(mutex_);
        return path_;
    }
    bool killed() {
        std::lock_guard lock(mutex_);
        return killed_;
    }

  private:
    std::mutex mutex_;
    std::string path_;
    bool killed_ = false;
};

struct RunResult {
    int done_before_stop = 0;
    double close_to_death_ms = -1;  // negative when not measured
    bool stopped = false;
};

void make_documents(const fs::path& folder, int count) {
    fs::create_directories(folder);
    std::string body;
    while (body.size() < 16384)
        body += "Ventas, gastos y previsiones del departamento de compras. ";
    for (int i = 0; i < count; ++i) {
        const auto p = folder / ("doc" + std::to_string(i) + ".txt");
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        if (::write(fd, body.data(), body.size()) < 0) std::perror("write");
        ::close(fd);
    }
}

RunResult run_once(const fs::path& root, const std::string& attacker, int workers, int files) {
    const fs::path folder = root / "docs";
    fs::remove_all(folder);
    make_documents(folder, files);

    brenix::AppConfig config;
    config.monitored_paths = {folder.string()};
    config.auto_kill_process = true;
    brenix::SharedState state(brenix::make_app_state(config, std::chrono::system_clock::now()));
    FirstCritical app;
    brenix::ProtectionEngine engine(state, app,
                                    [](const brenix::ThreatEvent&, const brenix::AppConfig&) {});
    if (!engine.start_protection()) return {};

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        const std::string w = std::to_string(workers);
        // Run as the program it is: its first line names the python3 that
        // has the cipher module (the one on PATH may not).
        ::execl(attacker.c_str(), attacker.c_str(), "--mode", "inplace", "--workers", w.c_str(),
                folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    // The attacker's lines, each with the time it was read.
    std::map<std::string, Clock::time_point> done;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        FILE* in = ::fdopen(out[0], "r");
        char line[4096];
        while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            if (l.starts_with("done ")) done.emplace(l.substr(5), Clock::now());
        }
        if (in != nullptr) std::fclose(in);
        reading = false;
    });
    Clock::time_point death{};
    pollfd pfd{pidfd, POLLIN, 0};
    if (::poll(&pfd, 1, 60000) > 0) death = Clock::now();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pidfd);
    reader.join();

    // The record goes out once what the attacker did is restored: after its
    // death, so wait for it.
    for (int i = 0; i < 2000 && WIFSIGNALED(status) && app.path().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    RunResult r;
    r.stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && app.killed();
    r.done_before_stop = static_cast<int>(done.size());
    const auto it = done.find(app.path());
    if (r.stopped && it != done.end() && death != Clock::time_point{}) {
        r.close_to_death_ms = std::chrono::duration<double, std::milli>(death - it->second).count();
    }
    return r;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void attack_figures(const fs::path& root, const std::string& attacker, int runs, int files) {
    for (const int workers : {1, 4}) {
        std::vector<double> counts, latencies;
        int stopped = 0;
        for (int i = 0; i < runs; ++i) {
            const RunResult r = run_once(root, attacker, workers, files);
            if (!r.stopped) continue;
            ++stopped;
            counts.push_back(r.done_before_stop);
            if (r.close_to_death_ms >= 0) latencies.push_back(r.close_to_death_ms);
        }
        std::printf(
            "attacker with %d process%s, %d files: stopped in %d/%d runs; files completed before "
            "stopped: median %.0f, worst %.0f; close->kill p50 %.1f ms, p99 %.1f ms (%zu "
            "measured)\n",
            workers, workers == 1 ? "" : "es", files, stopped, runs, percentile(counts, 0.5),
            percentile(counts, 1.0), percentile(latencies, 0.5), percentile(latencies, 0.99),
            latencies.size());
    }
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Each watcher's CPU time per delivered change, the storm made by a child
// process (so that its own work is not counted).
void watcher_cost(const fs::path& root, int files) {
    for (const char* backend : {"inotify", "fanotify"}) {
        const fs::path folder = root / (std::string("storm-") + backend);
        fs::create_directories(folder);
        ::setenv("BRENIX_WATCHER", backend, 1);
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t records = 0;
        auto created = brenix::platform::create_file_watcher([&](brenix::platform::WatchEvent&&) {
            std::lock_guard lock(mutex);
            ++records;
            cv.notify_all();
        });
        if (!created || !created.value()->watch(folder)) continue;
        const std::string in_use = created.value()->health().backend;
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < files; ++i) {
                const auto p = folder / ("f" + std::to_string(i));
                const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0) continue;
                [[maybe_unused]] auto n = ::write(fd, "data", 4);
                ::close(fd);
            }
            ::_exit(0);
        }
        ::waitpid(pid, nullptr, 0);
        {
            std::unique_lock lock(mutex);
            cv.wait_for(lock, std::chrono::seconds(30),
                        [&] { return records >= static_cast<std::size_t>(files); });
        }
        const double cpu = cpu_seconds() - cpu0;
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::size_t got = 0;
        {
            std::lock_guard lock(mutex);
            got = records;
        }
        created.value().reset();
        std::printf("%s watcher (%s): %zu changes of %d files, %.2f us CPU per change, %.2f s\n",
                    backend, in_use.c_str(), got, files,
                    got ? cpu / static_cast<double>(got) * 1e6 : -1.0, wall);
    }
    ::unsetenv("BRENIX_WATCHER");
}

}  // namespace

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const fs::path source = fs::path(BRENIX_SOURCE_DIR);
    const std::string attacker = (source / "tests/tools/attacker.py").string();
    char pattern[] = "/tmp/brenix-bench-contain-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;
    if (::geteuid() != 0) std::printf("(not root: the watcher is inotify)\n");
    attack_figures(root, attacker, full ? 50 : 20, full ? 400 : 200);
    watcher_cost(root, full ? 50000 : 5000);
    fs::remove_all(root);
    return 0;
}
