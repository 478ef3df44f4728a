// The settings record, its JSON forms and the settings file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/json_reader.h"

namespace brenix {

struct AppConfig {
    std::optional<std::string> telegram_token;
    std::optional<std::string> telegram_chat_id;
    bool protection_active = false;
    bool auto_kill_process = true;
    std::vector<std::string> monitored_paths;
    std::vector<std::string> honeypot_paths;
    bool start_with_windows = false;
    // Absolute paths of executables whose threats are only logged, never
    // stopped. Optional in the settings file (absent means none).
    std::vector<std::string> trusted_programs;
    // Keeping each file before its first change, for the restore after an
    // attack (where the system allows it). Added later than the fields
    // above: a settings file without them loads with these defaults.
    bool preservation_enabled = true;
    // Files above this size are hard-linked into the vault, not copied.
    std::uint64_t preservation_size_limit_mb = 64;
    // What the vaults may hold; 0: a tenth of the free space at start.
    std::uint64_t preservation_vault_cap_mb = 0;
    std::uint64_t preservation_retention_days = 7;
    // Vault folders, each serving the filesystem it is on; a filesystem with
    // none gets a root-only ".brenix-vault" at its mount point.
    std::vector<std::string> preservation_vault_folders;

    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

AppConfig default_config();

// Reads the fields from a parsed value: an object whose required keys (the
// first seven) are present with exact types; the preservation keys may be
// missing (defaults) but not of another type; unknown keys are skipped. The failure text
// names the field and what was wrong with it.
Result<AppConfig> config_from_json(const Json& value);

// The whole reading of a settings file's bytes, token still in stored form.
Result<AppConfig> parse_config_text(std::string_view text);

// Compact form for commands (token in plain text).
std::string config_to_json(const AppConfig& config);

// Indented file layout; `stored_token` replaces the token (null when absent).
std::string config_to_file_text(const AppConfig& config,
                                const std::optional<std::string>& stored_token);

std::string config_path();

// Reads the settings file; defaults when it is missing or unusable. A stored
// token that looks sealed but cannot be opened here reads as absent: it is
// logged once ("Token de Telegram ilegible: …") and token_unreadable() is true
// until a load finds a readable token or none, or a new token is saved.
AppConfig load_config();

// Writes the settings file (token protected). A config without a token (null
// or "") keeps an unreadable stored token exactly as it was on disk. Fails
// with a readable reason when the token could not be protected or the file
// could not be written; the file is then left as it was.
Status save_config(const AppConfig& config);

// Whether the last load found a stored token that cannot be opened (and that
// has not been replaced by a new one since). Process-wide.
bool token_unreadable();

}  // namespace brenix
