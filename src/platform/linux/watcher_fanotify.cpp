// fanotify watcher, for a guard with CAP_SYS_ADMIN. One mark per filesystem
// that holds a root sees every change on it, each with the directory (as a
// file handle) and name it happened to, and the process that made it as a
// pidfd. Changes outside the roots are dropped first thing on the reader
// thread; the rest go through the same hand-off as the inotify watcher's, so
// written files are settled, repeats coalesced and the backlog bounded alike.
//
// Directory handles are turned into paths through open_by_handle_at and
// remembered; a directory renamed anywhere forgets what was remembered, so a
// path never outlives the name it was read from.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/change_handoff.h"
#include "platform/linux/fanotify_events.h"
#include "platform/linux/process_pin.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/watcher_backends.h"
#include "platform/linux/watcher_base.h"
#include "platform/linux/watcher_common.h"
#include "platform/watcher.h"

namespace brenix::platform {
namespace {

namespace fs = std::filesystem;

// Directory paths remembered at most; all are forgotten past this.
constexpr std::size_t kPathCacheLimit = 65536;

constexpr std::uint64_t kMask =
    FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_ONDIR;

using watcher_common::errno_text;
using watcher_common::is_under;

std::string fsid_key(const __kernel_fsid_t& id) {
    return std::string(reinterpret_cast<const char*>(&id), sizeof id);
}

class FanotifyWatcher final : public LinuxWatcher {
  public:
    FanotifyWatcher(int fan_fd, int wake_fd, Callback callback)
        : LinuxWatcher(fan_fd, wake_fd, std::move(callback), "fanotify") {
        start();
    }

    ~FanotifyWatcher() override { stop(); }

  private:
    void handle_events(char* buf, ssize_t len) override {
        for_each_fanotify_event(buf, len,
                                [this](const fanotify_event_metadata& ev) { handle_event(ev); });
    }

    void handle_event(const fanotify_event_metadata& ev) {
        FanotifyInfo info = read_fanotify_info(ev);
        // The pidfd is ours to close whatever becomes of the event.
        UniqueFd pidfd(info.pidfd);
        const auto& place = info.place;
        const auto& old_place = info.old_place;
        const auto& new_place = info.new_place;
        if (ev.mask & FAN_Q_OVERFLOW) {
            note_overflow();
            return;
        }
        const bool is_dir = (ev.mask & FAN_ONDIR) != 0;

        if (ev.mask & FAN_RENAME) {
            // Any directory renamed anywhere makes remembered paths suspect.
            std::optional<std::string> from, to;
            if (old_place) from = path_of(*old_place);
            if (new_place) to = path_of(*new_place);
            if (is_dir) dir_paths_.clear();
            const bool from_in = from && inside_roots(*from);
            const bool to_in = to && inside_roots(*to);
            if (!from_in && !to_in) return;
            if (from_in) handoff_.forget_write(*from);
            if (from_in && to_in) {
                {
                    std::lock_guard lock(tree_mutex_);
                    if (is_dir) {
                        index_.rename_tree(*from, *to);
                    } else {
                        unindex_locked(*from, false);
                        index_file_locked(*to);
                    }
                }
                auto writer = writer_of(ev, std::move(pidfd));
                handoff_.push_change(ChangeKind::Modify, *from, true, ChangeHandoff::Lane::Normal,
                                     writer);
                handoff_.push_change(ChangeKind::Modify, *to, true, ChangeHandoff::Lane::Normal,
                                     std::move(writer));
            } else if (from_in) {
                {
                    std::lock_guard lock(tree_mutex_);
                    unindex_locked(*from, is_dir);
                    lose_root_at_locked(*from);
                }
                handoff_.push_change(ChangeKind::Remove, *from, true, ChangeHandoff::Lane::Normal,
                                     writer_of(ev, std::move(pidfd)));
            } else {
                handoff_.push_change(ChangeKind::Create, *to, true, ChangeHandoff::Lane::Normal,
                                     writer_of(ev, std::move(pidfd)));
                std::lock_guard lock(tree_mutex_);
                if (is_dir) {
                    walk_locked(*to, /*report_files=*/true);
                } else {
                    index_file_locked(*to);
                }
            }
            return;
        }

        if (!place) return;
        const auto found = path_of(*place);
        if (!found || !inside_roots(*found)) return;
        const std::string& path = *found;

        if (ev.mask & FAN_CREATE) {
            if (is_dir) {
                handoff_.push_change(ChangeKind::Create, path, true, ChangeHandoff::Lane::Normal,
                                     writer_of(ev, std::move(pidfd)));
            } else {
                handoff_.note_write(path, /*created=*/true, SteadyClock::now(),
                                    writer_of(ev, std::move(pidfd)));
            }
        }
        if (ev.mask & FAN_MODIFY) {
            // One writer per held write is enough: repeats of the same
            // process are not looked up again.
            handoff_.note_write(path, /*created=*/false, SteadyClock::now(),
                                writer_of(ev, std::move(pidfd)));
        }
        // Before the close: one event may carry a whole write (create,
        // modify, attributes, close), and attributes set while writing are
        // part of the write.
        if ((ev.mask & FAN_ATTRIB) && !handoff_.is_writing(path) && !is_root(path)) {
            bool content_changed = true;
            if (!is_dir) {
                std::lock_guard lock(tree_mutex_);
                content_changed = index_file_locked(path);
            }
            handoff_.push_change(ChangeKind::Modify, path, content_changed,
                                 ChangeHandoff::Lane::Normal, writer_of(ev, std::move(pidfd)));
        }
        if (ev.mask & FAN_CLOSE_WRITE) {
            if (handoff_.finish_write(path, writer_of(ev, std::move(pidfd)))) {
                std::lock_guard lock(tree_mutex_);
                index_file_locked(path);
            }
        }
        if (ev.mask & FAN_DELETE) {
            handoff_.forget_write(path);
            {
                std::lock_guard lock(tree_mutex_);
                unindex_locked(path, is_dir);
                if (is_dir) lose_root_at_locked(path);
            }
            handoff_.push_change(ChangeKind::Remove, path, true, ChangeHandoff::Lane::Normal,
                                 writer_of(ev, std::move(pidfd)));
        }
    }

    // The writer of an event, with its pidfd as the pin. A process seen last
    // time, still alive, is not read from /proc again.
    std::optional<ChangeWriter> writer_of(const fanotify_event_metadata& ev, UniqueFd pidfd) {
        if (ev.pid <= 0) return std::nullopt;
        const auto pid = static_cast<std::uint32_t>(ev.pid);
        if (last_writer_ && last_writer_->pid == pid && !pidfd) return last_writer_;
        if (last_writer_ && last_writer_->pid == pid && pidfd) {
            // Same id: the same process unless the one remembered has ended.
            const auto* pin = static_cast<const PidfdPin*>(last_writer_->pin.get());
            pollfd pfd{pin ? pin->fd() : -1, POLLIN, 0};
            if (pin && ::poll(&pfd, 1, 0) == 0) return last_writer_;
        }
        std::shared_ptr<const ProcessPin> pin;
        if (pidfd) pin = std::make_shared<PidfdPin>(pidfd.release());
        last_writer_ = describe_writer(pid, std::move(pin));
        return last_writer_;
    }

    // ---- paths ---------------------------------------------------------

    std::optional<std::string> path_of(const FanotifyPlace& place) {
        std::string dir;
        const std::string key = place.dir_key();
        if (const auto it = dir_paths_.find(key); it != dir_paths_.end()) {
            dir = it->second;
        } else {
            const int mount = mount_fd(*place.fsid);
            if (mount < 0) return std::nullopt;
            const int fd = ::open_by_handle_at(mount, const_cast<file_handle*>(place.handle),
                                               O_PATH | O_CLOEXEC);
            if (fd < 0) return std::nullopt;
            char target[4096];
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            ::close(fd);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
            dir.assign(target, static_cast<std::size_t>(n));
            if (dir.ends_with(" (deleted)")) return std::nullopt;
            if (dir_paths_.size() >= kPathCacheLimit) dir_paths_.clear();
            dir_paths_.emplace(key, dir);
        }
        std::string path = dir;
        if (!place.names_the_directory()) {
            if (path != "/") path += '/';
            path += place.name;
        }
        // Spelled as the root was given.
        std::lock_guard lock(tree_mutex_);
        for (const Root& r : roots_) {
            if (!r.real.empty() && r.real != r.path && is_under(path, r.real))
                return r.path + path.substr(r.real.size());
        }
        return path;
    }

    int mount_fd(const __kernel_fsid_t& fsid) {
        std::lock_guard lock(tree_mutex_);
        const auto it = mounts_.find(fsid_key(fsid));
        return it == mounts_.end() ? -1 : it->second.get();
    }

    // ---- roots and the index (tree_mutex_ held) --------------------------

    void attach_root_locked(Root& root, bool report_files) override {
        struct stat st {};
        if (!stat_root(root, st)) return;
        UniqueFd fd(::open(root.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct statfs sfs {};
        if (!fd || ::fstatfs(fd.get(), &sfs) != 0) {
            root.watched = false;
            root.refused = false;
            root.reason = errno_text(errno);
            return;
        }
        __kernel_fsid_t fsid{};
        static_assert(sizeof fsid == sizeof sfs.f_fsid);
        std::memcpy(&fsid, &sfs.f_fsid, sizeof fsid);
        const std::string key = fsid_key(fsid);
        if (!mounts_.contains(key)) {
            if (::fanotify_mark(kernel_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD,
                                root.path.c_str()) != 0) {
                const int err = errno;
                if (!root.refused) ++watches_refused_;
                root.watched = false;
                root.refused = true;
                root.reason = errno_text(err);
                return;
            }
            mounts_.emplace(key, std::move(fd));
        }
        std::error_code ec;
        const auto real = fs::canonical(root.path, ec);
        root.real = ec ? root.path : real.string();
        note_watched(root);
        if (S_ISDIR(st.st_mode)) {
            index_.erase_tree(root.path);
            walk_locked(root.path, report_files);
        } else if (report_files) {
            handoff_.push_change(ChangeKind::Create, root.path);
        }
    }

    // A root deleted or moved away is looked for again.
    void lose_root_at_locked(const std::string& path) {
        for (Root& r : roots_) {
            if (r.watched && is_under(r.path, path)) {
                r.watched = false;
                r.refused = false;
                r.reason = errno_text(ENOENT);
                index_.erase_tree(r.path);
            }
        }
    }

    // One descriptor on each marked filesystem, by fsid: the mount that
    // directory handles are opened through.
    std::unordered_map<std::string, UniqueFd> mounts_;

    // Reader thread only.
    std::unordered_map<std::string, std::string> dir_paths_;
    std::optional<ChangeWriter> last_writer_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> create_fanotify_watcher(FileWatcher::Callback callback) {
    const int fd =
        ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                            FAN_REPORT_DFID_NAME | FAN_REPORT_PIDFD,
                        O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) return Failure{"fanotify: " + errno_text(errno)};
    UniqueFd fan(fd);
    // FAN_RENAME (5.17) is what reports both names of a rename at once; a
    // kernel without it refuses the mask as invalid. The probe mark is taken
    // off at once (a filesystem that refuses marks is not the kernel's fault:
    // its roots are reported as refused).
    if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD, "/") == 0) {
        ::fanotify_mark(fd, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD, "/");
    } else if (errno == EINVAL) {
        return Failure{"fanotify: the kernel lacks FAN_RENAME"};
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Failure{"eventfd: " + errno_text(errno)};
    return std::unique_ptr<FileWatcher>(
        new FanotifyWatcher(fan.release(), wake, std::move(callback)));
}

}  // namespace brenix::platform
