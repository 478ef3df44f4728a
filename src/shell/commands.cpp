#include "shell/commands.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "engine/file_rules.h"
#include "model/json_text.h"
#include "platform/text.h"
#include "shell/command_args.h"

namespace brenix {
namespace {

using Handler = CommandReply (*)(CommandContext&, const CommandArgs&);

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
    s->config = std::move(*config);
    // The new settings stay in force even when the file cannot be written;
    // the user is told so that the change is not believed permanent.
    const Status saved = save_config(s->config);
    if (!saved) return CommandReply::error("No se pudo guardar la configuración: " + saved.error());
    return CommandReply::result("null");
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

struct CommandEntry {
    std::string_view name;
    Handler handler;
};

constexpr std::array<CommandEntry, 6> kCommands = {{
    {"cmd_get_stats", get_stats},
    {"cmd_get_events", get_events},
    {"cmd_clear_events", clear_events_cmd},
    {"cmd_get_config", get_config},
    {"cmd_save_config", save_config_cmd},
    {"cmd_test_entropy", test_entropy},
}};

const CommandEntry* find_command(std::string_view name) {
    const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                                 [name](const CommandEntry& e) { return e.name == name; });
    return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace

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
