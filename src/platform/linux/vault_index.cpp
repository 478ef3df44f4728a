#include "platform/linux/vault_index.h"

#include <algorithm>

#include "platform/linux/sqlite_db.h"

namespace brenix::platform {
namespace {

using sqlite::Statement;

constexpr const char* kLabel = "bóveda";

Failure db_failure(sqlite3* db, const std::string& what) {
    return sqlite::failure(db, kLabel, what);
}

constexpr const char* kEntryColumns =
    "id, kind, stored, path, ino, size, mode, uid, gid, atime_ns, mtime_ns, at_ns, pid, exe,"
    " pack_offset";

VaultEntry read_entry(const Statement& s) {
    VaultEntry e;
    e.id = s.integer(0);
    e.kind = static_cast<EntryKind>(s.integer(1));
    e.stored = s.text(2);
    e.path = s.text(3);
    e.ino = static_cast<std::uint64_t>(s.integer(4));
    e.size = static_cast<std::uint64_t>(s.integer(5));
    e.mode = static_cast<std::uint32_t>(s.integer(6));
    e.uid = static_cast<std::uint32_t>(s.integer(7));
    e.gid = static_cast<std::uint32_t>(s.integer(8));
    e.atime_ns = s.integer(9);
    e.mtime_ns = s.integer(10);
    e.at_ns = s.integer(11);
    e.pid = static_cast<std::uint32_t>(s.integer(12));
    e.exe = s.text(13);
    e.offset = static_cast<std::uint64_t>(s.integer(14));
    return e;
}

}  // namespace

std::uint64_t name_bytes(const NameEvent& event) {
    return event.path.size() + event.new_path.size() + 64;
}

Result<std::unique_ptr<VaultIndex>> VaultIndex::open(const std::string& path,
                                                     std::uint64_t names_per_user) {
    auto opened =
        sqlite::open(path, kLabel,
                     {"CREATE TABLE IF NOT EXISTS entries (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " kind INTEGER NOT NULL, stored TEXT NOT NULL, path TEXT NOT NULL,"
                      " ino INTEGER NOT NULL, size INTEGER NOT NULL, mode INTEGER NOT NULL,"
                      " uid INTEGER NOT NULL, gid INTEGER NOT NULL, atime_ns INTEGER NOT NULL,"
                      " mtime_ns INTEGER NOT NULL, at_ns INTEGER NOT NULL, pid INTEGER NOT NULL,"
                      " exe TEXT NOT NULL, pack_offset INTEGER NOT NULL DEFAULT 0)",
                      "CREATE INDEX IF NOT EXISTS entries_at ON entries(at_ns)",
                      "CREATE TABLE IF NOT EXISTS names (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " kind INTEGER NOT NULL, path TEXT NOT NULL, new_path TEXT NOT NULL,"
                      " ino INTEGER NOT NULL, is_dir INTEGER NOT NULL, at_ns INTEGER NOT NULL,"
                      " pid INTEGER NOT NULL)",
                      "CREATE INDEX IF NOT EXISTS names_at ON names(at_ns)"});
    if (!opened) return Failure{opened.error()};
    sqlite3* db = *opened;
    std::unique_ptr<VaultIndex> index(new VaultIndex(db, names_per_user));
    // A vault made before packed copies existed gains their column; nor
    // before the history was kept per user (its names count as root's).
    for (const char* sql :
         {sqlite::has_column(db, "entries", "pack_offset")
              ? ""
              : "ALTER TABLE entries ADD COLUMN pack_offset INTEGER NOT NULL DEFAULT 0",
          sqlite::has_column(db, "names", "uid")
              ? ""
              : "ALTER TABLE names ADD COLUMN uid INTEGER NOT NULL DEFAULT 0",
          "CREATE INDEX IF NOT EXISTS names_uid ON names(uid, id)"}) {
        if (*sql == '\0') continue;
        if (Status s = index->exec(sql); !s) return Failure{s.error()};
    }
    std::lock_guard lock(index->mutex_);
    index->count_names_locked();
    return index;
}

void VaultIndex::count_names_locked() {
    name_bytes_by_user_.clear();
    Statement s(db_,
                "SELECT uid, SUM(length(CAST(path AS BLOB)) + length(CAST(new_path AS BLOB)) + 64)"
                " FROM names GROUP BY uid");
    while (s && sqlite3_step(s.get()) == SQLITE_ROW)
        name_bytes_by_user_[static_cast<std::uint32_t>(s.integer(0))] =
            static_cast<std::uint64_t>(s.integer(1));
}

Status VaultIndex::trim_names_locked(std::uint32_t uid) {
    // Down to nine tenths of the share, the oldest first: not one delete at
    // every name of a user at the share.
    const std::uint64_t target = names_per_user_ / 10 * 9;
    Statement s(db_,
                "SELECT id, length(CAST(path AS BLOB)) + length(CAST(new_path AS BLOB)) + 64"
                " FROM names WHERE uid = ? ORDER BY id");
    if (!s) return db_failure(db_, "select");
    s.bind(1, std::int64_t{uid});
    std::uint64_t bytes = name_bytes_by_user_[uid];
    std::int64_t last = -1;
    while (bytes > target && sqlite3_step(s.get()) == SQLITE_ROW) {
        last = s.integer(0);
        bytes -= std::min(bytes, static_cast<std::uint64_t>(s.integer(1)));
    }
    if (last < 0) return {};
    Statement d(db_, "DELETE FROM names WHERE uid = ? AND id <= ?");
    if (!d) return db_failure(db_, "delete");
    d.bind(1, std::int64_t{uid});
    d.bind(2, last);
    if (sqlite3_step(d.get()) != SQLITE_DONE) return db_failure(db_, "delete");
    name_bytes_by_user_[uid] = bytes;
    return {};
}

std::uint64_t VaultIndex::names_bytes() {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& [uid, bytes] : name_bytes_by_user_)
        total += bytes;
    return total;
}

VaultIndex::~VaultIndex() {
    sqlite3_finalize(insert_entry_);
    sqlite3_finalize(delete_entry_);
    sqlite3_finalize(insert_name_);
    sqlite3_close(db_);
}

Status VaultIndex::exec(const char* sql) {
    return sqlite::exec(db_, sql, kLabel);
}

Result<std::int64_t> VaultIndex::add(const VaultEntry& e) {
    std::lock_guard lock(mutex_);
    return add_locked(e);
}

Status VaultIndex::add_name(const NameEvent& n) {
    return add_all({}, {n});
}

Status VaultIndex::add_all(const std::vector<VaultEntry>& entries,
                           const std::vector<NameEvent>& names) {
    if (entries.empty() && names.empty()) return {};
    std::lock_guard lock(mutex_);
    if (Status s = exec("BEGIN"); !s) return s;
    for (const auto& e : entries) {
        if (auto added = add_locked(e); !added) {
            exec("ROLLBACK");
            return Failure{added.error()};
        }
    }
    const auto counted = name_bytes_by_user_;
    std::vector<std::uint32_t> over;
    for (const auto& n : names) {
        if (Status s = add_name_locked(n); !s) {
            exec("ROLLBACK");
            name_bytes_by_user_ = counted;
            return s;
        }
        if (name_bytes_by_user_[n.uid] > names_per_user_ &&
            std::find(over.begin(), over.end(), n.uid) == over.end())
            over.push_back(n.uid);
    }
    for (const std::uint32_t uid : over) {
        if (Status s = trim_names_locked(uid); !s) {
            exec("ROLLBACK");
            name_bytes_by_user_ = counted;
            return s;
        }
    }
    if (Status s = exec("COMMIT"); !s) {
        name_bytes_by_user_ = counted;
        return s;
    }
    return {};
}

Result<std::int64_t> VaultIndex::add_locked(const VaultEntry& e) {
    Statement s(db_,
                "INSERT INTO entries(kind, stored, path, ino, size, mode, uid, gid, atime_ns,"
                " mtime_ns, at_ns, pid, exe, pack_offset) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                insert_entry_);
    if (!s) return db_failure(db_, "insert");
    s.bind(1, static_cast<std::int64_t>(e.kind));
    s.bind(2, e.stored);
    s.bind(3, e.path);
    s.bind(4, static_cast<std::int64_t>(e.ino));
    s.bind(5, static_cast<std::int64_t>(e.size));
    s.bind(6, std::int64_t{e.mode});
    s.bind(7, std::int64_t{e.uid});
    s.bind(8, std::int64_t{e.gid});
    s.bind(9, e.atime_ns);
    s.bind(10, e.mtime_ns);
    s.bind(11, e.at_ns);
    s.bind(12, std::int64_t{e.pid});
    s.bind(13, e.exe);
    s.bind(14, static_cast<std::int64_t>(e.offset));
    if (sqlite3_step(s.get()) != SQLITE_DONE) return db_failure(db_, "insert");
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

Status VaultIndex::add_name_locked(const NameEvent& n) {
    Statement s(db_,
                "INSERT INTO names(kind, path, new_path, ino, is_dir, at_ns, pid, uid)"
                " VALUES (?,?,?,?,?,?,?,?)",
                insert_name_);
    if (!s) return db_failure(db_, "insert");
    s.bind(1, static_cast<std::int64_t>(n.kind));
    s.bind(2, n.path);
    s.bind(3, n.new_path);
    s.bind(4, static_cast<std::int64_t>(n.ino));
    s.bind(5, n.is_dir ? 1 : 0);
    s.bind(6, n.at_ns);
    s.bind(7, std::int64_t{n.pid});
    s.bind(8, std::int64_t{n.uid});
    if (sqlite3_step(s.get()) != SQLITE_DONE) return db_failure(db_, "insert");
    name_bytes_by_user_[n.uid] += name_bytes(n);
    return {};
}

Status VaultIndex::remove_all(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return {};
    std::lock_guard lock(mutex_);
    if (Status s = exec("BEGIN"); !s) return s;
    bool done = true;
    for (const std::int64_t id : ids) {
        Statement s(db_, "DELETE FROM entries WHERE id = ?", delete_entry_);
        done = s && (s.bind(1, id), sqlite3_step(s.get()) == SQLITE_DONE);
        if (!done) break;
    }
    if (done) return exec("COMMIT");
    Failure failed = db_failure(db_, "delete");
    exec("ROLLBACK");
    return failed;
}

std::vector<VaultEntry> VaultIndex::entries() {
    return entries_before(INT64_MAX);
}

std::vector<VaultEntry> VaultIndex::entries_before(std::int64_t at_ns, std::int64_t limit) {
    std::lock_guard lock(mutex_);
    std::vector<VaultEntry> out;
    const std::string sql = std::string("SELECT ") + kEntryColumns +
                            " FROM entries WHERE at_ns < ? ORDER BY at_ns, id LIMIT ?";
    Statement s(db_, sql.c_str());
    if (!s) return out;
    s.bind(1, at_ns);
    s.bind(2, limit);
    while (sqlite3_step(s.get()) == SQLITE_ROW)
        out.push_back(read_entry(s));
    return out;
}

std::vector<NameEvent> VaultIndex::names_between(std::int64_t since_ns, std::int64_t until_ns) {
    std::lock_guard lock(mutex_);
    std::vector<NameEvent> out;
    Statement s(db_,
                "SELECT kind, path, new_path, ino, is_dir, at_ns, pid, uid FROM names"
                " WHERE at_ns >= ? AND at_ns <= ? ORDER BY id");
    if (!s) return out;
    s.bind(1, since_ns);
    s.bind(2, until_ns);
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        NameEvent n;
        n.kind = static_cast<NameKind>(s.integer(0));
        n.path = s.text(1);
        n.new_path = s.text(2);
        n.ino = static_cast<std::uint64_t>(s.integer(3));
        n.is_dir = s.integer(4) != 0;
        n.at_ns = s.integer(5);
        n.pid = static_cast<std::uint32_t>(s.integer(6));
        n.uid = static_cast<std::uint32_t>(s.integer(7));
        out.push_back(std::move(n));
    }
    return out;
}

Status VaultIndex::forget_names_before(std::int64_t at_ns) {
    std::lock_guard lock(mutex_);
    Statement s(db_, "DELETE FROM names WHERE at_ns < ?");
    if (!s) return db_failure(db_, "delete");
    s.bind(1, at_ns);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return db_failure(db_, "delete");
    count_names_locked();
    return {};
}

std::uint64_t VaultIndex::stored_bytes() {
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT COALESCE(SUM(size), 0) FROM entries WHERE kind != 2");
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return 0;
    return static_cast<std::uint64_t>(s.integer(0));
}

}  // namespace brenix::platform
