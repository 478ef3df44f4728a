// The hand-off every watcher uses between its reader and delivery threads,
// and the per-file index a watcher catches up with after missed changes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/change_handoff.h"
#include "platform/file_index.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChangeHandoff;
using platform::FileIndex;
using platform::FileStamp;
using Native = fs::path::string_type;

Native native(const char* text) {
    return fs::path(text).native();
}

// A callback that holds every delivery until opened, and keeps what it got.
class Gate {
  public:
    platform::FileWatcher::Callback callback() {
        return [this](platform::WatchEvent&& e) {
            std::unique_lock lock(mutex_);
            entered_ += 1;
            cv_.notify_all();
            cv_.wait(lock, [this] { return open_; });
            if (auto* r = std::get_if<ChangeRecord>(&e)) records_.push_back(*r);
            cv_.notify_all();
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits until the delivery thread holds its first record.
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [this] { return entered_ > 0; });
    }
    bool wait_records(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return records_.size() >= n; });
    }
    std::vector<ChangeRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    std::size_t entered_ = 0;
    std::vector<ChangeRecord> records_;
};

std::vector<std::string> names(const std::vector<ChangeRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs)
        out.push_back(r.paths.at(0).filename().string());
    return out;
}

TEST(ChangeHandoff, HoldsRecordsUpToItsByteBoundAndDropsNone) {
    Gate gate;
    const std::size_t record = ChangeHandoff::record_bytes(native("/w/f-00000"));
    ChangeHandoff handoff(gate.callback(), {1000ms, 100 * record});
    handoff.push_change(ChangeKind::Modify, native("/w/first"));
    ASSERT_TRUE(gate.wait_entered());  // delivery is now held inside the callback

    std::size_t pushed = 0;
    while (!handoff.full()) {
        char name[32];
        std::snprintf(name, sizeof name, "/w/f-%05zu", pushed++);
        handoff.push_change(ChangeKind::Modify, native(name));
        ASSERT_LT(pushed, 1000u) << "the bound is never reached";
    }
    EXPECT_EQ(pushed, 100u);
    EXPECT_GE(handoff.queued_bytes(), 100 * record);

    // A reader waiting for room goes on only once half of it is delivered.
    auto waiting = std::async(std::launch::async, [&] { return handoff.wait_for_room(); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    gate.open();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());

    ASSERT_TRUE(gate.wait_records(pushed + 1));
    const auto rs = gate.records();
    EXPECT_EQ(names(rs).front(), "first");
    EXPECT_EQ(names(rs).back(), "f-00099");
    EXPECT_EQ(handoff.queued_bytes(), 0u);
}

TEST(ChangeHandoff, CoalescesWaitingRepeatsAndPutsUrgentChangesFirst) {
    Gate gate;
    ChangeHandoff handoff(gate.callback(), {});
    handoff.push_change(ChangeKind::Modify, native("/w/first"));
    ASSERT_TRUE(gate.wait_entered());

    handoff.push_change(ChangeKind::Modify, native("/w/a"), /*content_changed=*/false);
    handoff.push_change(ChangeKind::Modify, native("/w/a"), false);
    handoff.push_change(ChangeKind::Modify, native("/w/b"), false);
    handoff.push_change(ChangeKind::Create, native("/w/a"));        // another kind: its own record
    handoff.push_change(ChangeKind::Modify, native("/w/b"), true);  // now the content changed
    handoff.push_change(ChangeKind::Modify, native("/w/c"), true, ChangeHandoff::Lane::Urgent);
    handoff.push_failure("lost some");
    EXPECT_EQ(handoff.queued_records(), 5u);
    gate.open();

    ASSERT_TRUE(gate.wait_records(5));
    const auto rs = gate.records();
    ASSERT_EQ(names(rs), (std::vector<std::string>{"first", "c", "a", "b", "a"}));
    EXPECT_EQ(rs[2].kind, ChangeKind::Modify);
    EXPECT_FALSE(rs[2].content_changed);
    EXPECT_TRUE(rs[3].content_changed);
    EXPECT_EQ(rs[4].kind, ChangeKind::Create);

    // Once delivered, the same change is queued again.
    handoff.push_change(ChangeKind::Modify, native("/w/a"), false);
    EXPECT_TRUE(gate.wait_records(6));
}

TEST(ChangeHandoff, ReportsAWriteWhenClosedOrSettledOnce) {
    Gate gate;
    gate.open();
    ChangeHandoff handoff(gate.callback(), {500ms, 1 << 20});
    const auto t0 = ChangeHandoff::Clock::now();
    EXPECT_FALSE(handoff.next_settle(t0));

    handoff.note_write(native("/w/new"), /*created=*/true, t0);
    handoff.note_write(native("/w/new"), false, t0 + 100ms);  // still a new file
    handoff.note_write(native("/w/held"), false, t0);
    handoff.note_write(native("/w/deleted"), false, t0);
    handoff.forget_write(native("/w/deleted"));
    EXPECT_TRUE(handoff.is_writing(native("/w/held")));
    EXPECT_EQ(handoff.next_settle(t0 + 100ms), 400ms);

    EXPECT_TRUE(handoff.finish_write(native("/w/new")));
    EXPECT_FALSE(handoff.finish_write(native("/w/new")));  // opened for writing, nothing written
    handoff.flush_settled(t0 + 499ms);
    handoff.flush_settled(t0 + 500ms);
    handoff.flush_settled(t0 + 2s);
    ASSERT_TRUE(gate.wait_records(2));
    std::this_thread::sleep_for(50ms);
    const auto rs = gate.records();
    ASSERT_EQ(names(rs), (std::vector<std::string>{"new", "held"}));
    EXPECT_EQ(rs[0].kind, ChangeKind::Create);
    EXPECT_EQ(rs[1].kind, ChangeKind::Modify);
    EXPECT_FALSE(handoff.next_settle(t0 + 2s));
}

TEST(ChangeHandoff, StopWakesAReaderWaitingForRoom) {
    Gate gate;  // never opened
    ChangeHandoff handoff(gate.callback(), {1000ms, 1});
    handoff.push_change(ChangeKind::Modify, native("/w/first"));
    ASSERT_TRUE(gate.wait_entered());
    handoff.push_change(ChangeKind::Modify, native("/w/second"));
    auto waiting = std::async(std::launch::async, [&] { return handoff.wait_for_room(); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    handoff.stop();
    EXPECT_FALSE(waiting.get());
    gate.open();  // lets the delivery thread end
}

FileStamp stamp(std::uint64_t inode, std::uint64_t size, std::int64_t mtime, std::int64_t ctime) {
    return FileStamp{inode, size, mtime, ctime};
}

TEST(FileIndex, RefreshSortsWhatChangedByUrgency) {
    FileIndex index;
    const Native dir = native("/w/docs");
    const auto walk = [](std::vector<std::pair<const char*, FileStamp>> files) {
        std::vector<FileIndex::Listed> out;
        for (const auto& [name, s] : files)
            out.push_back({native(name), s});
        return out;
    };
    // A folder never seen: every file is new.
    auto first = index.refresh(dir, walk({{"same", stamp(1, 10, 100, 100)},
                                          {"chmod", stamp(2, 10, 100, 100)},
                                          {"rewritten", stamp(3, 10, 100, 100)},
                                          {"renamed", stamp(4, 10, 100, 100)},
                                          {"deleted", stamp(5, 10, 100, 100)},
                                          {"replaced", stamp(6, 10, 100, 100)}}));
    EXPECT_EQ(first.new_names.size(), 6u);
    EXPECT_EQ(index.files(), 6u);

    auto second = index.refresh(dir, walk({{"same", stamp(1, 10, 100, 100)},
                                           {"chmod", stamp(2, 10, 100, 200)},
                                           {"rewritten", stamp(3, 20, 100, 200)},
                                           {"renamed.locked", stamp(4, 10, 100, 300)},
                                           {"replaced", stamp(9, 10, 100, 100)},
                                           {"brand-new", stamp(7, 1, 1, 1)}}));
    ASSERT_EQ(second.new_names.size(), 2u);
    std::map<Native, bool> fresh(second.new_names.begin(), second.new_names.end());
    EXPECT_FALSE(fresh.at(native("renamed.locked")));  // same inode, size and time
    EXPECT_TRUE(fresh.at(native("brand-new")));
    // Another inode under a known name: new content.
    std::set<Native> rewritten(second.rewritten.begin(), second.rewritten.end());
    EXPECT_EQ(rewritten, (std::set<Native>{native("replaced"), native("rewritten")}));
    EXPECT_EQ(second.touched, std::vector<Native>{native("chmod")});
    EXPECT_EQ(second.gone, 2u);  // "renamed" and "deleted"
    EXPECT_EQ(index.files(), 6u);

    // Kept current between walks: a walk that agrees finds nothing.
    index.set(dir, native("same"), stamp(1, 11, 101, 101));
    index.erase(dir, native("brand-new"));
    auto third = index.refresh(dir, walk({{"same", stamp(1, 11, 101, 101)},
                                          {"chmod", stamp(2, 10, 100, 200)},
                                          {"rewritten", stamp(3, 20, 100, 200)},
                                          {"renamed.locked", stamp(4, 10, 100, 300)},
                                          {"replaced", stamp(9, 10, 100, 100)}}));
    EXPECT_TRUE(third.new_names.empty());
    EXPECT_TRUE(third.rewritten.empty());
    EXPECT_TRUE(third.touched.empty());
    EXPECT_EQ(third.gone, 0u);
}

TEST(FileIndex, FoldersMoveAndGoWithEverythingBelow) {
    FileIndex index;
    index.set(native("/w/a"), native("f"), stamp(1, 1, 1, 1));
    index.set(native("/w/a/sub"), native("g"), stamp(2, 1, 1, 1));
    index.set(native("/w/a-b"), native("h"), stamp(3, 1, 1, 1));  // only shares a prefix

    index.rename_tree(native("/w/a"), native("/w/z"));
    EXPECT_FALSE(index.get(native("/w/a"), native("f")));
    EXPECT_EQ(index.get(native("/w/z"), native("f")), stamp(1, 1, 1, 1));
    EXPECT_EQ(index.get(native("/w/z/sub"), native("g")), stamp(2, 1, 1, 1));
    EXPECT_TRUE(index.get(native("/w/a-b"), native("h")));

    index.erase_tree(native("/w/z"));
    EXPECT_FALSE(index.has_folder(native("/w/z/sub")));
    EXPECT_TRUE(index.has_folder(native("/w/a-b")));
    EXPECT_EQ(index.files(), 1u);
}

TEST(FileIndex, KeepsNamesAddedAndRemovedOneByOne) {
    FileIndex index;
    const Native dir = native("/w/big");
    const auto name = [](int i) { return native(("n" + std::to_string(i)).c_str()); };
    for (int i = 0; i < 3000; ++i)
        index.set(dir, name(i), stamp(static_cast<std::uint64_t>(i), 1, 1, 1));
    for (int i = 0; i < 3000; i += 2)
        index.erase(dir, name(i));
    for (int i = 0; i < 3000; i += 4)  // some come back
        index.set(dir, name(i), stamp(7, 7, 7, 7));
    for (int i = 0; i < 3000; ++i) {
        const auto got = index.get(dir, name(i));
        if (i % 4 == 0) {
            EXPECT_EQ(got, stamp(7, 7, 7, 7)) << i;
        } else if (i % 2 == 0) {
            EXPECT_FALSE(got) << i;
        } else {
            EXPECT_EQ(got, stamp(static_cast<std::uint64_t>(i), 1, 1, 1)) << i;
        }
    }
    EXPECT_EQ(index.files(), 2250u);
    // A walk that agrees with what was kept finds nothing.
    std::vector<FileIndex::Listed> listed;
    for (int i = 0; i < 3000; ++i) {
        if (i % 4 == 0) listed.push_back({name(i), stamp(7, 7, 7, 7)});
        if (i % 2 == 1) listed.push_back({name(i), stamp(static_cast<std::uint64_t>(i), 1, 1, 1)});
    }
    const auto changes = index.refresh(dir, listed);
    EXPECT_TRUE(changes.new_names.empty());
    EXPECT_TRUE(changes.rewritten.empty());
    EXPECT_EQ(changes.gone, 0u);
}

TEST(FileIndex, StaysCompact) {
    FileIndex index;
    std::vector<FileIndex::Listed> listed;
    for (std::uint64_t i = 0; i < 10000; ++i)
        listed.push_back({native(("file-" + std::to_string(i)).c_str()), stamp(i, i, 1, 1)});
    for (int folder = 0; folder < 10; ++folder)
        index.refresh(native(("/w/folder-" + std::to_string(folder)).c_str()), listed);
    EXPECT_EQ(index.files(), 100000u);
    EXPECT_LE(index.bytes(), 100000u * 48);
}

}  // namespace
}  // namespace brenix
