/*
 * Runs the reader thread of a Linux watcher: it polls the kernel's descriptor and a wake
 * descriptor, lets handle_events decode what was read, and passes changes on through handoff_. The
 * roots and the file index are shared with callers of watch() and health() under tree_mutex_,
 * which functions ending in _locked expect to be held. When the kernel queue overflows, the
 * folders are listed again and compared with the index to find what was missed. Roots that cannot
 * be watched stay listed, and the reader keeps trying them.
 */
#include "platform/linux/watcher_base.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/watcher_common.h"

namespace brenix::platform {

namespace fs = std::filesystem;
using watcher_common::errno_text;
using watcher_common::is_under;
using watcher_common::stamp_of;

LinuxWatcher::LinuxWatcher(int kernel_fd, int wake_fd, Callback callback, const char* backend)
    : kernel_(kernel_fd),
      wake_(wake_fd),
      handoff_(std::move(callback), {kWriteSettleTime, kHandoffBytes}),
      backend_(backend) {}

LinuxWatcher::~LinuxWatcher() {
    // A derived class's members are gone by now, so one whose parts the reader uses has to call
    // stop() itself first; this second call then does nothing.
    stop();
}

void LinuxWatcher::start() {
    reader_ = std::thread([this] { read_loop(); });
}

void LinuxWatcher::stop() {
    // Covers a watcher that was never started and one already stopped.
    if (!reader_.joinable()) return;
    // Set before the wake: the reader tests it only after being woken, and would otherwise go back
    // to sleep and leave join() waiting.
    stopping_ = true;
    handoff_.stop();
    wake();
    reader_.join();
}

void LinuxWatcher::wake() {
    const std::uint64_t one = 1;
    // The value stays readable until the reader takes it, so a wake sent just before poll() is not
    // lost.
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

Status LinuxWatcher::watch(const fs::path& root) {
    std::unique_lock lock(tree_mutex_);
    const std::string path = root.string();
    auto known =
        std::find_if(roots_.begin(), roots_.end(), [&](const Root& r) { return r.path == path; });
    // A new root stays in the list even when attaching it fails, which is how the reader comes to
    // retry it. Asking for the same path again reuses its entry.
    if (known == roots_.end()) {
        Root fresh;
        fresh.path = path;
        roots_.push_back(std::move(fresh));
        // push_back may have moved the elements, so the iterator is taken afresh.
        known = std::prev(roots_.end());
    }
    Root& r = *known;
    if (needs_attach_locked(r)) attach_root_locked(r, /*report_files=*/false);
    if (r.watched) return Status::success();
    // Copied while the lock is held; the reader may change or clear it afterwards.
    const std::string reason = r.reason;
    lock.unlock();
    // The reader looks for lost roots only while it knows of one.
    wake();
    return Failure{"cannot watch " + path + ": " + reason};
}

WatcherHealth LinuxWatcher::health() {
    WatcherHealth h;
    h.backend = backend_;
    std::lock_guard lock(tree_mutex_);
    for (const Root& r : roots_) {
        RootHealth rh;
        rh.path = r.path;
        // An unwatched root is Refused or Missing; a watched one with folders left out is Partial,
        // and with three of them the reason starts "3 subcarpetas sin vigilar".
        if (!r.watched) {
            rh.state = r.refused ? RootState::Refused : RootState::Missing;
            rh.reason = r.reason;
        } else if (r.refused_below > 0) {
            rh.state = RootState::Partial;
            rh.reason = std::to_string(r.refused_below) + " subcarpetas sin vigilar: " + r.reason;
        } else {
            rh.state = RootState::Watched;
        }
        h.roots.push_back(std::move(rh));
    }
    h.watches_refused = watches_refused_;
    h.queue_overflows = queue_overflows_;
    return h;
}

// ---- reader thread ---------------------------------------------------------

void LinuxWatcher::read_loop() {
    // Large enough for a burst of events with names; aligned for either
    // kernel's records.
    alignas(8) static thread_local char buf[256 * 1024];
    auto next_root_check = SteadyClock::now();
    for (;;) {
        // Waits before reading, so that events stay in the kernel's queue while the receiver is
        // behind.
        if (!handoff_.wait_for_room()) break;
        // -1 sleeps until something happens. The backend's own deadline, when there is one, is
        // used in place of the next settle time.
        int timeout = -1;
        if (const auto own = own_deadline()) {
            timeout = static_cast<int>(own->count());
        } else if (const auto settle = handoff_.next_settle(SteadyClock::now())) {
            // Kept between 1 and 1000 ms: a settle time already due gives 1 rather than a busy
            // loop, and 5000 gives 1000.
            timeout = static_cast<int>(std::clamp<long long>(settle->count(), 1, 1000));
        }
        const bool roots_lost = any_root_lost();
        if (roots_lost) {
            const int recheck = static_cast<int>(kLostRootRecheck.count());
            // -1 has to be replaced, not compared: as the smaller number it would win and the lost
            // roots would never be looked at.
            timeout = timeout < 0 ? recheck : std::min(timeout, recheck);
        }
        pollfd fds[2] = {{kernel_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        const int r = ::poll(fds, 2, timeout);
        // An interrupted poll carries on with both revents still zero, so nothing is read but the
        // timed work below runs.
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            // Takes the value out, or the next poll would return at once.
            [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
            if (stopping_.load()) break;
        }
        // Whether the kernel queue was read to its end.
        bool drained = true;
        if (r > 0 && (fds[0].revents & POLLIN)) {
            for (;;) {
                // What is left stays in the kernel's queue, and the work that needs an empty queue
                // waits for a later round.
                if (handoff_.full()) {
                    drained = false;
                    break;
                }
                const ssize_t n = ::read(kernel_.get(), buf, sizeof buf);
                // Ends the loop once nothing is left, which needs a non-blocking descriptor; a
                // blocking one would hang here.
                if (n <= 0) break;
                handle_events(buf, n);
            }
        }
        const auto now = SteadyClock::now();
        if (drained) {
            on_drained(now);
            // Walked once the queue is read to its end, for a burst of
            // overflows at once.
            if (rewalk_pending_) {
                rewalk_pending_ = false;
                std::lock_guard lock(tree_mutex_);
                rewalk_locked();
            }
        }
        for (const auto& path : handoff_.flush_settled(now)) {
            // Locked for one path at a time, so that watch() and health() can get in between.
            std::lock_guard lock(tree_mutex_);
            index_file_locked(path);
        }
        // The loop also turns for events, so the clock, not the timeout, sets how often lost roots
        // are tried.
        if (roots_lost && now >= next_root_check) {
            next_root_check = now + kLostRootRecheck;
            std::lock_guard lock(tree_mutex_);
            // Found again: what it holds is reported, since those files were
            // never judged where they are now.
            for (Root& root : roots_) {
                if (!root.watched) attach_root_locked(root, /*report_files=*/true);
            }
        }
    }
}

void LinuxWatcher::on_drained(SteadyClock::time_point) {}

void LinuxWatcher::note_overflow() {
    {
        std::lock_guard lock(tree_mutex_);
        ++queue_overflows_;
    }
    handoff_.push_failure("the kernel event queue overflowed; changes were missed");
    // Only marks the walk as due: read_loop does it once the queue is drained, one walk for
    // several overflows.
    rewalk_pending_ = true;
}

bool LinuxWatcher::any_root_lost() {
    std::lock_guard lock(tree_mutex_);
    return std::any_of(roots_.begin(), roots_.end(), [](const Root& r) { return !r.watched; });
}

bool LinuxWatcher::inside_roots(const std::string& path) {
    std::lock_guard lock(tree_mutex_);
    // A root that is lost does not count, unlike in is_root.
    return std::any_of(roots_.begin(), roots_.end(),
                       [&](const Root& r) { return r.watched && is_under(path, r.path); });
}

bool LinuxWatcher::is_root(const std::string& path) {
    std::lock_guard lock(tree_mutex_);
    return std::any_of(roots_.begin(), roots_.end(), [&](const Root& r) { return r.path == path; });
}

// ---- roots and the index (tree_mutex_ held) --------------------------------

bool LinuxWatcher::stat_root(Root& root, struct stat& st) {
    if (::stat(root.path.c_str(), &st) == 0) return true;
    // With `refused` cleared, health() reports the root as Missing, with this error as the reason.
    root.watched = false;
    root.wd = -1;
    root.refused = false;
    root.reason = errno_text(errno);
    return false;
}

void LinuxWatcher::note_watched(Root& root) {
    root.watched = true;
    root.refused = false;
    root.refused_below = 0;
    root.reason.clear();
}

bool LinuxWatcher::index_file_locked(const std::string& path) {
    return watcher_common::index_file(index_, path);
}

void LinuxWatcher::unindex_locked(const std::string& path, bool is_dir) {
    watcher_common::unindex(index_, path, is_dir);
}

// The default lets walk_locked go into any folder; returning false leaves that folder's content
// out of the walk.
bool LinuxWatcher::enter_folder_locked(const std::string&) {
    return true;
}

std::vector<FileIndex::Listed> LinuxWatcher::list_folder(const std::string& folder,
                                                         std::vector<std::string>& folders) {
    std::vector<FileIndex::Listed> files;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    // An error ends the listing and what was gathered so far is returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string child = it->path().string();
        struct stat st {};
        // Does not follow links, so a link to a folder is listed as a file and cannot lead the
        // walk in circles. A name that vanished meanwhile is skipped.
        if (::lstat(child.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Added to the caller's list without clearing it; rewalk_locked uses that list as its
            // stack.
            folders.push_back(std::move(child));
        } else {
            files.push_back({it->path().filename().native(), stamp_of(st)});
        }
    }
    return files;
}

void LinuxWatcher::walk_locked(const std::string& path, bool report_files) {
    std::vector<std::string> folders;
    const auto files = list_folder(path, folders);
    // The differences found are not used here: either everything is reported or nothing is.
    index_.refresh(path, files);
    if (report_files) {
        for (const auto& f : files)
            push_change(ChangeKind::Create, path + '/' + f.name);
    }
    for (const std::string& child : folders) {
        if (report_files) push_change(ChangeKind::Create, child);
        if (enter_folder_locked(child)) walk_locked(child, report_files);
    }
}

void LinuxWatcher::catch_up_locked(const std::string& folder,
                                   const std::vector<FileIndex::Listed>& files, bool all_new,
                                   CatchUp& found) {
    auto changes = index_.refresh(folder, files);
    // With `all_new` set, a new name is marked as having new content even when the index would say
    // otherwise: "a" in "/d" becomes "/d/a" with true.
    for (auto& [name, content] : changes.new_names)
        found.new_names.emplace_back(folder + '/' + name, content || all_new);
    for (const auto& name : changes.rewritten)
        found.rewritten.push_back(folder + '/' + name);
    for (const auto& name : changes.touched)
        found.touched.push_back(folder + '/' + name);
}

// New names go first and in the urgent lane; rewritten and touched files both follow as plain
// modifications.
void LinuxWatcher::push_catch_up(const CatchUp& found) {
    for (const auto& [path, content] : found.new_names)
        handoff_.push_change(ChangeKind::Create, path, content, ChangeHandoff::Lane::Urgent);
    for (const auto& path : found.rewritten)
        handoff_.push_change(ChangeKind::Modify, path);
    for (const auto& path : found.touched)
        handoff_.push_change(ChangeKind::Modify, path);
}

void LinuxWatcher::rewalk_locked() {
    CatchUp found;
    std::vector<std::string> pending;
    for (const Root& r : roots_) {
        // Lost roots are left to the retry in read_loop, which reports what they hold.
        if (r.watched) pending.push_back(r.path);
    }
    while (!pending.empty()) {
        // Taken off the stack before listing, because list_folder adds the subfolders to the same
        // vector.
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const auto files = list_folder(folder, pending);
        catch_up_locked(folder, files, /*all_new=*/true, found);
    }
    push_catch_up(found);
}

}  // namespace brenix::platform
