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
#include <vector>

#include "platform/change_handoff.h"
#include "platform/file_index.h"
#include "platform/linux/fanotify_events.h"
#include "platform/linux/process_pin.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/watcher_backends.h"
#include "platform/linux/watcher_common.h"
#include "platform/watcher.h"

namespace brenix::platform {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kWriteSettleTime = std::chrono::milliseconds(1000);
constexpr auto kLostRootRecheck = std::chrono::milliseconds(500);
constexpr std::size_t kHandoffBytes = std::size_t{32} << 20;
// Directory paths remembered at most; all are forgotten past this.
constexpr std::size_t kPathCacheLimit = 65536;

constexpr std::uint64_t kMask =
    FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_ONDIR;

using watcher_common::errno_text;
using watcher_common::is_under;
using watcher_common::nanoseconds;
using watcher_common::split;
using watcher_common::stamp_of;

std::string fsid_key(const __kernel_fsid_t& id) {
    return std::string(reinterpret_cast<const char*>(&id), sizeof id);
}

// One directory-and-name record of an event.
struct Place {
    std::string dir_key;  // fsid + handle, to look the directory up
    const __kernel_fsid_t* fsid = nullptr;
    const file_handle* handle = nullptr;
    std::string name;
};

class FanotifyWatcher final : public FileWatcher {
  public:
    FanotifyWatcher(int fan_fd, int wake_fd, Callback callback)
        : fan_(fan_fd),
          wake_(wake_fd),
          handoff_(std::move(callback), {kWriteSettleTime, kHandoffBytes}) {
        reader_ = std::thread([this] { read_loop(); });
    }

    ~FanotifyWatcher() override {
        stopping_ = true;
        handoff_.stop();
        wake();
        reader_.join();
    }

    Status watch(const fs::path& root) override {
        std::unique_lock lock(tree_mutex_);
        const std::string path = root.string();
        auto known = std::find_if(roots_.begin(), roots_.end(),
                                  [&](const Root& r) { return r.path == path; });
        if (known == roots_.end()) {
            roots_.push_back(Root{path, {}, false, false, {}});
            known = std::prev(roots_.end());
        }
        Root& r = *known;
        if (!r.watched) attach_root_locked(r, /*report_files=*/false);
        if (r.watched) return Status::success();
        const std::string reason = r.reason;
        lock.unlock();
        wake();
        return Failure{"cannot watch " + path + ": " + reason};
    }

    WatcherHealth health() override {
        WatcherHealth h;
        h.backend = "fanotify";
        std::lock_guard lock(tree_mutex_);
        for (const Root& r : roots_) {
            RootHealth rh;
            rh.path = r.path;
            if (r.watched) {
                rh.state = RootState::Watched;
            } else {
                rh.state = r.refused ? RootState::Refused : RootState::Missing;
                rh.reason = r.reason;
            }
            h.roots.push_back(std::move(rh));
        }
        h.watches_refused = watches_refused_;
        h.queue_overflows = queue_overflows_;
        return h;
    }

  private:
    struct Root {
        std::string path;
        // The path as the kernel spells it (links resolved): what directory
        // handles turn into.
        std::string real;
        bool watched = false;
        bool refused = false;
        std::string reason;
    };

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }

    // ---- reader thread -------------------------------------------------

    void read_loop() {
        alignas(fanotify_event_metadata) static thread_local char buf[256 * 1024];
        auto next_root_check = SteadyClock::now();
        for (;;) {
            if (!handoff_.wait_for_room()) break;
            int timeout = -1;
            if (const auto settle = handoff_.next_settle(SteadyClock::now())) {
                timeout = static_cast<int>(std::clamp<long long>(settle->count(), 1, 1000));
            }
            const bool roots_lost = any_root_lost();
            if (roots_lost) {
                const int recheck = static_cast<int>(kLostRootRecheck.count());
                timeout = timeout < 0 ? recheck : std::min(timeout, recheck);
            }
            pollfd fds[2] = {{fan_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            const int r = ::poll(fds, 2, timeout);
            if (r < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
                if (stopping_.load()) break;
            }
            bool drained = true;
            if (r > 0 && (fds[0].revents & POLLIN)) {
                for (;;) {
                    if (handoff_.full()) {
                        drained = false;
                        break;
                    }
                    const ssize_t n = ::read(fan_.get(), buf, sizeof buf);
                    if (n <= 0) break;
                    for_each_fanotify_event(
                        buf, n, [this](const fanotify_event_metadata& ev) { handle_event(ev); });
                }
            }
            const auto now = SteadyClock::now();
            if (drained && rewalk_pending_) {
                rewalk_pending_ = false;
                std::lock_guard lock(tree_mutex_);
                rewalk_locked();
            }
            for (const auto& path : handoff_.flush_settled(now)) {
                std::lock_guard lock(tree_mutex_);
                index_file_locked(path);
            }
            if (roots_lost && now >= next_root_check) {
                next_root_check = now + kLostRootRecheck;
                std::lock_guard lock(tree_mutex_);
                for (Root& root : roots_) {
                    if (!root.watched) attach_root_locked(root, /*report_files=*/true);
                }
            }
        }
    }

    void handle_event(const fanotify_event_metadata& ev) {
        // The pidfd is ours to close whatever becomes of the event.
        UniqueFd pidfd;
        std::optional<Place> place, old_place, new_place;
        const char* p = reinterpret_cast<const char*>(&ev) + ev.metadata_len;
        const char* end = reinterpret_cast<const char*>(&ev) + ev.event_len;
        while (p + sizeof(fanotify_event_info_header) <= end) {
            const auto* hdr = reinterpret_cast<const fanotify_event_info_header*>(p);
            if (hdr->len == 0 || p + hdr->len > end) break;
            switch (hdr->info_type) {
                case FAN_EVENT_INFO_TYPE_PIDFD: {
                    const auto* info = reinterpret_cast<const fanotify_event_info_pidfd*>(p);
                    if (info->pidfd >= 0) pidfd = UniqueFd(info->pidfd);
                    break;
                }
                case FAN_EVENT_INFO_TYPE_DFID_NAME:
                case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
                case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: {
                    const auto* info = reinterpret_cast<const fanotify_event_info_fid*>(p);
                    const auto* handle = reinterpret_cast<const file_handle*>(info->handle);
                    Place pl;
                    pl.fsid = &info->fsid;
                    pl.handle = handle;
                    pl.dir_key = fsid_key(info->fsid);
                    pl.dir_key.append(reinterpret_cast<const char*>(&handle->handle_type),
                                      sizeof handle->handle_type);
                    pl.dir_key.append(reinterpret_cast<const char*>(handle->f_handle),
                                      handle->handle_bytes);
                    const char* name =
                        reinterpret_cast<const char*>(handle->f_handle) + handle->handle_bytes;
                    if (name < p + hdr->len)
                        pl.name.assign(name, strnlen(name, p + hdr->len - name));
                    if (hdr->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
                        old_place = std::move(pl);
                    } else if (hdr->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
                        new_place = std::move(pl);
                    } else {
                        place = std::move(pl);
                    }
                    break;
                }
                default:
                    break;
            }
            p += hdr->len;
        }
        if (ev.mask & FAN_Q_OVERFLOW) {
            {
                std::lock_guard lock(tree_mutex_);
                ++queue_overflows_;
            }
            handoff_.push_failure("the kernel event queue overflowed; changes were missed");
            rewalk_pending_ = true;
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

    std::optional<std::string> path_of(const Place& place) {
        std::string dir;
        if (const auto it = dir_paths_.find(place.dir_key); it != dir_paths_.end()) {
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
            dir_paths_.emplace(place.dir_key, dir);
        }
        std::string path = dir;
        if (!place.name.empty() && place.name != ".") {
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

    bool inside_roots(const std::string& path) {
        std::lock_guard lock(tree_mutex_);
        return std::any_of(roots_.begin(), roots_.end(),
                           [&](const Root& r) { return r.watched && is_under(path, r.path); });
    }

    bool is_root(const std::string& path) {
        std::lock_guard lock(tree_mutex_);
        return std::any_of(roots_.begin(), roots_.end(),
                           [&](const Root& r) { return r.path == path; });
    }

    bool any_root_lost() {
        std::lock_guard lock(tree_mutex_);
        return std::any_of(roots_.begin(), roots_.end(), [](const Root& r) { return !r.watched; });
    }

    // ---- roots and the index (tree_mutex_ held) --------------------------

    void attach_root_locked(Root& root, bool report_files) {
        struct stat st {};
        if (::stat(root.path.c_str(), &st) != 0) {
            root.watched = false;
            root.refused = false;
            root.reason = errno_text(errno);
            return;
        }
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
            if (::fanotify_mark(fan_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD,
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
        root.watched = true;
        root.refused = false;
        root.reason.clear();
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

    bool index_file_locked(const std::string& path) {
        return watcher_common::index_file(index_, path);
    }

    void unindex_locked(const std::string& path, bool is_dir) {
        watcher_common::unindex(index_, path, is_dir);
    }

    std::vector<FileIndex::Listed> list_folder(const std::string& folder,
                                               std::vector<std::string>& folders) {
        std::vector<FileIndex::Listed> files;
        std::error_code ec;
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string child = it->path().string();
            struct stat st {};
            if (::lstat(child.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(std::move(child));
            } else {
                files.push_back({it->path().filename().native(), stamp_of(st)});
            }
        }
        return files;
    }

    // Indexes the tree below `path`; with `report_files`, everything in it is
    // reported as created (it came in unseen: moved in, or a root found again).
    void walk_locked(const std::string& path, bool report_files) {
        std::vector<std::string> folders;
        const auto files = list_folder(path, folders);
        index_.refresh(path, files);
        if (report_files) {
            for (const auto& f : files)
                handoff_.push_change(ChangeKind::Create, path + '/' + f.name);
        }
        for (const std::string& child : folders) {
            if (report_files) handoff_.push_change(ChangeKind::Create, child);
            walk_locked(child, report_files);
        }
    }

    // After an overflow: every file that changed since it was last seen is
    // reported, new names first.
    void rewalk_locked() {
        std::vector<std::string> new_names, rewritten, touched;
        std::vector<std::string> pending;
        for (const Root& r : roots_) {
            if (r.watched) pending.push_back(r.path);
        }
        while (!pending.empty()) {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            const auto files = list_folder(folder, pending);
            auto changes = index_.refresh(folder, files);
            for (auto& [name, content] : changes.new_names)
                new_names.push_back(folder + '/' + name);
            for (const auto& name : changes.rewritten)
                rewritten.push_back(folder + '/' + name);
            for (const auto& name : changes.touched)
                touched.push_back(folder + '/' + name);
        }
        for (const auto& path : new_names)
            handoff_.push_change(ChangeKind::Create, path, true, ChangeHandoff::Lane::Urgent);
        for (const auto& path : rewritten)
            handoff_.push_change(ChangeKind::Modify, path);
        for (const auto& path : touched)
            handoff_.push_change(ChangeKind::Modify, path);
    }

    UniqueFd fan_;
    UniqueFd wake_;
    ChangeHandoff handoff_;

    std::mutex tree_mutex_;
    std::vector<Root> roots_;
    // One descriptor on each marked filesystem, by fsid: the mount that
    // directory handles are opened through.
    std::unordered_map<std::string, UniqueFd> mounts_;
    FileIndex index_;
    std::uint64_t watches_refused_ = 0;
    std::uint64_t queue_overflows_ = 0;

    std::atomic<bool> stopping_{false};

    // Reader thread only.
    std::unordered_map<std::string, std::string> dir_paths_;
    std::optional<ChangeWriter> last_writer_;
    bool rewalk_pending_ = false;

    std::thread reader_;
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
