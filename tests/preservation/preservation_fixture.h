// What the preservation tests share: files, child processes, and a
// preserver over a fresh folder and vault. Needs root; the tests skip
// otherwise.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/json_reader.h"
#include "platform/preservation.h"
#include "shell/commands.h"
#include "support/temp_dir.h"

namespace brenix::preservation_tests {

namespace fs = std::filesystem;
using platform::AttackScope;
using platform::PreservationSettings;
using platform::Preserver;
using Clock = std::chrono::steady_clock;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs `sh -c command` in a child process and returns its pid.
inline pid_t spawn_shell(const std::string& command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Waits for the child up to `limit`; its exit status, or -1 when it runs on.
inline int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Whether `done` came true within 20 s.
inline bool wait_until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

inline int run_shell(const std::string& command) {
    const pid_t pid = spawn_shell(command);
    const int rc = wait_for(pid, std::chrono::seconds(60));
    if (rc == -1) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    return rc;
}

inline std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

inline std::size_t attacker_files_in(const fs::path& vault) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(vault))
        n += e.path().filename().string().ends_with("-atacante") ? 1 : 0;
    return n;
}

struct Original {
    std::string content;
    fs::perms perms;
    std::int64_t mtime_ns;
};

class PreservationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        fs::create_directories(data_);
        settings_.vault_folders = {vault_};
    }

    std::unique_ptr<Preserver> start() {
        auto created = platform::create_preserver(settings_);
        EXPECT_TRUE(created) << (created ? "" : created.error());
        if (!created) return nullptr;
        auto p = std::move(created.value());
        const Status s = p->watch(data_);
        EXPECT_TRUE(s) << s.error();
        return p;
    }

    // A preserver whose preserving thread sleeps `hang_ms` at each held
    // access, as a stuck one would: the stall guard's to let them go.
    std::unique_ptr<Preserver> start_stuck(int hang_ms) {
        settings_.test_faults.hang_ms = hang_ms;
        return start();
    }

    // A preserver whose look finds every written file scrambled (counted in
    // `asked`), holding its writers until the test judges the file.
    std::unique_ptr<Preserver> start_finding_all_scrambled(std::atomic<int>& asked) {
        settings_.judge_wait_ms = 60000;
        auto p = start();
        if (p)
            p->hold_writers_of([&asked](auto, std::uint64_t) {
                ++asked;
                return true;
            });
        return p;
    }

    // A preserver that never silences the decoy it places at `decoy`, and
    // whose look finds every written file fine.
    std::unique_ptr<Preserver> start_with_decoy(const fs::path& decoy, int judge_wait_ms) {
        write_file(decoy, "decoy content\n");
        settings_.judge_wait_ms = judge_wait_ms;
        auto p = start();
        if (p) {
            p->never_silence({decoy});
            p->hold_writers_of([](auto, std::uint64_t) { return false; });
        }
        return p;
    }

    // Files of a few sizes, in the folder and one below it, with odd modes
    // and old times that a restore must bring back.
    std::map<fs::path, Original> fill(int count) {
        std::map<fs::path, Original> originals;
        fs::create_directories(data_ / "sub");
        const std::size_t sizes[] = {100, 5000, 65536, 200000};
        for (int i = 0; i < count; ++i) {
            const fs::path p =
                (i % 3 == 0 ? data_ / "sub" : data_) / ("doc" + std::to_string(i) + ".txt");
            write_file(p, random_bytes(sizes[i % 4], static_cast<unsigned>(i)));
            ::chmod(p.c_str(), i % 2 == 0 ? 0640 : 0604);
            const timespec times[2] = {{1600000000 + i, 0}, {1600000000 + i, 123456789}};
            ::utimensat(AT_FDCWD, p.c_str(), times, 0);
            struct stat st {};
            ::stat(p.c_str(), &st);
            originals[p] =
                Original{read_file(p), fs::status(p).permissions(),
                         std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
        }
        return originals;
    }

    void expect_restored(const std::map<fs::path, Original>& originals) {
        for (const auto& [p, o] : originals) {
            ASSERT_TRUE(fs::exists(p)) << p;
            EXPECT_TRUE(read_file(p) == o.content) << p << " differs";
            EXPECT_EQ(fs::status(p).permissions(), o.perms) << p;
            struct stat st {};
            ::stat(p.c_str(), &st);
            EXPECT_EQ(std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                      o.mtime_ns)
                << p;
        }
    }

    testing::TempDir tmp_;
    fs::path data_ = tmp_ / "data";
    fs::path vault_ = tmp_ / "vault";
    PreservationSettings settings_;
};

// With the rules' look at written files (as the guard runs) a written file's
// silence ends through the descriptor of its first touch; without, through
// its name.
class SilenceTest : public PreservationTest, public ::testing::WithParamInterface<bool> {
  protected:
    std::unique_ptr<Preserver> start_as_set() {
        auto p = start();
        if (p && GetParam()) p->hold_writers_of([](auto, std::uint64_t) { return false; });
        return p;
    }
};

}  // namespace brenix::preservation_tests
