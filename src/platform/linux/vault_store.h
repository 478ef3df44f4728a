// The vaults that keep the originals of watched files, one a filesystem: their
// folders, index and packs, what each keeps of which file, and the file work
// of keeping a copy, putting one back and moving a file in.
//
// Not locked here: its owner (the preserver) calls it with its own lock held,
// except for the file work marked "without the lock", which touches only the
// vault's folder and the descriptors it is given.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/vault_index.h"
#include "recovery/vault_policy.h"

namespace brenix::platform {

// A file by its device and inode.
struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
        return std::hash<std::uint64_t>()(k.ino * 31 + k.dev);
    }
};

struct Vault {
    dev_t dev = 0;
    std::filesystem::path dir;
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

// How full `v` is.
inline recovery::VaultFill fill_of(const Vault& v) {
    return {v.cap, v.bytes, v.names};
}

// Time since 1970 in nanoseconds: now, and of a file time.
std::int64_t now_ns();
std::int64_t ns_of(const timespec& t);
// The entry for the file `st` describes, kept at `at_ns` at an access of
// `pid` (its program and names still to be filled in).
VaultEntry entry_of(const struct stat& st, std::uint32_t pid, std::int64_t at_ns);

class VaultStore {
  public:
    // `cap`: each vault's size, 0 for a tenth of its filesystem's free space.
    VaultStore(std::uint64_t cap, std::uint64_t names_per_user);

    // Opens the vault at `dir`, made when missing: root's own, closed to
    // others, reached through no link. Its filesystem's vault from then on.
    Status open_at(const std::filesystem::path& dir);
    // `folder`'s filesystem gets no vault elsewhere: `why` says why.
    void refuse(const std::filesystem::path& folder, std::string why);
    // The vault of filesystem `dev`, opened at its mount point when no vault
    // serves it yet; `inside` is a path on it.
    Result<Vault*> of(dev_t dev, const std::filesystem::path& inside);
    Vault* find(dev_t dev);
    bool is_vault(const std::filesystem::path& dir) const;
    // A vault folder at or below `root`, if any.
    std::optional<std::filesystem::path> vault_within(const std::filesystem::path& root) const;
    std::vector<Vault*> all();
    std::uint64_t bytes() const;

    // What is kept of each file: a link to it, or a copy of the version with
    // this modification time and size.
    bool is_linked(const FileKey& key) const;
    bool is_kept(const FileKey& key, std::int64_t mtime_ns, std::uint64_t size) const;
    bool keeps_any() const { return !kept_.empty(); }
    bool keeps(const FileKey& key) const { return kept_.count(key) != 0; }
    // The file was changed or renamed: its copy is no longer its current
    // version. Whether a copy of it was kept.
    bool outdated(const FileKey& key) { return kept_.erase(key) != 0; }
    void linked(Vault& vault, VaultEntry e, const FileKey& key);
    // A file copied into a vault file of its own.
    void kept_own(Vault& vault, VaultEntry e, const FileKey& key, bool try_clone, bool cloned);
    // A small file's copy written into its pack; its room, `size_seen`, was
    // counted when it was taken.
    void kept_packed(Vault& vault, VaultEntry e, const FileKey& key, std::uint64_t size_seen);

    // Room for `size` bytes in `vault`'s pack, a new pack begun when it is
    // full: its descriptor, with the entry's pack and offset filled in; -1
    // (errno set) when no pack could be made.
    int pack_room(Vault& vault, std::uint64_t size, VaultEntry& e);
    // Frees a packed copy's bytes, and its pack once it holds no other.
    void drop_packed(Vault& vault, const VaultEntry& e);

    // Forgets `old` in the index, then drops their copies; the copies of
    // files, whose silence ends now (kept again at their next touch), are
    // added to `copies_dropped`. False when the index could not forget them.
    bool drop(Vault& vault, const std::vector<VaultEntry>& old,
              std::vector<VaultEntry>& copies_dropped);
    // One batch of the oldest entries (not those of the last minutes) goes,
    // as many as it takes to free `want` bytes; false when none went, none
    // needing to.
    bool let_oldest_go(Vault& vault, std::uint64_t want, std::vector<VaultEntry>& copies_dropped);

    // What waits for the index, taken from each vault.
    struct Pending {
        Vault* vault;
        std::vector<VaultEntry> entries;
        std::vector<NameEvent> names;
    };
    std::vector<Pending> take_pending();
    // Names made on filesystem `dev`, for its vault's index.
    void add_names(dev_t dev, std::vector<NameEvent>&& names);

    // Without the lock: copies the file behind `fd` into the vault file of
    // entry `e`, a clone where it can. 0, or the errno (nothing is left in
    // the vault then).
    static int copy_out(const Vault& vault, const VaultEntry& e, int fd, bool try_clone,
                        bool& cloned);
    // Without the lock: puts the copy of `e` back as `name` in folder `dir`,
    // made and moved into place as the folder's owner.
    static Status put_back(const Vault& vault, const VaultEntry& e, int dir,
                           const std::string& name);
    // Without the lock: moves the regular file `name` of folder `dir` (at
    // `path`) into the vault as a file of process `pid`'s making, and
    // writes its entry; its size, when it was moved.
    static std::optional<std::uint64_t> move_in(Vault& vault, int dir, const std::string& name,
                                                const std::filesystem::path& path,
                                                std::uint32_t pid);

  private:
    void drop_packed(Vault& vault, const VaultEntry& e, std::map<std::string, UniqueFd>* packs);

    std::uint64_t cap_;
    std::uint64_t names_per_user_;
    std::map<dev_t, std::unique_ptr<Vault>> vaults_;
    // Filesystems whose vault folder of the settings could not be used, and why.
    std::map<dev_t, std::string> refused_;
    std::unordered_set<FileKey, FileKeyHash> linked_;
    struct KeptVersion {
        std::int64_t mtime_ns = 0;
        std::uint64_t size = 0;
    };
    std::unordered_map<FileKey, KeptVersion, FileKeyHash> kept_;
};

}  // namespace brenix::platform
