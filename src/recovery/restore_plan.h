// What a restore does in one vault, worked out from the vault's records
// alone: which files are the attacker's, and which kept copy gives each
// damaged original back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recovery/records.h"

namespace brenix::recovery {

struct RestorePlan {
    // The attacker's files (files it made, and originals it left under new
    // names), with the process that made each: they go into the vault.
    std::vector<std::pair<std::string, std::uint32_t>> attacker_files;

    struct Original {
        std::string path;
        // The newest copy kept before the attacker first damaged it; none
        // when nothing was kept in time.
        std::optional<VaultEntry> copy;
        // When the attacker was done with this name: a file at `path`
        // changed later was changed by someone else, and is set aside, not
        // overwritten.
        std::int64_t attacker_done_ns = 0;
    };
    std::vector<Original> originals;
};

// Replays the names in `scope` (oldest first) up to `until_ns`, the end of
// the attack, and matches the originals with the entries kept of them.
RestorePlan plan_restore(const std::vector<NameEvent>& names,
                         const std::vector<VaultEntry>& entries, const AttackScope& scope,
                         std::int64_t until_ns);

// Whether `path` is `folder` or below it, compared by name.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace brenix::recovery
