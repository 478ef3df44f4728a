// The rules that judge a changed file by its name and its content.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/entropy.h"
#include "model/app_state.h"
#include "model/change.h"
#include "model/threat.h"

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
inline constexpr double kMassEncryptionEntryThreshold = 7.2;
inline constexpr std::uint64_t kMassEncryptionWindowSeconds = 10;
inline constexpr std::size_t kMassEncryptionBurst = 5;
inline constexpr double kHighEntropyThreshold = 7.8;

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

// Mass encryption, then high entropy, for one written file; updates the
// folder's window in `state`. A file that cannot be read for its permissions
// or a read error is counted in `unreadable_files`, the first one of each
// monitored folder logged. Call with the state lock held.
std::optional<ThreatEvent> entropy_rules(AppState& state, const std::filesystem::path& path,
                                         std::uint64_t now);

}  // namespace brenix
