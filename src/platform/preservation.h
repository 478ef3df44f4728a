// Keeping the original of a file before its first change, and giving it back
// after an attack.
//
// A preserver holds the first access to the content of each file below the
// folders it is given, keeps a copy (or a clone, or for large files a hard
// link) in a vault on the file's own filesystem, then lets the access go on.
// It also records which process created, renamed or deleted what, so that the
// damage a set of processes did can be undone: originals back at their paths,
// the attacker's own files moved into the vault.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/change.h"
#include "base/result.h"
#include "recovery/records.h"

namespace brenix::platform {

inline constexpr std::uint64_t kDefaultPreserveSizeLimit = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kDefaultRetentionSeconds = 7 * 24 * 3600;
inline constexpr std::uint64_t kDefaultNameHistoryPerUser = 16 * 1024 * 1024;
inline constexpr std::uint64_t kDefaultFoldersPerUser = 100'000;
// A preserving thread busy for longer than this lets the accesses it holds go.
inline constexpr int kPreserveStallSeconds = 3;
// How long a writer whose last file looks scrambled waits for its judgement.
inline constexpr int kJudgeWaitMs = 500;
// How much of a written file the preserver reads for that look.
inline constexpr std::size_t kSuspectSampleBytes = 65536;
inline constexpr std::size_t kSuspectHeadBytes = 24576;

// Faults a test makes the preserver suffer, to see its guards act; the
// programs leave them all off.
struct PreserverFaults {
    // The preserving thread sleeps this long at each held access, as a
    // stuck one would.
    int hang_ms = 0;
    // The next copy of a file read under a lease is held up this long.
    int copy_hang_ms = 0;
};

struct PreservationSettings {
    bool enabled = true;
    // Files above this many bytes get a hard link in the vault, not a copy.
    std::uint64_t size_limit = kDefaultPreserveSizeLimit;
    // Bytes all vaults together may hold; 0: a tenth of the free space of
    // each vault's filesystem when the vault opens.
    std::uint64_t vault_cap = 0;
    std::uint64_t retention_seconds = kDefaultRetentionSeconds;
    // Bytes of the history of names (what was created, renamed, deleted)
    // each user's processes may take in a vault; past it, that user's
    // oldest names go. Counted against the cap as well.
    std::uint64_t name_history_per_user = kDefaultNameHistoryPerUser;
    // Folders of one user the preserver marks (each pins kernel memory);
    // past it, that user's new folders are left unwatched, and counted.
    std::uint64_t folders_per_user = kDefaultFoldersPerUser;
    // Vault folders to use, each for the filesystem it is on. A filesystem
    // with none here gets "<its mount point>/.brenix-vault".
    std::vector<std::filesystem::path> vault_folders;
    // How long a writer whose last file looks scrambled waits for its
    // judgement at most.
    int judge_wait_ms = kJudgeWaitMs;
    PreserverFaults test_faults;
};

enum class PreservationMode : std::uint8_t { Unavailable, PreContent, OpenPerm };

// "pre-content", "open-perm" or "" for Unavailable.
constexpr std::string_view preservation_mode_name(PreservationMode mode) {
    switch (mode) {
        case PreservationMode::PreContent:
            return "pre-content";
        case PreservationMode::OpenPerm:
            return "open-perm";
        case PreservationMode::Unavailable:
            break;
    }
    return "";
}

struct PreservationHealth {
    PreservationMode mode = PreservationMode::Unavailable;
    // Why preservation does not run, when it does not.
    std::string reason;
    std::uint64_t held = 0;               // accesses held by this process
    std::uint64_t copied = 0;             // preserved by copy
    std::uint64_t cloned = 0;             // preserved by reflink
    std::uint64_t linked = 0;             // above the size limit: hard link only
    std::uint64_t large_write_opens = 0;  // write-capable accesses to linked files
    std::uint64_t skipped_full = 0;       // not preserved: the vault was full
    std::uint64_t failures = 0;           // not preserved: an error
    std::uint64_t stalls = 0;             // accesses let go by the stall guard
    std::uint64_t rearmed = 0;            // kept files written since: kept again at next touch
    std::uint64_t judge_waits = 0;        // accesses held until the writer's last file was judged
    std::uint64_t judge_timeouts = 0;     // of those, let go before the judgement came
    std::uint64_t folders_unmarked = 0;   // new folders left unwatched: their user's share is full
    std::uint64_t vault_bytes = 0;
};

using recovery::AttackScope;
using recovery::RestoreFailure;
using recovery::RestoreReport;

class Preserver {
  public:
    virtual ~Preserver() = default;

    // Preserves the files of `root` and the folders below it (symbolic links
    // not followed); folders created later are taken in as they appear.
    virtual Status watch(const std::filesystem::path& root) = 0;

    virtual PreservationHealth health() = 0;

    // Undoes what the processes in `scope` did: every file they changed,
    // created, renamed or deleted.
    virtual RestoreReport restore(const AttackScope& scope) = 0;

    // Asked, on the preserving thread, about each file a process wrote and
    // closed, given samples of it (as read_file_samples takes them with a
    // buffer of kSuspectSampleBytes and a head of kSuspectHeadBytes) and its
    // size; true when its content may be scrambled. The writer's next held
    // access then waits until `judged` was called for that file (at most the
    // setting's judge_wait_ms), so that a fast attacker cannot run ahead of
    // the rules. The processes of one program and parent wait as one
    // writer, and their held accesses go one at a time.
    using SuspectContent = std::function<bool(
        std::span<const std::span<const std::uint8_t>> samples, std::uint64_t size)>;
    virtual void hold_writers_of(SuspectContent suspect) = 0;
    // The rules have judged what `path` holds now.
    virtual void judged(const std::filesystem::path& path) = 0;
    // The process, still running, that wrote and closed the file now at
    // `path` when it looked scrambled (pinned then); nothing when none was
    // seen.
    virtual std::optional<ChangeWriter> writer_of(const std::filesystem::path& path) = 0;

    // Files whose every access is seen: kept at their first touch but never
    // silenced, even after someone read them (decoys: no one's work touches
    // them, and an attacker's touch of one must hold it like any first
    // touch). Replaces the earlier list.
    virtual void never_silence(const std::vector<std::filesystem::path>& files) = 0;

    // Drops vault entries older than the retention, and lets the files they
    // kept be preserved again at their next touch. Runs on its own now and
    // then; callable for tests.
    virtual void expire(std::int64_t now_ns) = 0;
};

// Fails with the reason when preservation cannot run here (no privilege, no
// kernel support, another OS, or switched off).
Result<std::unique_ptr<Preserver>> create_preserver(const PreservationSettings& settings);

}  // namespace brenix::platform
