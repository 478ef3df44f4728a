// The records of recovery: what a vault keeps of a file, the names the
// watched processes made, which damage to undo and what a restore did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace brenix::recovery {

// Packed: a small file's copy inside a pack file shared with others.
enum class EntryKind : std::uint8_t { Copy, Clone, Link, Attacker, Packed };

struct VaultEntry {
    std::int64_t id = 0;
    EntryKind kind = EntryKind::Copy;
    // The file's name inside the vault folder (a packed copy's pack file),
    // and where a packed copy starts in it.
    std::string stored;
    std::uint64_t offset = 0;
    // Where the file was when it was kept.
    std::string path;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t atime_ns = 0;
    std::int64_t mtime_ns = 0;
    // When it was kept, and by which access.
    std::int64_t at_ns = 0;
    std::uint32_t pid = 0;
    std::string exe;
};

enum class NameKind : std::uint8_t { Create, Delete, Rename, Write };

struct NameEvent {
    NameKind kind = NameKind::Create;
    std::string path;       // the name created, deleted or written; a rename's old name
    std::string new_path;   // a rename's new name
    std::uint64_t ino = 0;  // the file's inode when it could be read, else 0
    bool is_dir = false;
    std::int64_t at_ns = 0;
    std::uint32_t pid = 0;
    // The user of the process that made it.
    std::uint32_t uid = 0;
};

// Which damage to undo.
struct AttackScope {
    // The attacker's processes; empty: any process.
    std::set<std::uint32_t> pids;
    // Changes at or after this time (ns since 1970) count.
    std::int64_t since_ns = 0;
    // When the attack ended; a file changed after this by someone else is
    // not overwritten. 0: now.
    std::int64_t until_ns = 0;
    // Only changes below this folder; empty: anywhere.
    std::filesystem::path folder;
};

struct RestoreFailure {
    std::filesystem::path path;
    std::string reason;
};

struct RestoreReport {
    std::uint64_t restored = 0;
    std::vector<RestoreFailure> failed;
    // Originals put next to a file changed after the attack.
    std::uint64_t set_aside = 0;
    // The attacker's files moved into the vault.
    std::uint64_t moved_to_vault = 0;
};

}  // namespace brenix::recovery
