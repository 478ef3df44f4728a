#include "shell/commands.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "alerting/dispatch.h"
#include "base/json_text.h"
#include "engine/engine.h"
#include "engine/file_rules.h"
#include "platform/os.h"
#include "platform/text.h"
#include "shell/command_args.h"
#include "system/autostart.h"
#include "system/hardening.h"

namespace brenix {
namespace {

using Handler = CommandReply (*)(CommandContext&, const CommandArgs&);

constexpr const char* kAutostartFailed = "No se pudo registrar el inicio automático: ";

CommandReply get_stats(CommandContext& ctx, const CommandArgs&) {
    auto s = ctx.state.lock();
    const ProtectionStats copy = read_stats(*s, std::chrono::system_clock::now());
    s.unlock();
    return CommandReply::result(to_json(copy));
}

CommandReply get_events(CommandContext& ctx, const CommandArgs&) {
    auto s = ctx.state.lock();
    const std::vector<ThreatEvent> copy = s->events;
    s.unlock();
    return CommandReply::result(to_json(copy));
}

CommandReply clear_events_cmd(CommandContext& ctx, const CommandArgs&) {
    clear_events(*ctx.state.lock());
    return CommandReply::result("null");
}

CommandReply get_config(CommandContext& ctx, const CommandArgs&) {
    auto s = ctx.state.lock();
    const AppConfig copy = s->config;
    s.unlock();
    return CommandReply::result(config_to_json(copy));
}

CommandReply save_config_cmd(CommandContext& ctx, const CommandArgs& args) {
    auto config = args.config("config");
    if (!config) return CommandReply::error(config.error());
    auto s = ctx.state.lock();
    const bool was_autostart = s->config.start_with_windows;
    s->config = std::move(*config);
    // The new settings stay in force even when the file cannot be written;
    // the user is told so that the change is not believed permanent.
    const Status saved = save_config(s->config);
    Status registered;
    if (s->config.start_with_windows != was_autostart) {
        registered = set_autostart(s->config.start_with_windows);
    }
    const bool active = s->stats.status == "active";
    s.unlock();
    // Folders added while protection runs are watched at once, not at the
    // next start; what could not be watched shows in the health report.
    if (active) (void)ctx.engine().start_protection();
    if (!saved) return CommandReply::error("No se pudo guardar la configuración: " + saved.error());
    if (!registered) return CommandReply::error(kAutostartFailed + registered.error());
    return CommandReply::result("null");
}

CommandReply set_autostart_cmd(CommandContext& ctx, const CommandArgs& args) {
    const auto enable = args.flag("enable");
    if (!enable) return CommandReply::error(enable.error());
    // The flag is saved even when the registration fails, but the user is
    // told: otherwise the program would be believed to start with the session.
    const Status registered = set_autostart(*enable);
    auto s = ctx.state.lock();
    s->config.start_with_windows = *enable;
    const Status saved = save_config(s->config);
    s.unlock();
    if (!registered) return CommandReply::error(kAutostartFailed + registered.error());
    if (!saved) return CommandReply::error("No se pudo guardar la configuración: " + saved.error());
    return CommandReply::result("null");
}

CommandReply hardening_reply(const Result<std::string>& outcome) {
    if (!outcome) return CommandReply::error(outcome.error());
    return CommandReply::result(json_text::quoted(*outcome));
}

// PowerShell may run for minutes: the state lock is never taken here.
CommandReply apply_hardening_cmd(CommandContext&, const CommandArgs&) {
    return hardening_reply(apply_hardening());
}

CommandReply revert_hardening_cmd(CommandContext&, const CommandArgs&) {
    return hardening_reply(revert_hardening());
}

CommandReply test_entropy(CommandContext&, const CommandArgs& args) {
    auto path = args.text("filePath");
    if (!path) return CommandReply::error(path.error());
    const auto e = file_entropy(platform::path_from_text(*path));
    if (!e) return CommandReply::error("No se pudo leer el archivo");
    std::string out;
    json_text::append_double(out, *e);
    return CommandReply::result(std::move(out));
}

CommandReply terminate_process_cmd(CommandContext& ctx, const CommandArgs& args) {
    const auto pid = args.pid("pid");
    if (!pid) return CommandReply::error(pid.error());
    if (const Status s = ctx.engine().settle_process(*pid, true); !s)
        return CommandReply::error(s.error());
    return CommandReply::result("null");
}

CommandReply resume_process_cmd(CommandContext& ctx, const CommandArgs& args) {
    const auto pid = args.pid("pid");
    if (!pid) return CommandReply::error(pid.error());
    if (const Status s = ctx.engine().settle_process(*pid, false); !s)
        return CommandReply::error(s.error());
    return CommandReply::result("null");
}

CommandReply start_protection_cmd(CommandContext& ctx, const CommandArgs&) {
    const auto started = ctx.engine().start_protection();
    if (!started) return CommandReply::error(started.error());
    return CommandReply::result(json_text::quoted(*started));
}

const char* root_state_text(platform::RootState state) {
    switch (state) {
        case platform::RootState::Watched:
            return "watched";
        case platform::RootState::Missing:
            return "missing";
        case platform::RootState::Refused:
            return "refused";
        case platform::RootState::Partial:
            return "partial";
    }
    return "missing";
}

// "preservation": the mode that runs ("pre-content", "open-perm") or
// "recuperación no disponible" with the reason, and what was kept so far.
void append_preservation(std::string& out, const ProtectionEngine::Health& health) {
    out += ",\"preservation\":{\"mode\":";
    if (health.preservation) {
        json_text::append_string(
            out, std::string(platform::preservation_mode_name(health.preservation->mode)));
    } else {
        json_text::append_string(out, health.preservation_error);
    }
    const platform::PreservationHealth h =
        health.preservation.value_or(platform::PreservationHealth{});
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"held", h.held},
        {"copied", h.copied},
        {"cloned", h.cloned},
        {"linked", h.linked},
        {"large_write_opens", h.large_write_opens},
        {"skipped_full", h.skipped_full},
        {"failures", h.failures},
        {"stalls", h.stalls},
        {"judge_waits", h.judge_waits},
        {"judge_timeouts", h.judge_timeouts},
        {"folders_unmarked", h.folders_unmarked},
        {"vault_bytes", h.vault_bytes}};
    for (const auto& [key, value] : counts) {
        out += ",\"";
        out += key;
        out += "\":";
        json_text::append_uint(out, value);
    }
    out += '}';
}

CommandReply get_health(CommandContext& ctx, const CommandArgs&) {
    auto s = ctx.state.lock();
    const std::vector<std::string> folders = s->config.monitored_paths;
    const std::string status = s->stats.status;
    const std::uint64_t unreadable = s->unreadable_files;
    s.unlock();
    const auto health = ctx.engine().health();

    std::string out = "{\"status\":";
    json_text::append_string(out, status);
    out += ",\"watcher\":";
    if (health.watcher) {
        json_text::append_string(out, health.watcher->backend);
    } else {
        out += "null";
    }
    out += ",\"watcher_error\":";
    if (health.watcher_error.empty()) {
        out += "null";
    } else {
        json_text::append_string(out, health.watcher_error);
    }
    // Why the watcher in use is not the preferred one (fanotify on Linux).
    out += ",\"watcher_fallback\":";
    if (health.watcher && !health.watcher->fallback_reason.empty()) {
        json_text::append_string(out, health.watcher->fallback_reason);
    } else {
        out += "null";
    }
    out += ",\"folders\":[";
    std::uint64_t watched = 0;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const char* state = "inactive";
        std::string reason;
        if (health.watcher) {
            const auto path = platform::path_from_text(folders[i]);
            for (const auto& root : health.watcher->roots) {
                if (root.path != path) continue;
                state = root_state_text(root.state);
                reason = root.reason;
            }
        }
        // A folder with a watch in place counts as watched, even when folders
        // below it could not be (its state says so).
        if (std::string_view(state) == "watched" || std::string_view(state) == "partial") {
            ++watched;
        }
        if (i > 0) out += ',';
        out += "{\"path\":";
        json_text::append_string(out, folders[i]);
        out += ",\"state\":";
        json_text::append_string(out, state);
        out += ",\"reason\":";
        if (reason.empty()) {
            out += "null";
        } else {
            json_text::append_string(out, reason);
        }
        out += '}';
    }
    out += "],\"folders_watched\":";
    json_text::append_uint(out, watched);
    out += ",\"folders_not_watched\":";
    json_text::append_uint(out, folders.size() - watched);
    out += ",\"watches_refused\":";
    json_text::append_uint(out, health.watcher ? health.watcher->watches_refused : 0);
    out += ",\"queue_overflows\":";
    json_text::append_uint(out, health.watcher ? health.watcher->queue_overflows : 0);
    out += ",\"unreadable_files\":";
    json_text::append_uint(out, unreadable);
    out += ",\"token_unreadable\":";
    out += token_unreadable() ? "true" : "false";
    append_preservation(out, health);
    out += '}';
    return CommandReply::result(std::move(out));
}

CommandReply restore_files_cmd(CommandContext& ctx, const CommandArgs& args) {
    const auto id = args.text("threat_id");
    if (!id) return CommandReply::error(id.error());
    const auto report = ctx.engine().restore_threat(*id);
    if (!report) return CommandReply::error(report.error());
    std::string out = "{\"restored\":";
    json_text::append_uint(out, report->restored);
    out += ",\"failed\":[";
    for (std::size_t i = 0; i < report->failed.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"path\":";
        json_text::append_string(out, platform::path_text(report->failed[i].path));
        out += ",\"reason\":";
        json_text::append_string(out, report->failed[i].reason);
        out += '}';
    }
    out += "]}";
    return CommandReply::result(std::move(out));
}

CommandReply get_platform(CommandContext&, const CommandArgs&) {
    std::string out = "{\"os\":";
    json_text::append_string(out, platform::os_name());
    out += '}';
    return CommandReply::result(std::move(out));
}

CommandReply stop_protection_cmd(CommandContext& ctx, const CommandArgs&) {
    return CommandReply::result(json_text::quoted(ctx.engine().stop_protection()));
}

struct CommandEntry {
    std::string_view name;
    Handler handler;
};

constexpr CommandEntry kCommands[] = {
    {"cmd_get_stats", get_stats},
    {"cmd_get_events", get_events},
    {"cmd_clear_events", clear_events_cmd},
    {"cmd_get_config", get_config},
    {"cmd_save_config", save_config_cmd},
    {"cmd_test_entropy", test_entropy},
    {"cmd_start_protection", start_protection_cmd},
    {"cmd_stop_protection", stop_protection_cmd},
    {"cmd_set_autostart", set_autostart_cmd},
    {"cmd_apply_hardening", apply_hardening_cmd},
    {"cmd_revert_hardening", revert_hardening_cmd},
    {"cmd_get_health", get_health},
    {"cmd_get_platform", get_platform},
    {"cmd_terminate_process", terminate_process_cmd},
    {"cmd_resume_process", resume_process_cmd},
    {"cmd_restore_files", restore_files_cmd},
};

const CommandEntry* find_command(std::string_view name) {
    const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [name](const CommandEntry& e) { return e.name == name; });
    return it == std::end(kCommands) ? nullptr : &*it;
}

}  // namespace

CommandContext::CommandContext(SharedState& s, AppHandle& a) : state(s), app(a) {}

CommandContext::~CommandContext() = default;

ProtectionEngine& CommandContext::engine() {
    std::lock_guard lock(engine_mutex_);
    if (!engine_) engine_ = std::make_unique<ProtectionEngine>(state, app, start_telegram_sender);
    return *engine_;
}

bool is_known_command(std::string_view name) {
    return find_command(name) != nullptr;
}

CommandReply dispatch_command(CommandContext& ctx, std::string_view name, const Json& args) {
    const CommandEntry* entry = find_command(name);
    if (entry == nullptr) return CommandReply::error("Comando desconocido: " + std::string(name));
    static const Json kEmpty = Json::object();
    const CommandArgs reader(name, args.is_null() ? kEmpty : args);
    return entry->handler(ctx, reader);
}

}  // namespace brenix
