// The SQLite files the guard keeps (the vault's index, the threat history),
// opened alike, with statements that finalize themselves and errors that
// name their file.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "base/result.h"

namespace brenix::platform::sqlite {

// Opens `path`, creating it, for use from several threads: write-ahead log,
// normal sync, up to 5 s of waiting for a lock; then runs `schema` in order.
// Errors start with `label` ("bóveda", "historial").
Result<sqlite3*> open(const std::string& path, const char* label,
                      std::initializer_list<const char*> schema);
Status exec(sqlite3* db, const char* sql, const char* label);
// "label: what: the database's last error".
Failure failure(sqlite3* db, const char* label, const std::string& what);
bool has_column(sqlite3* db, const char* table, const char* column);

class Statement {
  public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    // A statement prepared once in `cache` and kept there for the next use
    // (its owner finalizes it).
    Statement(sqlite3* db, const char* sql, sqlite3_stmt*& cache) : owned_(false) {
        if (cache == nullptr)
            sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &cache, nullptr);
        stmt_ = cache;
    }
    ~Statement() {
        if (owned_) {
            sqlite3_finalize(stmt_);
        } else if (stmt_ != nullptr) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

    void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind(int i, const std::string& v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    std::int64_t integer(int i) const { return sqlite3_column_int64(stmt_, i); }
    std::string text(int i) const {
        const auto* p = sqlite3_column_text(stmt_, i);
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p),
                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                            : std::string();
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    bool owned_ = true;
};

}  // namespace brenix::platform::sqlite
