/*
 * Keeps links, copies, clones and packed pieces of files in one root-owned folder for each
 * filesystem, and puts them back on request. Opening a vault loads its index into in-memory tables
 * of linked files and kept versions, which answer lookups from then on. New entries update those
 * tables at once but wait in the vault's pending lists until take_pending hands them over for the
 * index. Dropping goes the other way: first the index, then the files, then the tables and byte
 * counts. copy_out, put_back and move_in change neither the tables nor the counts, so their caller
 * has to record the outcome.
 */
#include "platform/linux/vault_store.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "platform/linux/beneath.h"
#include "recovery/restore_plan.h"
#include "recovery/vault_policy.h"

namespace brenix::platform {
namespace {

namespace fs = std::filesystem;

const std::string kVaultName = ".brenix-vault";
// open_at deletes files with this prefix that no packed entry names, so any other kept file needs
// a name that starts differently; those of move_in start with digits.
constexpr std::string_view kPackPrefix = "pack-";

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

timespec timespec_of(std::int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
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
            // The kernel moves both offsets forward itself, so a partial copy just goes round
            // again, and the plain path below can take over exactly where this one stopped.
            const ssize_t n = ::copy_file_range(in, &in_off, out, &out_off,
                                                static_cast<std::size_t>(end - in_off), 0);
            if (n > 0) continue;
            if (n == 0) break;  // the file got shorter
            if (errno == EINTR) continue;
            // These errors mean that this pair of files, or this kernel, cannot do it this way;
            // any other one is a real failure. Once set, `plain` holds for the rest of the range.
            if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS)
                return -errno;
            plain = true;
        }
        char buf[65536];
        // Never asks for more than is left of the range: with 100000 bytes to go, the first read
        // takes 65536 and the second 34464.
        const ssize_t n = ::pread(
            in, buf, static_cast<std::size_t>(std::min<loff_t>(sizeof buf, end - in_off)), in_off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        // pwrite may take only part of the buffer. in_off moves on only after the whole chunk is
        // written.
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
    // FICLONE shares the whole of `in`, whatever `size` says. A refusal is no error here: the copy
    // below is the way out.
    if (try_clone && ::ioctl(out, FICLONE, in) == 0) {
        cloned = true;
        return 0;
    }
    // Only a negative count is an error; a source that ended before `size` still gives 0.
    const std::int64_t n = copy_range(in, 0, out, 0, size);
    return n < 0 ? static_cast<int>(-n) : 0;
}

}  // namespace

// Wall-clock time, so that it compares with file times and still means something after a restart.
// It can jump when the clock is set.
std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t ns_of(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Leaves the kind, the path and the stored name for the caller to fill in.
VaultEntry entry_of(const struct stat& st, std::uint32_t pid, std::int64_t at_ns) {
    VaultEntry e;
    e.ino = st.st_ino;
    e.size = static_cast<std::uint64_t>(st.st_size);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.atime_ns = ns_of(st.st_atim);
    e.mtime_ns = ns_of(st.st_mtim);
    e.at_ns = at_ns;
    e.pid = pid;
    return e;
}

VaultStore::VaultStore(std::uint64_t cap, std::uint64_t names_per_user)
    : cap_(cap), names_per_user_(names_per_user) {}

Status VaultStore::open_at(const fs::path& dir) {
    std::error_code ec;
    // Never through a symbolic link, always root's own and closed to others.
    const UniqueFd parent = open_without_links(dir.parent_path(), O_PATH | O_DIRECTORY);
    if (!parent) return Failure{"bóveda " + dir.string() + ": " + errno_text(errno)};
    // A folder that is there already is fine: its owner and mode are checked below, on the
    // descriptor, so that what is checked is also what gets used.
    if (::mkdirat(parent.get(), dir.filename().c_str(), 0700) != 0 && errno != EEXIST)
        return Failure{"bóveda " + dir.string() + ": " + errno_text(errno)};
    UniqueFd fd = open_beneath(parent.get(), dir.filename(), O_RDONLY | O_DIRECTORY);
    if (!fd) return Failure{"bóveda " + dir.string() + ": " + errno_text(errno)};
    struct stat st {};
    // A folder some other user made beforehand under this name is turned down, since its owner
    // could get at the copies.
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != 0)
        return Failure{"bóveda " + dir.string() + ": no es de root"};
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return Failure{"bóveda " + dir.string() + ": " + errno_text(errno)};
    // The first vault of a filesystem stays and a second call still succeeds. Replacing it would
    // free a Vault that callers hold pointers to.
    if (vaults_.count(st.st_dev) != 0) return {};
    // Through the descriptor held on the vault, whatever becomes of its path.
    auto index = VaultIndex::open("/proc/self/fd/" + std::to_string(fd.get()) + "/index.db",
                                  names_per_user_);
    if (!index) return Failure{index.error()};
    auto v = std::make_unique<Vault>();
    v->dev = st.st_dev;
    v->dir = dir;
    v->dirfd = std::move(fd);
    v->index = std::move(index.value());
    struct statvfs vfs {};
    // A configured cap wins; otherwise it comes from the space open to ordinary users, blocks
    // times block size: 1000 blocks of 4096 bytes make 4096000 bytes.
    if (cap_ != 0) {
        v->cap = cap_;
    } else if (::fstatvfs(v->dirfd.get(), &vfs) == 0) {
        v->cap =
            recovery::default_vault_cap(static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize);
    }
    v->bytes = v->index->stored_bytes();
    v->names = v->index->names_bytes();
    // Rebuilds what is known of each file from the index. Files moved in by move_in go into
    // neither table, as they are no copy of an original. The pack counts must be complete before
    // the sweep below, which deletes packs without one.
    for (const auto& e : v->index->entries()) {
        const FileKey key{v->dev, static_cast<ino_t>(e.ino)};
        if (e.kind == EntryKind::Link) linked_.insert(key);
        if (e.kind == EntryKind::Copy || e.kind == EntryKind::Clone || e.kind == EntryKind::Packed)
            kept_[key] = KeptVersion{e.mtime_ns, e.size};
        if (e.kind == EntryKind::Packed) ++v->pack_entries[e.stored];
    }
    // Packs that no entry names (the guard stopped before it wrote them to
    // the index) hold nothing a restore can find.
    for (const auto& f : fs::directory_iterator(dir, ec)) {
        // This vault has no pack open for filling yet, so the sweep cannot hit one in use.
        const std::string name = f.path().filename().string();
        if (name.rfind(kPackPrefix, 0) == 0 && v->pack_entries.count(name) == 0)
            ::unlinkat(v->dirfd.get(), name.c_str(), 0);
    }
    // Only now can the vault be found; a failure further up leaves none half open.
    vaults_[v->dev] = std::move(v);
    return {};
}

void VaultStore::refuse(const fs::path& folder, std::string why) {
    struct stat st {};
    // Looks at the parent, since the folder itself may not exist. The first reason given for a
    // filesystem stays, and nothing is recorded when the parent cannot be read.
    if (::stat(folder.parent_path().c_str(), &st) == 0) refused_.try_emplace(st.st_dev, why);
}

// An open vault is taken before a refusal is looked up, and a refused filesystem never gets a
// vault made at its mount point. The pointer stays good as the map grows, because the map owns
// each Vault through a unique_ptr.
Result<Vault*> VaultStore::of(dev_t dev, const fs::path& inside) {
    if (auto it = vaults_.find(dev); it != vaults_.end()) return it->second.get();
    if (auto it = refused_.find(dev); it != refused_.end()) return Failure{it->second};
    const auto found = mount_point_of(inside);
    if (!found) return Failure{inside.string() + ": " + errno_text(errno)};
    const fs::path dir = *found / kVaultName;
    if (Status s = open_at(dir); !s) return Failure{s.error()};
    // open_at files the vault under the device of the folder it opened, which need not be `dev`;
    // hence the second lookup.
    auto it = vaults_.find(dev);
    if (it == vaults_.end())
        return Failure{"bóveda " + dir.string() + ": otro sistema de archivos"};
    return it->second.get();
}

Vault* VaultStore::find(dev_t dev) {
    const auto it = vaults_.find(dev);
    return it == vaults_.end() ? nullptr : it->second.get();
}

bool VaultStore::is_vault(const fs::path& dir) const {
    return std::any_of(vaults_.begin(), vaults_.end(),
                       [&](const auto& v) { return v.second->dir == dir; });
}

std::optional<fs::path> VaultStore::vault_within(const fs::path& root) const {
    for (const auto& [dev, v] : vaults_)
        if (recovery::is_below(v->dir, root)) return v->dir;
    return std::nullopt;
}

std::vector<Vault*> VaultStore::all() {
    std::vector<Vault*> out;
    for (auto& [dev, v] : vaults_)
        out.push_back(v.get());
    return out;
}

// Kept content only; the room taken by name histories is not in this sum.
std::uint64_t VaultStore::bytes() const {
    std::uint64_t n = 0;
    for (const auto& [dev, v] : vaults_)
        n += v->bytes;
    return n;
}

bool VaultStore::is_linked(const FileKey& key) const {
    return linked_.count(key) != 0;
}

// Both values must match: with a copy kept at size 100, the same file at size 120 counts as not
// kept even if its time is unchanged.
bool VaultStore::is_kept(const FileKey& key, std::int64_t mtime_ns, std::uint64_t size) const {
    const auto it = kept_.find(key);
    return it != kept_.end() && it->second.mtime_ns == mtime_ns && it->second.size == size;
}

// Adds nothing to vault.bytes, because a hard link shares the original's data; drop skips links in
// the same way.
void VaultStore::linked(Vault& vault, VaultEntry e, const FileKey& key) {
    e.kind = EntryKind::Link;
    vault.pending_entries.push_back(std::move(e));
    linked_.insert(key);
}

void VaultStore::kept_own(Vault& vault, VaultEntry e, const FileKey& key, bool try_clone,
                          bool cloned) {
    e.kind = cloned ? EntryKind::Clone : EntryKind::Copy;
    // A clone was asked for and a plain copy came out, so the vault is marked as unable to clone.
    if (!cloned && try_clone) vault.clone_ok = false;
    vault.bytes += e.size;
    // Must come before the push, which moves `e` away.
    kept_[key] = KeptVersion{e.mtime_ns, e.size};
    vault.pending_entries.push_back(std::move(e));
}

// The entry must arrive with its kind, pack and offset set. `size_seen` is what is_kept compares
// later, and it may differ from e.size, the bytes held in the pack.
void VaultStore::kept_packed(Vault& vault, VaultEntry e, const FileKey& key,
                             std::uint64_t size_seen) {
    kept_[key] = KeptVersion{e.mtime_ns, size_seen};
    vault.pending_entries.push_back(std::move(e));
}

// Only reserves the room: the caller writes the bytes at e.offset. The entry is counted in its
// pack from here on, so one that is given up must go through drop_packed for the count to come
// down again.
int VaultStore::pack_room(Vault& vault, std::uint64_t size, VaultEntry& e) {
    if (!vault.pack || !recovery::pack_takes(vault.pack_end, size)) {
        // drop_packed spares the pack being filled even when its last entry goes, so an empty one
        // is removed here, when it is replaced.
        if (vault.pack && vault.pack_entries.count(vault.pack_name) == 0)
            ::unlinkat(vault.dirfd.get(), vault.pack_name.c_str(), 0);
        const std::string name = std::string(kPackPrefix) + std::to_string(now_ns());
        // O_EXCL turns a name already taken into an error, so that an existing pack is never
        // written over.
        UniqueFd fd(
            ::openat(vault.dirfd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) return -1;
        vault.pack = std::move(fd);
        vault.pack_name = name;
        vault.pack_end = 0;
    }
    e.stored = vault.pack_name;
    e.offset = vault.pack_end;
    vault.pack_end = recovery::pack_end_after(vault.pack_end, size);
    ++vault.pack_entries[e.stored];
    return vault.pack.get();
}

void VaultStore::drop_packed(Vault& vault, const VaultEntry& e) {
    drop_packed(vault, e, nullptr);
}

// `packs`, when given, keeps the packs opened for the next drops.
void VaultStore::drop_packed(Vault& vault, const VaultEntry& e,
                             std::map<std::string, UniqueFd>* packs) {
    // The pack being filled is open already; any other has to be opened by name.
    const bool current = e.stored == vault.pack_name && vault.pack;
    UniqueFd other;
    int fd = current ? vault.pack.get() : -1;
    if (!current) {
        auto open_pack = [&] {
            return UniqueFd(
                ::openat(vault.dirfd.get(), e.stored.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        };
        if (packs != nullptr) {
            // Each pack is opened once for a whole batch. A failed open is remembered too, as an
            // empty descriptor, and not tried again.
            auto [it, fresh] = packs->try_emplace(e.stored);
            if (fresh) it->second = open_pack();
            fd = it->second.get();
        } else {
            other = open_pack();
            fd = other.get();
        }
    }
    // Gives the blocks back but keeps the file's length and every other entry's offset. The entry
    // is counted as gone whether or not this works.
    if (fd >= 0)
        ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(e.offset),
                    static_cast<off_t>(e.size));
    auto it = vault.pack_entries.find(e.stored);
    // With three entries left the count falls to two and the pack stays; when the last one goes it
    // reaches zero and the pack's turn comes.
    if (it == vault.pack_entries.end() || --it->second > 0) return;
    vault.pack_entries.erase(it);
    if (!current) ::unlinkat(vault.dirfd.get(), e.stored.c_str(), 0);
}

bool VaultStore::drop(Vault& vault, const std::vector<VaultEntry>& old,
                      std::vector<VaultEntry>& copies_dropped) {
    std::vector<std::int64_t> ids;
    ids.reserve(old.size());
    for (const auto& e : old)
        ids.push_back(e.id);
    // The index goes first: a stop after this leaves files that no entry names, rather than
    // entries whose file is gone.
    if (Status s = vault.index->remove_all(ids); !s) {
        log().error("Índice de la bóveda: {}", s.error());
        return false;
    }
    std::map<std::string, UniqueFd> packs;
    for (const auto& e : old) {
        if (e.kind == EntryKind::Packed)
            drop_packed(vault, e, &packs);
        else
            ::unlinkat(vault.dirfd.get(), e.stored.c_str(), 0);
        const FileKey key{vault.dev, static_cast<ino_t>(e.ino)};
        if (e.kind == EntryKind::Link) {
            // A link was never counted in vault.bytes, so nothing is taken off.
            linked_.erase(key);
            continue;
        }
        // The count is unsigned; taking off at most what is there stops it from wrapping: 100 less
        // an entry of 150 gives 0.
        vault.bytes -= std::min(vault.bytes, e.size);
        // Its bytes counted, but it never had a kept version to forget.
        if (e.kind == EntryKind::Attacker) continue;
        kept_.erase(key);
        copies_dropped.push_back(e);
    }
    return true;
}

bool VaultStore::let_oldest_go(Vault& vault, std::uint64_t want,
                               std::vector<VaultEntry>& copies_dropped) {
    if (fill_of(vault).fits(want)) return false;
    // Only entries older than the policy's limit can go, and no more than one batch of them is
    // looked at.
    auto old =
        vault.index->entries_before(recovery::evictable_before(now_ns()), recovery::kDropBatch);
    // The list runs from oldest to newest, so cutting its tail leaves the oldest to drop.
    old.resize(recovery::entries_to_drop(old, fill_of(vault), want));
    // True says that something went, not that `want` fits now; a caller that needs more room has
    // to ask again.
    return !old.empty() && drop(vault, old, copies_dropped);
}

// Moves the lists out so that they can be written later without holding up new entries. The Vault
// pointers stay valid, as vaults are not taken out of the map.
std::vector<VaultStore::Pending> VaultStore::take_pending() {
    std::vector<Pending> work;
    for (auto& [dev, v] : vaults_) {
        if (v->pending_entries.empty() && v->pending_names.empty()) continue;
        work.push_back({v.get(), std::move(v->pending_entries), std::move(v->pending_names)});
        // A moved-from vector may hold anything; clearing makes it surely empty for the next
        // entries.
        v->pending_entries.clear();
        v->pending_names.clear();
    }
    return work;
}

void VaultStore::add_names(dev_t dev, std::vector<NameEvent>&& names) {
    Vault* vault = find(dev);
    // Names from a filesystem without an open vault are let go.
    if (vault == nullptr) return;
    auto& pending = vault->pending_names;
    pending.insert(pending.end(), std::make_move_iterator(names.begin()),
                   std::make_move_iterator(names.end()));
}

int VaultStore::copy_out(const Vault& vault, const VaultEntry& e, int fd, bool try_clone,
                         bool& cloned) {
    const int dirfd = vault.dirfd.get();
    UniqueFd out(::openat(dirfd, e.stored.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    const int err = out ? copy_content(fd, out.get(), e.size, try_clone, cloned) : errno;
    if (err != 0) ::unlinkat(dirfd, e.stored.c_str(), 0);
    return err;
}

Status VaultStore::put_back(const Vault& vault, const VaultEntry& e, int dir,
                            const std::string& name) {
    // Built under a temporary name and renamed at the end, so that `name` never shows a
    // half-written file.
    const std::string tmp = "." + name + ".brenix-restore";
    // Made and moved into place as the folder's owner: the kernel checks
    // that user's rights on the folder; only the content, read from the
    // vault before, and the original's owner, set on the descriptor, come
    // from root.
    const auto unlink_tmp = [&] {
        const auto as_owner = FileIdentity::owner_of(dir);
        ::unlinkat(dir, tmp.c_str(), 0);
    };
    // A leftover of an interrupted restore would make the link or the exclusive create below fail.
    unlink_tmp();
    if (e.kind == EntryKind::Link) {
        // The link brings back the original inode with its owner, mode and times, so none of them
        // are set in this branch.
        if (::linkat(vault.dirfd.get(), e.stored.c_str(), dir, tmp.c_str(), 0) != 0)
            return Failure{errno_text(errno)};
    } else {
        UniqueFd in(::openat(vault.dirfd.get(), e.stored.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) return Failure{"copia guardada: " + errno_text(errno)};
        UniqueFd out;
        {
            // The block ends the owner's identity before the content is written and the owner set,
            // which needs root.
            const auto as_owner = FileIdentity::owner_of(dir);
            out = UniqueFd(::openat(dir, tmp.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        }
        if (!out) return Failure{errno_text(errno)};
        std::string error;
        if (e.kind == EntryKind::Packed) {
            // A clone would take the whole pack, so only this entry's range is copied. Fewer bytes
            // than e.size, say 3000 of 4096, fail the restore.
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
        // The times go last because writing the content changed them. The mode follows the owner
        // because a change of owner can clear the setuid and setgid bits.
        const timespec times[2] = {timespec_of(e.atime_ns), timespec_of(e.mtime_ns)};
        ::futimens(out.get(), times);
    }
    // Kept in a variable, since leaving the block may change errno.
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

std::optional<std::uint64_t> VaultStore::move_in(Vault& vault, int dir, const std::string& name,
                                                 const fs::path& path, std::uint32_t pid) {
    struct stat st {};
    // Takes regular files only, never a link's target, and only from the vault's own filesystem,
    // as a rename cannot cross to another.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != vault.dev)
        return std::nullopt;
    VaultEntry e = entry_of(st, pid, now_ns());
    e.kind = EntryKind::Attacker;
    e.path = path.string();
    // Time and inode make the name distinct: time 5 and inode 42 give "5-42-atacante".
    e.stored = std::to_string(e.at_ns) + "-" + std::to_string(st.st_ino) + "-atacante";
    if (::renameat(dir, name.c_str(), vault.dirfd.get(), e.stored.c_str()) != 0)
        return std::nullopt;
    (void)vault.index->add(e);
    // vault.bytes is not raised here; the caller gets the size to count it.
    return e.size;
}

}  // namespace brenix::platform
