// Who is the writer, from a process table of the test's own.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/writers.h"

namespace brenix {
namespace {

constexpr std::uint32_t kAlice = 1000;
constexpr std::uint32_t kBob = 1001;

// 10 is a login shell (its session's leader); 20 a tool it started, which
// started workers 21 and 22, of which 22 started 23. 30 runs another program
// under the same shell. 40 is a daemon of root's with a worker 41 working
// for Alice; 50 a process of Bob's running Alice's tool.
const std::map<std::uint32_t, ProcessKin> kTable = {
    {10, {1, "/usr/bin/bash", kAlice, 10}}, {20, {10, "/usr/bin/enc", kAlice, 10}},
    {21, {20, "/usr/bin/enc", kAlice, 10}}, {22, {20, "/usr/bin/enc", kAlice, 10}},
    {23, {22, "/usr/bin/enc", kAlice, 10}}, {30, {10, "/usr/bin/other", kAlice, 10}},
    {40, {1, "/usr/sbin/srv", 0, 40}},      {41, {40, "/usr/sbin/srv", kAlice, 40}},
    {50, {20, "/usr/bin/enc", kBob, 10}},   {60, {1, "/usr/bin/enc", kAlice, 60}},
    {61, {60, "/usr/bin/enc", kAlice, 60}}, {70, {69, "", kAlice, 0}},
};

std::optional<ProcessKin> kin(std::uint32_t pid) {
    const auto it = kTable.find(pid);
    if (it == kTable.end()) return std::nullopt;
    return it->second;
}

TEST(Writers, APoolClimbsToItsEldestProcessOfTheSameProgram) {
    const struct {
        std::uint32_t pid;
        std::uint32_t eldest;
        const char* why;
    } cases[] = {
        {23, 20, "a worker's worker climbs to the tool the shell started"},
        {21, 20, "a worker climbs to its parent"},
        {20, 20, "the eldest is itself"},
        {30, 30, "another program under the same shell is its own"},
        {41, 41, "no climb to another user's process"},
        {50, 50, "no climb from another user's process"},
        {61, 61, "no climb to a session leader"},
        {70, 70, "an unknown program is its own"},
        {99, 99, "a process that is gone is its own"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eldest_same_program(c.pid, kin), c.eldest) << c.why;
    // Who may not join (a protected process) ends the climb below it.
    EXPECT_EQ(eldest_same_program(23, kin, [](std::uint32_t p) { return p != 20; }), 22u);
}

TEST(Writers, ProcessesFoundWritingAreOneWriterOnlyWhenOneProgram) {
    const struct {
        std::vector<std::uint32_t> found;
        std::optional<std::uint32_t> writer;
        const char* why;
    } cases[] = {
        {{21}, 21, "one process"},
        {{23, 22, 21}, 21, "workers of one pool: the lowest that none of the others descends from"},
        {{23, 22}, 22, "a worker and its own worker: the parent"},
        {{20, 21, 22}, 20, "a pool with its parent"},
        {{21, 30}, std::nullopt, "two programs are no evidence"},
        {{99, 21}, std::nullopt, "the first one gone"},
        {{}, std::nullopt, "nobody"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(one_writer(c.found, kin), c.writer) << c.why;
}

TEST(Writers, APoolIsOneProgramUnderOneParent) {
    EXPECT_EQ(pool_key(21, 20, "/usr/bin/enc"), pool_key(22, 20, "/usr/bin/enc"));
    EXPECT_NE(pool_key(21, 20, "/usr/bin/enc"), pool_key(31, 30, "/usr/bin/enc"));
    EXPECT_NE(pool_key(21, 20, "/usr/bin/enc"), pool_key(22, 20, "/usr/bin/other"));
    // Started by init, or of an unknown program or parent: alone.
    EXPECT_NE(pool_key(40, 1, "/usr/sbin/srv"), pool_key(42, 1, "/usr/sbin/srv"));
    EXPECT_NE(pool_key(70, 69, ""), pool_key(71, 69, ""));
    EXPECT_NE(pool_key(72, 0, "/usr/bin/enc"), pool_key(73, 0, "/usr/bin/enc"));
}

}  // namespace
}  // namespace brenix
