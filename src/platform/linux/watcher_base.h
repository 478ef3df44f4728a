// What the two Linux watchers share: the kernel descriptor and a wake-up, the
// hand-off, the roots and their health, the file index, the reader thread's
// loop, and the walks of a tree. A backend says how it reads one batch of its
// kernel's events, how it attaches a root and what it does for each folder a
// walk enters.
//
// Two threads: the reader drains the kernel queue and turns events into
// records; the hand-off's delivery thread passes them to the callback, which
// may block. The records waiting between them are bounded: with a consumer
// held up for long, the kernel queue overflows rather than this process's
// memory. After an overflow the roots are walked again and every file that
// changed since it was last seen is reported (see FileIndex).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/change_handoff.h"
#include "platform/file_index.h"
#include "platform/linux/unique_fd.h"
#include "platform/watcher.h"

namespace brenix::platform {

// The kernel says when a writer closes a file, and that is when a written
// file is reported; the settle time only covers writers that keep a file open
// (logs, databases), so it can be long without delaying anything else.
inline constexpr auto kWriteSettleTime = std::chrono::milliseconds(1000);
// How often a root that disappeared is looked for again.
inline constexpr auto kLostRootRecheck = std::chrono::milliseconds(500);
// Bytes of records waiting for delivery before the reader stops draining the
// kernel queue; it starts again once half of them are delivered.
inline constexpr std::size_t kHandoffBytes = std::size_t{32} << 20;

class LinuxWatcher : public FileWatcher {
  public:
    Status watch(const std::filesystem::path& root) final;
    WatcherHealth health() final;

  protected:
    using SteadyClock = std::chrono::steady_clock;

    // Takes both descriptors. The backend starts the reader at the end of
    // its constructor and stops it first thing in its destructor: the reader
    // calls the backend.
    LinuxWatcher(int kernel_fd, int wake_fd, Callback callback, const char* backend);
    ~LinuxWatcher() override;
    void start();
    void stop();

    // A path given to watch().
    struct Root {
        std::string path;
        bool watched = false;
        // Its own watch was refused (rather than nothing being there).
        bool refused = false;
        // Folders below it whose watch was refused.
        std::uint64_t refused_below = 0;
        // Why it is not watched, or why a folder below it is not.
        std::string reason;
        // inotify: the root's watch descriptor, -1 while not watched.
        int wd = -1;
        // fanotify: the path as the kernel spells it (links resolved).
        std::string real;
    };

    // What a walk after an overflow found to report, by urgency.
    struct CatchUp {
        std::vector<std::pair<std::string, bool>> new_names;  // path, content may be new
        std::vector<std::string> rewritten;
        std::vector<std::string> touched;
    };

    // ---- the backend's part --------------------------------------------

    // The events of one read() of the kernel descriptor (reader thread).
    virtual void handle_events(char* buf, ssize_t len) = 0;
    // Watches `root` and indexes what it holds (reporting it as created with
    // `report_files`), or notes why it cannot. tree_mutex_ held.
    virtual void attach_root_locked(Root& root, bool report_files) = 0;
    // Whether watch() must attach a root it already knows. tree_mutex_ held.
    virtual bool needs_attach_locked(const Root& root) { return !root.watched; }
    // Called for each folder a walk is about to enter; false leaves it out.
    // tree_mutex_ held.
    virtual bool enter_folder_locked(const std::string& folder);
    // After an overflow, once the queue is read to its end: the default
    // walks every watched root again. tree_mutex_ held.
    virtual void rewalk_locked();
    // How long the reader may wait for events before the backend has
    // something due (reader thread).
    virtual std::optional<std::chrono::milliseconds> own_deadline() { return std::nullopt; }
    // Once the kernel queue is read to its end (reader thread).
    virtual void on_drained(SteadyClock::time_point now);

    // ---- shared by the backends ----------------------------------------

    void wake();
    // The kernel queue overflowed: the trees are walked again (reader thread).
    void note_overflow();
    // False, with the root noted as missing, when nothing is at its path.
    static bool stat_root(Root& root, struct stat& st);
    static void note_watched(Root& root);

    // Records what the file at `path` is now. True unless the index already
    // held it with this size and modification time (then only attributes or
    // the name changed since). tree_mutex_ held, as for the rest below.
    bool index_file_locked(const std::string& path);
    void unindex_locked(const std::string& path, bool is_dir);
    // Indexes the tree below `path` (entering each folder below through the
    // backend); with `report_files`, everything in it is reported as created
    // (it came in unseen: moved in, a new folder, or a root found again).
    void walk_locked(const std::string& path, bool report_files);
    // Lists the files (not folders) of `folder` with what they are now, and
    // adds the folders in it to `folders`.
    static std::vector<FileIndex::Listed> list_folder(const std::string& folder,
                                                      std::vector<std::string>& folders);
    // Refreshes the index of `folder` from `files` and adds what changed to
    // `found`; with `all_new`, new names count as new content.
    void catch_up_locked(const std::string& folder, const std::vector<FileIndex::Listed>& files,
                         bool all_new, CatchUp& found);
    // Reports what a walk after an overflow found: new names first (the name
    // rules need no read), then rewritten files, then files whose attributes
    // alone may have changed (the change time also moves when content is
    // written back with its old size and time: these are judged in full too,
    // but last). Past the hand-off's bound if need be: at most one record for
    // each changed file.
    void push_catch_up(const CatchUp& found);

    bool inside_roots(const std::string& path);
    bool is_root(const std::string& path);
    void push_change(ChangeKind kind, const std::string& path) { handoff_.push_change(kind, path); }

    UniqueFd kernel_;
    UniqueFd wake_;
    ChangeHandoff handoff_;

    std::mutex tree_mutex_;
    std::vector<Root> roots_;
    FileIndex index_;
    std::uint64_t watches_refused_ = 0;
    std::uint64_t queue_overflows_ = 0;

  private:
    void read_loop();
    bool any_root_lost();

    const char* backend_;
    std::atomic<bool> stopping_{false};
    // Reader thread only.
    bool rewalk_pending_ = false;
    std::thread reader_;
};

}  // namespace brenix::platform
