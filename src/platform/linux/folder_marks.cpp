#include "platform/linux/folder_marks.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <system_error>
#include <vector>

#include "base/log.h"
#include "recovery/restore_plan.h"

namespace brenix::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNameMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_CLOSE_WRITE |
                                    FAN_DELETE_SELF | FAN_ONDIR | FAN_EVENT_ON_CHILD;
constexpr unsigned kMarkFolder = FAN_MARK_ADD | FAN_MARK_ONLYDIR | FAN_MARK_DONT_FOLLOW;
// Watched folders all marked to hold opens while a file waits for its
// judgement, at most; past that only the written file's folder is.
constexpr std::size_t kMaxGatedFolders = 4096;

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

std::vector<fs::path> subfolders(const fs::path& dir) {
    std::vector<fs::path> below;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::error_code type_ec;
        if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec))
            below.push_back(entry.path());
    }
    return below;
}

}  // namespace

std::string handle_key(int dirfd, const char* path) {
    alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* h = reinterpret_cast<file_handle*>(buf);
    h->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (::name_to_handle_at(dirfd, path, h, &mount_id, 0) != 0) return {};
    struct statfs sfs {};
    if (::statfs(path, &sfs) != 0) return {};
    std::string key(reinterpret_cast<const char*>(&sfs.f_fsid), sizeof sfs.f_fsid);
    key.append(reinterpret_cast<const char*>(&h->handle_type), sizeof h->handle_type);
    key.append(reinterpret_cast<const char*>(h->f_handle), h->handle_bytes);
    return key;
}

FolderMarks::FolderMarks(Groups groups, std::atomic<PreservationMode>& mode, std::mutex& lock,
                         const VaultStore& vaults, std::uint64_t folders_per_user,
                         std::chrono::milliseconds judge_wait)
    : groups_(groups),
      mode_(mode),
      lock_(lock),
      vaults_(vaults),
      per_user_(folders_per_user),
      judge_wait_(judge_wait) {}

FolderMarks::~FolderMarks() {
    stop();
}

void FolderMarks::start() {
    marker_ = std::thread([this] { mark_loop(); });
}

void FolderMarks::stop() {
    {
        std::lock_guard lock(lock_);
        stop_ = true;
        mark_cv_.notify_all();
    }
    if (marker_.joinable()) marker_.join();
}

std::uint64_t FolderMarks::perm_mask() const {
    return (mode_ == PreservationMode::PreContent ? kFanPreAccess : FAN_OPEN_PERM) |
           FAN_EVENT_ON_CHILD;
}

Status FolderMarks::mark_folder(const fs::path& dir) {
    if (::fanotify_mark(groups_.perm, kMarkFolder, perm_mask(), AT_FDCWD, dir.c_str()) != 0) {
        const int err = errno;
        // No pre-content events on this kernel or filesystem: the open
        // permission event is the next best, for every folder alike.
        if (err == EINVAL && mode_ == PreservationMode::PreContent && folders_.empty()) {
            mode_ = PreservationMode::OpenPerm;
            log().warn("Sin eventos previos al contenido; se usa FAN_OPEN_PERM");
            return mark_folder(dir);
        }
        return Failure{dir.string() + ": " + errno_text(err)};
    }
    if (mode_ == PreservationMode::PreContent &&
        ::fanotify_mark(groups_.opens, kMarkFolder, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        dir.c_str()) != 0)
        return Failure{dir.string() + ": " + errno_text(errno)};
    if (::fanotify_mark(groups_.note, kMarkFolder, kNameMask, AT_FDCWD, dir.c_str()) != 0)
        return Failure{dir.string() + ": " + errno_text(errno)};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return Failure{dir.string() + ": " + errno_text(errno)};
    remember(handle_key(AT_FDCWD, dir.c_str()), dir, st);
    return {};
}

// The marks of one folder in every group, without the lock: the marking
// thread's. False when one could not be made.
bool FolderMarks::add_marks(const fs::path& dir, std::uint64_t mask, bool open_marks) {
    return ::fanotify_mark(groups_.perm, kMarkFolder, mask, AT_FDCWD, dir.c_str()) == 0 &&
           (!open_marks ||
            ::fanotify_mark(groups_.opens, kMarkFolder, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                            AT_FDCWD, dir.c_str()) == 0) &&
           ::fanotify_mark(groups_.note, kMarkFolder, kNameMask, AT_FDCWD, dir.c_str()) == 0;
}

// Whether one more folder of `owner` may be marked; counts and tells once of
// one that may not.
bool FolderMarks::within_share(uid_t owner) {
    if (by_owner_[owner] < per_user_) return true;
    ++unmarked_;
    if (owners_told_.insert(owner).second)
        log().warn(
            "Preservación incompleta: el usuario {} tiene {} carpetas vigiladas; sus "
            "carpetas nuevas quedan sin vigilar",
            owner, per_user_);
    return false;
}

void FolderMarks::remember(const std::string& key, const fs::path& dir, const struct stat& st) {
    if (key.empty()) return;
    auto [it, fresh] = folders_.try_emplace(key, MarkedFolder{dir, st.st_dev, st.st_uid});
    if (!fresh) {
        it->second.path = dir;
        return;
    }
    ++by_owner_[st.st_uid];
}

void FolderMarks::forget(const std::string& key) {
    const auto it = folders_.find(key);
    if (it == folders_.end()) return;
    if (auto n = by_owner_.find(it->second.owner); n != by_owner_.end() && n->second > 0)
        --n->second;
    gated_.erase(key);
    folders_.erase(it);
}

void FolderMarks::renamed(const std::string& from, const std::string& to) {
    const fs::path f(from);
    for (auto& [key, folder] : folders_) {
        if (!recovery::is_below(folder.path, f)) continue;
        folder.path = fs::path(to) / folder.path.lexically_relative(f);
        folder.path = folder.path.lexically_normal();
        if (folder.path.has_filename() == false) folder.path = folder.path.parent_path();
    }
}

const MarkedFolder* FolderMarks::find(const std::string& key) const {
    const auto it = folders_.find(key);
    return it == folders_.end() ? nullptr : &it->second;
}

void FolderMarks::mark_new(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || vaults_.is_vault(dir) ||
        !within_share(st.st_uid))
        return;
    if (!mark_folder(dir)) return;
    to_mark_.push_back(dir);
    mark_cv_.notify_one();
}

void FolderMarks::mark_loop() {
    std::unique_lock lock(lock_);
    while (true) {
        mark_cv_.wait(lock, [&] { return stop_ || !to_mark_.empty(); });
        if (stop_) return;
        const fs::path dir = std::move(to_mark_.front());
        to_mark_.pop_front();
        const bool open_marks = mode_ == PreservationMode::PreContent;
        const std::uint64_t mask = perm_mask();
        lock.unlock();
        for (const fs::path& sub : subfolders(dir)) {
            struct stat st {};
            if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            lock.lock();
            const bool may = !stop_ && !vaults_.is_vault(sub) && within_share(st.st_uid);
            lock.unlock();
            if (!may || !add_marks(sub, mask, open_marks)) continue;
            const std::string key = handle_key(AT_FDCWD, sub.c_str());
            lock.lock();
            remember(key, sub, st);
            to_mark_.push_back(sub);
            lock.unlock();
        }
        lock.lock();
    }
}

Status FolderMarks::mark_tree(const fs::path& root) {
    Status first;
    std::vector<fs::path> todo{root};
    while (!todo.empty()) {
        const fs::path dir = todo.back();
        todo.pop_back();
        if (vaults_.is_vault(dir)) continue;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && !within_share(st.st_uid)) continue;
        if (Status s = mark_folder(dir); !s) {
            if (dir == root) return s;
            if (first) first = s;
            continue;
        }
        for (fs::path& sub : subfolders(dir))
            todo.push_back(std::move(sub));
    }
    if (!first) log().warn("Preservación incompleta: {}", first.error());
    return {};
}

void FolderMarks::mark_opens(const fs::path& dir, unsigned how) {
    ::fanotify_mark(groups_.perm, how | FAN_MARK_ONLYDIR | FAN_MARK_DONT_FOLLOW,
                    FAN_OPEN_PERM | (how == FAN_MARK_ADD ? FAN_EVENT_ON_CHILD : 0), AT_FDCWD,
                    dir.c_str());
}

// A file kept and silenced raises no event at its writer's next touch. So
// when a process wrote such a file, or a written file looks scrambled, the
// folders hold opens for a while too: a writer turning one document after
// another waits at its next open as at its next held access.
void FolderMarks::gate(const fs::path& dir, std::chrono::steady_clock::time_point now) {
    if (mode_ != PreservationMode::PreContent) return;
    gate_until_ = now + 2 * judge_wait_;
    if (folders_.size() <= kMaxGatedFolders) {
        for (const auto& [key, folder] : folders_)
            if (gated_.insert(key).second) mark_opens(folder.path, FAN_MARK_ADD);
        return;
    }
    const std::string key = handle_key(AT_FDCWD, dir.c_str());
    const auto it = folders_.find(key);
    if (it != folders_.end() && gated_.insert(key).second)
        mark_opens(it->second.path, FAN_MARK_ADD);
}

void FolderMarks::ungate(std::chrono::steady_clock::time_point now) {
    if (gated_.empty() || now < gate_until_) return;
    for (const auto& key : gated_)
        if (const auto it = folders_.find(key); it != folders_.end())
            mark_opens(it->second.path, FAN_MARK_REMOVE);
    gated_.clear();
}

}  // namespace brenix::platform
