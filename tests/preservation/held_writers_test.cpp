// Writers held for a judgement: a writer of a scrambled-looking file, the
// workers of its pool, and the writers of decoys, against real processes.
#include "preservation/preservation_fixture.h"

namespace brenix::preservation_tests {
namespace {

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
    // The shell becomes `sleep` a moment after its last write, later on a
    // loaded machine; the writer is described as it runs when asked.
    const std::string sleep_path = fs::canonical("/bin/sleep").string();
    const fs::path exe = "/proc/" + std::to_string(writer) + "/exe";
    std::error_code ec;
    while (fs::read_symlink(exe, ec) != sleep_path && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto named = p->writer_of(scrambled);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->pid, static_cast<std::uint32_t>(writer));
    EXPECT_EQ(named->exe_path, sleep_path);
    EXPECT_FALSE(p->writer_of(fine));
    ::kill(writer, SIGKILL);
    ASSERT_EQ(wait_for(writer, std::chrono::seconds(20)), 128);
    EXPECT_FALSE(p->writer_of(scrambled));
}

}  // namespace
}  // namespace brenix::preservation_tests
