// What keeping files before their first change costs, side by side on the
// same files: guard off, guard watching only (the inotify watcher), a bare
// pre-content listener that allows every access at once (the kernel's own
// round trip), the same listener silencing each file after its first access
// with an ignore mark (one round trip per file, as preservation has), and
// preservation on. Each workload runs twice, first and
// second touch, as separate processes (the guard lets its own accesses by).
// Then the guard's own work per first touch: `grep -r` over fresh files under
// the bare listener, the silencing one and preservation in turns, medians,
// and the same `grep -r` again (its second touch) against guard off.
// On ext4 (copies) and on a loop-mounted btrfs (clones), when one can be
// mounted. Needs root. `brenix_bench_vault --full` runs the full sizes;
// without it, smaller quick sizes. BRENIX_BENCH_ONLY=touch runs only the
// per-first-touch turns; BRENIX_BENCH_ONLY=<workload> (say "untar") only
// that workload's rows.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/file_rules.h"
#include "platform/linux/vault_index.h"
#include "platform/preservation.h"
#include "platform/watcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using brenix::platform::PreservationSettings;

constexpr std::uint64_t kFanPreAccess = 0x00100000;

struct Sizes {
    int grep_files;
    int untar_files;
    int edits;
    int photos;
    int photo_kib;
    int saves;
};

int sh(const std::string& command) {
    return std::system(command.c_str());
}

void write_random(const fs::path& p, std::size_t n, std::mt19937& gen) {
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>('a' + gen() % 26);
    std::ofstream(p, std::ios::binary) << s;
}

// The files of every workload, made afresh below `root`.
void make_data(const fs::path& root, const Sizes& z, const fs::path& tarball) {
    fs::remove_all(root);
    std::mt19937 gen(1);
    for (const char* d : {"grep", "sed", "photos", "office", "untar"})
        fs::create_directories(root / d);
    for (int i = 0; i < z.grep_files; ++i)
        write_random(root / "grep" / ("f" + std::to_string(i) + ".txt"), 4096, gen);
    for (int i = 0; i < z.edits; ++i)
        write_random(root / "sed" / ("f" + std::to_string(i) + ".txt"), 4096, gen);
    for (int i = 0; i < z.photos; ++i)
        write_random(root / "photos" / ("p" + std::to_string(i) + ".jpg"),
                     static_cast<std::size_t>(z.photo_kib) * 1024, gen);
    write_random(root / "office" / "report.docx", 200 * 1024, gen);
    (void)tarball;
}

void make_tarball(const fs::path& tarball, const fs::path& scratch, int files) {
    fs::remove_all(scratch);
    fs::create_directories(scratch / "t");
    std::mt19937 gen(2);
    for (int i = 0; i < files; ++i)
        write_random(scratch / "t" / ("s" + std::to_string(i) + ".c"), 1024, gen);
    // Its files at the top: they land in the watched folder itself, which the
    // bare listeners mark too (they do not follow new folders).
    sh("tar -cf '" + tarball.string() + "' -C '" + (scratch / "t").string() + "' .");
    fs::remove_all(scratch);
}

struct Workload {
    const char* name;
    std::function<std::string(const fs::path& root, int round)> command;
};

double run_timed(const std::string& command) {
    const auto t0 = Clock::now();
    sh(command);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Listens and allows every access at once: the bare pre-content round trip;
// with `silence`, each file's later accesses are let by with an ignore mark.
class BareListener {
  public:
    BareListener(const fs::path& root, bool silence) : silence_(silence) {
        fd_ = fanotify_init(FAN_CLOEXEC | FAN_CLASS_PRE_CONTENT | FAN_NONBLOCK,
                            O_RDONLY | O_LARGEFILE);
        if (fd_ < 0) return;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_directory()) mark(e.path());
        mark(root);
        thread_ = std::thread([this] { loop(); });
    }
    ~BareListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::uint64_t events() const { return events_; }

  private:
    void mark(const fs::path& dir) {
        fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_ONLYDIR, kFanPreAccess | FAN_EVENT_ON_CHILD,
                      AT_FDCWD, dir.c_str());
    }
    void loop() {
        alignas(fanotify_event_metadata) char buf[16384];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t len = ::read(fd_, buf, sizeof buf);
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t left = len; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
                if (m->fd < 0) continue;
                if (silence_)
                    fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV | FAN_MARK_EVICTABLE,
                                  kFanPreAccess, m->fd, nullptr);
                fanotify_response r{m->fd, FAN_ALLOW};
                (void)!::write(fd_, &r, sizeof r);
                ::close(m->fd);
                ++events_;
            }
        }
    }
    int fd_ = -1;
    bool silence_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> events_{0};
    std::thread thread_;
};

std::uint64_t folder_bytes(const fs::path& dir) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) n += e.file_size(ec);
    return n;
}

enum class Guard { Off, Watching, Bare, BareSilencing, Preserving };

// A guard of kind `g` over `data`, running while it lives.
struct RunningGuard {
    std::unique_ptr<brenix::platform::FileWatcher> watcher;
    std::unique_ptr<BareListener> bare;
    std::unique_ptr<brenix::platform::Preserver> keep;
    std::string error;
    // Accesses the listener or the preserver saw.
    std::uint64_t events() const { return bare ? bare->events() : keep ? keep->health().held : 0; }
};

RunningGuard start_guard(Guard g, const fs::path& data, const fs::path& vault) {
    RunningGuard r;
    if (g == Guard::Watching) {
        auto created = brenix::platform::create_file_watcher([](auto&&) {});
        if (created) {
            r.watcher = std::move(created.value());
            (void)r.watcher->watch(data);
        }
    } else if (g == Guard::Bare || g == Guard::BareSilencing) {
        r.bare = std::make_unique<BareListener>(data, g == Guard::BareSilencing);
    } else if (g == Guard::Preserving) {
        PreservationSettings s;
        s.vault_folders = {vault};
        auto created = brenix::platform::create_preserver(s);
        if (!created) {
            r.error = created.error();
            return r;
        }
        r.keep = std::move(created.value());
        // The look at written files the guard's rules take.
        r.keep->hold_writers_of(brenix::looks_scrambled);
        (void)r.keep->watch(data);
    }
    return r;
}

// The guard's own work per first touch against the bare round trip, on
// `grep -r` over fresh files: the four guards take turns, eleven times; the
// median of each is printed, and each ratio is the median of the turns' own
// (one run alone moves by half from run to run on this kind of machine, and
// a turn's guards ran a moment apart), with the spread of the last.
void per_first_touch(const fs::path& base, const Sizes& z) {
    const fs::path data = base / "turns";
    const fs::path vault = base / "turns-vault";
    constexpr int kTurns = 11;
    const Guard guards[] = {Guard::Off, Guard::Bare, Guard::BareSilencing, Guard::Preserving};
    // Time over guard off per file, and the bare listener's events per file
    // (`grep` reads each file up to its end: two reads, two round trips,
    // when nothing silences the file).
    std::vector<double> per[4];
    std::vector<double> bare_events;
    // Preservation against the bare listener, one round trip of it, and the
    // silencing listener, turn by turn.
    std::vector<double> ratios[3];
    // The same `grep -r` again, each file read before: guard off, the
    // silencing listener (the kernel's own cost of the marks) and
    // preservation on, the last two against guard off turn by turn.
    std::vector<double> second[3];
    std::vector<double> second_ratios[2];
    for (int turn = 0; turn < kTurns; ++turn) {
        double off_ms = 0;
        double turn_second[3] = {};
        double turn_per[4] = {};
        double turn_events = 0;
        for (int i = 0; i < 4; ++i) {
            fs::remove_all(data);
            fs::remove_all(vault);
            fs::create_directories(data);
            std::mt19937 gen(static_cast<unsigned>(turn));
            for (int f = 0; f < z.grep_files; ++f)
                write_random(data / ("f" + std::to_string(f) + ".txt"), 4096, gen);
            const RunningGuard guard = start_guard(guards[i], data, vault);
            if (!guard.error.empty()) return;
            const double ms = run_timed("grep -r zzzzqqq '" + data.string() + "' > /dev/null");
            const std::uint64_t events = guard.events();
            if (guards[i] != Guard::Bare) {
                const int k = guards[i] == Guard::Off             ? 0
                              : guards[i] == Guard::BareSilencing ? 1
                                                                  : 2;
                turn_second[k] = run_timed("grep -r zzzzqqq '" + data.string() + "' > /dev/null");
                second[k].push_back(turn_second[k]);
            }
            if (i == 0) off_ms = ms;
            if (i > 0 && events > 0) {
                turn_per[i] = (ms - off_ms) * 1000 / z.grep_files;
                per[i].push_back(turn_per[i]);
            }
            if (guards[i] == Guard::Bare) {
                turn_events = double(events) / z.grep_files;
                bare_events.push_back(turn_events);
            }
        }
        if (turn_per[1] > 0 && turn_per[2] > 0 && turn_per[3] > 0 && turn_events > 0) {
            ratios[0].push_back(turn_per[3] / turn_per[1]);
            ratios[1].push_back(turn_per[3] / (turn_per[1] / turn_events));
            ratios[2].push_back(turn_per[3] / turn_per[2]);
        }
        for (int k = 0; k < 2 && turn_second[0] > 0; ++k)
            second_ratios[k].push_back(turn_second[k + 1] / turn_second[0]);
    }
    fs::remove_all(data);
    fs::remove_all(vault);
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double bare = median(per[1]);
    const double events = median(bare_events);
    const double per_event = events > 0 ? bare / events : 0.0;
    const double silenced = median(per[2]);
    const double keep = median(per[3]);
    const auto [low, high] = ratios[2].empty()
                                 ? std::pair<double, double>{0, 0}
                                 : std::pair{*std::min_element(ratios[2].begin(), ratios[2].end()),
                                             *std::max_element(ratios[2].begin(), ratios[2].end())};
    std::printf(
        "per first touch (grep -r, %d files, median of %d turns; time over guard off per file):"
        " bare %.0f us (%.1f round trips of %.0f us), bare+ignore %.0f us, keep %.0f us"
        " (turn by turn: %.2fx bare, %.2fx one bare round trip, %.2fx bare+ignore,"
        " %.2f-%.2fx; goal <= 1.3x)\n",
        z.grep_files, kTurns, bare, events, per_event, silenced, keep, median(ratios[0]),
        median(ratios[1]), median(ratios[2]), low, high);
    std::printf(
        "second touch (the same grep -r again, median of %d turns): off %.1f ms, bare+ignore"
        " %.1f ms, keep %.1f ms (turn by turn: bare+ignore %.2fx off, keep %.2fx off; goal"
        " within 5 %%)\n",
        kTurns, median(second[0]), median(second[1]), median(second[2]), median(second_ratios[0]),
        median(second_ratios[1]));
}

// First touches at a full vault, each of which makes room by letting the
// oldest entries go, against the same at a vault with room: `grep -r` over
// fresh files, the full vault holding 20,000 small copies kept an hour ago.
void full_vault(const fs::path& base, const Sizes& z) {
    constexpr int kOld = 20000;
    const fs::path data = base / "full-data";
    const fs::path vault = base / "full-vault";
    double per[2] = {};
    for (int full = 0; full < 2; ++full) {
        fs::remove_all(data);
        fs::remove_all(vault);
        fs::create_directories(data);
        fs::create_directories(vault);
        fs::permissions(vault, fs::perms::owner_all);
        std::mt19937 gen(3);
        for (int f = 0; f < z.grep_files; ++f)
            write_random(data / ("f" + std::to_string(f) + ".txt"), 4096, gen);
        PreservationSettings s;
        s.vault_folders = {vault};
        if (full != 0) {
            auto index = brenix::platform::VaultIndex::open((vault / "index.db").string(),
                                                            s.name_history_per_user);
            if (!index) return;
            const auto hour_ago =
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
                    .count();
            std::vector<brenix::platform::VaultEntry> old(kOld);
            for (int i = 0; i < kOld; ++i) {
                auto& e = old[static_cast<std::size_t>(i)];
                e.kind = brenix::platform::EntryKind::Packed;
                e.stored = "pack-old";
                e.offset = static_cast<std::uint64_t>(i) * 4096;
                e.path = "/gone/" + std::to_string(i);
                e.ino = static_cast<std::uint64_t>(i) + 1;
                e.size = 1024;
                e.mode = 0644;
                e.at_ns = hour_ago + i;
                e.exe = "/bin/cat";
            }
            if (!index.value()->add_all(old, {})) return;
            std::ofstream(vault / "pack-old").close();
            fs::resize_file(vault / "pack-old", std::uint64_t{kOld} * 4096);
            s.vault_cap = std::uint64_t{kOld} * 1024;
        }
        const std::string grep = "grep -r zzzzqqq '" + data.string() + "' > /dev/null";
        const double off_ms = run_timed(grep);
        auto created = brenix::platform::create_preserver(s);
        if (!created) return;
        auto& keep = created.value();
        (void)keep->watch(data);
        const double ms = run_timed(grep);
        const auto h = keep->health();
        if (h.held > 0) per[full] = (ms - off_ms) * 1000 / double(h.held);
    }
    fs::remove_all(data);
    fs::remove_all(vault);
    std::printf(
        "per first touch at a full vault (grep -r, %d files; %d older copies in it): %.0f us,"
        " with room %.0f us\n",
        z.grep_files, kOld, per[1], per[0]);
}

void run_filesystem(const char* label, const fs::path& base, const Sizes& z,
                    const fs::path& tarball) {
    const fs::path data = base / "data";
    const fs::path vault = base / "vault";
    const std::vector<Workload> workloads = {
        {"grep -r",
         [](const fs::path& r, int) {
             return "grep -r zzzzqqq '" + (r / "grep").string() + "' > /dev/null";
         }},
        {"untar",
         [&](const fs::path& r, int) {
             return "tar -xf '" + tarball.string() + "' -C '" + (r / "untar").string() + "'";
         }},
        {"sed -i",
         [](const fs::path& r, int) {
             return "for f in '" + (r / "sed").string() + "'/*; do sed -i s/a/b/ \"$f\"; done";
         }},
        {"photo copy",
         [](const fs::path& r, int round) {
             const auto to = (r / ("copy" + std::to_string(round))).string();
             return "cp -r '" + (r / "photos").string() + "' '" + to + "'";
         }},
        {"office save",
         [z](const fs::path& r, int) {
             const auto doc = (r / "office" / "report.docx").string();
             return "for i in $(seq " + std::to_string(z.saves) + "); do cat '" + doc + "' > '" +
                    doc + ".tmp' && echo x >> '" + doc + ".tmp' && mv '" + doc + ".tmp' '" + doc +
                    "'; done";
         }},
    };
    std::printf("\n== %s (%s)\n", label, base.c_str());
    const char* only = std::getenv("BRENIX_BENCH_ONLY");
    if (only != nullptr && std::string(only) == "touch") {
        per_first_touch(base, z);
        full_vault(base, z);
        return;
    }
    // keep/bare: the workload's time with preservation against the bare
    // listener's, as the design's own prototype figures compare them.
    std::printf("%-12s %-6s %9s %9s %9s %9s %9s %9s %8s %9s\n", "workload", "touch", "off ms",
                "watch ms", "bare ms", "bare+ign", "keep ms", "keep/bare", "events", "vault MiB");
    for (const auto& w : workloads) {
        if (only != nullptr && w.name != std::string(only)) continue;
        double t[5][2] = {};
        std::uint64_t keep_events = 0;
        double vault_mib = 0;
        for (const Guard g :
             {Guard::Off, Guard::Watching, Guard::Bare, Guard::BareSilencing, Guard::Preserving}) {
            make_data(data, z, tarball);
            fs::remove_all(vault);
            const RunningGuard guard = start_guard(g, data, vault);
            if (!guard.error.empty()) {
                std::printf("preservation unavailable: %s\n", guard.error.c_str());
                return;
            }
            for (int round = 0; round < 2; ++round)
                t[static_cast<int>(g)][round] = run_timed(w.command(data, round));
            if (guard.keep) {
                keep_events = guard.events();
                vault_mib = static_cast<double>(folder_bytes(vault)) / (1 << 20);
            }
        }
        for (int round = 0; round < 2; ++round) {
            std::printf("%-12s %-6s %9.1f %9.1f %9.1f %9.1f %9.1f %8.2fx %8llu %9.1f",
                        round == 0 ? w.name : "", round == 0 ? "first" : "second", t[0][round],
                        t[1][round], t[2][round], t[3][round], t[4][round],
                        t[2][round] > 0 ? t[4][round] / t[2][round] : 0.0,
                        static_cast<unsigned long long>(round == 0 ? keep_events : 0), vault_mib);
            std::printf("\n");
        }
    }
    if (only != nullptr) return;
    per_first_touch(base, z);
    full_vault(base, z);
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::printf("brenix_bench_vault: needs root (fanotify permission events); skipped\n");
        return 0;
    }
    const bool full = argc > 1 && std::string(argv[1]) == "--full";
    const Sizes z =
        full ? Sizes{2000, 10000, 200, 50, 3072, 100} : Sizes{2000, 1000, 30, 20, 1024, 10};
    char tmpl[] = "/tmp/brenix-bench-vault-XXXXXX";
    const fs::path base = ::mkdtemp(tmpl);
    const fs::path tarball = base / "small.tar";
    make_tarball(tarball, base / "scratch", z.untar_files);

    run_filesystem("ext4, copies", base / "ext4", z, tarball);

    const fs::path image = base / "btrfs.img";
    const fs::path mnt = base / "btrfs";
    fs::create_directories(mnt);
    if (sh("truncate -s 1G '" + image.string() + "' && mkfs.btrfs -q '" + image.string() +
           "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" + mnt.string() + "'") ==
        0) {
        run_filesystem("btrfs loop mount, clones", mnt, z, tarball);
        ::umount2(mnt.c_str(), MNT_DETACH);
    } else {
        std::printf("\n(btrfs loop mount unavailable: reflink figures skipped)\n");
    }
    fs::remove_all(base);
    return 0;
}
