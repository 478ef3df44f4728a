#include "model/config.h"

#include <array>
#include <mutex>

#include "base/base64.h"
#include "base/json_text.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/secret.h"
#include "platform/settings_location.h"
#include "platform/text.h"

namespace brenix {
namespace {

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string field_error(std::string_view field, const std::string& reason) {
    return "field `" + std::string(field) + "`: " + reason;
}

Result<std::optional<std::string>> read_optional_text(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return Failure{field_error(key, invalid_type(*it, "a string"))};
    return std::optional<std::string>{it->get<std::string>()};
}

Result<bool> read_flag(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return Failure{"missing field `" + std::string(key) + "`"};
    if (!it->is_boolean()) return Failure{field_error(key, invalid_type(*it, "a boolean"))};
    return it->get<bool>();
}

Result<std::vector<std::string>> read_text_list(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return Failure{"missing field `" + std::string(key) + "`"};
    if (!it->is_array())
        return Failure{field_error(key, invalid_type(*it, "a sequence of strings"))};
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const auto& element : *it) {
        if (!element.is_string())
            return Failure{field_error(key, invalid_type(element, "a string"))};
        out.push_back(element.get<std::string>());
    }
    return out;
}

// An optional list read leniently: absent, null or of another type is empty,
// and entries that are not strings are skipped.
std::vector<std::string> read_lenient_text_list(const Json& obj, std::string_view key) {
    std::vector<std::string> out;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    for (const auto& element : *it) {
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

// A count that may be missing (`fallback`), else a whole number from
// `minimum` up.
Result<std::uint64_t> read_count(const Json& obj, std::string_view key, std::uint64_t fallback,
                                 std::uint64_t minimum) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < minimum)
        return Failure{
            field_error(key, invalid_type(*it, "a whole number from " + std::to_string(minimum)))};
    return it->get<std::uint64_t>();
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        json_text::append_string(out, *text);
    } else {
        out += "null";
    }
}

void append_list_compact(std::string& out, const std::vector<std::string>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        json_text::append_string(out, list[i]);
    }
    out.push_back(']');
}

void append_list_indented(std::string& out, const std::vector<std::string>& list) {
    if (list.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        out += "    ";
        json_text::append_string(out, list[i]);
        out += i + 1 < list.size() ? ",\n" : "\n";
    }
    out += "  ]";
}

}  // namespace

AppConfig default_config() {
    const auto folders = platform::user_folders();
    AppConfig c;
    c.monitored_paths = {folders.documents, folders.desktop, folders.downloads, folders.pictures,
                         folders.videos};
    c.honeypot_paths = {folders.documents, folders.desktop};
    return c;
}

Result<AppConfig> config_from_json(const Json& value) {
    if (!value.is_object()) return Failure{invalid_type(value, "struct AppConfig")};
    AppConfig c;
    auto token = read_optional_text(value, "telegram_token");
    if (!token) return Failure{token.error()};
    auto chat = read_optional_text(value, "telegram_chat_id");
    if (!chat) return Failure{chat.error()};
    auto active = read_flag(value, "protection_active");
    if (!active) return Failure{active.error()};
    auto kill = read_flag(value, "auto_kill_process");
    if (!kill) return Failure{kill.error()};
    auto monitored = read_text_list(value, "monitored_paths");
    if (!monitored) return Failure{monitored.error()};
    auto honeypots = read_text_list(value, "honeypot_paths");
    if (!honeypots) return Failure{honeypots.error()};
    auto autostart = read_flag(value, "start_with_windows");
    if (!autostart) return Failure{autostart.error()};
    c.telegram_token = std::move(*token);
    c.telegram_chat_id = std::move(*chat);
    c.protection_active = *active;
    c.auto_kill_process = *kill;
    c.monitored_paths = std::move(*monitored);
    c.honeypot_paths = std::move(*honeypots);
    c.start_with_windows = *autostart;
    c.trusted_programs = read_lenient_text_list(value, "trusted_programs");

    const AppConfig defaults;
    if (const auto it = value.find("preservation_enabled"); it != value.end()) {
        auto enabled = read_flag(value, "preservation_enabled");
        if (!enabled) return Failure{enabled.error()};
        c.preservation_enabled = *enabled;
    }
    auto limit =
        read_count(value, "preservation_size_limit_mb", defaults.preservation_size_limit_mb, 1);
    if (!limit) return Failure{limit.error()};
    auto cap =
        read_count(value, "preservation_vault_cap_mb", defaults.preservation_vault_cap_mb, 0);
    if (!cap) return Failure{cap.error()};
    auto days =
        read_count(value, "preservation_retention_days", defaults.preservation_retention_days, 1);
    if (!days) return Failure{days.error()};
    if (value.find("preservation_vault_folders") != value.end()) {
        auto vaults = read_text_list(value, "preservation_vault_folders");
        if (!vaults) return Failure{vaults.error()};
        c.preservation_vault_folders = std::move(*vaults);
    }
    c.preservation_size_limit_mb = *limit;
    c.preservation_vault_cap_mb = *cap;
    c.preservation_retention_days = *days;
    return c;
}

Result<AppConfig> parse_config_text(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return Failure{parsed.error()};
    return config_from_json(*parsed);
}

std::string config_to_json(const AppConfig& c) {
    std::string out = "{\"telegram_token\":";
    append_optional(out, c.telegram_token);
    out += ",\"telegram_chat_id\":";
    append_optional(out, c.telegram_chat_id);
    out += ",\"protection_active\":";
    out += c.protection_active ? "true" : "false";
    out += ",\"auto_kill_process\":";
    out += c.auto_kill_process ? "true" : "false";
    out += ",\"monitored_paths\":";
    append_list_compact(out, c.monitored_paths);
    out += ",\"honeypot_paths\":";
    append_list_compact(out, c.honeypot_paths);
    out += ",\"start_with_windows\":";
    out += c.start_with_windows ? "true" : "false";
    out += ",\"trusted_programs\":";
    append_list_compact(out, c.trusted_programs);
    out += ",\"preservation_enabled\":";
    out += c.preservation_enabled ? "true" : "false";
    out += ",\"preservation_size_limit_mb\":";
    json_text::append_uint(out, c.preservation_size_limit_mb);
    out += ",\"preservation_vault_cap_mb\":";
    json_text::append_uint(out, c.preservation_vault_cap_mb);
    out += ",\"preservation_retention_days\":";
    json_text::append_uint(out, c.preservation_retention_days);
    out += ",\"preservation_vault_folders\":";
    append_list_compact(out, c.preservation_vault_folders);
    out += '}';
    return out;
}

std::string config_to_file_text(const AppConfig& c,
                                const std::optional<std::string>& stored_token) {
    std::string out = "{\n  \"telegram_token\": ";
    append_optional(out, stored_token);
    out += ",\n  \"telegram_chat_id\": ";
    append_optional(out, c.telegram_chat_id);
    out += ",\n  \"protection_active\": ";
    out += c.protection_active ? "true" : "false";
    out += ",\n  \"auto_kill_process\": ";
    out += c.auto_kill_process ? "true" : "false";
    out += ",\n  \"monitored_paths\": ";
    append_list_indented(out, c.monitored_paths);
    out += ",\n  \"honeypot_paths\": ";
    append_list_indented(out, c.honeypot_paths);
    out += ",\n  \"start_with_windows\": ";
    out += c.start_with_windows ? "true" : "false";
    // Absent means none: a file without trusted programs keeps the layout it
    // had before the key existed.
    if (!c.trusted_programs.empty()) {
        out += ",\n  \"trusted_programs\": ";
        append_list_indented(out, c.trusted_programs);
    }
    out += ",\n  \"preservation_enabled\": ";
    out += c.preservation_enabled ? "true" : "false";
    out += ",\n  \"preservation_size_limit_mb\": ";
    json_text::append_uint(out, c.preservation_size_limit_mb);
    out += ",\n  \"preservation_vault_cap_mb\": ";
    json_text::append_uint(out, c.preservation_vault_cap_mb);
    out += ",\n  \"preservation_retention_days\": ";
    json_text::append_uint(out, c.preservation_retention_days);
    out += ",\n  \"preservation_vault_folders\": ";
    append_list_indented(out, c.preservation_vault_folders);
    out += "\n}";
    return out;
}

std::string config_path() {
    return platform::settings_file_path();
}

namespace {

// A token that looks sealed but cannot be opened here (its key is missing or
// damaged, or it was sealed elsewhere) is not a token to send with, yet it is
// the only copy: its stored text is kept as it stands and written back by
// every save until a new token is entered.
struct UnreadableToken {
    std::mutex mutex;
    std::string path;  // The settings file it was found in.
    std::optional<std::string> stored;
};

UnreadableToken& unreadable() {
    static UnreadableToken state;
    return state;
}

void keep_unreadable(const std::string& stored, const std::string& reason) {
    auto& state = unreadable();
    std::lock_guard lock(state.mutex);
    const std::string path = config_path();
    // Reported once, not again on each later load of the same text.
    if (state.stored != stored || state.path != path)
        log().error("Token de Telegram ilegible: {}", reason);
    state.path = path;
    state.stored = stored;
}

void forget_unreadable() {
    auto& state = unreadable();
    std::lock_guard lock(state.mutex);
    state.stored.reset();
}

std::optional<std::string> kept_unreadable() {
    auto& state = unreadable();
    std::lock_guard lock(state.mutex);
    if (state.path != config_path()) return std::nullopt;
    return state.stored;
}

// The token as it is used, from its stored form. A stored value counts as
// sealed when it is Base64 whose bytes have the sealed layout; any other value
// (a file edited by hand with the plain token) is the token as written.
std::optional<std::string> open_token(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) return stored;
    const auto raw = base64::decode(*stored);
    if (!raw || !platform::looks_sealed(*raw)) return stored;
    auto plain = platform::unprotect_secret(*raw);
    if (!plain) {
        keep_unreadable(*stored, plain.error());
        return std::nullopt;
    }
    return std::move(*plain);
}

}  // namespace

bool token_unreadable() {
    return kept_unreadable().has_value();
}

AppConfig load_config() {
    const auto bytes = platform::read_whole_file(platform::path_from_text(config_path()));
    auto parsed = bytes ? parse_config_text(*bytes) : Result<AppConfig>(Failure{});
    if (!parsed) {
        forget_unreadable();
        return default_config();
    }
    AppConfig c = std::move(*parsed);
    const std::optional<std::string> stored = c.telegram_token;
    c.telegram_token = open_token(stored);
    if (c.telegram_token || !stored) forget_unreadable();
    return c;
}

Status save_config(const AppConfig& c) {
    const auto path = platform::path_from_text(config_path());
    // A failure here shows up as the write's own failure below.
    (void)platform::create_folders(path.parent_path());
    std::optional<std::string> stored = c.telegram_token;
    const bool new_token = c.telegram_token && !c.telegram_token->empty();
    if (new_token) {
        const auto sealed = platform::protect_secret(*c.telegram_token);
        if (!sealed) return Failure{"No se pudo proteger el token de Telegram: " + sealed.error()};
        stored = base64::encode(*sealed);
    } else if (auto kept = kept_unreadable()) {
        // Never sealed again: the key that opens it may still come back.
        stored = std::move(kept);
    }
    Status written = platform::write_file_replacing(path, config_to_file_text(c, stored));
    if (written && new_token) forget_unreadable();
    return written;
}

}  // namespace brenix
