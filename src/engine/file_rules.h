// The rules that judge a changed file by its name and its content.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/change.h"
#include "engine/entropy.h"
#include "model/app_state.h"
#include "model/threat.h"
#include "platform/files.h"

namespace brenix {

inline constexpr std::array<std::string_view, 61> RANSOMWARE_EXTENSIONS = {
    ".locked",
    ".encrypted",
    ".enc",
    ".crypt",
    ".crypto",
    ".crypted",
    ".vault",
    ".wnry",
    ".wncry",
    ".wannacry",
    ".cerber",
    ".cerber2",
    ".cerber3",
    ".locky",
    ".zepto",
    ".odin",
    ".aesir",
    ".zzzzz",
    ".thor",
    ".micro",
    ".ttt",
    ".xxx",
    ".vvv",
    ".ccc",
    ".ecc",
    ".ezz",
    ".exx",
    ".xyz",
    ".zzz",
    ".aaa",
    ".abc",
    ".pzdc",
    ".good",
    ".like",
    ".gws",
    ".btc",
    ".pays",
    ".p5tkjw",
    ".HA3",
    ".gefickt",
    ".hacked",
    ".fuck",
    ".ryuk",
    ".RYK",
    ".rgsgr",
    ".conti",
    ".lockbit",
    ".lckd",
    ".lk",
    ".lockbit3",
    ".blackcat",
    ".alphv",
    ".clop",
    ".cl0p",
    ".akira",
    ".8base",
    ".rhysida",
    ".play",
    ".monti",
    ".0mega",
    ".brenix_test_do_not_use",
};

inline constexpr std::size_t kEntropySampleSize = 65536;
inline constexpr std::size_t kEntropyMinimumSample = 512;
// A larger file is read as samples: this much from its start, and the rest
// of the 64 KiB split between its middle and its end.
inline constexpr std::size_t kHeadSampleSize = 24576;
inline constexpr std::uint64_t kMassEncryptionWindowSeconds = 10;
inline constexpr std::size_t kMassEncryptionBurst = 5;
// The slow-attack rule: this many distinct files turned near-random by one
// process, or in one watched folder tree, within the window.
inline constexpr std::uint64_t kSlowAttackWindowSeconds = 600;
inline constexpr std::size_t kSlowAttackFiles = 5;
// Files of one writer (or tree) waiting to be judged again at their
// writer's close, at most; for how long at most (seconds); and paths
// remembered so, at most.
inline constexpr std::size_t kMaxAwaitingClose = 1;
inline constexpr std::uint64_t kAwaitCloseSeconds = 60;
inline constexpr std::size_t kMaxAwaitingCloseKept = 4096;

// How a file's content was judged.
struct ContentJudgement {
    ContentClass content = ContentClass::Plain;
    // Shannon entropy of everything read, in bits per byte.
    double entropy = 0.0;
    // The format found, for a KnownFormat file.
    std::optional<std::string_view> format;
};

// Reads up to 64 KiB of the file as samples (its start, middle and end) and
// judges each 4 KiB block of them, and the bytes past a header of 512 kept
// plain; nothing inside when fewer than 512 bytes were read. Counts as one
// content read.
platform::ReadResult<std::optional<ContentJudgement>> judge_file(const std::filesystem::path& path);

// Whether samples of a file, as judge_samples takes them, are partly or
// wholly near-random or dense.
bool looks_scrambled(std::span<const std::span<const std::uint8_t>> samples, std::uint64_t size);

// Judges bytes already read of a file of `size` bytes, in file order: the
// first sample starts the file, the last one ends it.
std::optional<ContentJudgement> judge_samples(
    std::span<const std::span<const std::uint8_t>> samples, std::uint64_t size);

// Entropy of the first read of up to 64 KiB of the file (a regular file only,
// a link not followed); nothing when the file cannot be read or that read
// returns fewer than 512 bytes.
std::optional<double> file_entropy(const std::filesystem::path& path);

// How many times file_entropy has read a file in this process.
std::uint64_t content_reads();

// The last component of a path; nothing when it has none (it ends in "..",
// or is a root or empty).
std::optional<std::filesystem::path> final_component(const std::filesystem::path& path);

// The text after the last "." of a file name; nothing when there is no "."
// other than a leading one, or the name is "..".
std::optional<std::string> name_extension(std::string_view name);

std::optional<ThreatEvent> ransomware_extension_rule(const std::filesystem::path& path);

// The content rules for one written file. The file's class (plain, known
// format, partly or wholly near-random, dense) is compared with the one it
// held before: the last one judged for the path, else the one of the name
// it was copied or renamed from ("a.txt" for "a.txt.x1y2z3"), else the one
// its extension promises. A plain or known-format file turned (partly)
// near-random or dense is a threat: Medium on its own, Critical mass
// encryption once 5 distinct files turned within 10 s, or within 600 s,
// counted per writing process (`pid`; the workers of a pool and the process
// that started them, all running one program, count as one; the programs one
// process starts also add up under it) when known, else per watched folder
// tree. A near-random file rewritten near-random (a vault, a key store) is
// ordinary. A file that cannot be read for its permissions or a read error
// is counted in `unreadable_files`, the first one of each monitored folder
// logged. Call with the state lock held.
std::optional<ThreatEvent> entropy_rules(AppState& state, const std::filesystem::path& path,
                                         std::uint64_t now,
                                         std::optional<std::uint32_t> pid = std::nullopt);

// What the content rules learn of a written file without the state: its
// judgement and, when it came out partly or wholly near-random and its
// writer is known, the writers its change counts under. It reads the file
// and /proc, so it is found before the state lock is taken. `seen` is the
// writer as the watcher saw it at the change, for a writer that has ended
// since.
struct ContentFacts {
    platform::ReadResult<std::optional<ContentJudgement>> judged;
    std::vector<std::string> writer_keys;
    // Open for writing as it was read (asked only when it looked scrambled).
    bool being_written = false;
};
ContentFacts content_facts(const std::filesystem::path& path, std::optional<std::uint32_t> pid,
                           const ChangeWriter* seen = nullptr);

// The content rules on facts found beforehand. Call with the state lock held.
std::optional<ThreatEvent> entropy_rules(AppState& state, const std::filesystem::path& path,
                                         std::uint64_t now, ContentFacts facts);

// Forgets the turned files that no window counts any more.
void prune_turned_files(AppState& state, std::uint64_t now);

}  // namespace brenix
