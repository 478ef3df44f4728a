// The process behind a change, as the Linux watchers report it: fanotify
// names it (with a pidfd pin), inotify cannot.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/process_pin.h"
#include "platform/watcher.h"
#include "support/change_collector.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using testing::ChangeCollector;
using testing::TempDir;

// Checks which process a change is attributed to, on real files in temporary folders. This helper
// picks the backend just while the watcher is created, then begins watching the root; a null
// result means that either step failed, which one test relies on for a folder that does not exist.
// Changes reach the collector through its callback, and the tests wait there for each expected
// change before reading the records. The fanotify tests need root and are skipped otherwise.
std::unique_ptr<platform::FileWatcher> start(const std::string& backend, ChangeCollector& collector,
                                             const fs::path& root) {
    const testing::WatcherBackendChoice choice(backend);
    auto created = platform::create_file_watcher(collector.callback());
    if (!created) return nullptr;
    auto w = std::move(created.value());
    if (!w->watch(root)) return nullptr;
    return w;
}

// Runs `sh -c script` and returns its pid once it ended.
pid_t run_shell(const std::string& script) {
    // The child either becomes the shell or leaves through _exit, so it never returns into the
    // test program and runs none of its exit handlers.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Gives the first record of that kind whose first path matches. The pointer leads into the
// caller's vector, so it is good only while that vector lives unchanged.
const ChangeRecord* find(const std::vector<ChangeRecord>& rs, ChangeKind kind, const fs::path& p) {
    for (const auto& r : rs) {
        if (r.kind == kind && r.paths.at(0) == p) return &r;
    }
    return nullptr;
}

TEST(FanotifyWatcher, NamesTheWriterOfEveryKindOfChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
    TempDir dir;
    ChangeCollector collector;
    auto watcher = start("fanotify", collector, dir.path());
    ASSERT_TRUE(watcher);
    // Watching may have fallen back to inotify, which names no writer, so the backend in use is
    // settled before the writers are checked.
    ASSERT_EQ(watcher->health().backend, "fanotify");
    EXPECT_TRUE(watcher->health().fallback_reason.empty());

    // Written by this process (alive, so the pin and the executable are
    // there to read); renamed and removed by processes that are gone by the
    // time their change is read: their id is still named.
    const auto doc = dir / "a.doc";
    testing::write_file(doc, "hello");
    const pid_t writer = ::getpid();
    ASSERT_TRUE(collector.wait_for(ChangeKind::Create, doc));
    // With exec the shell turns into mv and keeps its pid, so the pid returned here is that of the
    // process that did the renaming. Without it mv could run as a child with another pid.
    const pid_t renamer = run_shell("exec mv '" + doc.string() + "' '" + doc.string() + ".locked'");
    ASSERT_TRUE(collector.wait_for(ChangeKind::Modify, dir / "a.doc.locked"));
    const pid_t remover = run_shell("exec rm '" + doc.string() + ".locked'");
    ASSERT_TRUE(collector.wait_for(ChangeKind::Remove, dir / "a.doc.locked"));

    // One snapshot taken after the last change; the pointers and the reference below all lead into
    // it.
    const auto rs = collector.records();
    struct Case {
        ChangeKind kind;
        fs::path path;
        pid_t pid;
    };
    // The rename counts twice, as a change of the old name and of the new one, and both must name
    // the same process.
    for (const Case& c :
         {Case{ChangeKind::Create, doc, writer}, Case{ChangeKind::Modify, doc, renamer},
          Case{ChangeKind::Modify, dir / "a.doc.locked", renamer},
          Case{ChangeKind::Remove, dir / "a.doc.locked", remover}}) {
        const ChangeRecord* r = find(rs, c.kind, c.path);
        ASSERT_NE(r, nullptr) << c.path;
        ASSERT_TRUE(r->writer) << c.path;
        EXPECT_EQ(r->writer->pid, static_cast<std::uint32_t>(c.pid)) << c.path;
    }
    const auto& mine = *find(rs, ChangeKind::Create, doc)->writer;
    EXPECT_EQ(mine.uid, ::geteuid());
    EXPECT_NE(mine.pin, nullptr);
    EXPECT_EQ(fs::path(mine.exe_path), fs::read_symlink("/proc/self/exe"));
}

TEST(FanotifyWatcher, ChangesOutsideTheRootsAreDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
    TempDir dir, beside;
    ChangeCollector collector;
    auto watcher = start("fanotify", collector, dir / "watched");
    ASSERT_FALSE(watcher);  // not there yet
    fs::create_directories(dir / "watched");
    watcher = start("fanotify", collector, dir / "watched");
    ASSERT_TRUE(watcher);
    // This folder's name begins with the watched one's, so comparing paths as bare text, without
    // the separator, would wrongly let it in.
    testing::write_file(dir / "watched-not/x.doc", "x");
    testing::write_file(beside / "y.doc", "y");
    // Written last, so the wait below comes after both outside writes were made.
    testing::write_file(dir / "watched/in.doc", "in");
    ASSERT_TRUE(collector.wait_for(ChangeKind::Create, dir / "watched/in.doc"));
    for (const auto& r : collector.records())
        EXPECT_TRUE(r.paths.at(0).string().starts_with((dir / "watched/").string())) << r.paths[0];
}

TEST(InotifyWatcher, IsUsedWhenAskedForAndNamesNobody) {
    TempDir dir;
    ChangeCollector collector;
    auto watcher = start("inotify", collector, dir.path());
    ASSERT_TRUE(watcher);
    EXPECT_EQ(watcher->health().backend, "inotify");
    testing::write_file(dir / "a.doc", "x");
    ASSERT_TRUE(collector.wait_for(ChangeKind::Create, dir / "a.doc"));
    // The wait above has succeeded, so there is a first record to read.
    EXPECT_FALSE(collector.records().front().writer);
}

}  // namespace
}  // namespace brenix
