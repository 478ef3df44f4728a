// The desktop window shell: one native window hosting the front end in a
// system web view, the tray icon, the page's command channel and its pushed
// events, and the event loop. One implementation per OS.
//
// The bridge with the page (its other half is ui/src/bridge/):
// - commands: the page posts {cmd, args} to the message handler "brenix" and
//   awaits the reply {ok: result} or {error: "text"} (ShellHooks::message,
//   PageReply);
// - events: the shell calls window.__brenix_event(name, payloadJsonText) with
//   both values passed as arguments, never as script text (WindowShell::emit).
// The page is served from the executable at brenix://app/ and may load or
// navigate to nothing else.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brenix::platform {

// How the shell creates a window.
struct WindowSettings {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool centered = true;
    bool visible = true;
    bool focused = true;
    // Path of the entry page inside the embedded front end.
    std::string entry_page;
};

struct TrayIconSettings {
    std::string tooltip;
};

// One notification of the tray icon, as the user's pointer produced it.
struct TrayEvent {
    enum class Kind { Click, DoubleClick, PointerEnter, PointerMove, PointerLeave };
    enum class Button { None, Left, Right, Middle };
    enum class State { None, Pressed, Released };
    Kind kind = Kind::Click;
    Button button = Button::None;
    State state = State::None;
};

// A window found by its label. Only used on the UI thread.
class ShellWindow {
  public:
    virtual ~ShellWindow() = default;
    virtual Result<bool> is_visible() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status focus() = 0;
};

// The answer the page waits for after posting a message. `send` may be called
// from any thread, at most once; the shell delivers it on its UI thread. A
// reply dropped unsent answers the page with nothing.
class PageReply {
  public:
    virtual ~PageReply() = default;
    // `reply_json`: a JSON object, {"ok":…} or {"error":"…"}.
    virtual void send(std::string reply_json) = 0;
};

class WindowShell;

// What the application gives the shell. Every hook runs on the UI thread.
struct ShellHooks {
    // Runs once, after the main window exists and before the loop dispatches
    // anything else; a failure stops the program.
    std::function<Status(WindowShell&)> startup;
    // Every notification of the tray icon.
    std::function<void(WindowShell&, const TrayEvent&)> tray;
    // Every message the page posts: its JSON text (empty when the value has
    // no JSON form) and the reply it waits for.
    std::function<void(std::string message_json, std::unique_ptr<PageReply> reply)> message;
};

class WindowShell {
  public:
    virtual ~WindowShell() = default;

    // The window with this label, or null. UI thread only.
    virtual ShellWindow* window(std::string_view label) = 0;
    // Whether the application icon is there to be used. UI thread only.
    virtual bool has_default_icon() const = 0;
    // Places the tray icon with the application icon; its notifications go to
    // ShellHooks::tray. UI thread only.
    virtual Status create_tray_icon(const TrayIconSettings& settings) = 0;
    // Whether some tray host on the desktop shows the icon now. UI thread only.
    virtual bool tray_icon_shown() const = 0;
    // Runs `task` on the UI thread after `delay`. UI thread only.
    virtual void run_later(std::chrono::milliseconds delay, std::function<void()> task) = 0;

    // Delivers a named event with its JSON payload to every window's page.
    // Any thread; does not wait; an event the page cannot take is lost.
    virtual void emit(std::string_view event, const std::string& payload_json) = 0;

    // Runs the start-up hook, then the event loop until the main window is
    // closed. Fails when the start-up hook fails.
    virtual Status run() = 0;
};

// Creates the application: the shell's services and the main window, which
// starts loading the front end. Call on the thread that becomes the UI thread.
Result<std::unique_ptr<WindowShell>> create_window_shell(const WindowSettings& main_window,
                                                         ShellHooks hooks);

}  // namespace brenix::platform
