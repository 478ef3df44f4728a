// The watched folders as the preserver's fanotify groups mark them: one
// inode mark per folder in each group, never a mount or filesystem mark.
// Each folder is known by its handle (as the notification group reports
// folders), its current path and its owner; each user marks a share of
// folders at most. New folders below a marked one are walked and marked on
// a thread of their own, so that a large tree moved in holds no one's
// access meanwhile. While a written file waits for its look or its
// judgement, the folders also hold opens (the gate).
//
// Shares its owner's lock: every call but start() and stop() is made with
// that lock held, and the marking thread takes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/result.h"
#include "platform/linux/vault_store.h"
#include "platform/preservation.h"

namespace brenix::platform {

// The pre-content access event, from the kernel's uapi header; older system
// headers lack it.
constexpr std::uint64_t kFanPreAccess = 0x00100000;

struct MarkedFolder {
    std::filesystem::path path;
    dev_t dev = 0;
    uid_t owner = 0;
};

class FolderMarks {
  public:
    struct Groups {
        int perm = -1;   // the permission group
        int opens = -1;  // with pre-content events: the group holding first opens
        int note = -1;   // the notification group
    };
    // `mode` is the preserver's: marks fall back to open permission events
    // for every folder when the first folder takes no pre-content events.
    FolderMarks(Groups groups, std::atomic<PreservationMode>& mode, std::mutex& lock,
                const VaultStore& vaults, std::uint64_t folders_per_user,
                std::chrono::milliseconds judge_wait);
    ~FolderMarks();
    FolderMarks(const FolderMarks&) = delete;
    FolderMarks& operator=(const FolderMarks&) = delete;

    // The marking thread; stop() without the lock.
    void start();
    void stop();

    // The permission group's events, by the mode.
    std::uint64_t perm_mask() const;
    // Marks `root` and every folder below it (vaults and folders past their
    // owner's share left out); fails when `root` itself cannot be marked.
    Status mark_tree(const std::filesystem::path& root);
    // A folder new in a watched tree (made there, or moved in): marked now,
    // what lies below it by the marking thread.
    void mark_new(const std::filesystem::path& dir);
    // A marked folder was deleted (its marks went with it).
    void forget(const std::string& key);
    // A folder was renamed from `from` to `to`: the paths below it follow.
    void renamed(const std::string& from, const std::string& to);
    const MarkedFolder* find(const std::string& key) const;

    // The folders hold opens until twice the wait for a judgement from
    // `now`: all of them when they are not too many to mark at once, else
    // `dir` alone.
    void gate(const std::filesystem::path& dir, std::chrono::steady_clock::time_point now);
    // Opens the gates once no file waited behind them for a while.
    void ungate(std::chrono::steady_clock::time_point now);

    // New folders left unmarked because their owner's share was full.
    std::uint64_t unmarked() const { return unmarked_; }

  private:
    Status mark_folder(const std::filesystem::path& dir);
    bool add_marks(const std::filesystem::path& dir, std::uint64_t mask, bool open_marks);
    bool within_share(uid_t owner);
    void remember(const std::string& key, const std::filesystem::path& dir, const struct stat& st);
    void mark_opens(const std::filesystem::path& dir, unsigned how);
    void mark_loop();

    const Groups groups_;
    std::atomic<PreservationMode>& mode_;
    std::mutex& lock_;
    const VaultStore& vaults_;
    const std::uint64_t per_user_;
    const std::chrono::milliseconds judge_wait_;

    std::unordered_map<std::string, MarkedFolder> folders_;
    // Folders marked, by their owner; owners told their share is full.
    std::unordered_map<uid_t, std::uint64_t> by_owner_;
    std::unordered_set<uid_t> owners_told_;
    std::uint64_t unmarked_ = 0;
    // Folders (by their key) whose opens are held, and until when.
    std::unordered_set<std::string> gated_;
    std::chrono::steady_clock::time_point gate_until_;
    // Folders whose subfolders wait for the marking thread.
    std::deque<std::filesystem::path> to_mark_;
    std::condition_variable mark_cv_;
    bool stop_ = false;
    std::thread marker_;
};

// The key of a folder as the notification group reports it: filesystem id,
// handle type and handle bytes; empty when it has none.
std::string handle_key(int dirfd, const char* path);

}  // namespace brenix::platform
