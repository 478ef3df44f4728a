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
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/change_handoff.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/watcher_backends.h"
#include "platform/linux/watcher_base.h"
#include "platform/linux/watcher_common.h"
#include "platform/watcher.h"

namespace brenix::platform {
namespace {

namespace fs = std::filesystem;

// A rename's two halves arrive as two events; a lone "moved from" is a move
// out of the watched tree once this much time passed without its partner.
constexpr auto kRenamePairWait = std::chrono::milliseconds(20);

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

using watcher_common::errno_text;
using watcher_common::is_under;

class InotifyWatcher final : public LinuxWatcher {
  public:
    InotifyWatcher(int inotify_fd, int wake_fd, Callback callback)
        : LinuxWatcher(inotify_fd, wake_fd, std::move(callback), "inotify") {
        start();
    }

    ~InotifyWatcher() override { stop(); }

  private:
    struct Watch {
        std::string path;
        bool is_file = false;
    };

    struct PendingMove {
        std::uint32_t cookie = 0;
        std::string path;
        bool is_dir = false;
        SteadyClock::time_point seen;
    };

    // ---- reader thread -------------------------------------------------

    void handle_events(char* buf, ssize_t len) override {
        for (char* p = buf; p < buf + len;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            handle_event(*ev);
            p += sizeof(inotify_event) + ev->len;
        }
    }

    // A lone "moved from" can only be told from one whose partner is unread
    // once the kernel queue is read to its end.
    std::optional<std::chrono::milliseconds> own_deadline() override {
        if (pending_move_) return kRenamePairWait;
        return std::nullopt;
    }

    void on_drained(SteadyClock::time_point now) override {
        if (pending_move_ && now - pending_move_->seen >= kRenamePairWait) resolve_lone_move();
    }

    void handle_event(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            note_overflow();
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

    // ---- the watched tree (tree_mutex_ held) ---------------------------

    // The root itself may be a link to a folder; nothing below it is followed.
    int add_root_watch_locked(const std::string& path, bool is_dir) {
        const int wd = ::inotify_add_watch(kernel_.get(), path.c_str(),
                                           is_dir ? kFolderMask & ~IN_ONLYDIR : kFileMask);
        if (wd >= 0) watches_[wd] = Watch{path, !is_dir};
        return wd;
    }

    bool needs_attach_locked(const Root& root) override {
        return !root.watched || !watches_.contains(root.wd);
    }

    // The watch `wd` no longer watches what is at a root's path: it was
    // removed, or the folder moved. Its watches go (unless a move inside an
    // outer watched tree took them along) and the root is looked for again,
    // with what it holds reported: those files were never judged where they
    // are now.
    void lose_root_locked(int wd, bool moved) {
        for (Root& root : roots_) {
            if (!root.watched || root.wd != wd) continue;
            const auto it = watches_.find(wd);
            const bool carried_off = moved && it != watches_.end() && it->second.path != root.path;
            if (!carried_off) remove_subtree_locked(root.path);
            root.watched = false;
            root.wd = -1;
            attach_root_locked(root, /*report_files=*/true);
        }
    }

    // Watches the root and the folders below it, or notes why it cannot.
    void attach_root_locked(Root& root, bool report_files) override {
        struct stat st {};
        if (!stat_root(root, st)) return;
        const bool is_dir = S_ISDIR(st.st_mode);
        const int wd = add_root_watch_locked(root.path, is_dir);
        if (wd < 0) {
            const int err = errno;
            root.watched = false;
            root.wd = -1;
            // Counted once per refusal, not at every look again.
            if (!root.refused) ++watches_refused_;
            root.refused = err != ENOENT && err != ENOTDIR;
            root.reason = errno_text(err);
            return;
        }
        root.wd = wd;
        note_watched(root);
        if (is_dir) {
            // The walk below indexes the files afresh.
            index_.erase_tree(root.path);
            walk_locked(root.path, report_files);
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

    // A folder below a root gets its own watch before it is walked. Gone
    // again already is no failure; a full watch table is.
    bool enter_folder_locked(const std::string& folder) override {
        const int wd =
            ::inotify_add_watch(kernel_.get(), folder.c_str(), kFolderMask | IN_DONT_FOLLOW);
        if (wd < 0) {
            if (errno != ENOENT && errno != ENOTDIR) note_refusal_locked(folder, errno);
            return false;
        }
        watches_[wd] = Watch{folder, false};
        return true;
    }

    void add_folder_locked(const std::string& path, bool report_files) {
        if (enter_folder_locked(path)) walk_locked(path, report_files);
    }

    // After an overflow: every folder now in the trees gets its watch (new
    // ones are reported with their files, as if just created), watches of
    // folders that left the trees unseen are dropped, and every file that
    // changed since it was last seen is reported.
    void rewalk_locked() override {
        std::unordered_set<int> seen;
        CatchUp found;
        for (Root& root : roots_)
            root.refused_below = 0;
        for (Root& root : roots_) {
            struct stat st {};
            if (!stat_root(root, st)) continue;
            const bool is_dir = S_ISDIR(st.st_mode);
            const int wd = add_root_watch_locked(root.path, is_dir);
            if (wd < 0) {
                // Looked for again like a lost root.
                attach_root_locked(root, /*report_files=*/true);
                continue;
            }
            const bool fresh = !root.watched || wd != root.wd;
            root.wd = wd;
            root.watched = true;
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
            ::inotify_rm_watch(kernel_.get(), it->first);
            it = watches_.erase(it);
        }
        push_catch_up(found);
    }

    void rewalk_folder_locked(const std::string& path, bool report, std::unordered_set<int>& seen,
                              CatchUp& found) {
        std::vector<std::string> folders;
        const auto files = list_folder(path, folders);
        // A folder the index lacks is new: all its files are, too.
        if (report) index_.erase_tree(path);
        catch_up_locked(path, files, report, found);
        for (const std::string& child : folders) {
            const int wd =
                ::inotify_add_watch(kernel_.get(), child.c_str(), kFolderMask | IN_DONT_FOLLOW);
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
                ::inotify_rm_watch(kernel_.get(), it->first);
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::unordered_map<int, Watch> watches_;

    // Reader thread only.
    std::optional<PendingMove> pending_move_;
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
