// Preservation against real fanotify, real child processes and the emulated
// attacker (tests/tools/attacker.py). Needs root; skipped otherwise.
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

namespace brenix {
namespace {

namespace fs = std::filesystem;
using platform::AttackScope;
using platform::PreservationSettings;
using platform::Preserver;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs `sh -c command` in a child process and returns its pid.
pid_t spawn_shell(const std::string& command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Waits for the child up to `limit`; its exit status, or -1 when it runs on.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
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
bool wait_until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

int run_shell(const std::string& command) {
    const pid_t pid = spawn_shell(command);
    const int rc = wait_for(pid, std::chrono::seconds(60));
    if (rc == -1) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    return rc;
}

std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t attacker_files_in(const fs::path& vault) {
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
    std::unique_ptr<Preserver> start_stuck(const char* hang_ms) {
        testing::ScopedEnv hang("BRENIX_PRESERVE_TEST_HANG_MS", hang_ms);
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

TEST_F(PreservationTest, FirstTouchKeepsTheFileAndLaterTouchesPassUnseen) {
    const fs::path file = data_ / "a.txt";
    const fs::path big = data_ / "big.bin";
    write_file(file, "original text");
    write_file(big, random_bytes(4096, 1));
    settings_.size_limit = 1024;
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(platform::preservation_mode_name(p->health().mode), "pre-content");

    ASSERT_EQ(run_shell("cat '" + file.string() + "' > /dev/null"), 0);
    ASSERT_EQ(run_shell("head -c 4 '" + file.string() + "' > /dev/null"), 0);
    ASSERT_EQ(run_shell("cat '" + file.string() + "' > /dev/null"), 0);
    auto h = p->health();
    EXPECT_EQ(h.copied + h.cloned, 1u);
    EXPECT_EQ(h.vault_bytes, std::string("original text").size());
    EXPECT_EQ(fs::status(vault_).permissions(), fs::perms::owner_all);

    // Above the size limit: a hard link, and the file stays seen, so a
    // write-capable open of it is counted.
    ASSERT_EQ(run_shell("cat '" + big.string() + "' > /dev/null"), 0);
    ASSERT_EQ(run_shell("dd if=/dev/zero of='" + big.string() +
                        "' bs=1 count=1 conv=notrunc status=none"),
              0);
    h = p->health();
    EXPECT_EQ(h.linked, 1u);
    EXPECT_GE(h.large_write_opens, 1u);
    EXPECT_EQ(fs::hard_link_count(big), 2u);
}

// The guard's copy of a file at its first touch and its look at the file
// once written are not the users' reads: a file only written keeps the
// access time it had (one older than its last change, which a read moves).
TEST_F(PreservationTest, TheGuardsReadsLeaveAccessTimesAsTheyWere) {
    const fs::path file = data_ / "a.txt";
    write_file(file, "original text");
    const timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    std::atomic<int> looked{0};
    auto p = start();
    ASSERT_TRUE(p);
    p->hold_writers_of([&looked](auto, std::uint64_t) {
        ++looked;
        return false;
    });
    ASSERT_EQ(run_shell("echo more >> '" + file.string() + "'"), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (looked == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(looked, 1);
    EXPECT_EQ(p->health().copied, 1u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
}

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

INSTANTIATE_TEST_SUITE_P(Looks, SilenceTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "WithTheRulesLook" : "WithoutALook";
});

// A file being written (a photo copied in) is held at its first two writes
// only and kept whole once its writer has closed it, never part-way.
TEST_P(SilenceTest, ANewFileIsKeptWholeAfterItsWriterClosedIt) {
    auto p = start_as_set();
    ASSERT_TRUE(p);
    const fs::path file = data_ / "foto.jpg";
    ASSERT_EQ(run_shell("dd if=/dev/urandom of='" + file.string() + "' bs=64k count=8 status=none"),
              0);
    auto h = p->health();
    EXPECT_EQ(h.held, 2u);
    EXPECT_EQ(h.copied + h.cloned, 0u);
    EXPECT_EQ(h.vault_bytes, 0u);
    // The close ends its silence (as the guard learns of it): a later touch
    // keeps all of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p->health().copied + p->health().cloned == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(run_shell("cat '" + file.string() + "' > /dev/null"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    h = p->health();
    EXPECT_EQ(h.copied + h.cloned, 1u);
    EXPECT_EQ(h.vault_bytes, 8u * 65536);

    // An empty file read first is silenced all the same; what is written into
    // it later is kept at the touch after its writer closed it.
    const fs::path empty = data_ / "vacio.txt";
    write_file(empty, "");
    ASSERT_EQ(run_shell("cat '" + empty.string() + "' && echo hola > '" + empty.string() + "'"), 0);
    const auto kept = [&] { return p->health().vault_bytes == 8u * 65536 + 5; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!kept() && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(run_shell("cat '" + empty.string() + "' > /dev/null"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(kept()) << p->health().vault_bytes;
}

TEST_F(PreservationTest, AFullVaultLetsWorkGoOn) {
    const fs::path file = data_ / "a.txt";
    write_file(file, "some content that does not fit");
    settings_.vault_cap = 4;
    auto p = start();
    ASSERT_TRUE(p);
    ASSERT_EQ(run_shell("echo more >> '" + file.string() + "'"), 0);
    EXPECT_EQ(read_file(file), "some content that does not fit" + std::string("more\n"));
    EXPECT_GE(p->health().skipped_full, 1u);
    EXPECT_EQ(p->health().copied, 0u);
}

// A copy that cannot be written (the vault's filesystem full, whatever its
// cap allows) is counted as a failure and leaves its file unsilenced: its
// next touch is held and tried again, never let by with nothing kept.
TEST_F(PreservationTest, AFileWhoseCopyCouldNotBeWrittenIsHeldAgain) {
    const fs::path image = tmp_ / "full.img";
    const fs::path mnt = tmp_ / "full";
    fs::create_directories(mnt);
    if (run_shell("truncate -s 8M '" + image.string() + "' && mkfs.ext4 -q '" + image.string() +
                  "' && mount -o loop '" + image.string() + "' '" + mnt.string() + "'") != 0)
        GTEST_SKIP() << "no ext4 loop mount here";
    data_ = mnt / "data";
    fs::create_directories(data_);
    for (int i = 0; i < 4; ++i)
        write_file(data_ / ("f" + std::to_string(i) + ".txt"), std::string(4096, 'a'));
    settings_.vault_folders = {mnt / "vault"};
    settings_.vault_cap = 1u << 30;
    {
        auto p = start();
        ASSERT_TRUE(p);
        run_shell("dd if=/dev/zero of='" + (mnt / "filler").string() + "' bs=4k 2>/dev/null");
        const std::string read_all = "cat '" + data_.string() + "'/* > /dev/null";
        ASSERT_EQ(run_shell(read_all), 0);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (p->health().failures < 4 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto before = p->health();
        EXPECT_EQ(before.failures, 4u);
        EXPECT_EQ(before.copied, 0u);
        ASSERT_EQ(run_shell(read_all), 0);
        EXPECT_EQ(p->health().held, before.held + 4) << "left silenced with nothing kept";
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(PreservationTest, AStuckPreservingThreadLetsAccessesGoAndSaysSo) {
    const fs::path file = data_ / "a.txt";
    write_file(file, "content");
    auto p = start_stuck("8000");
    ASSERT_TRUE(p);
    const auto t0 = Clock::now();
    const pid_t reader = spawn_shell("cat '" + file.string() + "' > /dev/null");
    // Held while the preserving thread is stuck, then let go by the stall guard.
    EXPECT_EQ(wait_for(reader, std::chrono::milliseconds(1500)), -1);
    EXPECT_EQ(wait_for(reader, std::chrono::seconds(6)), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(7));
    EXPECT_GE(p->health().stalls, 1u);
}

// A writer let go by the stall guard before its file was copied has changed
// it by the time the copy could be taken: no copy is kept as its original.
TEST_F(PreservationTest, NoCopyIsKeptOfAFileChangedAfterTheStallGuardLetItsWriterGo) {
    const fs::path file = data_ / "a.txt";
    write_file(file, "original text");
    auto p = start_stuck("4500");
    ASSERT_TRUE(p);
    ASSERT_EQ(run_shell("printf CHANGED | dd of='" + file.string() + "' conv=notrunc status=none"),
              0);
    EXPECT_EQ(read_file(file), "CHANGEDl text");
    // By now the preserving thread is back, and took no copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto h = p->health();
    EXPECT_GE(h.stalls, 1u);
    EXPECT_EQ(h.copied + h.cloned, 0u);
    EXPECT_EQ(h.vault_bytes, 0u);
}

// A file no one writes is copied once its first access went on, under a
// read lease: the reader goes on at once, a writer's open waits for the copy
// (and the copy is the original), or, when the copy takes longer than the
// stall guard allows, goes on then and the copy, which may hold its change,
// is dropped. A small file (taken on the preserving thread) and a larger one
// (copied into a file of its own on the copying thread); the test holds up
// the first such copy.
class LeasedCopyTest : public PreservationTest, public ::testing::WithParamInterface<std::size_t> {
  protected:
    // Reads the file and opens it to write while its copy is held up for
    // `copy_ms`; how long the writer waited.
    std::chrono::milliseconds read_then_write(const fs::path& file, const char* copy_ms,
                                              std::set<std::uint32_t>& writers) {
        testing::ScopedEnv hang("BRENIX_PRESERVE_TEST_COPY_HANG_MS", copy_ms);
        preserver_ = start();
        if (!preserver_) return {};
        const auto t0 = Clock::now();
        EXPECT_EQ(run_shell("cat '" + file.string() + "' > /dev/null"), 0);
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(400)) << "the reader waited";
        const auto t1 = Clock::now();
        const pid_t writer = spawn_shell("printf changed > '" + file.string() + "'");
        writers.insert(static_cast<std::uint32_t>(writer));
        EXPECT_EQ(wait_for(writer, std::chrono::seconds(10)), 0);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1);
    }

    std::unique_ptr<Preserver> preserver_;
};

INSTANTIATE_TEST_SUITE_P(Sizes, LeasedCopyTest, ::testing::Values(5000, 300000),
                         [](const auto& info) {
                             return info.param < 65536 ? "Packed" : "OwnFile";
                         });

TEST_P(LeasedCopyTest, AWriterWaitsForTheCopyOfAFileBeingRead) {
    const fs::path file = data_ / "doc.bin";
    const std::string original = random_bytes(GetParam(), 7);
    write_file(file, original);
    const std::int64_t since = now_ns();
    std::set<std::uint32_t> writers;
    EXPECT_GE(read_then_write(file, "700", writers), std::chrono::milliseconds(300));
    ASSERT_TRUE(preserver_);
    EXPECT_EQ(read_file(file), "changed");
    const auto report = preserver_->restore(AttackScope{writers, since, 0, {}});
    EXPECT_EQ(report.restored, 1u);
    EXPECT_TRUE(read_file(file) == original) << "the copy is not the original";
}

TEST_P(LeasedCopyTest, AWriterGoesOnWhenTheCopyStallsAndTheCopyIsDropped) {
    const fs::path file = data_ / "doc.bin";
    write_file(file, random_bytes(GetParam(), 8));
    std::set<std::uint32_t> writers;
    const auto waited = read_then_write(file, "4500", writers);
    ASSERT_TRUE(preserver_);
    EXPECT_GE(waited, std::chrono::milliseconds(2500));
    EXPECT_LT(waited, std::chrono::milliseconds(4300));
    EXPECT_GE(preserver_->health().stalls, 1u);
    // Once the copy is over, it is dropped and the file seen again.
    ASSERT_TRUE(wait_until([&] { return preserver_->health().failures >= 1; }));
    EXPECT_EQ(preserver_->health().copied, 0u);
    const auto held = preserver_->health().held;
    ASSERT_EQ(run_shell("cat '" + file.string() + "' > /dev/null"), 0);
    EXPECT_EQ(preserver_->health().held, held + 1);
}

// A guard stopped while its preserving thread holds a larger file's first
// touch leaves no lease behind: a writer of that file goes on at once.
TEST_F(PreservationTest, AGuardStoppedMidAccessLeavesNoLeaseBehind) {
    const fs::path file = data_ / "big.bin";
    write_file(file, random_bytes(300000, 9));
    auto p = start_stuck("1500");
    ASSERT_TRUE(p);
    const pid_t reader = spawn_shell("cat '" + file.string() + "' > /dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.reset();
    EXPECT_EQ(wait_for(reader, std::chrono::seconds(2)), 0);
    const auto t0 = Clock::now();
    ASSERT_EQ(run_shell("printf changed > '" + file.string() + "'"), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << "the writer waited for a lease";
}

TEST_F(PreservationTest, AGuardKilledMidAccessReleasesTheHeldProcess) {
    const fs::path file = data_ / "a.txt";
    write_file(file, "content");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t guard = ::fork();
    if (guard == 0) {
        ::setenv("BRENIX_PRESERVE_TEST_HANG_MS", "600000", 1);
        auto created = platform::create_preserver(settings_);
        if (!created || !created.value()->watch(data_)) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        while (true)
            ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const pid_t reader = spawn_shell("cat '" + file.string() + "' > /dev/null");
    ASSERT_EQ(wait_for(reader, std::chrono::milliseconds(1000)), -1) << "the access was not held";
    ::kill(guard, SIGKILL);
    ::waitpid(guard, nullptr, 0);
    EXPECT_EQ(wait_for(reader, std::chrono::milliseconds(1000)), 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A process that wrote a file that looks scrambled is held at its next
// access until the rules judged that file, or for the wait at most; one whose
// file looks fine goes on at once. So is its next open of a file kept and
// silenced before, which raises no access of its own, and the next access of
// another process of the same program and parent (a worker of its pool).
TEST_F(PreservationTest, AWriterWaitsForTheJudgementOfItsLastFile) {
    enum class Next { ReadByItself, KeptAndReadByItself, ReadByASibling };
    struct Case {
        const char* name;
        bool scrambled;
        bool judge;
        int wait_ms;
        std::uint64_t waits;
        std::uint64_t timeouts;
        Next next;
    };
    const Case cases[] = {
        {"judged", true, true, 60000, 1, 0, Next::ReadByItself},
        {"looks fine", false, false, 60000, 0, 0, Next::ReadByItself},
        {"never judged", true, false, 200, 1, 1, Next::ReadByItself},
        {"read before", true, true, 60000, 1, 0, Next::KeptAndReadByItself},
        {"read before, looks fine", false, false, 60000, 0, 0, Next::KeptAndReadByItself},
        {"a sibling", true, true, 60000, 1, 0, Next::ReadByASibling},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path written = data_ / (std::string(c.name) + ".txt");
        const fs::path next = data_ / (std::string(c.name) + " next.txt");
        write_file(written, "plain text");
        write_file(next, "more plain text\n");
        settings_.judge_wait_ms = c.wait_ms;
        auto p = start();
        ASSERT_TRUE(p);
        if (c.next == Next::KeptAndReadByItself) {
            ASSERT_EQ(run_shell("cat '" + next.string() + "' > /dev/null"), 0);
            ASSERT_EQ(p->health().copied + p->health().cloned, 1u);
        }
        std::atomic<int> asked{0};
        std::atomic<std::uint64_t> asked_size{0};
        p->hold_writers_of([&, scrambled = c.scrambled](auto, std::uint64_t size) {
            ++asked;
            asked_size = size;
            return scrambled;
        });
        // One process (the shell's own redirections and `read`) writes one
        // file and then reads the next; a silenced one after a moment, once
        // the written file was looked at. Or two subshells of one shell: the
        // first writes and lives on (as the shell: its last command is not
        // the sleep, which it would become), the second reads.
        const std::string write = "printf x >> '" + written.string() + "'";
        const std::string read = "read l < '" + next.string() + "'";
        const pid_t writer =
            spawn_shell(c.next == Next::ReadByItself ? write + "; " + read
                        : c.next == Next::KeptAndReadByItself
                            ? write + "; sleep 0.3; " + read
                            : "(" + write + "; sleep 2; :) & sleep 0.3; (" + read + ")");
        if (c.judge) {
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (p->health().judge_waits == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(p->health().judge_waits, 1u);
            EXPECT_EQ(wait_for(writer, std::chrono::milliseconds(300)), -1)
                << "let go before its file was judged";
            p->judged(written);
        }
        EXPECT_EQ(wait_for(writer, std::chrono::seconds(20)), 0);
        EXPECT_EQ(p->health().judge_waits, c.waits);
        EXPECT_EQ(p->health().judge_timeouts, c.timeouts);
        // Asked once, about the written file as it was closed.
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(asked_size, std::string("plain textx").size());
    }
}

// Held workers of one pool go one at a time once their pool's file was
// judged: the next waits for the judgement of the file the one let go
// before it writes, as a single writer would.
TEST_F(PreservationTest, APoolsHeldWorkersGoOneAtATime) {
    const fs::path first = data_ / "first.txt";
    const fs::path second = data_ / "second.txt";
    write_file(data_ / "b.txt", "plain text\n");
    write_file(data_ / "c.txt", "plain text\n");
    const fs::path c_done = tmp_ / "c done";
    std::atomic<int> asked{0};
    auto p = start_finding_all_scrambled(asked);
    ASSERT_TRUE(p);
    // Three subshells of one shell: the first writes and lives on; the
    // second, held, reads and then writes; the third, held after it, reads.
    const auto d = data_.string();
    const pid_t shell = spawn_shell(
        "(printf x >> '" + first.string() + "'; sleep 5; :) & (sleep 0.3; read l < '" + d +
        "/b.txt'; printf x >> '" + second.string() + "'; sleep 5; :) & (sleep 0.6; read l < '" + d +
        "/c.txt'; : > '" + c_done.string() + "'); :");
    ASSERT_TRUE(wait_until([&] { return p->health().judge_waits == 2; }));
    p->judged(first);
    ASSERT_TRUE(wait_until([&] { return asked == 2; })) << "the oldest was not let go";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(c_done)) << "let go with the one before it";
    p->judged(second);
    EXPECT_TRUE(wait_until([&] { return fs::exists(c_done); }));
    EXPECT_EQ(p->health().judge_timeouts, 0u);
    EXPECT_EQ(wait_for(shell, std::chrono::seconds(20)), 0);
}

// A worker of the pool that comes while another was just let go (started
// last, or slow with its file) waits its turn as if it had been held: let
// through, it would write alongside the one let go.
TEST_F(PreservationTest, APoolsLateWorkerWaitsForTheOneLetGo) {
    const fs::path first = data_ / "first.txt";
    const fs::path second = data_ / "second.txt";
    write_file(data_ / "b.txt", "plain text\n");
    write_file(data_ / "d.txt", "plain text\n");
    const fs::path b_went = tmp_ / "b went";
    const fs::path go = tmp_ / "go";
    const fs::path d_done = tmp_ / "d done";
    std::atomic<int> asked{0};
    auto p = start_finding_all_scrambled(asked);
    ASSERT_TRUE(p);
    // Three subshells of one shell: the first writes and lives on; the
    // second, held, reads, and writes its file only a while after it was
    // let go; the third comes in that while.
    const auto d = data_.string();
    const pid_t shell = spawn_shell(
        "(printf x >> '" + first.string() + "'; sleep 5; :) & (sleep 0.3; read l < '" + d +
        "/b.txt'; : > '" + b_went.string() + "'; sleep 1.5; printf x >> '" + second.string() +
        "'; sleep 5; :) & (while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; read l < '" +
        d + "/d.txt'; : > '" + d_done.string() + "'); :");
    ASSERT_TRUE(wait_until([&] { return p->health().judge_waits == 1; }));
    p->judged(first);
    ASSERT_TRUE(wait_until([&] { return fs::exists(b_went); }));
    write_file(go, "");
    ASSERT_TRUE(wait_until([&] { return asked == 2; })) << "the one let go wrote nothing";
    EXPECT_FALSE(fs::exists(d_done)) << "went alongside the one let go";
    p->judged(second);
    EXPECT_TRUE(wait_until([&] { return fs::exists(d_done); }));
    EXPECT_EQ(p->health().judge_timeouts, 0u);
    EXPECT_EQ(wait_for(shell, std::chrono::seconds(20)), 0);
}

// Workers of a pool that start at once go one at a time too: one that comes
// to a file it holds open for writing while another worker's first file is
// still open waits for the look at that file (and for its judgement, when it
// looked scrambled); one that only reads goes on.
TEST_F(PreservationTest, APoolsWorkersThatStartAtOnceGoOneAtATime) {
    struct Case {
        const char* name;
        bool writes;
        bool scrambled;
    };
    const Case cases[] = {
        {"a writer behind a scrambled file", true, true},
        {"a writer behind a file that looks fine", true, false},
        {"a reader", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path first = data_ / (std::string(c.name) + " first.txt");
        const fs::path second = data_ / (std::string(c.name) + " second.txt");
        const fs::path went = tmp_ / (std::string(c.name) + " went");
        write_file(first, "plain text\n");
        write_file(second, "plain text\n");
        settings_.judge_wait_ms = 60000;
        auto p = start();
        ASSERT_TRUE(p);
        std::atomic<int> asked{0};
        p->hold_writers_of([&asked, scrambled = c.scrambled](auto, std::uint64_t) {
            ++asked;
            return scrambled;
        });
        // Two subshells of one shell: the first opens its file for reading
        // and writing, reads, writes, and holds it open a second; the
        // second comes to its own file meanwhile.
        const std::string second_touch = c.writes ? "exec 4<> '" + second.string() + "'; read l <&4"
                                                  : "read l < '" + second.string() + "'";
        const pid_t shell = spawn_shell(
            "(exec 3<> '" + first.string() +
            "'; read l <&3; printf y >&3; sleep 1; exec 3>&-; sleep 5; :) & (sleep 0.3; " +
            second_touch + "; : > '" + went.string() + "'); :");
        if (!c.writes) {
            EXPECT_TRUE(wait_until([&] { return fs::exists(went); }));
            EXPECT_EQ(asked, 0) << "waited for the first's file";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_FALSE(fs::exists(went)) << "went while the first's file was open";
            ASSERT_TRUE(wait_until([&] { return asked >= 1; }));
            if (c.scrambled) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                EXPECT_FALSE(fs::exists(went)) << "went before the first's file was judged";
                p->judged(first);
            }
            EXPECT_TRUE(wait_until([&] { return fs::exists(went); }));
        }
        EXPECT_EQ(p->health().judge_waits, c.writes ? 1u : 0u);
        EXPECT_EQ(p->health().judge_timeouts, 0u);
        // Let go by the look or the judgement, not by the stall guard.
        EXPECT_EQ(p->health().stalls, 0u);
        EXPECT_EQ(wait_for(shell, std::chrono::seconds(20)), 0);
    }
}

// A decoy is never silenced: every access to it is seen, even after someone
// read it, and a process that wrote it waits for its judgement whatever it
// looks like.
TEST_F(PreservationTest, ADecoyIsAlwaysSeenAndItsWriterWaitsForItsJudgement) {
    const fs::path decoy = data_ / "decoy.docx";
    const fs::path next = data_ / "next.txt";
    write_file(next, "plain text\n");
    auto p = start_with_decoy(decoy, 60000);
    ASSERT_TRUE(p);
    ASSERT_EQ(run_shell("cat '" + decoy.string() + "' > /dev/null"), 0);
    const auto once = p->health().held;
    ASSERT_GE(once, 1u);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(run_shell("cat '" + decoy.string() + "' > /dev/null"), 0);
    EXPECT_EQ(p->health().held, 3 * once) << "silenced";
    EXPECT_EQ(p->health().copied + p->health().cloned, 1u);
    const pid_t writer =
        spawn_shell("printf x >> '" + decoy.string() + "'; read l < '" + next.string() + "'");
    ASSERT_TRUE(wait_until([&] { return p->health().judge_waits == 1; }));
    EXPECT_EQ(wait_for(writer, std::chrono::milliseconds(300)), -1)
        << "let go before the decoy was judged";
    p->judged(decoy);
    EXPECT_EQ(wait_for(writer, std::chrono::seconds(20)), 0);
}

// A process that comes to a decoy to write it reaches no other document
// before what it wrote was looked at, not even one read lately (silenced:
// its accesses raise no event of their own); a reader of the decoy goes on.
TEST_F(PreservationTest, ADecoysWriterReachesNoDocumentBeforeItsLook) {
    const fs::path decoy = data_ / "decoy.docx";
    const fs::path document = data_ / "document.txt";
    const fs::path reached = tmp_ / "reached";
    write_file(document, "plain text\n");
    // Two seconds: a pool's step (a tenth) is over before the writer starts.
    auto p = start_with_decoy(decoy, 2000);
    ASSERT_TRUE(p);
    ASSERT_EQ(run_shell("cat '" + document.string() + "' > /dev/null"), 0);
    // One process reads the decoy, then the document: not held (the stall
    // guard would let it go after three seconds).
    const pid_t reader =
        spawn_shell("read l < '" + decoy.string() + "'; read m < '" + document.string() + "'");
    EXPECT_EQ(wait_for(reader, std::chrono::seconds(2)), 0) << "a reader of the decoy was held";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Writes the decoy and, before closing it, reads the document.
    const pid_t writer =
        spawn_shell("exec 3<> '" + decoy.string() + "'; read l <&3; printf x >&3; read m < '" +
                    document.string() + "'; : > '" + reached.string() + "'");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(reached)) << "reached the document before the decoy was looked at";
    ::kill(writer, SIGKILL);
    EXPECT_EQ(wait_for(writer, std::chrono::seconds(20)), 128);
}

// The writer of a file that looked scrambled is named from the preserver's
// own record while it runs (a watcher without process ids has nothing
// else once the writer moved on); not once it ended, nor for a file that
// looked fine.
TEST_F(PreservationTest, TheWriterOfAScrambledFileIsNamedWhileItRuns) {
    const fs::path scrambled = data_ / "scrambled.bin";
    const fs::path fine = data_ / "fine.txt";
    auto p = start();
    ASSERT_TRUE(p);
    std::atomic<int> asked{0};
    p->hold_writers_of([&](auto, std::uint64_t size) {
        ++asked;
        return size == 3;
    });
    const pid_t writer = spawn_shell("printf abc > '" + scrambled.string() + "'; printf ab > '" +
                                     fine.string() + "'; exec sleep 60");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (asked < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(asked, 2);
    const auto named = p->writer_of(scrambled);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->pid, static_cast<std::uint32_t>(writer));
    EXPECT_EQ(named->exe_path, fs::canonical("/bin/sleep").string());
    EXPECT_FALSE(p->writer_of(fine));
    ::kill(writer, SIGKILL);
    ASSERT_EQ(wait_for(writer, std::chrono::seconds(20)), 128);
    EXPECT_FALSE(p->writer_of(scrambled));
}

struct AttackCase {
    const char* name;
    std::vector<std::string> args;
    const char* mode_env;  // forced permission event, or null
    bool restart;          // a new preserver restores from the index
};

class AttackTest : public PreservationTest, public ::testing::WithParamInterface<AttackCase> {};

// Runs the attacker over data_; returns its pids (workers included).
// Runs the attacker to its end (or, with `may_be_stopped`, until the guard
// stops it) and returns its pids.
std::set<std::uint32_t> attack(const std::vector<std::string>& args, const fs::path& dir,
                               bool may_be_stopped = false) {
    std::string command = "python3 " BRENIX_ATTACKER_PATH;
    for (const auto& a : args)
        command += " " + a;
    command += " '" + dir.string() + "'";
    FILE* out = ::popen(command.c_str(), "r");
    std::set<std::uint32_t> pids;
    char line[4096];
    bool finished = false;
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
        std::string text(line);
        if (text.starts_with("pid "))
            pids.insert(static_cast<std::uint32_t>(std::stoul(text.substr(4))));
        if (text.starts_with("finished")) finished = true;
    }
    if (out != nullptr) ::pclose(out);
    EXPECT_TRUE(finished || may_be_stopped);
    return pids;
}

TEST_P(AttackTest, EveryOriginalComesBackAndTheAttackersFilesGoToTheVault) {
    const auto& param = GetParam();
    std::optional<testing::ScopedEnv> mode;
    if (param.mode_env != nullptr) mode.emplace("BRENIX_PRESERVE_MODE", param.mode_env);
    const auto originals = fill(12);
    auto p = start();
    ASSERT_TRUE(p);
    const std::int64_t since = now_ns();
    const auto pids = attack(param.args, data_);
    ASSERT_FALSE(pids.empty());
    // The attack did damage.
    std::size_t intact = 0;
    for (const auto& [path, o] : originals)
        intact += fs::exists(path) && read_file(path) == o.content ? 1 : 0;
    ASSERT_LT(intact, originals.size());

    if (param.restart) {
        p.reset();
        p = start();
        ASSERT_TRUE(p);
    }
    const auto report = p->restore(AttackScope{pids, since, 0, {}});
    for (const auto& f : report.failed)
        ADD_FAILURE() << f.path << ": " << f.reason;
    EXPECT_EQ(report.restored, originals.size());
    expect_restored(originals);
    // Nothing but the originals is left in the folder; the rest sits in the vault.
    std::vector<fs::path> expected;
    for (const auto& [path, o] : originals)
        expected.push_back(path);
    EXPECT_EQ(files_below(data_), expected);
    const bool new_files = param.args[1] != "inplace" && param.args[1] != "intermittent" &&
                           param.args[1] != "truncate";
    if (new_files) {
        EXPECT_EQ(attacker_files_in(vault_), originals.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AttackTest,
    ::testing::Values(
        AttackCase{"InPlace", {"--mode", "inplace"}, nullptr, false},
        AttackCase{"CopyDelete", {"--mode", "copy-delete"}, nullptr, false},
        AttackCase{"Rename", {"--mode", "rename"}, nullptr, false},
        AttackCase{"Intermittent", {"--mode", "intermittent"}, nullptr, false},
        AttackCase{"Truncating", {"--mode", "truncate"}, nullptr, false},
        AttackCase{"TruncatingOpenPerm", {"--mode", "truncate"}, "open-perm", false},
        AttackCase{"FourWorkers", {"--mode", "copy-delete", "--workers", "4"}, nullptr, false},
        AttackCase{"OpenPermFallback", {"--mode", "rename"}, "open-perm", false},
        AttackCase{"AfterRestart", {"--mode", "inplace"}, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreservationTest, AFileChangedAfterTheAttackIsSetAsideNotOverwritten) {
    auto originals = fill(4);
    auto p = start();
    ASSERT_TRUE(p);
    const std::int64_t since = now_ns();
    const auto pids = attack({"--mode", "inplace"}, data_);
    const fs::path later = originals.begin()->first;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(run_shell("echo 'written after' > '" + later.string() + "'"), 0);

    // The attack's end need not be known: the attacker's own last touch of
    // each file tells a later change apart.
    const auto report = p->restore(AttackScope{pids, since, 0, {}});
    EXPECT_EQ(report.set_aside, 1u);
    EXPECT_EQ(read_file(later), "written after\n");
    const fs::path aside = later.parent_path() / (later.filename().string() + " (restaurado)");
    EXPECT_TRUE(read_file(aside) == originals[later].content);
    originals.erase(later);
    expect_restored(originals);
}

// A kept file edited later by the user is kept again before the attacker
// touches it: the restore gives back the edit, not the older copy.
TEST_P(SilenceTest, AnEditAfterTheFileWasKeptIsWhatTheRestoreGivesBack) {
    struct Edit {
        const char* name;
        const char* command;  // %s: the file
    };
    const Edit edits[] = {
        {"a.txt", "printf ' edited in place' >> '%s'"},
        {"b.txt", "sed -i 's/original/replaced/' '%s'"},
    };
    for (const auto& e : edits)
        write_file(data_ / e.name, "original " + std::string(e.name) + random_bytes(3000, 7));
    auto p = start_as_set();
    ASSERT_TRUE(p);
    for (const auto& e : edits)
        ASSERT_EQ(run_shell("cat '" + (data_ / e.name).string() + "' > /dev/null"), 0);
    ASSERT_EQ(p->health().copied + p->health().cloned, 2u);

    std::map<fs::path, std::string> edited;
    for (const auto& e : edits) {
        const fs::path file = data_ / e.name;
        char command[512];
        std::snprintf(command, sizeof command, e.command, file.c_str());
        ASSERT_EQ(run_shell(command), 0) << command;
        edited[file] = read_file(file);
    }
    // The in-place edit ends the file's silence, and so does the replacement's
    // rename (the replaced one is a new file): once the guard has read those
    // events, the next touch keeps each edited version.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (p->health().copied + p->health().cloned < 4 && Clock::now() < deadline) {
        for (const auto& e : edits)
            ASSERT_EQ(run_shell("cat '" + (data_ / e.name).string() + "' > /dev/null"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(p->health().copied + p->health().cloned, 4u);
    ASSERT_GE(p->health().rearmed, 1u);

    const std::int64_t since = now_ns();
    const auto pids = attack({"--mode", "inplace"}, data_);
    for (const auto& [file, content] : edited)
        ASSERT_NE(read_file(file), content) << file;
    const auto report = p->restore(AttackScope{pids, since, 0, {}});
    EXPECT_EQ(report.restored, edited.size());
    EXPECT_TRUE(report.failed.empty());
    for (const auto& [file, content] : edited)
        EXPECT_TRUE(read_file(file) == content) << file << " is not the edited version";
}

TEST_F(PreservationTest, ARestoreWithoutKnownProcessesStaysInItsFolderAndWindow) {
    const auto originals = fill(6);
    const fs::path outside = tmp_ / "other";
    fs::create_directories(outside);
    auto p = start();
    ASSERT_TRUE(p);
    const std::int64_t since = now_ns();
    attack({"--mode", "copy-delete"}, data_ / "sub");
    attack({"--mode", "copy-delete"}, data_);
    const auto report = p->restore(AttackScope{{}, since, now_ns(), data_ / "sub"});
    EXPECT_EQ(report.restored, 2u);  // doc0 and doc3 live in sub/
    for (const auto& [path, o] : originals) {
        if (path.parent_path() == data_ / "sub") {
            EXPECT_TRUE(read_file(path) == o.content);
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
    }
}

TEST_F(PreservationTest, ExpiredEntriesLeaveTheVaultAndTheFileIsKeptAgain) {
    const fs::path file = data_ / "a.txt";
    write_file(file, "first");
    settings_.retention_seconds = 60;
    auto p = start();
    ASSERT_TRUE(p);
    ASSERT_EQ(run_shell("cat '" + file.string() + "' > /dev/null"), 0);
    EXPECT_EQ(p->health().copied + p->health().cloned, 1u);
    p->expire(now_ns() + std::int64_t{120} * 1'000'000'000);
    EXPECT_EQ(p->health().vault_bytes, 0u);
    ASSERT_EQ(run_shell("cat '" + file.string() + "' > /dev/null"), 0);
    EXPECT_EQ(p->health().copied + p->health().cloned, 2u);
    // Small files share pack files; one whose entries are all gone is
    // removed, by the latest when the guard starts again.
    p->expire(now_ns() + std::int64_t{120} * 1'000'000'000);
    p.reset();
    p = start();
    ASSERT_TRUE(p);
    for (const auto& f : fs::directory_iterator(vault_))
        EXPECT_NE(f.path().filename().string().rfind("pack-", 0), 0u) << f.path();
    ASSERT_EQ(run_shell("cat '" + file.string() + "' > /dev/null"), 0);
    EXPECT_EQ(p->health().copied + p->health().cloned, 1u);
}

// A full vault makes room by letting its oldest entries go, in the order
// they were kept (at a first touch, or ahead of it), and keeps every new
// first touch.
TEST_F(PreservationTest, AFullVaultLetsItsOldestEntriesGoFirst) {
    { ASSERT_TRUE(start()); }  // makes the vault and its index
    // 600 copies of 1 KiB kept an hour ago, a millisecond apart.
    constexpr int kOld = 600;
    write_file(tmp_ / "old.py",
               "import os, sqlite3, sys, time\n"
               "vault = sys.argv[1]\n"
               "db = sqlite3.connect(os.path.join(vault, 'index.db'))\n"
               "start = time.time_ns() - 3600 * 10**9\n"
               "for i in range(int(sys.argv[2])):\n"
               "    open(os.path.join(vault, 'old-%d' % i), 'wb').write(b'k' * 1024)\n"
               "    db.execute('INSERT INTO entries (kind, stored, path, ino, size, mode, uid,"
               " gid, atime_ns, mtime_ns, at_ns, pid, exe) VALUES (0, ?, ?, ?, 1024, 420, 0, 0,"
               " 1, 1, ?, 1, \\'/bin/cat\\')', ('old-%d' % i, '/gone/%d' % i, 10**6 + i,"
               " start + i * 10**6))\n"
               "db.commit()\n");
    ASSERT_EQ(run_shell("python3 '" + (tmp_ / "old.py").string() + "' '" + vault_.string() + "' " +
                        std::to_string(kOld)),
              0);
    for (int i = 0; i < 20; ++i)
        write_file(data_ / ("new" + std::to_string(i) + ".txt"), std::string(1024, 'n'));
    settings_.vault_cap = kOld * 1024;
    auto p = start();
    ASSERT_TRUE(p);
    ASSERT_GT(p->health().vault_bytes, settings_.vault_cap / 2);
    // Room is made ahead of the next first touches, in the background.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (p->health().vault_bytes > settings_.vault_cap / 16 * 15 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(p->health().vault_bytes, settings_.vault_cap / 16 * 15);
    ASSERT_EQ(run_shell("cat '" + data_.string() + "'/* > /dev/null"), 0);
    EXPECT_EQ(p->health().copied + p->health().cloned, 20u);
    EXPECT_EQ(p->health().skipped_full, 0u);
    EXPECT_LE(p->health().vault_bytes, settings_.vault_cap);
    int gone = 0;
    while (gone < kOld && !fs::exists(vault_ / ("old-" + std::to_string(gone))))
        ++gone;
    EXPECT_GE(gone, 20);
    for (int i = gone; i < kOld; ++i)
        ASSERT_TRUE(fs::exists(vault_ / ("old-" + std::to_string(i)))) << "not oldest first: " << i;
}

// A vault kept by an earlier version of the guard (each copy a file of its
// own, an index without pack offsets) still counts, and takes new entries.
TEST_F(PreservationTest, AVaultOfTheEarlierLayoutOpensAndTakesNewEntries) {
    fs::create_directories(vault_);
    ::chmod(vault_.c_str(), 0700);
    write_file(vault_ / "1-1", "kept before");
    write_file(tmp_ / "old.py",
               "import sqlite3, sys\n"
               "db = sqlite3.connect(sys.argv[1])\n"
               "db.executescript('''CREATE TABLE entries (id INTEGER PRIMARY KEY AUTOINCREMENT,"
               " kind INTEGER NOT NULL, stored TEXT NOT NULL, path TEXT NOT NULL,"
               " ino INTEGER NOT NULL, size INTEGER NOT NULL, mode INTEGER NOT NULL,"
               " uid INTEGER NOT NULL, gid INTEGER NOT NULL, atime_ns INTEGER NOT NULL,"
               " mtime_ns INTEGER NOT NULL, at_ns INTEGER NOT NULL, pid INTEGER NOT NULL,"
               " exe TEXT NOT NULL);"
               " INSERT INTO entries VALUES (1, 0, '1-1', '/gone/a.txt', 1, 11, 420, 0, 0,"
               " 1, 1, 1, 1, '/bin/cat');''')\n");
    ASSERT_EQ(run_shell("python3 '" + (tmp_ / "old.py").string() + "' '" +
                        (vault_ / "index.db").string() + "'"),
              0);
    write_file(data_ / "a.txt", "new");
    {
        auto p = start();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->health().vault_bytes, 11u);
        ASSERT_EQ(run_shell("cat '" + (data_ / "a.txt").string() + "' > /dev/null"), 0);
        EXPECT_EQ(p->health().vault_bytes, 14u);
    }
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->health().vault_bytes, 14u);
    EXPECT_EQ(read_file(vault_ / "1-1"), "kept before");
}

// On a filesystem that shares extents, the vault keeps clones, not copies.
struct CloningFilesystem {
    const char* name;
    const char* make;  // makes the image at $1
    friend void PrintTo(const CloningFilesystem& f, std::ostream* os) { *os << f.name; }
};

class CloneTest : public PreservationTest,
                  public ::testing::WithParamInterface<CloningFilesystem> {};

TEST_P(CloneTest, TheVaultClones) {
    const fs::path image = tmp_ / "fs.img";
    const fs::path mnt = tmp_ / "mnt";
    fs::create_directories(mnt);
    if (run_shell("set -- '" + image.string() + "' && " + GetParam().make +
                  " >/dev/null 2>&1 && mount -o loop \"$1\" '" + mnt.string() + "'") != 0)
        GTEST_SKIP() << "no " << GetParam().name << " loop mount here";
    {
        data_ = mnt / "data";
        fs::create_directories(data_);
        settings_.vault_folders = {mnt / "vault"};
        write_file(data_ / "a.bin", random_bytes(300000, 7));
        auto p = start();
        ASSERT_TRUE(p);
        const auto pids = attack({"--mode", "inplace"}, data_);
        EXPECT_EQ(p->health().cloned, 1u);
        const auto report = p->restore(AttackScope{pids, 0, 0, {}});
        EXPECT_EQ(report.restored, 1u);
        EXPECT_TRUE(read_file(data_ / "a.bin") == random_bytes(300000, 7));
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(
    Filesystems, CloneTest,
    ::testing::Values(CloningFilesystem{"btrfs", "truncate -s 200M \"$1\" && mkfs.btrfs -q \"$1\""},
                      // xfs images are at least 300 MiB.
                      CloningFilesystem{
                          "xfs", "truncate -s 320M \"$1\" && mkfs.xfs -q -m reflink=1 \"$1\""}),
    [](const auto& info) { return std::string(info.param.name); });

class NullApp final : public AppHandle {
  public:
    void emit(std::string_view, const std::string&) override {}
};

// The whole path a user takes: protection on, an attack the rules catch, the
// health report's mode, then "Restaurar archivos" on the threat's row.
TEST_F(PreservationTest, TheRestoreCommandUndoesTheAttackBehindAThreat) {
    const auto originals = fill(6);
    testing::IsolatedHome home;
    AppConfig config;
    config.monitored_paths = {data_.string()};
    config.preservation_vault_folders = {vault_.string()};
    SharedState state{make_app_state(config, std::chrono::system_clock::now())};
    NullApp app;
    CommandContext ctx{state, app};
    const auto run = [&](std::string_view name, const std::string& args = "{}") {
        return dispatch_command(ctx, name, Json::parse(args));
    };
    ASSERT_TRUE(run("cmd_start_protection").ok);
    auto health = Json::parse(run("cmd_get_health").body);
    EXPECT_EQ(health["preservation"]["mode"], "pre-content");

    // The watcher names the attacker: it is killed at the first Critical
    // threat and what it did comes back before the record goes out.
    // Paced, so that a slow build (sanitizers) still stops it before its end.
    attack({"--mode", "copy-delete", "--delay", "0.3"}, data_, true);
    std::string threat_id;
    std::string description;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (threat_id.empty() && Clock::now() < deadline) {
        for (const auto& e : Json::parse(run("cmd_get_events").body)) {
            if (e["action_taken"] != "ProcessKilled") continue;
            threat_id = e["id"].get<std::string>();
            description = e["description"].get<std::string>();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(threat_id.empty()) << "no attacker stopped";
    EXPECT_NE(description.find("archivos restaurados"), std::string::npos) << description;
    expect_restored(originals);

    // Asked again from the threat's row, nothing is left to do and nothing fails.
    const auto reply = run("cmd_restore_files", R"({"threat_id":")" + threat_id + R"("})");
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(Json::parse(reply.body)["failed"], Json::array());
    expect_restored(originals);

    const auto unknown = run("cmd_restore_files", R"({"threat_id":"nope"})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.body, "Amenaza no encontrada: nope");
    EXPECT_FALSE(run("cmd_restore_files", R"({"threat_id":3})").ok);
}

// What the engine does once containment has stopped the attacker.
TEST_F(PreservationTest, TheRestoreAfterAnAttackNotesTheCountInTheThreat) {
    const auto originals = fill(5);
    testing::IsolatedHome home;
    AppConfig config;
    config.monitored_paths = {data_.string()};
    config.preservation_vault_folders = {vault_.string()};
    // Trusted, the attacker runs to its end; the restore is asked for here.
    config.trusted_programs = {testing::python_executable()};
    SharedState state{make_app_state(config, std::chrono::system_clock::now())};
    NullApp app;
    ProtectionEngine engine(state, app, [](const ThreatEvent&, const AppConfig&) {});
    ASSERT_TRUE(engine.start_protection());
    const std::int64_t since = now_ns();
    const auto pids = attack({"--mode", "rename"}, data_);
    ThreatEvent threat;
    threat.description = "Extensión de ransomware";
    engine.restore_after_attack(threat, pids, since);
    EXPECT_EQ(threat.description, "Extensión de ransomware — 5 archivos restaurados");
    expect_restored(originals);
}

TEST_F(PreservationTest, TheHealthReportSaysWhenRecoveryIsUnavailable) {
    testing::ScopedEnv off("BRENIX_PRESERVE_MODE", "off");
    testing::IsolatedHome home;
    AppConfig config;
    config.monitored_paths = {data_.string()};
    SharedState state{make_app_state(config, std::chrono::system_clock::now())};
    NullApp app;
    CommandContext ctx{state, app};
    ASSERT_TRUE(dispatch_command(ctx, "cmd_start_protection", Json::object()).ok);
    const auto health = Json::parse(dispatch_command(ctx, "cmd_get_health", Json::object()).body);
    EXPECT_TRUE(health["preservation"]["mode"].get<std::string>().starts_with(
        "recuperación no disponible"));
    const auto reply =
        dispatch_command(ctx, "cmd_restore_files", Json::parse(R"({"threat_id":"x"})"));
    EXPECT_FALSE(reply.ok);
}

}  // namespace
}  // namespace brenix
