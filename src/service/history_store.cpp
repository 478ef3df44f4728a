/*
 * Keeps threat records as JSON text in an SQLite table ordered by seq, and trims the oldest as new
 * ones arrive. append writes new records, changes to earlier ones and the trim in one transaction;
 * newest turns the last rows back into ThreatEvents. append, newest, clear and size each take
 * mutex_, because they share one connection and a transaction belongs to the connection, not to a
 * thread.
 */
#include "service/history_store.h"

#include "platform/linux/sqlite_db.h"
#include "service/threat_record.h"

namespace brenix {
namespace {

using platform::sqlite::Statement;

constexpr const char* kLabel = "historial";

Failure db_failure(sqlite3* db, const std::string& what) {
    return platform::sqlite::failure(db, kLabel, what);
}

// Runs `sql` once for each record, bound as ?1.
Status each_record(sqlite3* db, const char* sql, const std::vector<std::string>& records,
                   const char* what) {
    if (records.empty()) return {};
    Statement statement(db, sql);
    if (!statement) return db_failure(db, what);
    for (const auto& record : records) {
        // SQLITE_STATIC makes no copy: the record has to stay unchanged until the step is over,
        // which the caller's vector ensures.
        sqlite3_bind_text(statement.get(), 1, record.data(), static_cast<int>(record.size()),
                          SQLITE_STATIC);
        if (sqlite3_step(statement.get()) != SQLITE_DONE) {
            // Taken before the reset, so that it describes the failed step.
            Failure failure = db_failure(db, what);
            sqlite3_reset(statement.get());
            return failure;
        }
        // SQLite refuses to bind a statement again until it has been reset.
        sqlite3_reset(statement.get());
    }
    return {};
}

}  // namespace

// AUTOINCREMENT never hands out a seq twice, even after rows are deleted, so a higher seq is
// always a later record.
Result<std::unique_ptr<HistoryStore>> HistoryStore::open(const std::string& path,
                                                         std::size_t retention) {
    auto db =
        platform::sqlite::open(path, kLabel,
                               {"CREATE TABLE IF NOT EXISTS threats ("
                                "seq INTEGER PRIMARY KEY AUTOINCREMENT, record TEXT NOT NULL)"});
    if (!db) return Failure{db.error()};
    return std::unique_ptr<HistoryStore>(new HistoryStore(*db, retention));
}

HistoryStore::~HistoryStore() {
    // The store owns the connection that open() gave it.
    sqlite3_close(db_);
}

// Takes no lock: append and clear already hold mutex_.
Status HistoryStore::exec(const char* sql) {
    return platform::sqlite::exec(db_, sql, kLabel);
}

Status HistoryStore::append(const std::vector<std::string>& records,
                            const std::vector<std::string>& updates) {
    if (records.empty() && updates.empty()) return {};
    std::lock_guard lock(mutex_);
    if (Status s = exec("BEGIN"); !s) return s;
    // An update replaces the newest row of its id: ids are unique in
    // practice, and a user acts on a recent record.
    Status written = each_record(db_, "INSERT INTO threats(record) VALUES (?1)", records, "insert");
    // Updates follow the inserts so that one can find a threat added in the same batch. An id with
    // no row changes nothing and is not an error.
    if (written) {
        written =
            each_record(db_,
                        "UPDATE threats SET record = ?1 WHERE seq = (SELECT MAX(seq) FROM "
                        "threats WHERE json_extract(record, '$.id') = json_extract(?1, '$.id'))",
                        updates, "update");
    }
    if (!written) {
        exec("ROLLBACK");
        return written;
    }
    {
        // Counts by seq, not by rows: with a highest seq of 1050 and a retention of 1000, rows up
        // to 50 go. A failed trim does not undo the append; the next one tries again.
        Statement trim(db_, "DELETE FROM threats WHERE seq <= (SELECT MAX(seq) FROM threats) - ?");
        if (trim) {
            sqlite3_bind_int64(trim.get(), 1, static_cast<sqlite3_int64>(retention_));
            sqlite3_step(trim.get());
        }
    }
    return exec("COMMIT");
}

// The inner query picks the newest rows and the outer one turns them oldest first: of seq 1 to 5
// with count 3, the result is 3, 4, 5.
Result<std::vector<ThreatEvent>> HistoryStore::newest(std::size_t count) {
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT record FROM (SELECT seq, record FROM threats ORDER BY seq DESC "
                     "LIMIT ?) ORDER BY seq ASC");
    if (!select) return db_failure(db_, "lectura");
    sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(count));
    std::vector<ThreatEvent> out;
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
        const int size = sqlite3_column_bytes(select.get(), 0);
        if (text == nullptr) continue;
        // A record that cannot be read back is skipped, so the result may hold fewer than count.
        if (auto threat =
                threat_from_json_text(std::string_view(text, static_cast<std::size_t>(size)))) {
            out.push_back(std::move(*threat));
        }
    }
    return out;
}

Status HistoryStore::clear() {
    std::lock_guard lock(mutex_);
    return exec("DELETE FROM threats");
}

// Zero also stands for a failed query, so it does not prove that the table is empty.
std::size_t HistoryStore::size() {
    std::lock_guard lock(mutex_);
    Statement count(db_, "SELECT COUNT(*) FROM threats");
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) return 0;
    return static_cast<std::size_t>(sqlite3_column_int64(count.get(), 0));
}

}  // namespace brenix
