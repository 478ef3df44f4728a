// Preservation against real fanotify and real child processes: the first
// touch of a file keeps it, the stall guard lets stuck accesses go, and
// copies of files being read are leased.
#include "preservation/preservation_fixture.h"

namespace brenix::preservation_tests {
namespace {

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
        EXPECT_GE(before.failures, 4u);
        EXPECT_EQ(before.copied, 0u);
        // Each file is held again at its next read (more than once when its
        // failed copy unsilenced it before the reader's later reads).
        for (int i = 0; i < 4; ++i) {
            const std::uint64_t held = p->health().held;
            const fs::path file = data_ / ("f" + std::to_string(i) + ".txt");
            ASSERT_EQ(run_shell("cat '" + file.string() + "' > /dev/null"), 0);
            EXPECT_GT(p->health().held, held) << file << " left silenced with nothing kept";
        }
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(PreservationTest, AStuckPreservingThreadLetsAccessesGoAndSaysSo) {
    const fs::path file = data_ / "a.txt";
    write_file(file, "content");
    auto p = start_stuck(8000);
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
    auto p = start_stuck(4500);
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
    std::chrono::milliseconds read_then_write(const fs::path& file, int copy_ms,
                                              std::set<std::uint32_t>& writers) {
        settings_.test_faults.copy_hang_ms = copy_ms;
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
    EXPECT_GE(read_then_write(file, 700, writers), std::chrono::milliseconds(300));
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
    const auto waited = read_then_write(file, 4500, writers);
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
    auto p = start_stuck(1500);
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
        settings_.test_faults.hang_ms = 600000;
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

}  // namespace
}  // namespace brenix::preservation_tests
