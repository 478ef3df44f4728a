// The named commands that every front end of the back end calls: a command
// name and a JSON object of arguments in, a JSON result or a Spanish error
// text out.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "alerting/app_handle.h"
#include "engine/engine.h"
#include "model/app_state.h"
#include "model/json_reader.h"

namespace brenix {

struct CommandReply {
    bool ok = false;
    // JSON text of the result when ok, otherwise the error text.
    std::string body;

    static CommandReply result(std::string json) { return {true, std::move(json)}; }
    static CommandReply error(std::string text) { return {false, std::move(text)}; }
};

// What the commands work on. The protection engine is created by the first
// command that needs it and lives as long as the context.
class CommandContext {
  public:
    CommandContext(SharedState& state, AppHandle& app);
    ~CommandContext();
    CommandContext(const CommandContext&) = delete;
    CommandContext& operator=(const CommandContext&) = delete;

    ProtectionEngine& engine();

    SharedState& state;
    AppHandle& app;

  private:
    std::mutex engine_mutex_;
    std::unique_ptr<ProtectionEngine> engine_;
};

// Runs one command. `args` must be a JSON object (null is taken as empty).
CommandReply dispatch_command(CommandContext& ctx, std::string_view name, const Json& args);

// Whether `name` is one of the commands.
bool is_known_command(std::string_view name);

}  // namespace brenix
