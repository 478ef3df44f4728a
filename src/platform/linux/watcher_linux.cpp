// inotify watcher. inotify watches one folder per watch, so the tree below a
// root is walked and every folder gets its own watch; folders that appear
// later are added as they are seen, and the files that landed in them before
// their watch existed are reported as created.
//
// A root that is not there (not yet created, deleted, moved, unmounted) or
// whose watch the kernel refused is looked for again until it can be
// watched, then watched with its files reported. After a kernel queue
// overflow the roots are walked again: folders created meanwhile are watched,
// watches of folders removed meanwhile are dropped, and every file that
// changed since it was last seen is reported (see FileIndex).
//
// Two threads: a reader drains the kernel queue and turns events into
// records; the hand-off's delivery thread passes them to the callback, which
// may block. The records waiting between them are bounded: with a consumer
// held up for long, the kernel queue overflows rather than this process's
// memory.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/change_handoff.h"
#include "platform/file_index.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/watcher_backends.h"
#include "platform/linux/watcher_common.h"
#include "platform/watcher.h"

namespace brenix::platform {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The kernel says when a writer closes a file, and that is when a written
// file is reported; the settle time only covers writers that keep a file open
// (logs, databases), so it can be long without delaying anything else.
constexpr auto kWriteSettleTime = std::chrono::milliseconds(1000);
// A rename's two halves arrive as two events; a lone "moved from" is a move
// out of the watched tree once this much time passed without its partner.
constexpr auto kRenamePairWait = std::chrono::milliseconds(20);
// How often a root that disappeared is looked for again.
constexpr auto kLostRootRecheck = std::chrono::milliseconds(500);
// Bytes of records waiting for delivery before the reader stops draining the
// kernel queue; it starts again once half of them are delivered.
constexpr std::size_t kHandoffBytes = std::size_t{32} << 20;

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

using watcher_common::errno_text;
using watcher_common::is_under;
using watcher_common::nanoseconds;
using watcher_common::split;
using watcher_common::stamp_of;

class InotifyWatcher final : public FileWatcher {
  public:
    InotifyWatcher(int inotify_fd, int wake_fd, Callback callback)
        : inotify_(inotify_fd),
          wake_(wake_fd),
          handoff_(std::move(callback), {kWriteSettleTime, kHandoffBytes}) {
        reader_ = std::thread([this] { read_loop(); });
    }

    ~InotifyWatcher() override {
        stopping_ = true;
        handoff_.stop();
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
        reader_.join();
    }

    Status watch(const fs::path& root) override {
        std::unique_lock lock(tree_mutex_);
        const std::string path = root.string();
        auto known = std::find_if(roots_.begin(), roots_.end(),
                                  [&](const Root& r) { return r.path == path; });
        if (known == roots_.end()) {
            roots_.push_back(Root{path, -1, {}, false, 0});
            known = std::prev(roots_.end());
        }
        Root& r = *known;
        if (r.wd < 0 || !watches_.contains(r.wd)) attach_root_locked(r, /*report_files=*/false);
        if (r.wd >= 0) return Status::success();
        const std::string reason = r.reason;
        lock.unlock();
        // The reader looks for lost roots only while it knows of one.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
        return Failure{"cannot watch " + path + ": " + reason};
    }

    WatcherHealth health() override {
        WatcherHealth h;
        h.backend = "inotify";
        std::lock_guard lock(tree_mutex_);
        for (const Root& r : roots_) {
            RootHealth rh;
            rh.path = r.path;
            if (r.wd < 0) {
                rh.state = r.refused ? RootState::Refused : RootState::Missing;
                rh.reason = r.reason;
            } else if (r.refused_below > 0) {
                rh.state = RootState::Partial;
                rh.reason =
                    std::to_string(r.refused_below) + " subcarpetas sin vigilar: " + r.reason;
            } else {
                rh.state = RootState::Watched;
            }
            h.roots.push_back(std::move(rh));
        }
        h.watches_refused = watches_refused_;
        h.queue_overflows = queue_overflows_;
        return h;
    }

  private:
    struct Watch {
        std::string path;
        bool is_file = false;
    };

    // A path given to watch(); wd is -1 while it is not watched.
    struct Root {
        std::string path;
        int wd = -1;
        // Why it is not watched, or why a folder below it is not.
        std::string reason;
        // Its own watch was refused (rather than nothing being there).
        bool refused = false;
        // Folders below it whose watch was refused.
        std::uint64_t refused_below = 0;
    };

    struct PendingMove {
        std::uint32_t cookie = 0;
        std::string path;
        bool is_dir = false;
        SteadyClock::time_point seen;
    };

    // ---- reader thread -------------------------------------------------

    void read_loop() {
        alignas(inotify_event) char buf[64 * 1024];
        auto next_root_check = SteadyClock::now();
        for (;;) {
            if (!handoff_.wait_for_room()) break;
            int timeout = -1;
            if (pending_move_) {
                timeout = static_cast<int>(kRenamePairWait.count());
            } else if (const auto settle = handoff_.next_settle(SteadyClock::now())) {
                timeout = static_cast<int>(std::clamp<long long>(settle->count(), 1, 1000));
            }
            const bool roots_lost = any_root_lost();
            if (roots_lost) {
                const int recheck = static_cast<int>(kLostRootRecheck.count());
                timeout = timeout < 0 ? recheck : std::min(timeout, recheck);
            }
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            const int r = ::poll(fds, 2, timeout);
            if (r < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
                if (stop_requested()) break;
            }
            // Whether the kernel queue was read to its end: only then can a
            // lone "moved from" be told from one whose partner is unread.
            bool drained = true;
            if (r > 0 && (fds[0].revents & POLLIN)) {
                for (;;) {
                    if (handoff_.full()) {
                        drained = false;
                        break;
                    }
                    const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
                    if (n <= 0) break;
                    for (char* p = buf; p < buf + n;) {
                        auto* ev = reinterpret_cast<inotify_event*>(p);
                        handle_event(*ev);
                        p += sizeof(inotify_event) + ev->len;
                    }
                }
            }
            const auto now = SteadyClock::now();
            if (drained) {
                if (pending_move_ && now - pending_move_->seen >= kRenamePairWait) {
                    resolve_lone_move();
                }
                if (rewalk_pending_) {
                    rewalk_pending_ = false;
                    std::lock_guard lock(tree_mutex_);
                    rewalk_locked();
                }
            }
            for (const auto& path : handoff_.flush_settled(now)) {
                std::lock_guard lock(tree_mutex_);
                index_file_locked(path);
            }
            if (roots_lost && now >= next_root_check) {
                next_root_check = now + kLostRootRecheck;
                std::lock_guard lock(tree_mutex_);
                for (Root& root : roots_) {
                    if (root.wd < 0) restore_root_locked(root);
                }
            }
        }
    }

    bool stop_requested() { return stopping_.load(); }

    void handle_event(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            {
                std::lock_guard lock(tree_mutex_);
                ++queue_overflows_;
            }
            handoff_.push_failure("the kernel event queue overflowed; changes were missed");
            // Walked once the queue is read to its end, for a burst of overflows at once.
            rewalk_pending_ = true;
            return;
        }
        std::string dir;
        bool is_file_watch = false;
        {
            std::lock_guard lock(tree_mutex_);
            if (ev.mask & IN_IGNORED) {
                watches_.erase(ev.wd);
                lose_root_locked(ev.wd, /*moved=*/false);
                return;
            }
            const auto it = watches_.find(ev.wd);
            if (it == watches_.end()) return;
            dir = it->second.path;
            is_file_watch = it->second.is_file;
        }
        const bool is_dir = (ev.mask & IN_ISDIR) != 0;
        std::string path = dir;
        if (ev.len > 0 && ev.name[0] != '\0') {
            path += '/';
            path += ev.name;
        }

        // The partner of a pending "moved from" must come next; anything else
        // means the file left the tree.
        if (pending_move_ && !((ev.mask & IN_MOVED_TO) && ev.cookie == pending_move_->cookie)) {
            resolve_lone_move();
        }

        if (ev.mask & IN_MOVED_FROM) {
            handoff_.forget_write(path);
            pending_move_ = PendingMove{ev.cookie, path, is_dir, SteadyClock::now()};
            return;
        }
        if (ev.mask & IN_MOVED_TO) {
            if (pending_move_ && pending_move_->cookie == ev.cookie) {
                const PendingMove from = *pending_move_;
                pending_move_.reset();
                if (from.is_dir) {
                    rename_subtree(from.path, path);
                } else {
                    std::lock_guard lock(tree_mutex_);
                    unindex_locked(from.path, false);
                    index_file_locked(path);
                }
                push_change(ChangeKind::Modify, from.path);
                push_change(ChangeKind::Modify, path);
            } else if (is_dir) {
                // Moved in from outside: watch it and report what it holds.
                push_change(ChangeKind::Create, path);
                std::lock_guard lock(tree_mutex_);
                add_folder_locked(path, /*report_files=*/true);
            } else {
                {
                    std::lock_guard lock(tree_mutex_);
                    index_file_locked(path);
                }
                push_change(ChangeKind::Create, path);
            }
            return;
        }
        if (ev.mask & IN_CREATE) {
            if (is_dir) {
                push_change(ChangeKind::Create, path);
                std::lock_guard lock(tree_mutex_);
                add_folder_locked(path, /*report_files=*/true);
            } else {
                handoff_.note_write(path, /*created=*/true, SteadyClock::now());
            }
            return;
        }
        if (ev.mask & IN_MODIFY) {
            handoff_.note_write(path, /*created=*/false, SteadyClock::now());
            return;
        }
        if (ev.mask & IN_CLOSE_WRITE) {
            // Nothing held: opened for writing, nothing written.
            if (handoff_.finish_write(path)) {
                std::lock_guard lock(tree_mutex_);
                index_file_locked(path);
            }
            return;
        }
        if (ev.mask & IN_ATTRIB) {
            if (handoff_.is_writing(path)) return;  // reported when the writer is done
            if (is_dir && ev.len == 0) return;      // the watched folder itself
            bool content_changed = true;
            if (!is_dir && !is_file_watch) {
                // No write seen: if size and modification time are as they
                // were, only the attributes changed.
                std::lock_guard lock(tree_mutex_);
                content_changed = index_file_locked(path);
            }
            handoff_.push_change(ChangeKind::Modify, path, content_changed);
            return;
        }
        if (ev.mask & IN_DELETE) {
            handoff_.forget_write(path);
            {
                std::lock_guard lock(tree_mutex_);
                unindex_locked(path, is_dir);
            }
            push_change(ChangeKind::Remove, path);
            return;
        }
        if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && is_file_watch) {
            push_change((ev.mask & IN_DELETE_SELF) ? ChangeKind::Remove : ChangeKind::Modify, path);
        }
        if (ev.mask & IN_MOVE_SELF) {
            std::lock_guard lock(tree_mutex_);
            lose_root_locked(ev.wd, /*moved=*/true);
        }
    }

    void resolve_lone_move() {
        const PendingMove from = *pending_move_;
        pending_move_.reset();
        {
            std::lock_guard lock(tree_mutex_);
            if (from.is_dir) remove_subtree_locked(from.path);
            unindex_locked(from.path, from.is_dir);
        }
        push_change(ChangeKind::Remove, from.path);
    }

    // ---- the file index (tree_mutex_ held) ------------------------------

    // Records what the file at `path` is now. True unless the index already
    // held it with this size and modification time (then only attributes or
    // the name changed since).
    bool index_file_locked(const std::string& path) {
        return watcher_common::index_file(index_, path);
    }

    void unindex_locked(const std::string& path, bool is_dir) {
        watcher_common::unindex(index_, path, is_dir);
    }

    // Lists the files (not folders) of `folder` with what they are now, and
    // calls `on_folder` for each folder in it.
    template <class OnFolder>
    std::vector<FileIndex::Listed> list_folder(const std::string& folder, OnFolder&& on_folder) {
        std::vector<FileIndex::Listed> files;
        std::error_code ec;
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string child = it->path().string();
            struct stat st {};
            if (::lstat(child.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                on_folder(std::move(child));
            } else {
                files.push_back({it->path().filename().native(), stamp_of(st)});
            }
        }
        return files;
    }

    // ---- the watched tree (tree_mutex_ held) ---------------------------

    // The root itself may be a link to a folder; nothing below it is followed.
    int add_root_watch_locked(const std::string& path, bool is_dir) {
        const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(),
                                           is_dir ? kFolderMask & ~IN_ONLYDIR : kFileMask);
        if (wd >= 0) watches_[wd] = Watch{path, !is_dir};
        return wd;
    }

    bool any_root_lost() {
        std::lock_guard lock(tree_mutex_);
        return std::any_of(roots_.begin(), roots_.end(), [](const Root& r) { return r.wd < 0; });
    }

    // The watch `wd` no longer watches what is at a root's path: it was
    // removed, or the folder moved. Its watches go (unless a move inside an
    // outer watched tree took them along) and the root is looked for again.
    void lose_root_locked(int wd, bool moved) {
        for (Root& root : roots_) {
            if (root.wd != wd) continue;
            const auto it = watches_.find(wd);
            const bool carried_off = moved && it != watches_.end() && it->second.path != root.path;
            if (!carried_off) remove_subtree_locked(root.path);
            root.wd = -1;
            restore_root_locked(root);
        }
    }

    // Watches a lost root again if something is at its path, and reports what
    // it holds: those files were never judged where they are now.
    void restore_root_locked(Root& root) { attach_root_locked(root, /*report_files=*/true); }

    // Watches the root and the folders below it, or notes why it cannot.
    void attach_root_locked(Root& root, bool report_files) {
        struct stat st {};
        if (::stat(root.path.c_str(), &st) != 0) {
            root.wd = -1;
            root.refused = false;
            root.reason = errno_text(errno);
            return;
        }
        const bool is_dir = S_ISDIR(st.st_mode);
        const int wd = add_root_watch_locked(root.path, is_dir);
        if (wd < 0) {
            const int err = errno;
            root.wd = -1;
            // Counted once per refusal, not at every look again.
            if (!root.refused) ++watches_refused_;
            root.refused = err != ENOENT && err != ENOTDIR;
            root.reason = errno_text(err);
            return;
        }
        root.wd = wd;
        root.refused = false;
        root.refused_below = 0;
        root.reason.clear();
        if (is_dir) {
            // The walk below indexes the files afresh.
            index_.erase_tree(root.path);
            add_subtree_locked(root.path, report_files);
        } else if (report_files) {
            push_change(ChangeKind::Create, root.path);
        }
    }

    // The kernel refused to watch `folder`, below one of the roots.
    void note_refusal_locked(const std::string& folder, int err) {
        ++watches_refused_;
        for (Root& root : roots_) {
            if (!is_under(folder, root.path)) continue;
            ++root.refused_below;
            root.reason = errno_text(err);
        }
        handoff_.push_failure("cannot watch " + folder + ": " + errno_text(err));
    }

    // What a re-walk found to report, by urgency.
    struct CatchUp {
        std::vector<std::pair<std::string, bool>> new_names;  // path, content may be new
        std::vector<std::string> rewritten;
        std::vector<std::string> touched;
    };

    // After an overflow: every folder now in the trees gets its watch (new
    // ones are reported with their files, as if just created), watches of
    // folders that left the trees unseen are dropped, and every file that
    // changed since it was last seen is reported: new names first (the name
    // rules need no read), then rewritten files, then files whose attributes
    // alone may have changed. What it finds goes to the hand-off at once,
    // past its bound if need be: at most one record for each changed file.
    void rewalk_locked() {
        std::unordered_set<int> seen;
        CatchUp found;
        for (Root& root : roots_)
            root.refused_below = 0;
        for (Root& root : roots_) {
            struct stat st {};
            if (::stat(root.path.c_str(), &st) != 0) {
                root.wd = -1;
                root.refused = false;
                root.reason = errno_text(errno);
                continue;
            }
            const bool is_dir = S_ISDIR(st.st_mode);
            const int wd = add_root_watch_locked(root.path, is_dir);
            if (wd < 0) {
                // Looked for again like a lost root.
                attach_root_locked(root, /*report_files=*/true);
                continue;
            }
            const bool fresh = wd != root.wd;
            root.wd = wd;
            seen.insert(wd);
            if (is_dir) {
                rewalk_folder_locked(root.path, fresh, seen, found);
            } else if (fresh) {
                push_change(ChangeKind::Create, root.path);
            }
        }
        std::unordered_set<std::string> walked;
        for (const auto& [wd, w] : watches_) {
            if (seen.contains(wd)) walked.insert(w.path);
        }
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (seen.contains(it->first)) {
                ++it;
                continue;
            }
            // A folder now at the same path was indexed by the walk.
            if (!walked.contains(it->second.path)) index_.erase_folder(it->second.path);
            ::inotify_rm_watch(inotify_.get(), it->first);
            it = watches_.erase(it);
        }
        for (const auto& [path, content] : found.new_names) {
            handoff_.push_change(ChangeKind::Create, path, content, ChangeHandoff::Lane::Urgent);
        }
        for (const auto& path : found.rewritten)
            handoff_.push_change(ChangeKind::Modify, path);
        // The change time also moves when content is written back with its
        // old size and time: these are judged in full too, but last.
        for (const auto& path : found.touched)
            handoff_.push_change(ChangeKind::Modify, path);
    }

    void rewalk_folder_locked(const std::string& path, bool report, std::unordered_set<int>& seen,
                              CatchUp& found) {
        std::vector<std::string> folders;
        const auto files =
            list_folder(path, [&](std::string child) { folders.push_back(std::move(child)); });
        // A folder the index lacks is new: all its files are, too.
        if (report) index_.erase_tree(path);
        auto changes = index_.refresh(path, files);
        for (auto& [name, content] : changes.new_names) {
            found.new_names.emplace_back(path + '/' + name, content || report);
        }
        for (const auto& name : changes.rewritten)
            found.rewritten.push_back(path + '/' + name);
        for (const auto& name : changes.touched)
            found.touched.push_back(path + '/' + name);

        for (const std::string& child : folders) {
            const int wd =
                ::inotify_add_watch(inotify_.get(), child.c_str(), kFolderMask | IN_DONT_FOLLOW);
            if (wd < 0) {
                if (errno != ENOENT && errno != ENOTDIR) note_refusal_locked(child, errno);
                continue;
            }
            // A folder met twice (a bind mount of an outer one) is walked once.
            if (!seen.insert(wd).second) continue;
            const bool fresh = report || !watches_.contains(wd);
            // Also mends the path of a folder that was renamed unseen.
            watches_[wd] = Watch{child, false};
            if (fresh) push_change(ChangeKind::Create, child);
            rewalk_folder_locked(child, fresh, seen, found);
        }
    }

    void add_folder_locked(const std::string& path, bool report_files) {
        const int wd =
            ::inotify_add_watch(inotify_.get(), path.c_str(), kFolderMask | IN_DONT_FOLLOW);
        if (wd < 0) {
            // Gone again already is no failure; a full watch table is.
            if (errno != ENOENT && errno != ENOTDIR) note_refusal_locked(path, errno);
            return;
        }
        watches_[wd] = Watch{path, false};
        add_subtree_locked(path, report_files);
    }

    // Watches every folder below `path` (its own watch is in place) and
    // indexes the files. With `report_files`, files found are reported as
    // created: they appeared before the watch could see them.
    void add_subtree_locked(const std::string& path, bool report_files) {
        std::vector<std::string> folders;
        const auto files =
            list_folder(path, [&](std::string child) { folders.push_back(std::move(child)); });
        index_.refresh(path, files);
        if (report_files) {
            for (const auto& f : files)
                push_change(ChangeKind::Create, path + '/' + f.name);
        }
        for (const std::string& child : folders) {
            if (report_files) push_change(ChangeKind::Create, child);
            add_folder_locked(child, report_files);
        }
    }

    void rename_subtree(const std::string& from, const std::string& to) {
        std::lock_guard lock(tree_mutex_);
        for (auto& [wd, w] : watches_) {
            if (is_under(w.path, from)) w.path = to + w.path.substr(from.size());
        }
        index_.rename_tree(from, to);
    }

    void remove_subtree_locked(const std::string& path) {
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (is_under(it->second.path, path)) {
                ::inotify_rm_watch(inotify_.get(), it->first);
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void push_change(ChangeKind kind, const std::string& path) { handoff_.push_change(kind, path); }

    UniqueFd inotify_;
    UniqueFd wake_;
    ChangeHandoff handoff_;

    std::mutex tree_mutex_;
    std::unordered_map<int, Watch> watches_;
    std::vector<Root> roots_;
    FileIndex index_;
    std::uint64_t watches_refused_ = 0;
    std::uint64_t queue_overflows_ = 0;

    std::atomic<bool> stopping_{false};

    // Reader thread only.
    std::optional<PendingMove> pending_move_;
    bool rewalk_pending_ = false;

    std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> create_inotify_watcher(FileWatcher::Callback callback) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return Failure{"inotify: " + errno_text(errno)};
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int err = errno;
        ::close(fd);
        return Failure{"eventfd: " + errno_text(err)};
    }
    return std::unique_ptr<FileWatcher>(new InotifyWatcher(fd, wake, std::move(callback)));
}

}  // namespace brenix::platform
