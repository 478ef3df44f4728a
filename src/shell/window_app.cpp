#include "shell/window_app.h"

#include "base/json_text.h"
#include "base/log.h"
#include "shell/request.h"

namespace brenix {
namespace {

std::string error_reply(std::string_view text) {
    std::string out = "{\"error\":";
    json_text::append_string(out, text);
    out += '}';
    return out;
}

}  // namespace

platform::WindowSettings main_window_settings() {
    platform::WindowSettings w;
    w.label = kMainWindowLabel;
    w.title = "BrenixDaveVezorizoro";
    w.width = 1100;
    w.height = 720;
    w.min_width = 900;
    w.min_height = 600;
    w.resizable = true;
    w.centered = true;
    w.visible = true;
    w.focused = true;
    w.entry_page = "index.html";
    return w;
}

std::string answer_page_message(CommandContext& ctx, std::string_view message_json) {
    const CommandReply reply = answer_request(ctx, message_json, nullptr);
    if (!reply.ok) return error_reply(reply.body);
    std::string out = "{\"ok\":";
    out += reply.body;
    out += '}';
    return out;
}

void ShellAppHandle::attach(platform::WindowShell* shell) {
    std::lock_guard lock(mutex_);
    shell_ = shell;
}

void ShellAppHandle::detach() {
    attach(nullptr);
}

void ShellAppHandle::emit(std::string_view event, const std::string& payload_json) {
    std::lock_guard lock(mutex_);
    if (shell_ != nullptr) shell_->emit(event, payload_json);
}

WindowApp::WindowApp(CommandContext& ctx, Options options)
    : ctx_(ctx), options_(options), workers_(options.max_command_threads) {}

platform::ShellHooks WindowApp::hooks() {
    platform::ShellHooks h;
    h.startup = [this](platform::WindowShell& shell) { return startup(shell); };
    h.tray = [this](platform::WindowShell& shell, const platform::TrayEvent& e) {
        on_tray_event(shell, e);
    };
    h.message = [this](std::string json, std::unique_ptr<platform::PageReply> reply) {
        on_page_message(std::move(json), std::move(reply));
    };
    return h;
}

Status WindowApp::startup(platform::WindowShell& shell) {
    platform::ShellWindow* window = shell.window(kMainWindowLabel);
    if (window == nullptr) return Failure{"no existe la ventana principal \"main\""};

    bool start_protection = false;
    bool hidden = false;
    {
        auto s = ctx_.state.lock();
        // A client shows the service's status; its own settings start nothing.
        if (s->config.protection_active && options_.service == nullptr) {
            s->stats.status = "active";
            log().info("Protección iniciada automáticamente");
            start_protection = true;
        }
        if (s->config.start_with_windows) {
            (void)window->hide();
            hidden = true;
        }
    }
    // "active" alone would show protection on while nothing is watched: the
    // start operation runs too. It takes the state lock itself and may take
    // long over large folders, so it runs off the UI thread.
    if (start_protection) {
        workers_.submit([this] { (void)ctx_.engine().start_protection(); });
    }

    if (!shell.has_default_icon()) return Failure{"falta el icono de la aplicación"};
    if (Status tray = shell.create_tray_icon({kTrayTooltip}); !tray) return tray;

    // A hidden window needs an icon to come back by: without a tray host
    // showing it, the user would be left with no way to open the window.
    if (hidden) {
        shell.run_later(options_.tray_grace, [&shell] {
            platform::ShellWindow* w = shell.window(kMainWindowLabel);
            if (w == nullptr) return;
            if (shell.tray_icon_shown()) {
                log().info("La bandeja del sistema muestra el icono");
                return;
            }
            const auto visible = w->is_visible();
            if (visible.ok() && *visible) return;
            log().warn("Ninguna bandeja del sistema muestra el icono: se muestra la ventana");
            (void)w->show();
            (void)w->focus();
        });
    }

    log().info("BrenixDaveVezorizoro iniciado");
    return Status::success();
}

// The release of the left button drives the toggle; its press and every
// other notification do nothing.
void WindowApp::on_tray_event(platform::WindowShell& shell, const platform::TrayEvent& event) {
    using platform::TrayEvent;
    if (event.kind != TrayEvent::Kind::Click || event.button != TrayEvent::Button::Left ||
        event.state != TrayEvent::State::Released) {
        return;
    }
    platform::ShellWindow* window = shell.window(kMainWindowLabel);
    if (window == nullptr) return;
    const auto visible = window->is_visible();
    if (visible.ok() && *visible) {
        (void)window->hide();
    } else {
        (void)window->show();
        (void)window->focus();
    }
}

// Commands may wait for the disk, the state lock or PowerShell: they run on
// worker threads and the shell hands each reply back on its UI thread.
void WindowApp::on_page_message(std::string message_json,
                                std::unique_ptr<platform::PageReply> reply) {
    // std::function needs a copyable job; the reply is shared, not copied.
    std::shared_ptr<platform::PageReply> shared(std::move(reply));
    workers_.submit([this, json = std::move(message_json), shared] {
        if (options_.service != nullptr) {
            answer_as_client(json, [shared](std::string text) { shared->send(std::move(text)); });
        } else {
            shared->send(answer_page_message(ctx_, json));
        }
    });
}

// Everything goes to the service but two commands about this window itself:
// the platform (which also says that the window is a client) and starting
// with the user's session, which only the user's own program can register.
void WindowApp::answer_as_client(const std::string& message_json,
                                 const std::function<void(std::string)>& reply) {
    Request request = parse_request(message_json);
    if (!request.error.empty()) {
        reply(error_reply(request.error));
    } else if (request.cmd == "cmd_get_platform") {
        std::string out = answer_page_message(ctx_, message_json);
        // {"ok":{"os":…}} → {"ok":{"os":…,"service":true}}
        if (out.ends_with("}}")) {
            std::string key = ",";
            json_text::append_string(key, kServiceKey);
            key += ":true";
            out.insert(out.size() - 2, key);
        }
        reply(std::move(out));
    } else if (request.cmd == "cmd_set_autostart") {
        reply(answer_page_message(ctx_, message_json));
    } else {
        options_.service->send(request.cmd, request.args, reply);
    }
}

}  // namespace brenix
