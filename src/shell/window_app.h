// The window program's own logic, the same on every OS: the main window's
// table, the start-up step, the tray handler and the page's command channel
// (messages answered by the command dispatcher on worker threads).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "alerting/app_handle.h"
#include "base/result.h"
#include "model/json_reader.h"
#include "platform/window_shell.h"
#include "shell/command_workers.h"
#include "shell/commands.h"

namespace brenix {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kTrayTooltip = "BrenixDaveVezorizoro — Protección activa";

platform::WindowSettings main_window_settings();

// The reply object for one message of the page: {"ok":RESULT} or
// {"error":"TEXT"}. The message must be {"cmd": text, "args": object}
// ("args" may be missing or null).
std::string answer_page_message(CommandContext& ctx, std::string_view message_json);

// Hands the back end's events to the shell while one is attached; events
// before `attach` and after `detach` are dropped. Engine threads emit from
// anywhere at any time, so `detach` waits for the deliveries under way: once
// it returns the shell may be destroyed.
class ShellAppHandle final : public AppHandle {
  public:
    void attach(platform::WindowShell* shell);
    void detach();
    void emit(std::string_view event, const std::string& payload_json) override;

  private:
    // One delivery at a time: a shell's emit only hands the event over, and
    // a reader-writer lock could keep `detach` waiting for ever behind a
    // stream of events.
    std::mutex mutex_;
    platform::WindowShell* shell_ = nullptr;
};

// Where the page's commands go when the window is a client of the system
// service instead of running its own engine.
class RemoteCommands {
  public:
    virtual ~RemoteCommands() = default;
    // Sends one command; `reply` receives {"ok":…} or {"error":"…"} exactly
    // once, from any thread. May wait while it reaches the service.
    virtual void send(const std::string& cmd, const Json& args,
                      std::function<void(std::string)> reply) = 0;
};

// The page's question whether the window is a client of the system service
// is answered by cmd_get_platform: {"os":…,"service":true} when it is.
inline constexpr const char* kServiceKey = "service";

class WindowApp {
  public:
    struct Options {
        // How long a hidden start waits for a tray host to show the icon
        // before it shows the window after all.
        std::chrono::milliseconds tray_grace{std::chrono::seconds(5)};
        std::size_t max_command_threads = 8;
        // When set, the window is a client: commands go to the service and
        // no engine of its own ever starts.
        RemoteCommands* service = nullptr;
    };

    WindowApp(CommandContext& ctx, Options options);

    platform::ShellHooks hooks();

    Status startup(platform::WindowShell& shell);
    void on_tray_event(platform::WindowShell& shell, const platform::TrayEvent& event);
    void on_page_message(std::string message_json, std::unique_ptr<platform::PageReply> reply);

  private:
    // A client's answer to one message of the page, given to `reply`.
    void answer_as_client(const std::string& message_json,
                          const std::function<void(std::string)>& reply);

    CommandContext& ctx_;
    Options options_;
    CommandWorkers workers_;
};

}  // namespace brenix
