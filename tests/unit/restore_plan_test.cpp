// The restore plan from a vault's records alone: which files are the
// attacker's, which kept copy gives each original back, and when the
// attacker was done with it. Each case is a sequence of names as the
// preserver records them, and the copies kept meanwhile.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "recovery/restore_plan.h"

namespace brenix::recovery {
namespace {

constexpr std::uint32_t kAttacker = 66;
constexpr std::uint32_t kUser = 7;

NameEvent name(NameKind kind, std::string path, std::int64_t at, std::uint32_t pid = kAttacker,
               std::string new_path = {}, std::uint64_t ino = 0) {
    NameEvent n;
    n.kind = kind;
    n.path = std::move(path);
    n.new_path = std::move(new_path);
    n.at_ns = at;
    n.pid = pid;
    n.ino = ino;
    return n;
}

VaultEntry kept(std::string path, std::int64_t at, std::uint64_t ino = 0,
                EntryKind kind = EntryKind::Copy) {
    VaultEntry e;
    e.id = at;
    e.kind = kind;
    e.path = std::move(path);
    e.at_ns = at;
    e.ino = ino;
    return e;
}

struct Case {
    const char* what;
    std::vector<NameEvent> names;
    std::vector<VaultEntry> entries;
    AttackScope scope;
    // The attacker's files, and each original with the time of the copy
    // that comes back (-1: none).
    std::vector<std::string> attacker_files;
    std::map<std::string, std::int64_t> originals;
};

AttackScope by_attacker() {
    AttackScope scope;
    scope.pids = {kAttacker};
    return scope;
}

TEST(RestorePlan, FindsTheAttackersFilesAndTheCopyOfEachOriginal) {
    using K = NameKind;
    AttackScope in_docs = by_attacker();
    in_docs.folder = "/d/docs";
    const std::vector<Case> cases = {
        {"written in place",
         {name(K::Write, "/d/a.doc", 20)},
         {kept("/d/a.doc", 10)},
         by_attacker(),
         {},
         {{"/d/a.doc", 10}}},
        {"renamed, then written under the new name",
         {name(K::Rename, "/d/a.doc", 20, kAttacker, "/d/a.doc.locked", 5),
          name(K::Write, "/d/a.doc.locked", 21, kAttacker, {}, 5)},
         {kept("/d/a.doc", 10, 5)},
         by_attacker(),
         {"/d/a.doc.locked"},
         {{"/d/a.doc", 10}}},
        {"a new file written next to its original, the original deleted",
         {name(K::Create, "/d/a.doc.enc", 20), name(K::Write, "/d/a.doc.enc", 21),
          name(K::Delete, "/d/a.doc", 22)},
         {kept("/d/a.doc", 15)},
         by_attacker(),
         {"/d/a.doc.enc"},
         {{"/d/a.doc", 15}}},
        {"a file made and removed again leaves nothing",
         {name(K::Create, "/d/tmp", 20), name(K::Delete, "/d/tmp", 21)},
         {},
         by_attacker(),
         {},
         {}},
        {"a copy kept after the first damage holds the attacker's work",
         {name(K::Write, "/d/a.doc", 20), name(K::Write, "/d/a.doc", 40)},
         {kept("/d/a.doc", 10), kept("/d/a.doc", 30)},
         by_attacker(),
         {},
         {{"/d/a.doc", 10}}},
        {"nothing kept in time",
         {name(K::Write, "/d/a.doc", 20)},
         {kept("/d/a.doc", 25)},
         by_attacker(),
         {},
         {{"/d/a.doc", -1}}},
        {"another user's process and another folder are not the attack",
         {name(K::Write, "/d/docs/a.doc", 20, kUser), name(K::Write, "/d/other/b.doc", 21),
          name(K::Write, "/d/docs/c.doc", 22)},
         {kept("/d/docs/a.doc", 10), kept("/d/other/b.doc", 10), kept("/d/docs/c.doc", 10)},
         in_docs,
         {},
         {{"/d/docs/c.doc", 10}}},
        {"a copy of another file once under the new name is not the original",
         {name(K::Rename, "/d/a.doc", 20, kAttacker, "/d/a.doc.x", 5),
          name(K::Write, "/d/a.doc.x", 21, kAttacker, {}, 5)},
         {kept("/d/a.doc.x", 15, 6), kept("/d/a.doc", 10, 5)},
         by_attacker(),
         {"/d/a.doc.x"},
         {{"/d/a.doc", 10}}},
        {"the attacker's own files in the vault are never a copy",
         {name(K::Write, "/d/a.doc", 20)},
         {kept("/d/a.doc", 10), kept("/d/a.doc", 15, 0, EntryKind::Attacker)},
         by_attacker(),
         {},
         {{"/d/a.doc", 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RestorePlan plan = plan_restore(c.names, c.entries, c.scope, 1000);
        std::vector<std::string> attacker_files;
        for (const auto& [file, pid] : plan.attacker_files) {
            attacker_files.push_back(file);
            EXPECT_EQ(pid, kAttacker) << file;
        }
        EXPECT_EQ(attacker_files, c.attacker_files);
        std::map<std::string, std::int64_t> originals;
        for (const auto& o : plan.originals)
            originals[o.path] = o.copy ? o.copy->at_ns : -1;
        EXPECT_EQ(originals, c.originals);
    }
}

TEST(RestorePlan, AFileChangedAfterTheAttackerWasDoneIsSomeoneElses) {
    // The attacker wrote a.doc at 20 and renamed b.doc at 30; the attack
    // ended at 50. A change after those times is not the attacker's.
    const std::vector<NameEvent> names = {
        name(NameKind::Write, "/d/a.doc", 20),
        name(NameKind::Rename, "/d/b.doc", 30, kAttacker, "/d/b.doc.x"),
        name(NameKind::Write, "/d/a.doc", 60),  // after the attack's end
    };
    const auto plan =
        plan_restore(names, {kept("/d/a.doc", 10), kept("/d/b.doc", 10)}, by_attacker(), 50);
    std::map<std::string, std::int64_t> done;
    for (const auto& o : plan.originals)
        done[o.path] = o.attacker_done_ns;
    EXPECT_EQ(done, (std::map<std::string, std::int64_t>{{"/d/a.doc", 50}, {"/d/b.doc", 30}}));

    // With no process known, the names up to the attack's end are its own.
    AttackScope anyone;
    const auto by_time = plan_restore(names, {kept("/d/a.doc", 10)}, anyone, 25);
    ASSERT_EQ(by_time.originals.size(), 1u);
    EXPECT_EQ(by_time.originals[0].path, "/d/a.doc");
    EXPECT_EQ(by_time.originals[0].attacker_done_ns, 20);
}

TEST(RestorePlan, FoldersAreComparedByWholeNames) {
    EXPECT_TRUE(is_below("/d/docs/a.doc", "/d/docs"));
    EXPECT_TRUE(is_below("/d/docs/a.doc", "/d/docs/"));
    EXPECT_TRUE(is_below("/d/docs", "/d/docs"));
    EXPECT_FALSE(is_below("/d/docs2/a.doc", "/d/docs"));
    EXPECT_FALSE(is_below("/d", "/d/docs"));
}

}  // namespace
}  // namespace brenix::recovery
