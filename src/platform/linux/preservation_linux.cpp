// Preservation with fanotify.
//
// Fanotify groups share the folder marks (one inode mark per folder, with
// FAN_EVENT_ON_CHILD, as the inotify watcher marks folders; never a mount or
// filesystem mark, which would hold every read on the machine):
//  - a permission group: pre-content events (FAN_PRE_ACCESS) where the kernel
//    and the filesystem have them, otherwise FAN_OPEN_PERM. The first access
//    to a file's content waits until the file is kept in the vault; then an
//    ignore mark on the file lets its later accesses through with no event.
//    With pre-content events, a second permission group holds the first open
//    of a file with content the same way (FAN_OPEN_PERM): an open with O_TRUNC
//    empties the file before any pre-content event, and a file kept at its
//    open raises none at its first read.
//  - a notification group reporting folder and name (FAN_REPORT_DFID_NAME):
//    who created, renamed, wrote and deleted which name, for the restore.
//
// A file no one has open for writing is copied after its first access goes
// on, under a read lease: the kernel refuses the lease while there is a
// writer and holds any writer's open until the lease is given back, so the
// file may be silenced before its copy is taken, and only a writer waits for
// the copy. A file someone has open for writing is copied before the access
// goes on.
//
// Three rules keep the machine usable whatever happens here: the kernel lets
// every held access go when the permission group's descriptor closes (this
// process exiting included); a held access older than kPreserveStallSeconds
// is let go by a watchdog thread and counted (the preserving thread may be
// stuck on a slow disk), which then lets every access go until it is back; and a full vault or a
// failed copy lets the access go unpreserved and counts it.
//
// The same thread keeps a fast writer in step with the rules: a file a
// process wrote and closed that looks scrambled holds that process's next
// access (after its file is kept) until the rules have judged the file, or
// half a second at most, so that the first files of an attack are judged, and
// the attacker stopped, before it reaches many more.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "platform/linux/beneath.h"
#include "platform/linux/fanotify_events.h"
#include "platform/linux/file_samples.h"
#include "platform/linux/pending_open.h"
#include "platform/linux/process_pin.h"
#include "platform/linux/read_lease.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/vault_index.h"
#include "platform/preservation.h"
#include "platform/processes.h"
#include "recovery/restore_plan.h"
#include "recovery/vault_policy.h"
#include "recovery/writer_pacing.h"

namespace brenix::platform {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Values from the kernel's uapi header; older system headers lack them.
constexpr std::uint64_t kFanPreAccess = 0x00100000;
constexpr unsigned kFanMarkEvictable = 0x00000200;
constexpr unsigned kFanMarkIgnore = 0x00000400;
constexpr unsigned kFanMarkIgnoreSurv = kFanMarkIgnore | FAN_MARK_IGNORED_SURV_MODIFY;
// Left in a silenced file's ignore mask when its silence ends: an event this
// group never asks for, so that ending the silence changes the file's mark
// rather than destroying it, which costs the kernel about three times as
// much. The mark goes when the inode leaves the cache all the same.
constexpr unsigned kSilenceResidue = FAN_CLOSE_NOWRITE;

constexpr std::uint64_t kNameMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_CLOSE_WRITE |
                                    FAN_DELETE_SELF | FAN_ONDIR | FAN_EVENT_ON_CHILD;
constexpr std::string_view kPackPrefix = "pack-";
constexpr auto kExpireEvery = std::chrono::minutes(30);
// Empty files silenced until their writer closes them, at most.
constexpr std::size_t kMaxEmptySilenced = 100000;
constexpr std::size_t kMaxJudgedKept = 4096;
// Writers of scrambled files kept pinned, at most.
constexpr std::size_t kMaxSuspectPins = 64;
// First-touch descriptors kept open for the look at a writer's close, at most.
constexpr std::size_t kMaxOpenFds = 256;
// Copies waiting for the copying thread, at most; past that a first touch
// waits for its own.
constexpr std::size_t kMaxLeasedCopies = 64;
// The preserving thread's longest wait for an event: a spell this quiet
// ends what it learnt about processes.
constexpr int kQuietMs = 200;
// Watched folders all marked to hold opens while a file waits for its
// judgement, at most; past that only the written file's folder is.
constexpr std::size_t kMaxGatedFolders = 4096;
const std::string kVaultName = ".brenix-vault";
constexpr const char* kWentOn = "el acceso siguió antes de la copia";

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t ns_of(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The entry for the file `st` describes, kept at `at_ns` at an access of
// `pid` (its program still to be filled in).
VaultEntry entry_of(const struct stat& st, std::uint32_t pid, std::int64_t at_ns) {
    VaultEntry e;
    e.ino = st.st_ino;
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.atime_ns = ns_of(st.st_atim);
    e.mtime_ns = ns_of(st.st_mtim);
    e.at_ns = at_ns;
    e.pid = pid;
    return e;
}

timespec timespec_of(std::int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

std::string link_target(const std::string& link) {
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string fd_path(int fd) {
    // Through this process's descriptor folder, opened once: a walk from
    // the root for each file costs more than the rest of its name.
    static const int fds = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return link_target("/proc/self/fd/" + std::to_string(fd));
    char buf[4096];
    const ssize_t n = ::readlinkat(fds, std::to_string(fd).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The name `fd`'s file had: the kernel marks a removed file's name.
std::string deleted_or_not(std::string path, int fd) {
    constexpr std::string_view kDeleted = " (deleted)";
    struct stat st {};
    if (path.ends_with(kDeleted) && ::fstat(fd, &st) == 0 && st.st_nlink == 0)
        path.resize(path.size() - kDeleted.size());
    return path;
}

using recovery::is_below;

// Whether the process holds the file (dev, ino) open for writing.
bool opened_for_writing(std::uint32_t pid, dev_t dev, ino_t ino) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(base + "/fd", ec)) {
        struct stat st {};
        if (::stat(fd.path().c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
        std::ifstream info(base + "/fdinfo/" + fd.path().filename().string());
        std::string key;
        while (info >> key) {
            if (key != "flags:") continue;
            std::string value;
            info >> value;
            const unsigned long flags = std::strtoul(value.c_str(), nullptr, 8);
            if ((flags & O_ACCMODE) != O_RDONLY) return true;
            break;
        }
    }
    return false;
}

// Copies `size` bytes of `in` from `in_off` to `out` at `out_off`:
// copy_file_range, else (where it cannot) read and write. Returns the bytes
// copied (fewer when `in` ends sooner), or -errno.
std::int64_t copy_range(int in, loff_t in_off, int out, loff_t out_off, std::uint64_t size) {
    const loff_t end = in_off + static_cast<loff_t>(size);
    const loff_t start = in_off;
    bool plain = false;
    while (in_off < end) {
        if (!plain) {
            const ssize_t n = ::copy_file_range(in, &in_off, out, &out_off,
                                                static_cast<std::size_t>(end - in_off), 0);
            if (n > 0) continue;
            if (n == 0) break;  // the file got shorter
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS)
                return -errno;
            plain = true;
        }
        char buf[65536];
        const ssize_t n = ::pread(
            in, buf, static_cast<std::size_t>(std::min<loff_t>(sizeof buf, end - in_off)), in_off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w =
                ::pwrite(out, buf + done, static_cast<std::size_t>(n - done), out_off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return -errno;
            done += w;
            out_off += w;
        }
        in_off += n;
    }
    return in_off - start;
}

// Copies all of `in` to `out` (both at offset 0): a clone when `try_clone`
// and the filesystem can, else a copy. Returns 0, or the errno; `cloned`
// says which way it went.
int copy_content(int in, int out, std::uint64_t size, bool try_clone, bool& cloned) {
    cloned = false;
    if (try_clone && ::ioctl(out, FICLONE, in) == 0) {
        cloned = true;
        return 0;
    }
    const std::int64_t n = copy_range(in, 0, out, 0, size);
    return n < 0 ? static_cast<int>(-n) : 0;
}

struct Vault {
    dev_t dev = 0;
    fs::path dir;
    UniqueFd dirfd;
    std::unique_ptr<VaultIndex> index;
    std::uint64_t cap = 0;
    std::uint64_t bytes = 0;
    // Its history of names, which the cap counts too.
    std::uint64_t names = 0;
    bool clone_ok = true;
    // Small files' copies follow one another in a pack file, so that keeping
    // one makes no file of its own; a pack is removed once none of its
    // entries is left (the one being filled excepted).
    UniqueFd pack;
    std::string pack_name;
    std::uint64_t pack_end = 0;
    std::map<std::string, std::uint64_t> pack_entries;
    // Written to the index in batches by the flush thread.
    std::vector<VaultEntry> pending_entries;
    std::vector<NameEvent> pending_names;
};

recovery::VaultFill fill_of(const Vault& v) {
    return {v.cap, v.bytes, v.names};
}

// A held access waiting for its answer.
struct Held {
    int fd = -1;
    std::uint32_t pid = 0;
    SteadyClock::time_point since;
    bool answered = false;
    // The file's device and inode, once preserve() looked.
    dev_t dev = 0;
    ino_t ino = 0;
    // Copied after the answer under a read lease; the lease given back by
    // the stall guard (the copy may then hold a writer's changes).
    bool leased = false;
    bool lease_dropped = false;
    // The group whose event this is, when not the permission group's.
    int group = -1;
};

struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileKey&) const = default;
};

// A small file's content taken at its first touch, written into its
// vault's pack once the access is let go; under a read lease, only read then.
struct TakenCopy {
    bool pending = false;
    bool leased = false;
    // An empty file's first touch: nothing to keep, nor silenced yet.
    bool loud = false;
    std::vector<char> bytes;
    Vault* vault = nullptr;
    FileKey key{};
    // The file as it was then, and by whom; its name when already read.
    struct stat st {};
    std::int64_t at_ns = 0;
    std::uint32_t pid = 0;
    std::string path;
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
        return std::hash<std::uint64_t>()(k.ino * 31 + k.dev);
    }
};

// A larger file's copy into a vault file of its own, made by the copying
// thread under a read lease while the file's first access goes on.
struct LeasedCopy {
    int fd = -1;  // owned: a duplicate of the first touch's descriptor
    Vault* vault = nullptr;
    VaultEntry entry;
    FileKey key{};
    bool try_clone = false;
    SteadyClock::time_point since;
    // The lease given back by the stall guard: writers went on.
    bool dropped = false;
};

// A held access whose process waits for the judgement of its last file.
struct Parked {
    Held held;
    recovery::PacedWait wait;
    // Whether its file was kept and silenced (its descriptor is then kept
    // for the look at its close).
    bool silenced = false;
};

recovery::PacedFile paced(const FileKey& key) {
    return {key.dev, key.ino};
}

recovery::ProcessFamily family_of(std::uint32_t pid) {
    const auto facts = process_facts(pid);
    if (!facts) return {};
    return {facts->parent, facts->exe_path};
}

// A written file to ask about before its silence ends.
struct Closed {
    std::string path;
    FileKey key;
    std::int64_t mtime_ns = 0;
    std::uint32_t pid = 0;
    // The descriptor of its first touch, when still open.
    int fd = -1;
};

struct KeptVersion {
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
};

struct Folder {
    fs::path path;
    dev_t dev = 0;
    uid_t owner = 0;
};

class FanotifyPreserver final : public Preserver {
  public:
    FanotifyPreserver(PreservationSettings settings, UniqueFd perm, UniqueFd opens, UniqueFd note,
                      UniqueFd wake, bool pre_content)
        : settings_(std::move(settings)),
          perm_(std::move(perm)),
          opens_(std::move(opens)),
          note_(std::move(note)),
          wake_(std::move(wake)),
          mode_(pre_content ? PreservationMode::PreContent : PreservationMode::OpenPerm),
          pacing_(std::chrono::milliseconds(settings_.judge_wait_ms), family_of) {
        test_copy_hang_ms_ = settings_.test_faults.copy_hang_ms;
        for (const auto& folder : settings_.vault_folders) {
            if (Status s = open_vault_at(folder); !s) {
                log().error("{}", s.error());
                // Its filesystem gets no vault elsewhere: files are kept where
                // the settings say, or recovery is said to be unavailable.
                struct stat st {};
                if (::stat(folder.parent_path().c_str(), &st) == 0)
                    refused_vaults_.try_emplace(st.st_dev, s.error());
            }
        }
        reader_ = std::thread([this] { read_loop(); });
        watchdog_ = std::thread([this] { watchdog_loop(); });
        flusher_ = std::thread([this] { flush_loop(); });
        looker_ = std::thread([this] { look_loop(); });
        copier_ = std::thread([this] { copy_loop(); });
        marker_ = std::thread([this] { mark_loop(); });
    }

    ~FanotifyPreserver() override {
        {
            std::lock_guard lock(mutex_);
            mark_stop_ = true;
            mark_cv_.notify_all();
        }
        if (marker_.joinable()) marker_.join();
        // The looker first: the reader lets its reads through until it is done.
        {
            std::lock_guard lock(mutex_);
            look_stop_ = true;
            look_cv_.notify_all();
        }
        if (looker_.joinable()) looker_.join();
        // The copier: the copy it makes is finished, those waiting dropped
        // (their silence goes with the group, their leases with their
        // descriptors).
        {
            std::lock_guard lock(mutex_);
            copy_stop_ = true;
            copy_cv_.notify_all();
        }
        if (copier_.joinable()) copier_.join();
        {
            std::lock_guard lock(mutex_);
            for (LeasedCopy& c : copies_) {
                ::close(c.fd);
                stored();
            }
            copies_.clear();
        }
        stop_ = true;
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        {
            std::lock_guard lock(watchdog_mutex_);
            watchdog_cv_.notify_all();
        }
        if (watchdog_.joinable()) watchdog_.join();
        if (reader_.joinable()) reader_.join();
        if (flusher_.joinable()) flusher_.join();
        flush();
        std::lock_guard lock(mutex_);
        for (auto& h : queue_) {
            answer(h);
            ::close(h.fd);
        }
        queue_.clear();
        for (auto& p : parked_) {
            answer(p.held);
            ::close(p.held.fd);
        }
        parked_.clear();
        close_open_fds();
    }

    Status watch(const fs::path& root) override {
        struct stat st {};
        if (::lstat(root.c_str(), &st) != 0)
            return Failure{root.string() + ": " + errno_text(errno)};
        if (!S_ISDIR(st.st_mode)) return Failure{root.string() + ": no es una carpeta"};
        std::lock_guard lock(mutex_);
        Vault* vault = vault_for(st.st_dev, root);
        if (vault == nullptr) return Failure{vault_error_};
        for (const auto& [dev, v] : vaults_) {
            if (is_below(v->dir, root))
                return Failure{"la bóveda " + v->dir.string() + " está dentro de " + root.string()};
        }
        Status marked = mark_tree(root);
        if (marked) {
            fs::path normal = root.lexically_normal();
            if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
            roots_.push_back(normal);
        }
        return marked;
    }

    PreservationHealth health() override {
        PreservationHealth h;
        h.mode = mode_;
        h.held = held_;
        h.copied = copied_;
        h.cloned = cloned_;
        h.linked = linked_count_;
        h.large_write_opens = large_write_opens_;
        h.skipped_full = skipped_full_;
        h.failures = failures_;
        h.stalls = stalls_;
        h.rearmed = rearmed_;
        h.judge_waits = judge_waits_;
        h.judge_timeouts = judge_timeouts_;
        h.folders_unmarked = folders_unmarked_;
        std::lock_guard lock(mutex_);
        for (const auto& [dev, v] : vaults_)
            h.vault_bytes += v->bytes;
        return h;
    }

    RestoreReport restore(const AttackScope& scope) override;
    void expire(std::int64_t now) override;

    void never_silence(const std::vector<fs::path>& files) override {
        std::unordered_set<FileKey, FileKeyHash> loud;
        for (const auto& f : files) {
            UniqueFd file(::open(f.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            loud.insert(FileKey{st.st_dev, st.st_ino});
            // Silenced already if read since: heard again from now on.
            unsilence(file);
        }
        std::lock_guard lock(mutex_);
        loud_ = std::move(loud);
    }

    void hold_writers_of(SuspectContent suspect) override {
        std::lock_guard lock(suspect_mutex_);
        suspect_ = std::move(suspect);
    }

    std::optional<ChangeWriter> writer_of(const fs::path& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        std::shared_ptr<const ProcessPin> pin;
        std::uint32_t pid = 0;
        {
            std::lock_guard lock(mutex_);
            const auto w = suspect_writers_.find(FileKey{st.st_dev, st.st_ino});
            if (w == suspect_writers_.end()) return std::nullopt;
            pid = w->second;
            const auto p = suspect_pins_.find(pid);
            if (p == suspect_pins_.end() || !alive(p->second.get())) return std::nullopt;
            pin = p->second;
        }
        // Its last closer, which need not be its writer (a descriptor can be
        // passed on): named only when it runs as the file's owner, so that
        // no one is stopped over another user's file.
        const auto facts = process_facts(pid);
        if (!facts || facts->uid != st.st_uid) return std::nullopt;
        return describe_writer(pid, std::move(pin));
    }

    void judged(const fs::path& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        const FileKey key{st.st_dev, st.st_ino};
        std::lock_guard lock(mutex_);
        if (judged_at_.size() >= kMaxJudgedKept) judged_at_.clear();
        judged_at_[key] = ns_of(st.st_mtim);
        if (pacing_.judged(paced(key)) && !parked_.empty()) {
            const std::uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
        }
    }

  private:
    // --- vaults -----------------------------------------------------------

    Status open_vault_at(const fs::path& dir) {
        std::error_code ec;
        // Never through a symbolic link, always root's own and closed to others.
        const UniqueFd parent = open_without_links(dir.parent_path(), O_PATH | O_DIRECTORY);
        if (!parent) return Failure{"bóveda " + dir.string() + ": " + errno_text(errno)};
        if (::mkdirat(parent.get(), dir.filename().c_str(), 0700) != 0 && errno != EEXIST)
            return Failure{"bóveda " + dir.string() + ": " + errno_text(errno)};
        UniqueFd fd = open_beneath(parent.get(), dir.filename(), O_RDONLY | O_DIRECTORY);
        if (!fd) return Failure{"bóveda " + dir.string() + ": " + errno_text(errno)};
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || st.st_uid != 0)
            return Failure{"bóveda " + dir.string() + ": no es de root"};
        if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
            return Failure{"bóveda " + dir.string() + ": " + errno_text(errno)};
        if (vaults_.count(st.st_dev) != 0) return {};
        // Through the descriptor held on the vault, whatever becomes of its path.
        auto index = VaultIndex::open("/proc/self/fd/" + std::to_string(fd.get()) + "/index.db",
                                      settings_.name_history_per_user);
        if (!index) return Failure{index.error()};
        auto v = std::make_unique<Vault>();
        v->dev = st.st_dev;
        v->dir = dir;
        v->dirfd = std::move(fd);
        v->index = std::move(index.value());
        struct statvfs vfs {};
        if (settings_.vault_cap != 0) {
            v->cap = settings_.vault_cap;
        } else if (::fstatvfs(v->dirfd.get(), &vfs) == 0) {
            v->cap = recovery::default_vault_cap(static_cast<std::uint64_t>(vfs.f_bavail) *
                                                 vfs.f_frsize);
        }
        v->bytes = v->index->stored_bytes();
        v->names = v->index->names_bytes();
        for (const auto& e : v->index->entries()) {
            const FileKey key{v->dev, static_cast<ino_t>(e.ino)};
            if (e.kind == EntryKind::Link) linked_.insert(key);
            if (e.kind == EntryKind::Copy || e.kind == EntryKind::Clone ||
                e.kind == EntryKind::Packed)
                kept_[key] = KeptVersion{e.mtime_ns, e.size};
            if (e.kind == EntryKind::Packed) ++v->pack_entries[e.stored];
        }
        // Packs that no entry names (the guard stopped before it wrote them
        // to the index) hold nothing a restore can find.
        for (const auto& f : fs::directory_iterator(dir, ec)) {
            const std::string name = f.path().filename().string();
            if (name.rfind(kPackPrefix, 0) == 0 && v->pack_entries.count(name) == 0)
                ::unlinkat(v->dirfd.get(), name.c_str(), 0);
        }
        vaults_[v->dev] = std::move(v);
        return {};
    }

    // The vault of filesystem `dev`, opened at its mount point when no
    // folder of the settings serves it. `inside` is a path on it.
    Vault* vault_for(dev_t dev, const fs::path& inside) {
        if (auto it = vaults_.find(dev); it != vaults_.end()) return it->second.get();
        if (auto it = refused_vaults_.find(dev); it != refused_vaults_.end()) {
            vault_error_ = it->second;
            return nullptr;
        }
        const auto found = mount_point_of(inside);
        if (!found) {
            vault_error_ = inside.string() + ": " + errno_text(errno);
            return nullptr;
        }
        const fs::path mount = *found;
        if (Status s = open_vault_at(mount / kVaultName); !s) {
            vault_error_ = s.error();
            return nullptr;
        }
        auto it = vaults_.find(dev);
        if (it == vaults_.end()) {
            vault_error_ = "bóveda " + (mount / kVaultName).string() + ": otro sistema de archivos";
            return nullptr;
        }
        return it->second.get();
    }

    bool is_vault(const fs::path& dir) const {
        return std::any_of(vaults_.begin(), vaults_.end(),
                           [&](const auto& v) { return v.second->dir == dir; });
    }

    // --- marks ------------------------------------------------------------

    std::uint64_t perm_mask() const {
        return (mode_ == PreservationMode::PreContent ? kFanPreAccess : FAN_OPEN_PERM) |
               FAN_EVENT_ON_CHILD;
    }

    Status mark_folder(const fs::path& dir) {
        const unsigned flags = FAN_MARK_ADD | FAN_MARK_ONLYDIR | FAN_MARK_DONT_FOLLOW;
        if (::fanotify_mark(perm_.get(), flags, perm_mask(), AT_FDCWD, dir.c_str()) != 0) {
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
            ::fanotify_mark(opens_.get(), flags, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                            dir.c_str()) != 0)
            return Failure{dir.string() + ": " + errno_text(errno)};
        if (::fanotify_mark(note_.get(), flags, kNameMask, AT_FDCWD, dir.c_str()) != 0)
            return Failure{dir.string() + ": " + errno_text(errno)};
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) return Failure{dir.string() + ": " + errno_text(errno)};
        remember_folder(handle_key(AT_FDCWD, dir.c_str()), dir, st);
        return {};
    }

    // Whether one more folder of `owner` may be marked; counts and tells
    // once of one that may not. Call with mutex_ held.
    bool within_share(uid_t owner) {
        if (folders_by_owner_[owner] < settings_.folders_per_user) return true;
        ++folders_unmarked_;
        if (owners_told_.insert(owner).second)
            log().warn(
                "Preservación incompleta: el usuario {} tiene {} carpetas vigiladas; sus "
                "carpetas nuevas quedan sin vigilar",
                owner, settings_.folders_per_user);
        return false;
    }

    // Call with mutex_ held.
    void remember_folder(const std::string& key, const fs::path& dir, const struct stat& st) {
        if (key.empty()) return;
        auto [it, fresh] = folders_.try_emplace(key, Folder{dir, st.st_dev, st.st_uid});
        if (!fresh) {
            it->second.path = dir;
            return;
        }
        ++folders_by_owner_[st.st_uid];
    }

    // A marked folder was deleted (its marks went with it). Call with
    // mutex_ held.
    void forget_folder(const std::string& key) {
        const auto it = folders_.find(key);
        if (it == folders_.end()) return;
        if (auto n = folders_by_owner_.find(it->second.owner);
            n != folders_by_owner_.end() && n->second > 0)
            --n->second;
        gated_.erase(key);
        folders_.erase(it);
    }

    // A folder new in the watched tree (made there, or moved in): marked
    // now, and what lies below it walked and marked on the marker's thread,
    // so that a large tree holds no one's access meanwhile. Call with
    // mutex_ held.
    void mark_new_folder(const fs::path& dir) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || is_vault(dir) ||
            !within_share(st.st_uid))
            return;
        if (!mark_folder(dir)) return;
        to_mark_.push_back(dir);
        mark_cv_.notify_one();
    }

    void mark_loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            mark_cv_.wait(lock, [&] { return mark_stop_ || !to_mark_.empty(); });
            if (mark_stop_) return;
            const fs::path dir = std::move(to_mark_.front());
            to_mark_.pop_front();
            const bool open_marks = mode_ == PreservationMode::PreContent;
            const std::uint64_t mask = perm_mask();
            lock.unlock();
            std::vector<fs::path> below;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                std::error_code type_ec;
                if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec))
                    below.push_back(entry.path());
            }
            for (const fs::path& sub : below) {
                struct stat st {};
                if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                lock.lock();
                const bool may = !mark_stop_ && !is_vault(sub) && within_share(st.st_uid);
                lock.unlock();
                if (!may || !add_marks(sub, mask, open_marks)) continue;
                const std::string key = handle_key(AT_FDCWD, sub.c_str());
                lock.lock();
                remember_folder(key, sub, st);
                to_mark_.push_back(sub);
                lock.unlock();
            }
            lock.lock();
        }
    }

    // The marks of one folder in every group, without the lock: the marker
    // thread's. False when one could not be made.
    bool add_marks(const fs::path& dir, std::uint64_t mask, bool open_marks) {
        const unsigned flags = FAN_MARK_ADD | FAN_MARK_ONLYDIR | FAN_MARK_DONT_FOLLOW;
        return ::fanotify_mark(perm_.get(), flags, mask, AT_FDCWD, dir.c_str()) == 0 &&
               (!open_marks ||
                ::fanotify_mark(opens_.get(), flags, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                dir.c_str()) == 0) &&
               ::fanotify_mark(note_.get(), flags, kNameMask, AT_FDCWD, dir.c_str()) == 0;
    }

    // fsid + handle type + handle bytes, as the notification group reports
    // folders.
    static std::string handle_key(int dirfd, const char* path) {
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

    Status mark_tree(const fs::path& root) {
        Status first;
        std::vector<fs::path> todo{root};
        while (!todo.empty()) {
            const fs::path dir = todo.back();
            todo.pop_back();
            if (is_vault(dir)) continue;
            struct stat st {};
            if (::lstat(dir.c_str(), &st) == 0 && !within_share(st.st_uid)) continue;
            if (Status s = mark_folder(dir); !s) {
                if (dir == root) return s;
                if (first) first = s;
                continue;
            }
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                std::error_code type_ec;
                if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec))
                    todo.push_back(entry.path());
            }
        }
        if (!first) log().warn("Preservación incompleta: {}", first.error());
        return {};
    }

    // --- the index ----------------------------------------------------------

    // Writes what waits for the index, one transaction per vault.
    void flush() {
        std::lock_guard flush_lock(flush_mutex_);
        {
            // A copy taken at an access already let go is written in a moment.
            std::unique_lock lock(mutex_);
            stored_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return storing_ == 0; });
        }
        std::vector<std::pair<Vault*, std::pair<std::vector<VaultEntry>, std::vector<NameEvent>>>>
            work;
        {
            std::lock_guard lock(mutex_);
            for (auto& [dev, v] : vaults_) {
                if (v->pending_entries.empty() && v->pending_names.empty()) continue;
                work.push_back(
                    {v.get(), {std::move(v->pending_entries), std::move(v->pending_names)}});
                v->pending_entries.clear();
                v->pending_names.clear();
            }
        }
        for (auto& [v, lists] : work) {
            if (Status s = v->index->add_all(lists.first, lists.second); !s)
                log().error("Índice de la bóveda: {}", s.error());
            names_changed(*v);
        }
    }

    // The vault's count of its name history, once names came or went.
    void names_changed(Vault& v) {
        const std::uint64_t now = v.index->names_bytes();
        std::lock_guard lock(mutex_);
        v.names = now;
    }

    // Writes the index, keeps room in the vaults, and now and then lets
    // expired entries go: off the preserving thread, which keeps answering
    // meanwhile.
    void flush_loop() {
        auto last_expire = SteadyClock::now();
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            flush();
            trim();
            if (SteadyClock::now() - last_expire > kExpireEvery) {
                last_expire = SteadyClock::now();
                expire(now_ns());
            }
        }
    }

    // --- held accesses ----------------------------------------------------

    void answer(Held& h) {
        if (h.answered) return;
        fanotify_response r{};
        r.fd = h.fd;
        r.response = FAN_ALLOW;
        (void)!::write(h.group >= 0 ? h.group : perm_.get(), &r, sizeof r);
        h.answered = true;
    }

    void read_loop() {
        alignas(fanotify_event_metadata) char buf[64 * 1024];
        while (!stop_) {
            pollfd fds[4] = {{perm_.get(), POLLIN, 0},
                             {note_.get(), POLLIN, 0},
                             {wake_.get(), POLLIN, 0},
                             {opens_.get(), POLLIN, 0}};
            // A quiet spell (a full wait with nothing to do) ends what was
            // learnt about the running processes and the descriptors kept.
            const int wait_ms = poll_timeout_ms();
            if (::poll(fds, 4, wait_ms) == 0 && wait_ms == kQuietMs) {
                exe_of_.clear();
                uid_of_.clear();
                std::lock_guard lock(mutex_);
                close_open_fds();
                empty_seen_.clear();
            }
            if (stop_) break;
            if ((fds[2].revents & POLLIN) != 0) {
                std::uint64_t n = 0;
                (void)!::read(wake_.get(), &n, sizeof n);
            }
            // Names first: a writer's close is queued before its next access,
            // and that access must know whether the closed file waits for
            // its judgement.
            if ((fds[1].revents & POLLIN) != 0) read_names(buf, sizeof buf);
            // Then the held ones a judgement lets go, before new accesses:
            // the one of a pool that goes takes its step first, and a worker
            // of that pool that comes meanwhile waits its turn behind it
            // (taken first, it found no step and went alongside).
            release_parked();
            if ((fds[3].revents & POLLIN) != 0) read_held(opens_.get(), buf, sizeof buf);
            if ((fds[0].revents & POLLIN) != 0) read_held(perm_.get(), buf, sizeof buf);
            release_parked();
            ungate();
        }
    }

    // Preserves on the thread that read the events: a hand-off to another
    // thread would cost more than the copy of a small file.
    void read_held(int group, char* buf, std::size_t size) {
        const ssize_t len = ::read(group, buf, size);
        if (len <= 0) return;
        {
            std::lock_guard lock(mutex_);
            auto* meta = reinterpret_cast<fanotify_event_metadata*>(buf);
            ssize_t left = len;
            for (; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
                if (meta->fd < 0) continue;
                Held h{meta->fd, static_cast<std::uint32_t>(meta->pid), SteadyClock::now(), false};
                if (group != perm_.get()) h.group = group;
                // This process's own reads (the rules, a restore) pass at once.
                if (h.pid == self_) {
                    answer(h);
                    ::close(h.fd);
                    continue;
                }
                if (group == opens_.get()) {
                    // The first open of a file with content is its first
                    // touch: an open with O_TRUNC empties the file before
                    // any pre-content event. A new, empty file is left to
                    // the pre-content events (see preserve()).
                    struct stat st {};
                    if (::fstat(h.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
                        answer(h);
                        ::close(h.fd);
                        continue;
                    }
                } else if (mode_ == PreservationMode::PreContent &&
                           (meta->mask & FAN_OPEN_PERM) != 0) {
                    pass_gate(h);
                    continue;
                }
                queue_.push_back(h);
                ++held_;
            }
        }
        TakenCopy taken;
        while (true) {
            Held h;
            {
                std::lock_guard lock(mutex_);
                if (stop_ || queue_.empty()) return;
                h = queue_.front();
                queue_.pop_front();
                in_flight_ = h;
            }
            if (const int hang = settings_.test_faults.hang_ms; hang > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(hang));
            taken.pending = taken.leased = taken.loud = false;
            bool kept = preserve(h, taken);
            {
                std::lock_guard lock(mutex_);
                in_flight_->leased = taken.leased;
                if (!in_flight_->answered) {
                    const bool decoy = !loud_.empty() && loud_.count(FileKey{h.dev, h.ino}) != 0;
                    // A file may be silenced only once its content is kept
                    // (a small file's is taken, and written just below).
                    if (kept && !decoy && !taken.loud) silence(h.fd);
                    follow_pool(h, SteadyClock::now());
                    if (decoy) touched_decoy(h);
                    // The decoy's writer goes on with the decoy itself.
                    if ((decoy && pacing_.writes_decoy(h.pid)) ||
                        !pacing_.awaits_judgement(h.pid, SteadyClock::now()))
                        answer(*in_flight_);
                }
            }
            // Written while the access goes on: the copy is in hand, or
            // taken now under its lease.
            if (taken.pending && !store_taken(taken, h.fd)) kept = false;
            std::lock_guard lock(mutex_);
            if (!in_flight_->answered && pacing_.awaits_judgement(h.pid, SteadyClock::now())) {
                Held parked = *in_flight_;
                parked.dev = h.dev;
                parked.ino = h.ino;
                park(parked, kept);
                in_flight_.reset();
                continue;
            }
            answer(*in_flight_);
            if (kept)
                keep_descriptor(h);
            else
                ::close(h.fd);
            in_flight_.reset();
        }
    }

    // The descriptor of a silenced file's first touch stays open a while:
    // should its toucher write it, the look at it then reads through it, and
    // reads through an event's descriptor raise no event. Let go at the
    // file's close, at a quiet spell, or when too many wait. Call with mutex_
    // held.
    void keep_descriptor(const Held& h) {
        if (!looks_wanted() || open_fds_.size() >= kMaxOpenFds) {
            ::close(h.fd);
            if (!open_fds_.empty()) close_open_fds();
            return;
        }
        auto [it, fresh] = open_fds_.try_emplace(FileKey{h.dev, h.ino}, h.fd);
        if (!fresh) {
            ::close(it->second);
            it->second = h.fd;
        }
    }

    void close_open_fds() {
        for (const auto& [key, fd] : open_fds_)
            ::close(fd);
        open_fds_.clear();
    }

    // --- keeping writers in step with the rules -----------------------------

    // A held access of a writer waiting for its judgement. Call with mutex_
    // held.
    void park(const Held& h, bool silenced) {
        const auto now = SteadyClock::now();
        parked_.push_back({h, pacing_.park(h.pid, now), silenced});
        if (pacing_.count(parked_.back().wait, now)) ++judge_waits_;
    }

    // A held access, for the pacing of its process's pool: the question
    // whether it writes its file is asked only of the second of two
    // processes in a moment. Held at its open, it has no descriptor yet:
    // what it asked for says. Call with mutex_ held.
    void follow_pool(const Held& h, SteadyClock::time_point now) {
        pacing_.touched(h.pid, h.ino != 0, now, [&] {
            return h.group >= 0 ? opening_for_writing(h.pid)
                                : opened_for_writing(h.pid, h.dev, h.ino);
        });
    }

    // A process about to write a decoy: until the look at what it wrote,
    // its next access waits, and the folders hold opens meanwhile, so that
    // it reaches no document before the decoy is judged (its other files
    // may be silenced, read by someone lately, and raise no event of their
    // own). A reader goes on. Call with mutex_ held.
    void touched_decoy(const Held& h) {
        if (!opened_for_writing(h.pid, h.dev, h.ino)) return;
        pacing_.decoy_touched(h.pid, SteadyClock::now());
        gate(fs::path(fd_path(h.fd)).parent_path());
    }

    // Lets go the held accesses whose files were judged, or that waited long
    // enough.
    void release_parked() {
        std::lock_guard lock(mutex_);
        if (parked_.empty()) return;
        auto pass = pacing_.pass(SteadyClock::now());
        std::erase_if(parked_, [&](Parked& p) {
            if (!pass.release(p.wait)) return false;
            answer(p.held);
            if (p.silenced)
                keep_descriptor(p.held);
            else
                ::close(p.held.fd);
            return true;
        });
        judge_waits_ += pass.waits_counted();
        judge_timeouts_ += pass.timeouts();
    }

    // An open while the folders hold opens: its process waits if a file it
    // wrote waits for its look or its judgement, any other goes on. Nothing
    // is kept here: the access to the file's content comes next. Call with
    // mutex_ held.
    void pass_gate(Held& h) {
        if (!pacing_.awaits_judgement(h.pid, SteadyClock::now())) {
            answer(h);
            ::close(h.fd);
            return;
        }
        park(h, false);
    }

    // A file kept and silenced raises no event at its writer's next touch.
    // So when a process wrote such a file, or a written file looks
    // scrambled, the folders hold opens for a while too: a writer turning one
    // document after another waits at its next open as at its next held
    // access. All the folders when they are not too many to mark at once,
    // else the written file's own. Call with mutex_ held.
    void gate(const fs::path& dir) {
        if (mode_ != PreservationMode::PreContent) return;
        gate_until_ = SteadyClock::now() + 2 * std::chrono::milliseconds(settings_.judge_wait_ms);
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

    void mark_opens(const fs::path& dir, unsigned how) {
        ::fanotify_mark(perm_.get(), how | FAN_MARK_ONLYDIR | FAN_MARK_DONT_FOLLOW,
                        FAN_OPEN_PERM | (how == FAN_MARK_ADD ? FAN_EVENT_ON_CHILD : 0), AT_FDCWD,
                        dir.c_str());
    }

    // Opens the gates once no file waited behind them for a while.
    void ungate() {
        std::lock_guard lock(mutex_);
        if (gated_.empty() || SteadyClock::now() < gate_until_) return;
        for (const auto& key : gated_)
            if (const auto it = folders_.find(key); it != folders_.end())
                mark_opens(it->second.path, FAN_MARK_REMOVE);
        gated_.clear();
    }

    int poll_timeout_ms() {
        std::lock_guard lock(mutex_);
        if (parked_.empty()) return kQuietMs;
        auto first = parked_.front().wait.until;
        for (const auto& p : parked_)
            first = std::min(first, p.wait.until);
        if (const auto step_end = pacing_.next_step_end()) first = std::min(first, *step_end);
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(first - SteadyClock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 1, kQuietMs - 1));
    }

    // The rules' quick look at each written file: whether it looks
    // scrambled. Read through a descriptor checked to be the file that was
    // written (the name may stand for another by now).
    std::vector<bool> look_at(const std::vector<Closed>& closed) {
        std::vector<bool> out(closed.size(), false);
        SuspectContent suspect;
        {
            std::lock_guard lock(suspect_mutex_);
            suspect = suspect_;
        }
        if (!suspect) return out;
        thread_local std::vector<std::uint8_t> buffer(kSuspectSampleBytes);
        for (std::size_t i = 0; i < closed.size(); ++i) {
            const Closed& c = closed[i];
            UniqueFd opened;
            int fd = c.fd;
            if (fd < 0) {
                constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
                opened = UniqueFd(::open(c.path.c_str(), kFlags | O_NOATIME));
                // Refused to a guard whose capabilities were cut down.
                if (!opened && errno == EPERM) opened = UniqueFd(::open(c.path.c_str(), kFlags));
                struct stat st {};
                if (!opened || ::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                    st.st_ino != c.key.ino)
                    continue;
                fd = opened.get();
            }
            const auto read = read_samples_of(fd, buffer, kSuspectHeadBytes);
            if (!read) continue;
            const auto pieces = pieces_of(*read, buffer);
            out[i] = suspect(pieces.view(), pieces.size);
        }
        return out;
    }

    // The dead-man switch: whatever waits too long is let go, and while the
    // preserving thread stays stuck, every new access goes on unpreserved.
    void let_stalled_go() {
        const auto limit = SteadyClock::now() - std::chrono::seconds(kPreserveStallSeconds);
        std::uint64_t released = 0;
        bool stuck = false;
        {
            std::lock_guard lock(mutex_);
            if (in_flight_ && in_flight_->since < limit) {
                stuck = true;
                if (!in_flight_->answered) {
                    answer(*in_flight_);
                    ++released;
                }
                // Writers waiting for a copy under its lease go on too.
                if (in_flight_->leased && !in_flight_->lease_dropped) {
                    give_lease_back(in_flight_->fd);
                    in_flight_->lease_dropped = true;
                    ++released;
                }
            }
            // And those waiting for the copying thread, when it is that slow:
            // a lease whose break is pending has a writer waiting.
            for (LeasedCopy& c : copies_) {
                if (c.dropped || c.since >= limit || ::fcntl(c.fd, F_GETLEASE) != F_UNLCK) continue;
                give_lease_back(c.fd);
                c.dropped = true;
                ++released;
            }
            while (!queue_.empty() && (stuck || queue_.front().since < limit)) {
                answer(queue_.front());
                ::close(queue_.front().fd);
                queue_.pop_front();
                ++released;
            }
            std::erase_if(parked_, [&](Parked& p) {
                if (!stuck && p.held.since >= limit) return false;
                answer(p.held);
                ::close(p.held.fd);
                ++released;
                return true;
            });
        }
        if (stuck) released += let_all_go();
        if (released == 0) return;
        stalls_ += released;
        log().error("Preservación atascada más de {} s: {} accesos continúan sin copia",
                    kPreserveStallSeconds, released);
    }

    // Allows every access waiting in the kernel's queue.
    std::uint64_t let_all_go() { return let_all_go(perm_.get()) + let_all_go(opens_.get()); }

    std::uint64_t let_all_go(int group) {
        alignas(fanotify_event_metadata) char buf[16 * 1024];
        std::uint64_t n = 0;
        while (true) {
            const ssize_t len = ::read(group, buf, sizeof buf);
            if (len <= 0) return n;
            auto* meta = reinterpret_cast<fanotify_event_metadata*>(buf);
            ssize_t left = len;
            for (; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
                if (meta->fd < 0) continue;
                Held h{meta->fd, static_cast<std::uint32_t>(meta->pid), SteadyClock::now(), false};
                h.group = group;
                answer(h);
                ::close(h.fd);
                ++n;
            }
        }
    }

    void watchdog_loop() {
        std::unique_lock lock(watchdog_mutex_);
        while (!stop_) {
            watchdog_cv_.wait_for(lock, std::chrono::milliseconds(200));
            if (stop_) return;
            lock.unlock();
            let_stalled_go();
            lock.lock();
        }
    }

    const std::string& exe_of(std::uint32_t pid) {
        auto [it, fresh] = exe_of_.try_emplace(pid);
        if (fresh) it->second = link_target("/proc/" + std::to_string(pid) + "/exe");
        return it->second;
    }

    // The user a process acts as (its file-system user), whose share of the
    // name history its names take; nothing when it is gone.
    std::optional<std::uint32_t> uid_of(std::uint32_t pid) {
        auto [it, fresh] = uid_of_.try_emplace(pid);
        if (!fresh) return it->second;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("Uid:")) continue;
            // Real, effective, saved and file-system.
            unsigned long ids[4] = {};
            if (std::sscanf(line.c_str() + 4, "%lu %lu %lu %lu", &ids[0], &ids[1], &ids[2],
                            &ids[3]) == 4)
                it->second = static_cast<std::uint32_t>(ids[3]);
            break;
        }
        return it->second;
    }

    // Whose share a name takes: its process's user, else (the process gone
    // before its event was read) the owner of the file, else of its folder.
    std::uint32_t user_of(const NameEvent& n) {
        if (const auto uid = uid_of(n.pid)) return *uid;
        const std::string& at = n.kind == NameKind::Rename ? n.new_path : n.path;
        struct stat st {};
        if (n.kind != NameKind::Delete && ::lstat(at.c_str(), &st) == 0) return st.st_uid;
        if (::lstat(fs::path(at).parent_path().c_str(), &st) == 0) return st.st_uid;
        return 0;
    }

    // Keeps the file behind the held access; true when it is kept (or was
    // already) and may be silenced. A small file's content is only taken
    // into `taken`, for store_taken() to write once the access is answered.
    bool preserve(Held& h, TakenCopy& taken) {
        struct stat st {};
        if (::fstat(h.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        const FileKey key{st.st_dev, st.st_ino};
        h.dev = st.st_dev;
        h.ino = st.st_ino;
        {
            // Nothing to keep: a new file, most often, that its writer is
            // filling. Its first touch goes on unsilenced (a file written at
            // once, as an untar writes, raises no other, and a silence would
            // cost more than that touch); a second one before it was written
            // and closed, or renamed, silences it until then (see rearm), so
            // that it is not held at every write and kept part-way; its next
            // touch after that keeps it whole. Whoever touched it, a reader
            // too: until it is written there is nothing to lose, and its
            // writer's close ends the silence all the same (looking through
            // the process's open files to tell would cost more than the rest
            // of the access).
            std::lock_guard lock(mutex_);
            const bool seen = !empty_seen_.empty() && empty_seen_.erase(key) != 0;
            if (st.st_size == 0 && !seen) {
                if (empty_seen_.size() >= kMaxEmptySilenced) return false;
                empty_seen_.insert(key);
                taken.loud = true;
                return true;
            }
            if (seen) {
                if (empty_silenced_.size() >= kMaxEmptySilenced) return false;
                empty_silenced_.insert(key);
                return true;
            }
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        std::unique_lock lock(mutex_);
        // Let go by the stall guard already: the file may have changed since.
        if (went_on()) return false;
        if (linked_.count(key) != 0) {
            lock.unlock();
            if (opened_for_writing(h.pid, st.st_dev, st.st_ino)) ++large_write_opens_;
            return false;
        }
        if (auto it = kept_.find(key); it != kept_.end() &&
                                       it->second.mtime_ns == ns_of(st.st_mtim) &&
                                       it->second.size == size)
            return true;
        // A known vault needs no name; a small file's name is read once the
        // access is let go (the entry's time is taken now: a restore follows
        // a rename in between to the original).
        std::string path;
        Vault* vault = nullptr;
        if (auto it = vaults_.find(st.st_dev); it != vaults_.end()) {
            vault = it->second.get();
        } else {
            path = fd_path(h.fd);
            vault = vault_for(st.st_dev, path);
        }
        if (vault == nullptr) {
            ++failures_;
            return false;
        }
        const recovery::KeepBy how = recovery::keep_by(size, settings_.size_limit);
        const bool large = how == recovery::KeepBy::Link;
        if (!large && !fill_of(*vault).fits(size)) make_room(*vault, size);
        if (!large && !fill_of(*vault).fits(size)) {
            ++skipped_full_;
            return false;
        }
        if (how == recovery::KeepBy::Pack) {
            // Only read now (or under a lease, once the access goes on), its
            // room held; written into the pack, with its entry made, once the
            // access is let go: the held process waits for the read at most.
            vault->bytes += size;
            ++storing_;
            lock.unlock();
            taken.leased = leases_ && take_read_lease(h.fd);
            if (!taken.leased) {
                const int err = read_content(h.fd, size, taken.bytes);
                lock.lock();
                if (err != 0 || went_on()) {
                    vault->bytes -= size;
                    stored();
                    ++failures_;
                    log().error("No se pudo guardar {}: {}", fd_path(h.fd),
                                err != 0 ? errno_text(err) : kWentOn);
                    return false;
                }
                lock.unlock();
            }
            taken.pending = true;
            taken.vault = vault;
            taken.key = key;
            taken.st = st;
            taken.at_ns = now_ns();
            taken.pid = h.pid;
            taken.path = std::move(path);
            ++copied_;
            return true;
        }
        VaultEntry e = entry_of(st, h.pid, now_ns());
        e.exe = exe_of(h.pid);
        e.path = path;
        e.stored = std::to_string(e.at_ns) + "-" + std::to_string(st.st_ino);
        const int dirfd = vault->dirfd.get();
        const bool try_clone = vault->clone_ok;
        lock.unlock();
        if (e.path.empty()) e.path = path = fd_path(h.fd);

        if (large) {
            // Guards against deletion and replacement only; the file stays
            // unsilenced so write-capable opens are seen and counted.
            const std::string from = "/proc/self/fd/" + std::to_string(h.fd);
            if (::linkat(AT_FDCWD, from.c_str(), dirfd, e.stored.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                ++failures_;
                return false;
            }
            e.kind = EntryKind::Link;
            lock.lock();
            vault->pending_entries.push_back(e);
            linked_.insert(key);
            ++linked_count_;
            return false;
        }
        if (copy_later(h, vault, e, key, try_clone)) return true;
        bool cloned = false;
        if (!copy_out(*vault, e, h.fd, try_clone, cloned)) return false;
        lock.lock();
        if (went_on()) {
            ::unlinkat(dirfd, e.stored.c_str(), 0);
            ++failures_;
            log().error("No se pudo guardar {}: {}", e.path, kWentOn);
            return false;
        }
        kept_own(*vault, std::move(e), key, try_clone, cloned);
        return true;
    }

    // Whether the held access went on before its file's copy was taken (the
    // stall guard let it go): the copy may hold the changes it made. Call
    // with mutex_ held.
    bool went_on() const { return in_flight_ && in_flight_->answered; }

    // Whether a lease outlasts the stall guard's patience: the kernel ends a
    // lease whose writer waited its lease-break-time.
    static bool leases_usable() {
        int enabled = 0;
        int break_seconds = 0;
        std::ifstream("/proc/sys/fs/leases-enable") >> enabled;
        std::ifstream("/proc/sys/fs/lease-break-time") >> break_seconds;
        return enabled == 1 && break_seconds > kPreserveStallSeconds;
    }

    // Leaves the copy of a file no one writes to the copying thread, under a
    // read lease: the access goes on at once, writers wait for the copy.
    // False when someone has it open for writing, or copies wait enough.
    bool copy_later(const Held& h, Vault* vault, VaultEntry& e, const FileKey& key,
                    bool try_clone) {
        if (!leases_) return false;
        {
            std::lock_guard lock(mutex_);
            if (copies_.size() >= kMaxLeasedCopies) return false;
        }
        if (!take_read_lease(h.fd)) return false;
        const int fd = ::fcntl(h.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            give_lease_back(h.fd);
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            // A copier stopped already would leave it, and its lease, behind.
            if (!copy_stop_) {
                ++storing_;
                copies_.push_back(
                    LeasedCopy{fd, vault, std::move(e), key, try_clone, h.since, false});
                copy_cv_.notify_one();
                return true;
            }
        }
        give_lease_back(h.fd);
        ::close(fd);
        return false;
    }

    void copy_loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            copy_cv_.wait(lock, [&] { return copy_stop_ || !copies_.empty(); });
            if (copy_stop_) return;
            // Stays first, and in place, until copied: the stall guard may
            // give its lease back meanwhile.
            LeasedCopy& c = copies_.front();
            lock.unlock();
            hang_for_test();
            bool cloned = false;
            const bool copied = copy_out(*c.vault, c.entry, c.fd, c.try_clone, cloned);
            lock.lock();
            if (!c.dropped) give_lease_back(c.fd);
            if (copied && !c.dropped) {
                kept_own(*c.vault, std::move(c.entry), c.key, c.try_clone, cloned);
            } else {
                end_silence(c.fd);
                if (copied) {
                    ::unlinkat(c.vault->dirfd.get(), c.entry.stored.c_str(), 0);
                    ++failures_;
                    log().error("No se pudo guardar {}: la copia tardó más de {} s", c.entry.path,
                                kPreserveStallSeconds);
                }
            }
            stored();
            ::close(c.fd);
            copies_.pop_front();
        }
    }

    // Reads `size` bytes of `fd` from its start into `bytes` (fewer when the
    // file got shorter); 0, or the errno.
    static int read_content(int fd, std::uint64_t size, std::vector<char>& bytes) {
        bytes.resize(size);
        std::uint64_t n = 0;
        while (n < size) {
            const ssize_t r = ::pread(fd, bytes.data() + n, size - n, static_cast<off_t>(n));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errno;
            if (r == 0) break;  // the file got shorter
            n += static_cast<std::uint64_t>(r);
        }
        bytes.resize(n);
        return 0;
    }

    // Copies the file behind `fd` into the vault file of entry `e`: a clone
    // where it can. False (nothing left in the vault) when that fails.
    bool copy_out(Vault& vault, const VaultEntry& e, int fd, bool try_clone, bool& cloned) {
        const int dirfd = vault.dirfd.get();
        UniqueFd out(
            ::openat(dirfd, e.stored.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        const int err = out ? copy_content(fd, out.get(), e.size, try_clone, cloned) : errno;
        if (err == 0) return true;
        ::unlinkat(dirfd, e.stored.c_str(), 0);
        ++failures_;
        log().error("No se pudo guardar {}: {}", e.path, errno_text(err));
        return false;
    }

    // A file copied into a vault file of its own is kept. Call with mutex_
    // held.
    void kept_own(Vault& vault, VaultEntry e, const FileKey& key, bool try_clone, bool cloned) {
        e.kind = cloned ? EntryKind::Clone : EntryKind::Copy;
        if (!cloned && try_clone) vault.clone_ok = false;
        vault.bytes += e.size;
        kept_[key] = KeptVersion{e.mtime_ns, e.size};
        ++(cloned ? cloned_ : copied_);
        vault.pending_entries.push_back(std::move(e));
    }

    // A copy taken is written, or given up. Call with mutex_ held.
    void stored() {
        if (--storing_ == 0) stored_cv_.notify_all();
    }

    // Writes a small file's content taken at its first touch into the pack,
    // taking it first when it was left for after the answer under a lease;
    // false (the file unsilenced, its room given back) when that fails.
    bool store_taken(TakenCopy& taken, int fd) {
        taken.pending = false;
        if (taken.leased && !take_leased(taken, fd)) return false;
        Vault& vault = *taken.vault;
        const struct stat& st = taken.st;
        const std::uint64_t size = taken.bytes.size();
        VaultEntry e = entry_of(st, taken.pid, taken.at_ns);
        e.exe = exe_of(taken.pid);
        e.kind = EntryKind::Packed;
        e.size = size;
        e.path = taken.path.empty() ? deleted_or_not(fd_path(fd), fd) : taken.path;
        std::unique_lock lock(mutex_);
        // The room held was the size seen; the read may have found less.
        vault.bytes = vault.bytes - static_cast<std::uint64_t>(st.st_size) + size;
        const int pack = pack_room(vault, size, e);
        int err = pack < 0 ? errno : 0;
        if (pack >= 0) ++vault.pack_entries[e.stored];
        lock.unlock();
        // Read and written, not copy_file_range: into the middle of a file
        // that first tries to share extents, which for a small file costs
        // several times the copy on a filesystem that can.
        for (std::uint64_t done = 0; err == 0 && done < size;) {
            const ssize_t w = ::pwrite(pack, taken.bytes.data() + done, size - done,
                                       static_cast<off_t>(e.offset + done));
            if (w < 0 && errno != EINTR) err = errno;
            if (w == 0) err = EIO;
            if (w > 0) done += static_cast<std::uint64_t>(w);
        }
        lock.lock();
        stored();
        if (err == 0) {
            kept_[taken.key] = KeptVersion{e.mtime_ns, static_cast<std::uint64_t>(st.st_size)};
            vault.pending_entries.push_back(std::move(e));
            return true;
        }
        // Not kept after all: its silence ends, its room is given back.
        end_silence(fd);
        vault.bytes -= size;
        if (pack >= 0) drop_packed(vault, e);
        --copied_;
        ++failures_;
        log().error("No se pudo guardar {}: {}", e.path, errno_text(err));
        return false;
    }

    // The first copy left for after an answer waits this long, in tests.
    void hang_for_test() {
        if (const int ms = test_copy_hang_ms_.exchange(0); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    // Takes a small file's copy left for after the answer, then gives the
    // lease back: true when it is in hand. A lease the stall guard gave back
    // meanwhile let writers in, so the copy may hold their changes: it is
    // dropped.
    bool take_leased(TakenCopy& taken, int fd) {
        hang_for_test();
        const auto size = static_cast<std::uint64_t>(taken.st.st_size);
        const int err = read_content(fd, size, taken.bytes);
        std::lock_guard lock(mutex_);
        const bool dropped = in_flight_ && in_flight_->lease_dropped;
        if (!dropped) give_lease_back(fd);
        if (in_flight_) in_flight_->leased = false;
        if (err == 0 && !dropped) return true;
        stored();
        end_silence(fd);
        taken.vault->bytes -= size;
        --copied_;
        ++failures_;
        if (dropped)
            log().error("No se pudo guardar {}: la copia tardó más de {} s", fd_path(fd),
                        kPreserveStallSeconds);
        else
            log().error("No se pudo guardar {}: {}", fd_path(fd), errno_text(err));
        return false;
    }

    // Lets the later accesses to the file behind `fd` through unseen.
    void silence(int fd) {
        ::fanotify_mark(perm_.get(), FAN_MARK_ADD | kFanMarkIgnoreSurv | kFanMarkEvictable,
                        (perm_mask() & ~FAN_EVENT_ON_CHILD) | kSilenceResidue, fd, nullptr);
        if (mode_ == PreservationMode::PreContent)
            ::fanotify_mark(opens_.get(), FAN_MARK_ADD | kFanMarkIgnoreSurv | kFanMarkEvictable,
                            FAN_OPEN_PERM, fd, nullptr);
    }

    // Takes the silence off the file behind `fd`. Call with mutex_ held.
    void end_silence(int fd) {
        ::fanotify_mark(perm_.get(), FAN_MARK_REMOVE | kFanMarkIgnore,
                        perm_mask() & ~FAN_EVENT_ON_CHILD, fd, nullptr);
        if (mode_ == PreservationMode::PreContent)
            ::fanotify_mark(opens_.get(), FAN_MARK_REMOVE | kFanMarkIgnore, FAN_OPEN_PERM, fd,
                            nullptr);
    }

    // Room for `size` bytes in the vault's pack, a new pack when it is full:
    // sets `e`'s pack and offset and returns the pack's descriptor, or -1
    // when no pack can be made (the file then gets a file of its own).
    // Call with mutex_ held.
    int pack_room(Vault& vault, std::uint64_t size, VaultEntry& e) {
        if (!vault.pack || !recovery::pack_takes(vault.pack_end, size)) {
            if (vault.pack && vault.pack_entries.count(vault.pack_name) == 0)
                ::unlinkat(vault.dirfd.get(), vault.pack_name.c_str(), 0);
            const std::string name = std::string(kPackPrefix) + std::to_string(now_ns());
            UniqueFd fd(::openat(vault.dirfd.get(), name.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!fd) return -1;
            vault.pack = std::move(fd);
            vault.pack_name = name;
            vault.pack_end = 0;
        }
        e.stored = vault.pack_name;
        e.offset = vault.pack_end;
        vault.pack_end = recovery::pack_end_after(vault.pack_end, size);
        return vault.pack.get();
    }

    // A vault nearly full lets its oldest entries go until a sixteenth of
    // it is free, a batch at a time, so that first touches seldom have to
    // make room themselves.
    void trim() {
        // A restore's flush waits for this, which stops for it.
        std::lock_guard flush_lock(flush_mutex_);
        if (restoring_) return;
        std::vector<Vault*> vaults;
        {
            std::lock_guard lock(mutex_);
            for (auto& [dev, v] : vaults_)
                if (recovery::wants_trim(fill_of(*v))) vaults.push_back(v.get());
        }
        for (Vault* v : vaults) {
            while (!stop_ && !restoring_) {
                std::lock_guard lock(mutex_);
                if (!let_oldest_go(*v, recovery::trim_room(fill_of(*v)))) break;
            }
        }
    }

    // Oldest out, down to what fits; entries of the last minutes stay.
    // Call with mutex_ held.
    void make_room(Vault& vault, std::uint64_t need) {
        // No batch past the one that made room: the access waits meanwhile.
        // None while a restore may need them.
        if (restoring_) return;
        const auto want = recovery::room_for(fill_of(vault), need);
        if (!want) return;
        while (!fill_of(vault).fits(need) && let_oldest_go(vault, *want)) {
        }
    }

    // One batch of the oldest entries (not those of the last minutes) goes,
    // as many as it takes to free `want` bytes; false when none went, none
    // needing to. Read and dropped under the lock, so that an entry goes
    // once. Call with mutex_ held.
    bool let_oldest_go(Vault& vault, std::uint64_t want) {
        if (fill_of(vault).fits(want)) return false;
        auto old =
            vault.index->entries_before(recovery::evictable_before(now_ns()), recovery::kDropBatch);
        old.resize(recovery::entries_to_drop(old, fill_of(vault), want));
        return !old.empty() && drop_entries(vault, old);
    }

    // Forgets `old` in the index, then drops their copies, and the silence
    // of the files they kept (kept again at their next touch); false when
    // the index could not forget them. Call with mutex_ held.
    bool drop_entries(Vault& vault, const std::vector<VaultEntry>& old) {
        std::vector<std::int64_t> ids;
        ids.reserve(old.size());
        for (const auto& e : old)
            ids.push_back(e.id);
        if (Status s = vault.index->remove_all(ids); !s) {
            log().error("Índice de la bóveda: {}", s.error());
            return false;
        }
        std::map<std::string, UniqueFd> packs;
        for (const auto& e : old)
            drop_entry(vault, e, packs);
        return true;
    }

    // Call with mutex_ held.
    void drop_entry(Vault& vault, const VaultEntry& e, std::map<std::string, UniqueFd>& packs) {
        if (e.kind == EntryKind::Packed)
            drop_packed(vault, e, &packs);
        else
            ::unlinkat(vault.dirfd.get(), e.stored.c_str(), 0);
        const FileKey key{vault.dev, static_cast<ino_t>(e.ino)};
        if (e.kind == EntryKind::Link) {
            linked_.erase(key);
            return;
        }
        if (e.kind != EntryKind::Attacker) kept_.erase(key);
        vault.bytes -= std::min(vault.bytes, e.size);
        // The file is kept again at its next touch.
        if (e.kind == EntryKind::Attacker) return;
        const UniqueFd at = open_name(e.path);
        struct stat st {};
        if (at && ::fstat(at.get(), &st) == 0 && st.st_ino == e.ino && st.st_dev == vault.dev)
            unsilence(at);
    }

    // Frees a packed copy's bytes, and its pack once it holds no other.
    // Call with mutex_ held.
    // `packs`, when given, keeps the packs opened for the next drops.
    void drop_packed(Vault& vault, const VaultEntry& e,
                     std::map<std::string, UniqueFd>* packs = nullptr) {
        const bool current = e.stored == vault.pack_name && vault.pack;
        UniqueFd other;
        int fd = current ? vault.pack.get() : -1;
        if (!current) {
            auto open_pack = [&] {
                return UniqueFd(::openat(vault.dirfd.get(), e.stored.c_str(),
                                         O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
            };
            if (packs != nullptr) {
                auto [it, fresh] = packs->try_emplace(e.stored);
                if (fresh) it->second = open_pack();
                fd = it->second.get();
            } else {
                other = open_pack();
                fd = other.get();
            }
        }
        if (fd >= 0)
            ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(e.offset), static_cast<off_t>(e.size));
        auto it = vault.pack_entries.find(e.stored);
        if (it == vault.pack_entries.end() || --it->second > 0) return;
        vault.pack_entries.erase(it);
        if (!current) ::unlinkat(vault.dirfd.get(), e.stored.c_str(), 0);
    }

    // --- names ------------------------------------------------------------

    struct NamedInfo {
        std::string path;
        dev_t dev = 0;
    };

    std::optional<NamedInfo> info_path(const std::optional<FanotifyPlace>& place) {
        if (!place) return std::nullopt;
        auto it = folders_.find(place->dir_key());
        if (it == folders_.end()) return std::nullopt;
        if (place->names_the_directory())
            return NamedInfo{it->second.path.string(), it->second.dev};
        return NamedInfo{(it->second.path / place->name).string(), it->second.dev};
    }

    void read_names(char* buf, std::size_t size) {
        const ssize_t len = ::read(note_.get(), buf, size);
        if (len <= 0) return;
        const std::int64_t at = now_ns();
        std::map<dev_t, std::vector<NameEvent>> batches;
        // Written files whose silence ends once the rules had a look.
        std::vector<Closed> closed;
        std::unique_lock lock(mutex_);
        for_each_fanotify_event(buf, len, [&](const fanotify_event_metadata& event) {
            const fanotify_event_metadata* meta = &event;
            const FanotifyInfo info = read_fanotify_info(event);
            if (info.pidfd >= 0) ::close(info.pidfd);
            // A marked folder deleted: reported as itself.
            if ((meta->mask & FAN_DELETE_SELF) != 0) {
                if (info.place) forget_folder(info.place->dir_key());
                return;
            }
            const std::optional<NamedInfo> one = info_path(info.place);
            const std::optional<NamedInfo> from = info_path(info.old_place);
            const std::optional<NamedInfo> to = info_path(info.new_place);
            const bool is_dir = (meta->mask & FAN_ONDIR) != 0;
            const auto pid = static_cast<std::uint32_t>(meta->pid);
            NameEvent n;
            n.is_dir = is_dir;
            n.at_ns = at;
            n.pid = pid;
            dev_t dev = 0;
            std::int64_t mtime = 0;
            if ((meta->mask & FAN_RENAME) != 0 && from && !to) {
                // Moved out of the watched folders: gone, as far as they go.
                dev = from->dev;
                n.kind = NameKind::Delete;
                n.path = from->path;
            } else if ((meta->mask & FAN_RENAME) != 0 && to && !from) {
                // Moved in from elsewhere: new here.
                if (is_dir) mark_new_folder(to->path);
                dev = to->dev;
                n.kind = NameKind::Create;
                n.path = to->path;
            } else if ((meta->mask & FAN_RENAME) != 0 && from && to) {
                if (is_dir) rename_folders(from->path, to->path);
                n.kind = NameKind::Rename;
                n.path = from->path;
                n.new_path = to->path;
                dev = to->dev;
                struct stat st {};
                if (::lstat(to->path.c_str(), &st) == 0) n.ino = st.st_ino;
            } else if (one) {
                dev = one->dev;
                n.path = one->path;
                struct stat st {};
                if ((meta->mask & FAN_CREATE) != 0) {
                    n.kind = NameKind::Create;
                    if (is_dir) mark_new_folder(one->path);
                } else if ((meta->mask & FAN_DELETE) != 0) {
                    n.kind = NameKind::Delete;
                } else if ((meta->mask & FAN_CLOSE_WRITE) != 0) {
                    n.kind = NameKind::Write;
                } else {
                    return;
                }
                if (n.kind != NameKind::Delete && ::lstat(one->path.c_str(), &st) == 0) {
                    n.ino = st.st_ino;
                    mtime = ns_of(st.st_mtim);
                }
            } else {
                return;
            }
            if (pid == self_ || is_dir) return;
            if (n.kind == NameKind::Write && n.ino != 0)
                closed.push_back({n.path, FileKey{dev, static_cast<ino_t>(n.ino)}, mtime, pid});
            else if (n.kind != NameKind::Delete)
                rearm(n.kind == NameKind::Rename ? n.new_path : n.path, dev, n.ino,
                      n.kind == NameKind::Create);
            n.uid = user_of(n);
            batches[dev].push_back(std::move(n));
        });
        for (auto& [dev, names] : batches) {
            auto it = vaults_.find(dev);
            if (it == vaults_.end()) continue;
            auto& pending = it->second->pending_names;
            pending.insert(pending.end(), std::make_move_iterator(names.begin()),
                           std::make_move_iterator(names.end()));
        }
        if (closed.empty()) return;
        // With no look to take, or none possible, their silence ends now.
        if (!looks_wanted()) {
            for (const Closed& c : closed)
                rearm(c.path, c.key.dev, c.key.ino, false);
            return;
        }
        // A file whose first touch's descriptor is still open is looked at
        // here, through it; any other on the looker's thread, so that this
        // one stays free to let this process's own reads through, and until
        // then their writers' next accesses wait.
        std::vector<Closed> here;
        bool queued = false;
        for (Closed& c : closed) {
            if (auto it = open_fds_.find(c.key); it != open_fds_.end()) {
                c.fd = it->second;
                open_fds_.erase(it);
                here.push_back(c);
                continue;
            }
            pacing_.look_queued(c.pid);
            to_look_.push_back(c);
            if (kept_.count(c.key) != 0) gate(fs::path(c.path).parent_path());
            queued = true;
        }
        if (queued) look_cv_.notify_one();
        if (here.empty()) return;
        lock.unlock();
        const std::vector<bool> scrambled = look_at(here);
        lock.lock();
        for (std::size_t i = 0; i < here.size(); ++i) {
            took_look(here[i], scrambled[i]);
            ::close(here[i].fd);
        }
    }

    // What a look found: a scrambled file not judged since waits for its
    // judgement; either way its silence ends. Call with mutex_ held.
    void took_look(const Closed& c, bool scrambled) {
        // A written decoy waits for its judgement whatever it looks like.
        const bool decoy = loud_.count(c.key) != 0;
        if (decoy) pacing_.decoy_written(c.pid);
        if (scrambled || decoy) {
            // Pinned now, while it surely runs: the rules may have to name it
            // when the watcher could not.
            if (suspect_writers_.size() >= kMaxJudgedKept) suspect_writers_.clear();
            suspect_writers_[c.key] = c.pid;
            const auto p = suspect_pins_.find(c.pid);
            if (p == suspect_pins_.end() || !alive(p->second.get())) {
                if (suspect_pins_.size() >= kMaxSuspectPins) suspect_pins_.clear();
                if (auto pin = pin_process(c.pid)) suspect_pins_[c.pid] = std::move(pin);
            }
            const auto it = judged_at_.find(c.key);
            if (it == judged_at_.end() || it->second != c.mtime_ns) {
                // Its pool's next access waits for this judgement now.
                pacing_.unjudged(paced(c.key), c.pid, family_of(c.pid), SteadyClock::now());
                gate(fs::path(c.path).parent_path());
            }
        }
        // Its writer's step ends: what it wrote is in (and waits for its
        // judgement if it looked scrambled).
        pacing_.looked(c.pid);
        // Looked at through its first touch's descriptor: the file itself,
        // whatever its name now. Otherwise by name: a file that left it by
        // now has its silence ended by its rename.
        if (c.fd >= 0)
            rearm_open(c.fd, c.key);
        else
            rearm(c.path, c.key.dev, c.key.ino, false);
    }

    // Whether the pinned process still runs.
    static bool alive(const ProcessPin* pin) {
        const auto* pidfd = dynamic_cast<const PidfdPin*>(pin);
        return pidfd != nullptr && !pidfd_ended(pidfd->fd());
    }

    bool looks_wanted() {
        if (mode_ != PreservationMode::PreContent) return false;
        std::lock_guard lock(suspect_mutex_);
        return static_cast<bool>(suspect_);
    }

    void look_loop() {
        std::unique_lock lock(mutex_);
        while (!look_stop_) {
            look_cv_.wait(lock, [&] { return look_stop_ || !to_look_.empty(); });
            if (look_stop_) return;
            std::vector<Closed> batch(to_look_.begin(), to_look_.end());
            to_look_.clear();
            lock.unlock();
            const std::vector<bool> scrambled = look_at(batch);
            lock.lock();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const Closed& c = batch[i];
                took_look(c, scrambled[i]);
                pacing_.look_taken(c.pid);
            }
            if (!parked_.empty()) {
                const std::uint64_t one = 1;
                (void)!::write(wake_.get(), &one, sizeof one);
            }
        }
    }

    // A kept and silenced file that someone wrote, or that now stands at a
    // name, is newer than its copy in the vault: its silence ends, so its
    // next touch keeps the current content. So does an empty file's once it
    // was written or renamed (its creation comes before its writes).
    // Call with mutex_ held.
    void rearm(const std::string& path, dev_t dev, std::uint64_t ino, bool created) {
        if (ino != 0 && !created && !empty_seen_.empty())
            empty_seen_.erase(FileKey{dev, static_cast<ino_t>(ino)});
        if (kept_.empty() && empty_silenced_.empty()) return;
        // Most names stand for files neither kept nor silenced: known by the
        // inode the event's caller found at the name, they need no open.
        if (ino != 0) {
            const FileKey key{dev, static_cast<ino_t>(ino)};
            if (kept_.count(key) == 0 && (created || empty_silenced_.count(key) == 0)) return;
        }
        // The name is held open while the silence is taken off, so that a
        // rename in between cannot leave the file silenced and forgotten: a
        // file that left the name keeps its entry for the event of its rename.
        const UniqueFd at = open_name(path);
        struct stat st {};
        if (!at || ::fstat(at.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (ino != 0 && (st.st_dev != dev || st.st_ino != ino)) return;
        const FileKey key{st.st_dev, st.st_ino};
        // Known by its inode, it was forgotten above.
        if (!created && ino == 0) empty_seen_.erase(key);
        const bool outdated = kept_.erase(key) != 0;
        const bool filled = !created && empty_silenced_.erase(key) != 0;
        if (!outdated && !filled) return;
        unsilence(at);
        if (outdated) ++rearmed_;
    }

    // As rearm() for a file written, through a descriptor open on it (its
    // first touch's), which needs no walk to its name. Call with mutex_ held.
    void rearm_open(int fd, const FileKey& key) {
        empty_seen_.erase(key);
        const bool outdated = kept_.erase(key) != 0;
        const bool filled = empty_silenced_.erase(key) != 0;
        if (!outdated && !filled) return;
        end_silence(fd);
        if (outdated) ++rearmed_;
    }

    // The file at a name, opened for its identity only: such an open raises
    // no event.
    static UniqueFd open_name(const std::string& path) {
        return UniqueFd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }

    // Takes the silence off the file behind an open descriptor.
    void unsilence(const UniqueFd& file) {
        const std::string at = "/proc/self/fd/" + std::to_string(file.get());
        ::fanotify_mark(perm_.get(), FAN_MARK_REMOVE | kFanMarkIgnore,
                        perm_mask() & ~FAN_EVENT_ON_CHILD, AT_FDCWD, at.c_str());
        if (mode_ == PreservationMode::PreContent)
            ::fanotify_mark(opens_.get(), FAN_MARK_REMOVE | kFanMarkIgnore, FAN_OPEN_PERM, AT_FDCWD,
                            at.c_str());
    }

    void rename_folders(const std::string& from, const std::string& to) {
        const fs::path f(from);
        for (auto& [key, folder] : folders_) {
            if (!is_below(folder.path, f)) continue;
            folder.path = fs::path(to) / folder.path.lexically_relative(f);
            folder.path = folder.path.lexically_normal();
            if (folder.path.has_filename() == false) folder.path = folder.path.parent_path();
        }
    }

    // --- restore helpers --------------------------------------------------

    // The folder holding `path`, opened below the watched folder it is in
    // without following links.
    Result<UniqueFd> folder_of(const fs::path& path);
    Status place(Vault& vault, const VaultEntry& e, const fs::path& dest);
    bool move_into_vault(Vault& vault, const fs::path& path, std::uint32_t pid);

    PreservationSettings settings_;
    // This process: its own accesses pass, its own changes are not
    // recorded. Asked once, not at each batch of events (a system call).
    const std::uint32_t self_ = static_cast<std::uint32_t>(::getpid());
    UniqueFd perm_;
    // With pre-content events, the opens of files not kept yet: an open's
    // truncation comes before any pre-content event.
    UniqueFd opens_;
    UniqueFd note_;
    UniqueFd wake_;
    std::atomic<PreservationMode> mode_;
    // Whether first touches of files no one writes are copied after the
    // answer, under a read lease: not where the kernel would end a lease
    // before the stall guard does (its lease-break-time), nor where leases
    // are switched off.
    const bool leases_ = leases_usable();
    std::atomic<int> test_copy_hang_ms_{0};

    std::mutex mutex_;
    std::mutex watchdog_mutex_;
    std::condition_variable watchdog_cv_;
    std::deque<Held> queue_;
    std::optional<Held> in_flight_;
    std::vector<Parked> parked_;
    // Which held accesses wait for judgements, and how pools take turns.
    recovery::WriterPacing pacing_;
    // The modification time each file had when last judged.
    std::unordered_map<FileKey, std::int64_t, FileKeyHash> judged_at_;
    std::mutex suspect_mutex_;
    // Descriptors of silenced files' first touches, for the look at their
    // writers' close.
    std::unordered_map<FileKey, int, FileKeyHash> open_fds_;
    // Who wrote each file that looked scrambled, and those writers' pins.
    std::unordered_map<FileKey, std::uint32_t, FileKeyHash> suspect_writers_;
    std::unordered_map<std::uint32_t, std::shared_ptr<const ProcessPin>> suspect_pins_;
    // Folders (by their key in folders_) whose opens are held, and until
    // when.
    std::unordered_set<std::string> gated_;
    SteadyClock::time_point gate_until_;
    // Written files waiting for the looker.
    std::deque<Closed> to_look_;
    std::condition_variable look_cv_;
    // Copies waiting for the copying thread, the first one being made.
    std::list<LeasedCopy> copies_;
    std::condition_variable copy_cv_;
    bool copy_stop_ = false;  // under mutex_
    SuspectContent suspect_;
    // The executable of each process seen holding an access; the reader's own.
    std::unordered_map<std::uint32_t, std::string> exe_of_;
    std::unordered_map<std::uint32_t, std::optional<std::uint32_t>> uid_of_;
    std::map<dev_t, std::unique_ptr<Vault>> vaults_;
    // Filesystems whose vault folder of the settings could not be used, and why.
    std::map<dev_t, std::string> refused_vaults_;
    // The folders watch() was given.
    std::vector<fs::path> roots_;
    std::string vault_error_;
    std::unordered_map<std::string, Folder> folders_;
    std::unordered_set<FileKey, FileKeyHash> linked_;
    std::unordered_map<FileKey, KeptVersion, FileKeyHash> kept_;
    std::unordered_set<FileKey, FileKeyHash> empty_silenced_;
    // Empty files touched once and not silenced, until written or renamed;
    // forgotten at a quiet spell (a name deleted leaves its entry, and its
    // inode's number may come back).
    std::unordered_set<FileKey, FileKeyHash> empty_seen_;
    // Files never silenced.
    std::unordered_set<FileKey, FileKeyHash> loud_;
    std::mutex restore_mutex_;
    std::atomic<bool> restoring_{false};
    // Copies taken and not written yet, and the signal that none is left.
    std::size_t storing_ = 0;
    std::condition_variable stored_cv_;

    std::atomic<std::uint64_t> held_{0};
    std::atomic<std::uint64_t> copied_{0};
    std::atomic<std::uint64_t> cloned_{0};
    std::atomic<std::uint64_t> linked_count_{0};
    std::atomic<std::uint64_t> large_write_opens_{0};
    std::atomic<std::uint64_t> skipped_full_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<std::uint64_t> stalls_{0};
    std::atomic<std::uint64_t> rearmed_{0};
    std::atomic<std::uint64_t> judge_waits_{0};
    std::atomic<std::uint64_t> judge_timeouts_{0};

    std::atomic<bool> stop_{false};
    bool look_stop_ = false;  // under mutex_
    std::thread reader_;
    std::thread watchdog_;
    std::thread flusher_;
    std::thread looker_;
    std::thread copier_;
    std::thread marker_;
    // Folders whose subfolders wait for the marker's walk, and its stop.
    std::deque<fs::path> to_mark_;
    std::condition_variable mark_cv_;
    bool mark_stop_ = false;
    // Folders marked, by their owner; and new ones left unmarked for it.
    std::unordered_map<uid_t, std::uint64_t> folders_by_owner_;
    std::unordered_set<uid_t> owners_told_;
    std::uint64_t folders_unmarked_ = 0;
    std::mutex flush_mutex_;
};

Result<UniqueFd> FanotifyPreserver::folder_of(const fs::path& path) {
    fs::path root;
    {
        std::lock_guard lock(mutex_);
        for (const auto& r : roots_)
            if (is_below(path.parent_path(), r) && r.native().size() > root.native().size())
                root = r;
    }
    if (root.empty()) return Failure{"fuera de las carpetas vigiladas"};
    // The watched folder is reached through no link, and the folder below it
    // without leaving it or following one: a user who put a link where a
    // folder of theirs was leads the restore nowhere.
    UniqueFd top = open_without_links(root, O_PATH | O_DIRECTORY);
    if (!top) return Failure{root.string() + ": " + errno_text(errno)};
    const fs::path below = path.parent_path().lexically_relative(root);
    if (below.empty() || below == ".") return top;
    UniqueFd folder = open_beneath(top.get(), below, O_PATH | O_DIRECTORY);
    if (!folder) return Failure{path.parent_path().string() + ": " + errno_text(errno)};
    return folder;
}

Status FanotifyPreserver::place(Vault& vault, const VaultEntry& e, const fs::path& dest) {
    auto folder = folder_of(dest);
    if (!folder) return Failure{folder.error()};
    const int dir = folder->get();
    const std::string name = dest.filename().string();
    const std::string tmp = "." + name + ".brenix-restore";
    // Made and moved into place as the folder's owner: the kernel checks
    // that user's rights on the folder; only the content, read from the
    // vault before, and the original's owner, set on the descriptor, come
    // from root.
    const auto unlink_tmp = [&] {
        const auto as_owner = FileIdentity::owner_of(dir);
        ::unlinkat(dir, tmp.c_str(), 0);
    };
    unlink_tmp();
    if (e.kind == EntryKind::Link) {
        if (::linkat(vault.dirfd.get(), e.stored.c_str(), dir, tmp.c_str(), 0) != 0)
            return Failure{errno_text(errno)};
    } else {
        UniqueFd in(::openat(vault.dirfd.get(), e.stored.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) return Failure{"copia guardada: " + errno_text(errno)};
        UniqueFd out;
        {
            const auto as_owner = FileIdentity::owner_of(dir);
            out = UniqueFd(::openat(dir, tmp.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        }
        if (!out) return Failure{errno_text(errno)};
        std::string error;
        if (e.kind == EntryKind::Packed) {
            const std::int64_t n =
                copy_range(in.get(), static_cast<loff_t>(e.offset), out.get(), 0, e.size);
            if (n < 0)
                error = errno_text(static_cast<int>(-n));
            else if (static_cast<std::uint64_t>(n) != e.size)
                error = "copia guardada incompleta";
        } else {
            bool cloned = false;
            if (const int err = copy_content(in.get(), out.get(), e.size, true, cloned); err != 0)
                error = errno_text(err);
        }
        if (!error.empty()) {
            unlink_tmp();
            return Failure{error};
        }
        (void)!::fchown(out.get(), e.uid, e.gid);
        ::fchmod(out.get(), e.mode);
        const timespec times[2] = {timespec_of(e.atime_ns), timespec_of(e.mtime_ns)};
        ::futimens(out.get(), times);
    }
    int err = 0;
    {
        const auto as_owner = FileIdentity::owner_of(dir);
        if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) err = errno;
    }
    if (err != 0) {
        unlink_tmp();
        return Failure{errno_text(err)};
    }
    return {};
}

bool FanotifyPreserver::move_into_vault(Vault& vault, const fs::path& path, std::uint32_t pid) {
    auto folder = folder_of(path);
    if (!folder) return false;
    const std::string name = path.filename().string();
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_dev != vault.dev)
        return false;
    VaultEntry e = entry_of(st, pid, now_ns());
    e.kind = EntryKind::Attacker;
    e.path = path.string();
    e.stored = std::to_string(e.at_ns) + "-" + std::to_string(st.st_ino) + "-atacante";
    if (::renameat(folder->get(), name.c_str(), vault.dirfd.get(), e.stored.c_str()) != 0)
        return false;
    (void)vault.index->add(e);
    std::lock_guard lock(mutex_);
    vault.bytes += e.size;
    return true;
}

RestoreReport FanotifyPreserver::restore(const AttackScope& scope) {
    std::lock_guard restore_lock(restore_mutex_);
    // A full vault makes no room from the entries being read.
    restoring_ = true;
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{restoring_};
    {
        // Room being made at a first touch is made by now.
        std::lock_guard barrier(mutex_);
    }
    // Whatever the kernel already told, in the index first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flush();
    RestoreReport report;
    const std::int64_t until = scope.until_ns != 0 ? scope.until_ns : now_ns();
    std::vector<Vault*> vaults;
    {
        std::lock_guard lock(mutex_);
        for (auto& [dev, v] : vaults_)
            vaults.push_back(v.get());
    }
    for (Vault* vault : vaults) {
        const auto plan =
            recovery::plan_restore(vault->index->names_between(scope.since_ns, INT64_MAX),
                                   vault->index->entries(), scope, until);
        // The attacker's files first: new files and originals under new names.
        for (const auto& [file, pid] : plan.attacker_files) {
            if (move_into_vault(*vault, file, pid)) ++report.moved_to_vault;
        }
        for (const auto& original : plan.originals) {
            const std::string& o = original.path;
            if (!original.copy) {
                report.failed.push_back({o, "no hay copia guardada"});
                continue;
            }
            const VaultEntry* best = &*original.copy;
            fs::path dest = o;
            struct stat st {};
            if (::lstat(o.c_str(), &st) == 0) {
                if (ns_of(st.st_mtim) > original.attacker_done_ns) {
                    // Changed after the attack by someone else: kept as it is.
                    dest = fs::path(o).parent_path() /
                           (fs::path(o).filename().string() + " (restaurado)");
                    ++report.set_aside;
                } else if (!(best->kind == EntryKind::Link && st.st_ino == best->ino)) {
                    if (move_into_vault(*vault, o, 0)) ++report.moved_to_vault;
                }
            }
            if (best->kind == EntryKind::Link && ::lstat(o.c_str(), &st) == 0 &&
                st.st_ino == best->ino) {
                if (ns_of(st.st_mtim) != best->mtime_ns)
                    report.failed.push_back({o, "archivo grande cambiado en su sitio"});
                else
                    ++report.restored;
                continue;
            }
            if (Status s = place(*vault, *best, dest); !s) {
                report.failed.push_back({o, s.error()});
                continue;
            }
            ++report.restored;
        }
    }
    log().info("Restauración: {} archivos restaurados, {} fallidos, {} a la bóveda",
               report.restored, report.failed.size(), report.moved_to_vault);
    return report;
}

// In batches, the preserving thread taking its turn between them; none while
// a restore reads the entries.
void FanotifyPreserver::expire(std::int64_t now) {
    const std::int64_t cutoff = recovery::retention_cutoff(now, settings_.retention_seconds);
    std::lock_guard restore_lock(restore_mutex_);
    flush();
    std::vector<Vault*> vaults;
    {
        std::lock_guard lock(mutex_);
        for (auto& [dev, v] : vaults_)
            vaults.push_back(v.get());
    }
    for (Vault* v : vaults) {
        while (true) {
            // Read and dropped under the lock: an entry goes once.
            std::lock_guard lock(mutex_);
            const auto old = v->index->entries_before(cutoff, recovery::kDropBatch);
            if (old.empty() || !drop_entries(*v, old) ||
                old.size() < static_cast<std::size_t>(recovery::kDropBatch))
                break;
        }
        (void)v->index->forget_names_before(cutoff);
        names_changed(*v);
    }
}

}  // namespace

Result<std::unique_ptr<Preserver>> create_preserver(const PreservationSettings& settings) {
    if (!settings.enabled) return Failure{"desactivada en la configuración"};
    if (::geteuid() != 0) return Failure{"hace falta ejecutar como root"};
    // BRENIX_PRESERVE_MODE: "open-perm" skips pre-content events, "off"
    // switches preservation off (test runs that are not about it).
    const char* forced = std::getenv("BRENIX_PRESERVE_MODE");
    if (forced != nullptr && std::string_view(forced) == "off")
        return Failure{"desactivada por BRENIX_PRESERVE_MODE"};
    const bool pre_content = forced == nullptr || std::string_view(forced) != "open-perm";
    // The events' descriptors read without touching the files' access
    // times: the guard's copies and looks are not the users' reads. They
    // are opened without waiting: the kernel opens each as the guard reads
    // its event, and an open that would break a user's write lease waits
    // the lease-break time (45 s) unless the holder lets go, holding every
    // other user's first touch meanwhile. Non-blocking, that one event fails
    // to open and the kernel denies its access: only the lease holder's own
    // read of a file they hold a lease on is refused.
    UniqueFd perm(::fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_PRE_CONTENT |
                                      FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                                  O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NOATIME | O_NONBLOCK));
    if (!perm) return Failure{"fanotify: " + errno_text(errno)};
    UniqueFd opens(::fanotify_init(
        FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
        O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NOATIME | O_NONBLOCK));
    if (!opens) return Failure{"fanotify: " + errno_text(errno)};
    UniqueFd note(::fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_NOTIF |
                                      FAN_REPORT_DFID_NAME | FAN_UNLIMITED_QUEUE |
                                      FAN_UNLIMITED_MARKS,
                                  O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!note) return Failure{"fanotify: " + errno_text(errno)};
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Failure{"eventfd: " + errno_text(errno)};
    return std::unique_ptr<Preserver>(
        std::make_unique<FanotifyPreserver>(settings, std::move(perm), std::move(opens),
                                            std::move(note), std::move(wake), pre_content));
}

}  // namespace brenix::platform
