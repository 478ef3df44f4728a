// The index of one vault: what each kept file is (an SQLite database in WAL
// mode, inside the vault), and the names the watched processes created,
// renamed, wrote and deleted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "recovery/records.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brenix::platform {

using recovery::EntryKind;
using recovery::NameEvent;
using recovery::NameKind;
using recovery::VaultEntry;

// The room one name of the history takes, as counted against the vault's
// cap and its user's share: its names and a row's fixed part.
std::uint64_t name_bytes(const NameEvent& event);

class VaultIndex {
  public:
    // `names_per_user`: the bytes of name history (see name_bytes) kept for
    // one user; past it, that user's oldest names go first.
    static Result<std::unique_ptr<VaultIndex>> open(const std::string& path,
                                                    std::uint64_t names_per_user);
    ~VaultIndex();
    VaultIndex(const VaultIndex&) = delete;
    VaultIndex& operator=(const VaultIndex&) = delete;

    Result<std::int64_t> add(const VaultEntry& entry);
    Status add_name(const NameEvent& event);
    // Both lists in one transaction.
    Status add_all(const std::vector<VaultEntry>& entries, const std::vector<NameEvent>& names);
    // All in one transaction.
    Status remove_all(const std::vector<std::int64_t>& ids);

    std::vector<VaultEntry> entries();
    // Oldest first; the first `limit` only, when it is not negative.
    std::vector<VaultEntry> entries_before(std::int64_t at_ns, std::int64_t limit = -1);
    std::vector<NameEvent> names_between(std::int64_t since_ns, std::int64_t until_ns);
    Status forget_names_before(std::int64_t at_ns);
    // Bytes of kept content (copies, clones and the attacker's files).
    std::uint64_t stored_bytes();
    // Bytes of name history (see name_bytes), all users together.
    std::uint64_t names_bytes();

  private:
    VaultIndex(sqlite3* db, std::uint64_t names_per_user)
        : db_(db), names_per_user_(names_per_user) {}
    Status exec(const char* sql);
    // Counts each user's name history again (after names went).
    void count_names_locked();
    // Lets a user's oldest names go until the user is within the share.
    Status trim_names_locked(std::uint32_t uid);
    Result<std::int64_t> add_locked(const VaultEntry& entry);
    Status add_name_locked(const NameEvent& event);

    std::mutex mutex_;
    sqlite3* db_;
    // Prepared once: the inserts run for every kept file and every name.
    sqlite3_stmt* insert_entry_ = nullptr;
    sqlite3_stmt* insert_name_ = nullptr;
    sqlite3_stmt* delete_entry_ = nullptr;
    const std::uint64_t names_per_user_;
    std::map<std::uint32_t, std::uint64_t> name_bytes_by_user_;
};

}  // namespace brenix::platform
