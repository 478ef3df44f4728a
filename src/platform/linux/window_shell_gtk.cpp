// The window shell on Linux: a GTK 3 window hosting a WebKitGTK web view that
// shows the front end embedded in the executable, with the page's command
// channel, its pushed events and the tray icon.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json_text.h"
#include "base/log.h"
#include "platform/linux/glib_handles.h"
#include "platform/linux/tray_gtk.h"
#include "platform/navigation.h"
#include "platform/settings_location.h"
#include "platform/window_shell.h"

// The front end compiled into the executable (glib-compile-resources).
extern "C" GResource* brenix_ui_get_resource(void);
// Generated alongside the getter above. GtkShell::create() calls it before using any resource,
// because load_icon() finds its file through GLib's global registry, while lookup_asset() asks the
// resource directly.
extern "C" void brenix_ui_register_resource(void);

namespace brenix::platform {
namespace {

// Ends in a slash because file names are appended as they are: "index.html" becomes
// "/com/brenix/davevezorizoro/ui/index.html".
constexpr const char* kResourceRoot = "/com/brenix/davevezorizoro/ui/";
// The page posts to window.webkit.messageHandlers under this name. The signal detail in
// GtkShell::create() repeats it, so both must change together or messages stop arriving.
constexpr const char* kMessageHandler = "brenix";

// Calls the page's event entry with the name and payload as arguments:
// neither is ever part of the script's text.
constexpr const char* kDeliverEvent =
    "if (typeof window.__brenix_event === 'function') window.__brenix_event(name, payload);";

// Returns null when no embedded file has that name. The error is not collected, so callers test
// the pointer: create() to refuse to start, on_app_request() to answer not found.
GBytesPtr lookup_asset(std::string_view path) {
    const std::string full = kResourceRoot + std::string(path);
    return GBytesPtr(g_resource_lookup_data(brenix_ui_get_resource(), full.c_str(),
                                            G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
}

// Picks the type from the suffix alone, with case mattering. A new kind of asset needs its own
// line here, or it goes out as application/octet-stream.
const char* content_type_of(std::string_view path) {
    auto ends_with = [path](std::string_view suffix) {
        // The length test comes first because the subtraction is unsigned: for "js" against
        // ".html", 2 - 5 would wrap and substr would throw. For "app.js" against ".js", 6 - 3 = 3
        // leaves ".js", a match.
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    if (ends_with(".html")) return "text/html; charset=utf-8";
    if (ends_with(".js")) return "text/javascript; charset=utf-8";
    if (ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

// Null when the image is missing or cannot be decoded. The window then goes without an icon and
// has_default_icon() reports false; startup does not fail over it.
GObjectPtr<GdkPixbuf> load_icon() {
    const std::string path = std::string(kResourceRoot) + "logo.png";
    return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_resource(path.c_str(), nullptr));
}

// Runs a task once on the UI thread; callable from any thread. The task may
// be move-only; a task that never runs is destroyed with the loop.
template <class F>
void post_to_ui(F&& task, guint delay_ms = 0) {
    using Task = std::decay_t<F>;
    // The copy on the heap belongs to the GLib source from here on. It is freed by the destroy
    // callback, not by run, so a source removed before it fires still releases its task.
    auto* heap = new Task(std::forward<F>(task));
    auto run = [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        // Removing the source after one call is what makes the task run once; G_SOURCE_CONTINUE
        // would repeat it.
        return G_SOURCE_REMOVE;
    };
    auto destroy = [](gpointer data) { delete static_cast<Task*>(data); };
    // Both calls attach to the default main context, which gtk_main() iterates; that is what moves
    // the task to the UI thread. The priority is raised from the usual idle level, so a busy
    // redraw does not hold posted tasks back.
    if (delay_ms == 0) {
        g_idle_add_full(G_PRIORITY_DEFAULT, run, heap, destroy);
    } else {
        g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run, heap, destroy);
    }
}

// The page's awaited answer. WebKit objects are only touched on the UI
// thread: sending and dropping both hand the references over to it.
class GtkPageReply final : public PageReply {
  public:
    // Both arguments are only borrowed for the length of the signal, so the object takes its own
    // references. That lets the answer come long after on_message() has returned.
    GtkPageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(reply != nullptr ? webkit_script_message_reply_ref(reply) : nullptr),
          context_(ref_object(context)) {}

    // After send() reply_ is null and there is nothing left to release. Otherwise the raw pointers
    // travel to the UI thread and are released there, since this destructor may run on whichever
    // thread drops the reply.
    ~GtkPageReply() override {
        if (reply_ == nullptr) return;
        // Unanswered: WebKit answers undefined when the last reference goes.
        post_to_ui([r = reply_, c = context_.release()] {
            webkit_script_message_reply_unref(r);
            if (c != nullptr) g_object_unref(c);
        });
    }

    void send(std::string reply_json) override {
        if (reply_ == nullptr) return;
        // Emptying reply_ here makes the first answer the only one: a second send() returns at
        // once, and the destructor does not release the reference again.
        post_to_ui([r = std::exchange(reply_, nullptr), c = context_.release(),
                    text = std::move(reply_json)] {
            // Takes back ownership of the released context, so it is unreferenced when the task
            // ends, on the UI thread.
            GObjectPtr<JSCContext> context(c);
            GObjectPtr<JSCValue> value(
                context ? jsc_value_new_from_json(context.get(), text.c_str()) : nullptr);
            // No value means there was no context or the text was not valid JSON. The page's
            // promise is then rejected with an error instead of being left waiting.
            if (value) {
                webkit_script_message_reply_return_value(r, value.get());
            } else {
                webkit_script_message_reply_return_error_message(r, "respuesta no válida");
            }
            // Gives back the reference taken in the constructor, on either branch and only after
            // the answer has been handed over.
            webkit_script_message_reply_unref(r);
        });
    }

  private:
    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
};

class GtkShell;

// A thin handle over the main window that owns nothing. Its pointer is good only while the window
// lives, so callers should ask GtkShell::window() each time, which returns null after closing, and
// not keep the handle.
class GtkShellWindow final : public ShellWindow {
  public:
    explicit GtkShellWindow(GtkWindow* window) : window_(window) {}
    Result<bool> is_visible() const override {
        return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
    }
    Status show() override {
        gtk_widget_show(GTK_WIDGET(window_));
        return Status::success();
    }
    Status hide() override {
        gtk_widget_hide(GTK_WIDGET(window_));
        return Status::success();
    }
    Status focus() override {
        // The time of the click that asked for it lets the window manager
        // hand over the focus.
        gtk_window_present_with_time(window_, gtk_get_current_event_time());
        return Status::success();
    }

  private:
    GtkWindow* window_;
};

// Owns the web context, the page's channel, the tray and the window's lifetime. GTK and WebKit
// callbacks hold a raw pointer to it, so it must stay at one address and outlive the window.
class GtkShell final : public WindowShell {
  public:
    GtkShell(const WindowSettings& settings, ShellHooks hooks)
        : settings_(settings), hooks_(std::move(hooks)) {}

    // If the window is still open, destroying it runs on_destroy() at once, which uses the mutex
    // and event_view_. It therefore has to happen in the body, before the members are destroyed.
    // When closed_ is set, window_ no longer points to a live window.
    ~GtkShell() override {
        if (window_ != nullptr && !closed_) gtk_widget_destroy(GTK_WIDGET(window_));
    }

    Status create();

    // There is a single window, known by the label in its settings. Another label, or a closed
    // window, gives null.
    ShellWindow* window(std::string_view label) override {
        if (closed_ || label != settings_.label) return nullptr;
        return shell_window_.get();
    }

    bool has_default_icon() const override { return icon_ != nullptr; }

    Status create_tray_icon(const TrayIconSettings& settings) override {
        auto tray = TrayIcon::create(icon_.get(), settings.tooltip, [this](const TrayEvent& e) {
            if (hooks_.tray) hooks_.tray(*this, e);
        });
        // On failure tray_ is left as it was; on success the new icon replaces any earlier one.
        if (!tray) return Failure{tray.error()};
        tray_ = std::move(*tray);
        return Status::success();
    }

    bool tray_icon_shown() const override { return tray_ && tray_->shown(); }

    // A delay of zero becomes an idle task, so even then the task waits for the main loop and does
    // not run inside this call.
    void run_later(std::chrono::milliseconds delay, std::function<void()> task) override {
        post_to_ui(std::move(task), static_cast<guint>(delay.count()));
    }

    // Engine threads call this at any time, also while the window goes away:
    // the view is taken under the lock that its destruction clears it with,
    // and once it is cleared every event is dropped.
    void emit(std::string_view event, const std::string& payload_json) override {
        GObjectPtr<WebKitWebView> view;
        {
            // The lock covers only taking the reference. After that the view cannot be freed under
            // the posted task, even if the window is destroyed in between, and on_destroy() never
            // waits for a delivery.
            std::lock_guard lock(event_view_mutex_);
            if (!event_view_) return;
            view = ref_object(event_view_.get());
        }
        // GVariant strings must be valid UTF-8.
        post_to_ui([view = std::move(view), name = json_text::repair_utf8(event),
                    payload = json_text::repair_utf8(payload_json)] {
            // The reference keeps the object in memory but does not stop GTK from tearing the
            // widget down, so a task that arrives during destruction leaves the view alone.
            if (gtk_widget_in_destruction(GTK_WIDGET(view.get()))) return;
            GVariantDict args;
            g_variant_dict_init(&args, nullptr);
            // The keys become the argument names of the script in kDeliverEvent, so they must
            // match the names it uses. The payload arrives there as a string of JSON, not as an
            // object.
            g_variant_dict_insert(&args, "name", "s", name.c_str());
            g_variant_dict_insert(&args, "payload", "s", payload.c_str());
            webkit_web_view_call_async_javascript_function(
                view.get(), kDeliverEvent, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
                on_event_delivered, nullptr);
        });
    }

    Status run() override {
        // Runs before the loop starts: tasks it posts wait until gtk_main() begins. If it fails,
        // the loop is never entered and its error is what run() returns.
        if (hooks_.startup) {
            if (Status started = hooks_.startup(*this); !started) return started;
        }
        // Blocks until on_destroy() calls gtk_main_quit(), so closing the window is what ends
        // run().
        gtk_main();
        return Status::success();
    }

  private:
    // The finish call must be made to collect the result. A failed delivery is only logged: events
    // are not sent again.
    static void on_event_delivered(GObject* view, GAsyncResult* result, gpointer) {
        GErrorPtr error;
        GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, GErrorOut(error)));
        if (!value) log().debug("Evento no entregado a la página: {}", error_text(error));
    }

    // Before GTK destroys the window's children: from here on, events are
    // dropped.
    static void on_destroy(GtkWidget*, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        shell->closed_ = true;
        {
            std::lock_guard lock(shell->event_view_mutex_);
            shell->event_view_.reset();
        }
        gtk_main_quit();
    }

    // The page and nothing else: see decide_navigation.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
        // FALSE leaves responses to WebKit's default handling. It also guards the cast below,
        // which holds only for the two navigation kinds of decision.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view target = uri != nullptr ? uri : "";
        // Needs both signs: a script calling click() on a link also counts as a link click, but
        // without a user gesture it is not taken as the user's wish.
        const bool clicked = webkit_navigation_action_get_navigation_type(action) ==
                                 WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                             webkit_navigation_action_is_user_gesture(action);
        switch (decide_navigation(target, clicked)) {
            case NavigationDecision::Allow:
                // The page lives in one window: it opens no second one.
                if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                    webkit_policy_decision_ignore(decision);
                } else {
                    webkit_policy_decision_use(decision);
                }
                return TRUE;
            case NavigationDecision::OpenInBrowser: {
                // The page itself stays where it is, whether or not the browser can be opened; a
                // failure there is only logged.
                webkit_policy_decision_ignore(decision);
                GErrorPtr error;
                if (!gtk_show_uri_on_window(static_cast<GtkShell*>(self)->window_, uri,
                                            gtk_get_current_event_time(), GErrorOut(error))) {
                    log().warn("No se pudo abrir {} en el navegador: {}", target,
                               error_text(error));
                }
                return TRUE;
            }
            case NavigationDecision::Refuse:
                webkit_policy_decision_ignore(decision);
                log().warn("Navegación rechazada: {}", target);
                return TRUE;
        }
        return TRUE;
    }

    // Serves brenix://app/<file> from the embedded front end.
    static void on_app_request(WebKitURISchemeRequest* request, gpointer) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const std::string_view u = uri != nullptr ? uri : "";
        std::string_view path;
        // An address outside the origin leaves path empty and so ends at index.html, like the bare
        // origin.
        if (u.substr(0, kAppOrigin.size()) == kAppOrigin) path = u.substr(kAppOrigin.size());
        // Resource names carry no query or fragment: "main.js?v=2#top" is looked up as "main.js".
        // With neither mark, find_first_of gives npos and the whole path is kept.
        path = path.substr(0, path.find_first_of("?#"));
        if (path.empty()) path = "index.html";
        GBytesPtr bytes = path.find("..") == std::string_view::npos ? lookup_asset(path) : nullptr;
        if (!bytes) {
            GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no existe %s",
                                        std::string(u).c_str()));
            webkit_uri_scheme_request_finish_error(request, error.get());
            return;
        }
        const gsize size = g_bytes_get_size(bytes.get());
        // The stream and the response hold their own references to what they wrap, so the local
        // handles may let go when this function ends, even if WebKit reads the data later.
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
        webkit_uri_scheme_response_set_content_type(response.get(), content_type_of(path));
        webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // A value that has no JSON form gives null, which reaches the hook as an empty string.
        GCharPtr json(jsc_value_to_json(value, 0));
        // Made before the hook is checked: with no hook set, it is destroyed on return and the
        // page still gets its undefined answer.
        auto pending = std::make_unique<GtkPageReply>(reply, jsc_value_get_context(value));
        if (shell->hooks_.message) {
            shell->hooks_.message(json ? std::string(json.get()) : std::string(),
                                  std::move(pending));
        }
        // Tells WebKit the message is handled and the answer may come later through the retained
        // reply.
        return TRUE;
    }

    // A page whose process died is a blank window: it is loaded anew.
    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason why, gpointer) {
        // A process ended through the API was stopped on purpose, so it is not reloaded.
        if (why == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        log().error("El proceso de la página terminó ({}); se vuelve a cargar",
                    why == WEBKIT_WEB_PROCESS_CRASHED ? "fallo" : "memoria agotada");
        webkit_web_view_reload(view);
    }

    // The page (or the automation driver) asked to close: as the user would.
    static void on_close(WebKitWebView*, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // Destroying the window leads to on_destroy(), which sets closed_ and ends the loop. The
        // test keeps a repeated request from destroying it twice.
        if (!shell->closed_) gtk_widget_destroy(GTK_WIDGET(shell->window_));
    }

    // Returning null refuses a second web view, for instance from window.open().
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;
    }

#ifdef BRENIX_WINDOW_AUTOMATION
    // Test builds only: a WebDriver session drives the main window's view.
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "brenix-davevezorizoro");
        webkit_application_info_set_version(info, 1, 0, 0);
        webkit_automation_session_set_application_info(session, info);
        // The session keeps its own reference to the information, so this one is dropped.
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
    }

    // Hands over the existing view. WebKit accepts it because create() built it with
    // "is-controlled-by-automation" set, which can only be done at construction.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
        return static_cast<GtkShell*>(self)->view_;
    }
#endif

    WindowSettings settings_;
    ShellHooks hooks_;
    GObjectPtr<GdkPixbuf> icon_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> content_;
    GtkWindow* window_ = nullptr;    // owned by GTK: toplevels live until destroyed
    WebKitWebView* view_ = nullptr;  // owned by the window; UI thread only
    // Where events go while the window lives: a reference of its own, so the
    // view outlives every reader; any thread, under the mutex.
    std::mutex event_view_mutex_;
    GObjectPtr<WebKitWebView> event_view_;
    std::unique_ptr<GtkShellWindow> shell_window_;
    // Declared after hooks_ and icon_, so it is destroyed before them: its callback uses hooks_.
    std::unique_ptr<TrayIcon> tray_;
    // Set once, by on_destroy(), and never cleared. From then on window_ and view_ must not be
    // used.
    bool closed_ = false;
};

// Builds in dependency order: resources, web context, message channel, view, window, and only then
// the page load, so each handler is in place before the page can call it. Its failures all come
// before window_ is set, leaving the destructor no window to destroy.
Status GtkShell::create() {
    brenix_ui_register_resource();
    if (brenix_ui_get_resource() == nullptr || !lookup_asset("index.html")) {
        return Failure{"falta el front end incrustado"};
    }
    icon_ = load_icon();

    // The page's storage (the introduction's progress) lives in the program's data folder.
    const std::string data_dir =
        std::string(g_get_user_data_dir()) + "/" + kAppIdentifier + "/webview";
    const std::string cache_dir =
        std::string(g_get_user_cache_dir()) + "/" + kAppIdentifier + "/webview";
    GObjectPtr<WebKitWebsiteDataManager> data(
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_register_uri_scheme(context_.get(), std::string(kAppScheme).c_str(),
                                           on_app_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAppScheme).c_str());
#ifdef BRENIX_WINDOW_AUTOMATION
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    const gboolean automated = TRUE;
#else
    const gboolean automated = FALSE;
#endif

    content_.reset(webkit_user_content_manager_new());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_.get(), kMessageHandler, nullptr)) {
        return Failure{"no se pudo registrar el canal de comandos de la página"};
    }
    g_signal_connect(content_.get(), "script-message-with-reply-received::brenix",
                     G_CALLBACK(on_message), this);

    WebKitSettings* web_settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);
    // The context and content manager can be given only at construction, hence g_object_new with
    // properties instead of setters afterwards.
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", content_.get(),
        "settings", web_settings, "is-controlled-by-automation", automated, nullptr));
    g_object_unref(web_settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_close), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, settings_.title.c_str());
    gtk_window_set_default_size(window_, settings_.width, settings_.height);
    GdkGeometry limits{};
    limits.min_width = settings_.min_width;
    limits.min_height = settings_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, settings_.resizable ? TRUE : FALSE);
    if (settings_.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (icon_) {
        gtk_window_set_default_icon(icon_.get());
        gtk_window_set_icon(window_, icon_.get());
    }
    // From here the window owns the view, and destroying the window takes the view with it.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    {
        // Opens the way for emit(): events sent before this point are dropped.
        std::lock_guard lock(event_view_mutex_);
        event_view_ = ref_object(view_);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    shell_window_ = std::make_unique<GtkShellWindow>(window_);

    const std::string entry = std::string(kAppOrigin) + settings_.entry_page;
    webkit_web_view_load_uri(view_, entry.c_str());
    if (settings_.visible) {
        gtk_widget_show_all(GTK_WIDGET(window_));
        if (settings_.focused) gtk_window_present(window_);
    } else {
        // Showing a window does not show its children. With the view already marked visible, a
        // later GtkShellWindow::show() reveals the page and not an empty frame.
        gtk_widget_show(GTK_WIDGET(view_));
    }
    return Status::success();
}

}  // namespace

Result<std::unique_ptr<WindowShell>> create_window_shell(const WindowSettings& main_window,
                                                         ShellHooks hooks) {
    // Set before GTK starts, because GDK derives the window class from the program name while
    // initialising.
    g_set_prgname("brenix-davevezorizoro");
    g_set_application_name("BrenixDaveVezorizoro");
    // Unlike gtk_init(), this returns FALSE without a display instead of ending the process, so
    // the caller receives an error it can report.
    if (!gtk_init_check(nullptr, nullptr)) {
        return Failure{"no se pudo abrir la pantalla (¿hay DISPLAY o WAYLAND_DISPLAY?)"};
    }
    // Placed on the heap before create() hands its address to the callbacks. Returning moves only
    // the pointer, so that address stays valid.
    auto shell = std::make_unique<GtkShell>(main_window, std::move(hooks));
    if (Status created = shell->create(); !created) return Failure{created.error()};
    return std::unique_ptr<WindowShell>(std::move(shell));
}

}  // namespace brenix::platform
