#include "platform/linux/sqlite_db.h"

namespace brenix::platform::sqlite {

Failure failure(sqlite3* db, const char* label, const std::string& what) {
    return Failure{std::string(label) + ": " + what + ": " + sqlite3_errmsg(db)};
}

Status exec(sqlite3* db, const char* sql, const char* label) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string text = message != nullptr ? message : "error desconocido";
    sqlite3_free(message);
    return Failure{std::string(label) + ": " + text};
}

Result<sqlite3*> open(const std::string& path, const char* label,
                      std::initializer_list<const char*> schema) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
        Failure opening = failure(db, label, "no se pudo abrir " + path);
        sqlite3_close(db);
        return opening;
    }
    sqlite3_busy_timeout(db, 5000);
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
        if (Status s = exec(db, sql, label); !s) {
            sqlite3_close(db);
            return Failure{s.error()};
        }
    }
    for (const char* sql : schema) {
        if (Status s = exec(db, sql, label); !s) {
            sqlite3_close(db);
            return Failure{s.error()};
        }
    }
    return db;
}

bool has_column(sqlite3* db, const char* table, const char* column) {
    Statement s(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    if (!s) return false;
    s.bind(1, std::string(table));
    s.bind(2, std::string(column));
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

}  // namespace brenix::platform::sqlite
