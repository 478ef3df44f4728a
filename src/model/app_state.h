// The one shared state of the running program, behind one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/config.h"
#include "model/content_memory.h"
#include "model/threat.h"

namespace brenix {

inline constexpr std::size_t kMaxEvents = 500;
inline constexpr std::size_t kEventsDroppedWhenFull = 100;

// What a decoy held when it was placed or found: any other size or content
// means someone altered it.
struct DecoyFingerprint {
    std::string sha256;
    std::uint64_t size = 0;
};

struct AppState {
    AppConfig config;
    std::vector<ThreatEvent> events;
    ProtectionStats stats;
    std::unordered_map<std::string, std::vector<std::uint64_t>> activity_times;
    ContentMemory content;
    std::map<std::string, DecoyFingerprint> honeypot_hashes;
    // Changed files that the content rules could not read (permissions or a
    // read error), and the monitored folders for which one was already logged.
    std::uint64_t unreadable_files = 0;
    std::set<std::string> unreadable_logged;
    // Decoy paths already warned about (a link or other non-file there, or a
    // file too large to be ours); a path leaves once it holds a decoy again.
    std::set<std::string> decoys_warned;
    std::chrono::system_clock::time_point started_at;
};

// A fresh state: the given settings, status "disabled", `last_scan` and
// `started_at` set to `now`.
AppState make_app_state(AppConfig config, std::chrono::system_clock::time_point now);

// Adds one to `threats_blocked`, appends the event and, past 500 events,
// drops the 100 oldest. Call with the state lock held.
void record_threat(AppState& state, ThreatEvent event);

// Recomputes and stores `uptime_hours` as of `now` and returns a copy of the
// statistics. A clock set back before the start reads 0.0.
ProtectionStats read_stats(AppState& state, std::chrono::system_clock::time_point now);

void clear_events(AppState& state);

// The user ended (`terminated`) or let go on a process this guard suspended:
// the records that show it suspended say what became of it. Returns the
// records changed.
std::vector<ThreatEvent> settle_suspended_process(AppState& state, std::uint32_t pid,
                                                  bool terminated);

// Whole seconds since 1970-01-01 UTC, truncated; 0 when the clock reads earlier.
std::uint64_t now_seconds();

// The state together with its lock. The process has one (shared_state());
// tests make their own.
class SharedState {
  public:
    class Locked {
      public:
        AppState* operator->() { return state_; }
        AppState& operator*() { return *state_; }
        // Lets go of the lock early; the handle must not be used afterwards.
        void unlock() { lock_.unlock(); }

      private:
        friend class SharedState;
        Locked(std::mutex& m, AppState& s) : lock_(m), state_(&s) {}
        std::unique_lock<std::mutex> lock_;
        AppState* state_;
    };

    explicit SharedState(AppState initial) : state_(std::move(initial)) {}
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    Locked lock() { return Locked(mutex_, state_); }

  private:
    std::mutex mutex_;
    AppState state_;
};

// The process-wide state, created (and the settings loaded) on first use.
SharedState& shared_state();

}  // namespace brenix
