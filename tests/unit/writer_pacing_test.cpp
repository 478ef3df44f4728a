// The pacing of writers held for a judgement, against a clock of the test's
// own: each case is a sequence of events at given times (in milliseconds),
// with what the pacing must answer at each point.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "recovery/writer_pacing.h"

namespace brenix::recovery {
namespace {

using std::chrono::milliseconds;

constexpr int kWaitMs = 500;  // the step is a tenth: 50 ms

// Processes 11, 12 and 13 are workers of one pool (one program, one parent);
// 21 is another program of that parent; 31 and 32 are services of one
// program started by init; 41 and 42 had ended when asked.
const std::map<std::uint32_t, ProcessFamily> kFamilies = {
    {11, {100, "/usr/bin/enc"}},   {12, {100, "/usr/bin/enc"}}, {13, {100, "/usr/bin/enc"}},
    {21, {100, "/usr/bin/other"}}, {31, {1, "/usr/bin/svc"}},   {32, {1, "/usr/bin/svc"}},
};

enum class Op {
    Unjudged,      // pid wrote `file`, which looked scrambled
    Judged,        // `file` was judged
    LookQueued,    // a look at a file pid wrote is queued
    LookTaken,     // ... and taken
    Looked,        // what pid wrote was looked at
    Decoy,         // pid came to a decoy to write it
    DecoyWritten,  // ... and its decoy was looked at
    Touch,         // a held access of pid to a file; `yes`: it writes it
    Park,          // a held access of pid parked to wait
    Awaits,        // expect: whether pid waits (`yes`)
    Release,       // expect: the parked pids that go in one pass (`goes`)
    Asked,         // expect: how often `writing` was asked so far (`n`)
    StepEnd,       // expect: when the first step ends (`n`; -1: none)
};

struct Event {
    int at = 0;
    Op op = Op::Awaits;
    std::uint32_t pid = 0;
    bool yes = false;
    int file = 0;
    std::vector<std::uint32_t> goes = {};
    int n = 0;
};

struct Case {
    const char* what;
    std::vector<Event> events;
    // Counted waits for a judgement, and counted ones that timed out.
    std::uint64_t waits = 0;
    std::uint64_t timeouts = 0;
};

PacingClock::time_point at(int ms) {
    return PacingClock::time_point{} + milliseconds(ms);
}

void run(const Case& c) {
    SCOPED_TRACE(c.what);
    WriterPacing pacing(milliseconds(kWaitMs), [](std::uint32_t pid) {
        const auto it = kFamilies.find(pid);
        return it == kFamilies.end() ? ProcessFamily{} : it->second;
    });
    std::vector<PacedWait> parked;
    std::uint64_t waits = 0;
    std::uint64_t timeouts = 0;
    int asked = 0;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
        const Event& e = c.events[i];
        SCOPED_TRACE("event " + std::to_string(i) + " at " + std::to_string(e.at) + " ms");
        const auto now = at(e.at);
        const PacedFile file{1, static_cast<std::uint64_t>(e.file)};
        switch (e.op) {
            case Op::Unjudged: {
                const auto it = kFamilies.find(e.pid);
                pacing.unjudged(file, e.pid, it == kFamilies.end() ? ProcessFamily{} : it->second,
                                now);
                break;
            }
            case Op::Judged:
                pacing.judged(file);
                break;
            case Op::LookQueued:
                pacing.look_queued(e.pid);
                break;
            case Op::LookTaken:
                pacing.look_taken(e.pid);
                break;
            case Op::Looked:
                pacing.looked(e.pid);
                break;
            case Op::Decoy:
                pacing.decoy_touched(e.pid, now);
                break;
            case Op::DecoyWritten:
                pacing.decoy_written(e.pid);
                break;
            case Op::Touch:
                pacing.touched(e.pid, true, now, [&] {
                    ++asked;
                    return e.yes;
                });
                break;
            case Op::Park:
                parked.push_back(pacing.park(e.pid, now));
                if (pacing.count(parked.back(), now)) ++waits;
                break;
            case Op::Awaits:
                EXPECT_EQ(pacing.awaits_judgement(e.pid, now), e.yes);
                break;
            case Op::Release: {
                auto pass = pacing.pass(now);
                std::vector<std::uint32_t> went;
                std::erase_if(parked, [&](PacedWait& w) {
                    if (!pass.release(w)) return false;
                    went.push_back(w.pid);
                    return true;
                });
                waits += pass.waits_counted();
                timeouts += pass.timeouts();
                EXPECT_EQ(went, e.goes);
                break;
            }
            case Op::Asked:
                EXPECT_EQ(asked, e.n);
                break;
            case Op::StepEnd: {
                const auto end = pacing.next_step_end();
                EXPECT_EQ(end ? std::chrono::duration_cast<milliseconds>(*end - at(0)).count() : -1,
                          e.n);
                break;
            }
        }
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(timeouts, c.timeouts);
}

TEST(WriterPacing, HoldsWritersAndTheirPoolsUntilTheirFilesAreJudged) {
    const Case cases[] = {
        {"a writer waits for its own file; another program does not",
         {{0, Op::Unjudged, 11, false, 1},
          {1, Op::Awaits, 11, true},
          {1, Op::Awaits, 21, false},
          {2, Op::Judged, 0, false, 1},
          {3, Op::Awaits, 11, false}}},
        {"the workers of its pool wait with it",
         {{0, Op::Unjudged, 11, false, 1}, {1, Op::Awaits, 12, true}, {1, Op::Awaits, 13, true}}},
        {"services started by init, and ended processes, are pools of their own",
         {{0, Op::Unjudged, 31, false, 1},
          {0, Op::Unjudged, 41, false, 2},
          {1, Op::Awaits, 32, false},
          {1, Op::Awaits, 42, false},
          {1, Op::Awaits, 31, true}}},
        {"a file not judged within twice the wait holds no one",
         {{0, Op::Unjudged, 11, false, 1},
          {999, Op::Awaits, 12, true},
          {1001, Op::Awaits, 11, false},
          {1001, Op::Awaits, 12, false}}},
        {"a process waits while a look at its file is queued, alone",
         {{0, Op::LookQueued, 11},
          {0, Op::LookQueued, 11},
          {1, Op::Awaits, 11, true},
          {1, Op::Awaits, 12, false},
          {2, Op::LookTaken, 11},
          {3, Op::Awaits, 11, true},
          {4, Op::LookTaken, 11},
          {5, Op::Awaits, 11, false}}},
        {"a decoy's writer waits until its decoy was looked at, or twice the wait",
         {{0, Op::Decoy, 11},
          {1, Op::Awaits, 11, true},
          {1, Op::Awaits, 12, false},
          {2, Op::DecoyWritten, 11},
          {3, Op::Awaits, 11, false},
          {10, Op::Decoy, 12},
          {1009, Op::Awaits, 12, true},
          {1011, Op::Awaits, 12, false}}},
    };
    for (const Case& c : cases)
        run(c);
}

TEST(WriterPacing, LetsParkedAccessesGoOneOfAPoolAtATime) {
    const Case cases[] = {
        {"a parked access goes once its file is judged",
         {{0, Op::Unjudged, 11, false, 1},
          {0, Op::Park, 11},
          {10, Op::Release, 0, false, 0, {}},
          {20, Op::Judged, 0, false, 1},
          {20, Op::Release, 0, false, 0, {11}}},
         1,
         0},
        {"one that waits too long goes, and its pool's files are waited for no more",
         {{0, Op::Unjudged, 11, false, 1},
          {0, Op::Park, 12},
          {499, Op::Release, 0, false, 0, {}},
          {500, Op::Release, 0, false, 0, {12}},
          {501, Op::Awaits, 11, false}},
         1,
         1},
        {"a pool's accesses go one at a time, a step apart or at the look at the last one's file",
         {{0, Op::Unjudged, 11, false, 1},
          {0, Op::Park, 11},
          {0, Op::Park, 12},
          {0, Op::Park, 13},
          {0, Op::Park, 21},
          {10, Op::Judged, 0, false, 1},
          {10, Op::Release, 0, false, 0, {11, 21}},
          {10, Op::StepEnd, 0, false, 0, {}, 60},
          {59, Op::Release, 0, false, 0, {}},
          {60, Op::Release, 0, false, 0, {12}},
          {70, Op::Looked, 12},
          {70, Op::Release, 0, false, 0, {13}}},
         3,
         0},
        {"a wait for the look alone is not counted and takes no step",
         {{0, Op::LookQueued, 11},
          {0, Op::Park, 11},
          {0, Op::Park, 12},
          {1, Op::Release, 0, false, 0, {12}},
          {2, Op::LookTaken, 11},
          {2, Op::Release, 0, false, 0, {11}},
          {2, Op::StepEnd, 0, false, 0, {}, -1}},
         0,
         0},
    };
    for (const Case& c : cases)
        run(c);
}

TEST(WriterPacing, TheSecondOfTwoWorkersComingAtOnceWaitsForTheFirstsStep) {
    const Case cases[] = {
        {"two writers of a pool a moment apart: the first is on its step",
         {{0, Op::Touch, 11, true},
          {10, Op::Touch, 12, true},
          {10, Op::Awaits, 12, true},
          {10, Op::Awaits, 11, false},
          {49, Op::Awaits, 13, true},
          {50, Op::Awaits, 12, false}}},
        {"the step ends at the look at what the first one wrote",
         {{0, Op::Touch, 11, true},
          {10, Op::Touch, 12, true},
          {20, Op::Looked, 11},
          {20, Op::Awaits, 12, false}}},
        {"a file the first one wrote that needs judging holds the pool instead",
         {{0, Op::Touch, 11, true},
          {10, Op::Touch, 12, true},
          {20, Op::Unjudged, 11, false, 1},
          {60, Op::Awaits, 12, true},
          {61, Op::Judged, 0, false, 1},
          {61, Op::Awaits, 12, false}}},
        {"no step for a reader, another program, or one that comes later",
         {{0, Op::Touch, 11, true},
          {10, Op::Touch, 12, false},
          {11, Op::Awaits, 12, false},
          {20, Op::Touch, 21, true},
          {21, Op::Awaits, 21, false},
          {100, Op::Touch, 13, true},
          {101, Op::Awaits, 13, false},
          {101, Op::Asked, 0, false, 0, {}, 1}}},
        {"one process alone, or the first after a look, asks nothing",
         {{0, Op::Touch, 11, true},
          {10, Op::Touch, 11, true},
          {20, Op::Looked, 11},
          {30, Op::Touch, 12, true},
          {31, Op::Asked, 0, false, 0, {}, 0},
          {31, Op::Awaits, 12, false}}},
    };
    for (const Case& c : cases)
        run(c);
}

}  // namespace
}  // namespace brenix::recovery
