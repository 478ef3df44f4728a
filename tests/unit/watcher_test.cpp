#include <gtest/gtest.h>

#include <fstream>

#include "platform/watcher.h"
#include "support/change_collector.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using testing::ChangeCollector;
using testing::TempDir;
using testing::write_file;

// Every case runs on each watcher the platform has (inotify and fanotify on
// Linux; fanotify falls back to inotify where it cannot start).
class Watcher : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        testing::use_watcher_backend(GetParam());
        auto created = platform::create_file_watcher(collector_.callback());
        ASSERT_TRUE(created) << created.error();
        watcher_ = std::move(created.value());
        ASSERT_TRUE(watcher_->watch(dir_.path()));
    }

    // A marker file written last: once it is seen, everything before it was too.
    void sync(const std::string& name = "zz-sync") {
        write_file(dir_ / name, "x");
        ASSERT_TRUE(collector_.wait_for(ChangeKind::Create, dir_ / name));
    }

    void TearDown() override { testing::use_watcher_backend(""); }

    TempDir dir_;
    ChangeCollector collector_;
    std::unique_ptr<platform::FileWatcher> watcher_;
};

TEST_P(Watcher, WrittenFileIsReportedOnceAfterItsWriterCloses) {
    const auto path = dir_ / "report.docx";
    std::ofstream writer(path, std::ios::binary);
    ASSERT_TRUE(writer);
    const std::string chunk(4096, 'a');
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(writer.write(chunk.data(), chunk.size()).flush());
    // Nothing while the writer still holds the file open.
    EXPECT_FALSE(collector_.wait_for(ChangeKind::Create, path, std::chrono::milliseconds(300)));
    writer.close();
    ASSERT_TRUE(collector_.wait_for(ChangeKind::Create, path));
    EXPECT_EQ(fs::file_size(path), 32768u);

    // Rewriting the existing file in place is a modification.
    write_file(path, "new content");
    ASSERT_TRUE(collector_.wait_for(ChangeKind::Modify, path));
    sync();
    const auto rs = collector_.records();
    EXPECT_EQ(ChangeCollector::count_in(rs, ChangeKind::Create, path), 1u);
    EXPECT_EQ(ChangeCollector::count_in(rs, ChangeKind::Modify, path), 1u);
}

TEST_P(Watcher, FileKeptOpenIsReportedOnceItSettles) {
    const auto path = dir_ / "held-open.log";
    std::ofstream writer(path, std::ios::binary);
    ASSERT_TRUE(writer.write("abc", 3).flush());
    EXPECT_TRUE(collector_.wait_for(ChangeKind::Create, path));
}

TEST_P(Watcher, RenameIsTwoModifiesOldFirstAndDeleteIsRemove) {
    write_file(dir_ / "a.txt", "hello");
    sync();
    collector_.clear();
    fs::rename(dir_ / "a.txt", dir_ / "a.txt.locked");
    ASSERT_TRUE(collector_.wait_for(ChangeKind::Modify, dir_ / "a.txt.locked"));
    const auto rs = collector_.records();
    ASSERT_GE(rs.size(), 2u);
    EXPECT_EQ(rs[0].kind, ChangeKind::Modify);
    EXPECT_EQ(rs[0].paths, std::vector<fs::path>{dir_ / "a.txt"});
    EXPECT_EQ(rs[1].paths, std::vector<fs::path>{dir_ / "a.txt.locked"});

    fs::remove(dir_ / "a.txt.locked");
    EXPECT_TRUE(collector_.wait_for(ChangeKind::Remove, dir_ / "a.txt.locked"));
    fs::permissions(dir_ / "zz-sync", fs::perms::owner_read);
    EXPECT_TRUE(collector_.wait_for(ChangeKind::Modify, dir_ / "zz-sync"));  // attributes
}

TEST_P(Watcher, CopiedFileIsOneCreateWithoutAModify) {
    // A copy sets the attributes while writing: that is part of the write.
    TempDir outside;
    write_file(outside / "src.doc", "contenido");
    fs::create_directories(dir_ / "copia");
    // The new folder watched before the copy: a file that the walk of a
    // folder just made finds while it is still being written is reported
    // as found, and its later writes as changes, depending on when the
    // kernel's events arrive; that is not what this test is about.
    write_file(dir_ / "copia/antes.txt", "x");
    ASSERT_TRUE(collector_.wait_for(ChangeKind::Create, dir_ / "copia/antes.txt"));
    fs::copy_file(outside / "src.doc", dir_ / "copia/src.doc");
    ASSERT_TRUE(collector_.wait_for(ChangeKind::Create, dir_ / "copia/src.doc"));
    sync();
    const auto rs = collector_.records();
    EXPECT_EQ(ChangeCollector::count_in(rs, ChangeKind::Create, dir_ / "copia/src.doc"), 1u);
    EXPECT_EQ(ChangeCollector::count_in(rs, ChangeKind::Modify, dir_ / "copia/src.doc"), 0u);
}

TEST_P(Watcher, FoldersCreatedLaterAreWatchedAtAnyDepth) {
    // Files written before the new folders' watches exist are reported too.
    fs::create_directories(dir_ / "a/b/c");
    write_file(dir_ / "a/b/c/early.doc", "early");
    ASSERT_TRUE(collector_.wait_for(ChangeKind::Create, dir_ / "a/b/c/early.doc"));
    // Once watched, later files are seen as usual.
    write_file(dir_ / "a/b/c/late.doc", "late");
    ASSERT_TRUE(collector_.wait_for(ChangeKind::Create, dir_ / "a/b/c/late.doc"));

    // Removed while still watched (see reveal_existing_folders).
    fs::remove_all(dir_ / "a");
    EXPECT_TRUE(collector_.wait_for(ChangeKind::Remove, dir_ / "a"));
}

TEST_P(Watcher, RenamedAndMovedInFoldersStayWatched) {
    if (testing::running_under_wine()) {
        GTEST_SKIP() << "Wine reports changes in a renamed folder under its old name and does "
                        "not watch a folder moved in from elsewhere";
    }
    fs::create_directories(dir_ / "a/b/c");
    write_file(dir_ / "a/b/c/early.doc", "early");
    ASSERT_TRUE(collector_.wait_for(ChangeKind::Create, dir_ / "a/b/c/early.doc"));

    // A renamed folder keeps being watched under its new name.
    fs::rename(dir_ / "a/b", dir_ / "a/renamed");
    write_file(dir_ / "a/renamed/c/after.doc", "x");
    ASSERT_TRUE(collector_.wait_for(ChangeKind::Create, dir_ / "a/renamed/c/after.doc"));

    // A folder moved in from outside is watched, and its files reported.
    TempDir outside;
    fs::create_directories(outside / "pack/inner");
    write_file(outside / "pack/inner/moved.doc", "m");
    fs::rename(outside / "pack", dir_ / "pack");
    ASSERT_TRUE(collector_.wait_for(ChangeKind::Create, dir_ / "pack/inner/moved.doc"));
    write_file(dir_ / "pack/inner/new.doc", "n");
    ASSERT_TRUE(collector_.wait_for(ChangeKind::Create, dir_ / "pack/inner/new.doc"));
}

TEST_P(Watcher, SymbolicLinkLoopsAreNotFollowed) {
    fs::create_directories(dir_ / "d");
    std::error_code ec;
    fs::create_directory_symlink(dir_.path(), dir_ / "d/loop", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), dir_ / "link-out");
    sync("after-links");
    write_file(elsewhere / "not-watched.doc", "x");
    write_file(dir_ / "d/inside.doc", "y");
    ASSERT_TRUE(collector_.wait_for(ChangeKind::Create, dir_ / "d/inside.doc"));
    for (const auto& r : collector_.records()) {
        EXPECT_EQ(r.paths.at(0).string().find("not-watched"), std::string::npos);
    }
    EXPECT_TRUE(collector_.failures().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, Watcher, ::testing::ValuesIn(testing::watcher_backends()));

class WatcherRoot : public ::testing::TestWithParam<std::string> {};

TEST_P(WatcherRoot, ExistingTreeIsWatchedAndFilesThereAreNotReported) {
    const testing::WatcherBackendChoice backend(GetParam());
    TempDir dir;
    fs::create_directories(dir / "x/y");
    write_file(dir / "x/y/old.doc", "old");
    ChangeCollector collector;
    auto watcher = platform::create_file_watcher(collector.callback());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher.value()->watch(dir.path()));
    testing::reveal_existing_folders(dir.path());
    write_file(dir / "x/y/new.doc", "new");
    ASSERT_TRUE(collector.wait_for(ChangeKind::Create, dir / "x/y/new.doc"));
    EXPECT_EQ(
        ChangeCollector::count_in(collector.records(), ChangeKind::Create, dir / "x/y/old.doc"),
        0u);
    EXPECT_FALSE(watcher.value()->watch(dir / "missing"));

    // Removed while still watched (see reveal_existing_folders).
    fs::remove_all(dir / "x");
    EXPECT_TRUE(collector.wait_for(ChangeKind::Remove, dir / "x"));
}

INSTANTIATE_TEST_SUITE_P(Backends, WatcherRoot, ::testing::ValuesIn(testing::watcher_backends()));

}  // namespace
}  // namespace brenix
