// Figures for the engine under floods of changes, on real files with the real
// watcher: an attack right after a flood of attribute changes, and a storm of
// changes over many files with some of them rewritten or renamed among it.
// `brenix_bench_flood --full` runs the sizes of the design targets; without
// it, smaller quick sizes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/file_rules.h"
#include "platform/file_index.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Keeps the path of every threat the engine reports.
class ThreatPaths final : public brenix::AppHandle {
  public:
    void emit(std::string_view event, const std::string& payload) override {
        if (event != "threat_detected") return;
        const auto json = nlohmann::json::parse(payload);
        std::lock_guard lock(mutex_);
        paths_.insert(json["file_path"].get<std::string>());
        cv_.notify_all();
    }
    // Waits until every path of `expected` was reported; false after `limit`.
    bool wait_for_all(const std::set<std::string>& expected, double limit_s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(limit_s), [&] {
            return std::includes(paths_.begin(), paths_.end(), expected.begin(), expected.end());
        });
    }
    std::size_t count_of(const std::set<std::string>& expected) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            expected.begin(), expected.end(), [&](const auto& p) { return paths_.contains(p); }));
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<std::string> paths_;
};

struct Fixture {
    explicit Fixture(const fs::path& root) {
        brenix::AppConfig config;
        config.monitored_paths = {root.string()};
        state = std::make_unique<brenix::SharedState>(
            brenix::make_app_state(config, std::chrono::system_clock::now()));
        engine = std::make_unique<brenix::ProtectionEngine>(
            *state, app, [](const brenix::ThreatEvent&, const brenix::AppConfig&) {});
        engine->start_protection();
    }
    std::uint64_t judged() { return state->lock()->stats.files_monitored; }

    ThreatPaths app;
    std::unique_ptr<brenix::SharedState> state;
    std::unique_ptr<brenix::ProtectionEngine> engine;
};

// Files of `size` bytes spread over `folders` folders; sparse (they read as
// zeros) unless `text` is given.
// `ext` tells what the files are expected to hold: ".txt" makes near-random
// content in them a threat, ".dat" (no known kind) does not.
std::vector<fs::path> make_files(const fs::path& root, int files, int folders, off_t size,
                                 const std::string& text = {}, const char* ext = ".dat") {
    std::vector<fs::path> paths;
    paths.reserve(static_cast<std::size_t>(files));
    for (int d = 0; d < folders; ++d)
        fs::create_directories(root / ("d" + std::to_string(d)));
    for (int i = 0; i < files; ++i) {
        paths.push_back(root / ("d" + std::to_string(i % folders)) /
                        ("f" + std::to_string(i) + ext));
        const int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        if (text.empty()) {
            if (::ftruncate(fd, size) != 0) std::perror("ftruncate");
        } else if (::write(fd, text.data(), text.size()) < 0) {
            std::perror("write");
        }
        ::close(fd);
    }
    return paths;
}

void write_random(const fs::path& p, std::mt19937& rng) {
    std::string bytes(4096, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(rng());
    const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    if (::write(fd, bytes.data(), bytes.size()) < 0) std::perror("write");
    ::close(fd);
}

double plain_loop_seconds(const std::vector<fs::path>& files) {
    std::vector<std::uint8_t> buf(65536);
    volatile double sink = 0;
    const auto start = Clock::now();
    for (const auto& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd < 0 ? 0 : ::read(fd, buf.data(), buf.size());
        if (fd >= 0) ::close(fd);
        sink = brenix::shannon_entropy(
            std::span(buf.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
    }
    (void)sink;
    return seconds_since(start);
}

// Attribute changes on every file, then renames to ".locked" right after.
void flood_then_attack(const fs::path& base, int files, int attacked) {
    const fs::path root = base / "flood";
    const auto paths = make_files(root, files, 20, 64 * 1024);
    Fixture fx(root);
    const std::uint64_t reads = brenix::content_reads();
    const auto flood = Clock::now();
    for (const auto& p : paths)
        ::chmod(p.c_str(), 0640);
    std::set<std::string> renamed;
    for (int i = 0; i < attacked; ++i) {
        const auto& p = paths[static_cast<std::size_t>(i) * paths.size() / attacked + 3];
        const std::string to = p.string() + ".locked";
        fs::rename(p, to);
        renamed.insert(to);
    }
    const double flood_s = seconds_since(flood);
    const auto flood_end = Clock::now();
    const bool all = fx.app.wait_for_all(renamed, 120);
    const double found_s = seconds_since(flood_end);
    std::printf(
        "flood then attack: %d attribute changes in %.2f s, then %d renames: %zu found %.2f s "
        "after the flood's end%s (goal < 5 s); %llu content reads\n",
        files, flood_s, attacked, fx.app.count_of(renamed), found_s, all ? "" : " (MISSED)",
        static_cast<unsigned long long>(brenix::content_reads() - reads));
}

// `changes` changes over `files` files: mostly attribute changes, with 1% of
// the files rewritten with random bytes and 1% renamed to ".locked" spread
// through it. Every one of those must come out as a threat.
void storm(const fs::path& base, int files, int changes) {
    const fs::path root = base / "storm";
    std::mt19937 rng(7);
    const auto paths = make_files(root, files, 100, 0, std::string(4096, 'a'), ".txt");
    Fixture fx(root);
    const std::uint64_t reads = brenix::content_reads();
    const std::uint64_t judged = fx.judged();

    std::set<std::string> expected;
    std::vector<bool> gone(paths.size(), false);
    const int special_every = 50;  // one in 50 files is rewritten or renamed
    const auto start = Clock::now();
    int special = 0;
    for (int c = 0; c < changes; ++c) {
        const std::size_t i = static_cast<std::size_t>(c) % paths.size();
        const bool last_round = c >= changes - files;
        if (last_round && static_cast<int>(i) % special_every == 0) {
            // Spread through the last round: rewrites and renames alternate.
            if (special++ % 2 == 0) {
                write_random(paths[i], rng);
                expected.insert(paths[i].string());
            } else {
                const std::string to = paths[i].string() + ".locked";
                fs::rename(paths[i], to);
                gone[i] = true;
                expected.insert(to);
            }
            continue;
        }
        if (!gone[i]) ::chmod(paths[i].c_str(), (c / files) % 2 == 0 ? 0600 : 0644);
    }
    const double storm_s = seconds_since(start);
    const auto storm_end = Clock::now();
    const bool all = fx.app.wait_for_all(expected, 300);
    const double catch_up_s = seconds_since(storm_end);

    const double plain_s = plain_loop_seconds(paths);
    std::printf(
        "storm: %d changes over %d files in %.2f s; %zu of %zu rewritten or renamed files "
        "judged as threats%s, caught up %.2f s after the storm's end; %llu changes judged, %llu "
        "content reads\n",
        changes, files, storm_s, fx.app.count_of(expected), expected.size(),
        all ? "" : " (UNJUDGED LEFT)", catch_up_s,
        static_cast<unsigned long long>(fx.judged() - judged),
        static_cast<unsigned long long>(brenix::content_reads() - reads));
    std::printf("storm: plain open+read+entropy loop over the same %d files: %.2f s\n", files,
                plain_s);
}

// The watcher's per-file index for a tree of `files` files, built the way the
// watcher builds it at its first walk.
void index_size(const fs::path& base, int files) {
    const fs::path root = base / "index";
    make_files(root, files, 100, 0);
    brenix::platform::FileIndex index;
    for (const auto& folder : fs::directory_iterator(root)) {
        std::vector<brenix::platform::FileIndex::Listed> listed;
        for (const auto& f : fs::directory_iterator(folder.path())) {
            struct stat st {};
            if (::lstat(f.path().c_str(), &st) != 0) continue;
            listed.push_back({f.path().filename().native(),
                              {st.st_ino, static_cast<std::uint64_t>(st.st_size),
                               st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                               st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec}});
        }
        index.refresh(folder.path().native(), listed);
    }
    std::printf("index: %zu files in %zu bytes, %.1f MiB per million files\n", index.files(),
                index.bytes(),
                static_cast<double>(index.bytes()) / static_cast<double>(index.files()) * 1e6 /
                    (1024.0 * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const fs::path base =
        fs::temp_directory_path() / ("brenix-bench-flood-" + std::to_string(::getpid()));
    fs::create_directories(base);
    std::printf("flood bench (%s sizes)\n", full ? "full" : "quick");
    flood_then_attack(base, full ? 60000 : 20000, 20);
    storm(base, full ? 100000 : 10000, full ? 1000000 : 100000);
    index_size(base, full ? 100000 : 20000);
    std::error_code ec;
    fs::remove_all(base, ec);
}
