// The threat history on disk: one SQLite database (WAL, synchronous=NORMAL)
// holding the newest records as their JSON text.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/threat.h"

struct sqlite3;

namespace brenix {

inline constexpr std::size_t kHistoryRetention = 100000;

class HistoryStore {
  public:
    static Result<std::unique_ptr<HistoryStore>> open(const std::string& path,
                                                      std::size_t retention = kHistoryRetention);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Appends the records (JSON text of threats) in one transaction, then
    // drops whatever is older than the newest `retention`. `updates` are new
    // versions of records already kept, matched by their id, applied after.
    Status append(const std::vector<std::string>& records,
                  const std::vector<std::string>& updates = {});
    // The newest `count` threats, oldest first; unreadable rows are skipped.
    Result<std::vector<ThreatEvent>> newest(std::size_t count);
    Status clear();
    std::size_t size();

  private:
    HistoryStore(sqlite3* db, std::size_t retention) : db_(db), retention_(retention) {}
    Status exec(const char* sql);

    std::mutex mutex_;
    sqlite3* db_;
    std::size_t retention_;
};

}  // namespace brenix
