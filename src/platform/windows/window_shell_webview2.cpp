// The window shell on Windows: a Win32 window hosting a WebView2 view that
// shows the front end embedded in the executable (RCDATA resources served at
// a fixed origin), with the page's command channel over web messages, its
// pushed events and the tray icon. The WebView2 loader is taken at run time
// from beside the executable, so that a machine without it gets a clear
// message instead of a process that fails to start.
//
// Longer than most files here, and kept whole: everything in it is state of
// the one window, owned and touched on its thread only (the window, the
// WebView2 environment, controller and view, the page's channel and the tray
// icon), and each part acts on the others' COM objects.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <WebView2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_text.h"
#include "base/log.h"
#include "platform/navigation.h"
#include "platform/settings_location.h"
#include "platform/window_shell.h"
#include "platform/windows/tray_win32.h"
#include "platform/windows/win32.h"
#include "platform/windows/window_resources.h"
#include "platform/windows/window_shell_windows.h"

namespace brenix::platform {
namespace webview2_shell {
namespace {

std::mutex g_overrides_mutex;
TestOverrides g_overrides;

TestOverrides current_overrides() {
    std::lock_guard lock(g_overrides_mutex);
    return g_overrides;
}

}  // namespace

void set_test_overrides(TestOverrides overrides) {
    std::lock_guard lock(g_overrides_mutex);
    g_overrides = std::move(overrides);
}

bool desktop_can_show_message_box() {
    USEROBJECTFLAGS flags{};
    if (!GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof(flags),
                                   nullptr) ||
        (flags.dwFlags & WSF_VISIBLE) == 0) {
        return false;
    }
    // A desktop that takes no window (no display) shows no message box.
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (probe == nullptr) return false;
    DestroyWindow(probe);
    return true;
}

}  // namespace webview2_shell

namespace {

using namespace webview2_shell;

constexpr const wchar_t* kWindowClass = L"BrenixDaveVezorizoroWindow";
constexpr UINT kRunTasksMessage = WM_APP + 10;

using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

std::string hresult_text(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(hr));
    return win32::system_message(static_cast<DWORD>(hr)) + " (" + code + ")";
}

// An owned COM reference.
template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    // Takes a new reference to `p`.
    static ComPtr share(T* p) {
        ComPtr out;
        out.p_ = p;
        if (p != nullptr) p->AddRef();
        return out;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
    }

  private:
    T* p_ = nullptr;
};

// A string the callee allocated with CoTaskMemAlloc, as UTF-8.
std::string take_co_string(LPWSTR text) {
    if (text == nullptr) return {};
    std::string out = win32::narrow(text);
    CoTaskMemFree(text);
    return out;
}

// One WebView2 handler interface (all have two arguments) around a function.
// The function runs only while the shell that made it lives.
template <class Interface, const IID& kIid, class A, class B>
class Handler final : public Interface {
  public:
    Handler(std::weak_ptr<void> owner, std::function<HRESULT(A, B)> fn)
        : owner_(std::move(owner)), fn_(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override {
        if (owner_.expired()) return S_OK;
        return fn_(a, b);
    }

  private:
    std::weak_ptr<void> owner_;
    std::function<HRESULT(A, B)> fn_;
    std::atomic<ULONG> refs_{1};
};

template <class Interface, const IID& kIid, class A, class B>
ComPtr<Interface> make_handler(const std::shared_ptr<void>& owner,
                               std::function<HRESULT(A, B)> fn) {
    ComPtr<Interface> out;
    *out.put() = new Handler<Interface, kIid, A, B>(owner, std::move(fn));
    return out;
}

// Tasks for the UI thread, from any thread. Shared with replies that may
// outlive the shell: once closed, nothing more is queued or run.
class UiQueue {
  public:
    void open(HWND window) {
        std::lock_guard lock(mutex_);
        window_ = window;
    }
    void close() {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mutex_);
        window_ = nullptr;
        dropped.swap(tasks_);
    }
    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (window_ == nullptr) return;
        tasks_.push_back(std::move(task));
        if (tasks_.size() == 1) PostMessageW(window_, kRunTasksMessage, 0, 0);
    }
    void run_pending() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(tasks_);
        }
        for (auto& task : batch)
            task();
    }

  private:
    std::mutex mutex_;
    HWND window_ = nullptr;
    std::deque<std::function<void()>> tasks_;
};

// A file of the embedded front end.
struct Asset {
    std::string_view path;
    int resource;
    const wchar_t* content_type;
};

constexpr Asset kAssets[] = {
    {"index.html", BRENIX_IDR_UI_INDEX_HTML, L"text/html; charset=utf-8"},
    {"assets/app.js", BRENIX_IDR_UI_APP_JS, L"text/javascript; charset=utf-8"},
    {"logo.png", BRENIX_IDR_UI_LOGO_PNG, L"image/png"},
};

std::string_view resource_bytes(int id) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RCDATA */);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module, found);
    if (loaded == nullptr) return {};
    const void* data = LockResource(loaded);
    if (data == nullptr) return {};
    return {static_cast<const char*>(data), SizeofResource(module, found)};
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::wstring executable_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Tells the user WebView2 cannot be used: the log says which step failed,
// standard error and (where a desktop can show one) a message box carry the
// text. Never waits for a click where nobody could give one.
void report_missing_webview2(const std::string& step) {
    log().error("WebView2 no disponible: {}", step);
    const std::string text =
        std::string(kMissingWebView2Text) + "\n\nDescárguelo desde " + kWebView2DownloadPage;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    const TestOverrides overrides = current_overrides();
    if (!desktop_can_show_message_box()) return;
    const std::wstring wide = win32::widen(text);
    if (overrides.message_box) {
        overrides.message_box(wide);
        return;
    }
    MessageBoxW(nullptr, wide.c_str(), L"BrenixDaveVezorizoro", MB_OK | MB_ICONERROR);
}

class WebViewShell;

class WebViewReply final : public PageReply {
  public:
    WebViewReply(std::shared_ptr<UiQueue> queue, WebViewShell* shell, std::string id)
        : queue_(std::move(queue)), shell_(shell), id_(std::move(id)) {}
    ~WebViewReply() override;
    void send(std::string reply_json) override;

  private:
    std::shared_ptr<UiQueue> queue_;
    WebViewShell* shell_;
    std::string id_;
    bool sent_ = false;
};

class WebViewWindow final : public ShellWindow {
  public:
    explicit WebViewWindow(WebViewShell& shell) : shell_(shell) {}
    Result<bool> is_visible() const override;
    Status show() override;
    Status hide() override;
    Status focus() override;

  private:
    WebViewShell& shell_;
};

class WebViewShell final : public WindowShell {
  public:
    WebViewShell(const WindowSettings& settings, ShellHooks hooks, HMODULE loader,
                 CreateEnvironmentFunction create_environment)
        : settings_(settings),
          hooks_(std::move(hooks)),
          loader_(loader),
          create_environment_(create_environment) {}

    ~WebViewShell() override {
        life_.reset();
        queue_->close();
        for (auto& [id, task] : timers_)
            KillTimer(window_, id);
        timers_.clear();
        tray_.reset();
        close_view();
        if (window_ != nullptr) DestroyWindow(window_);
        if (icon_ != nullptr) DestroyIcon(icon_);
        if (loader_ != nullptr) FreeLibrary(loader_);
    }

    Status create_window();
    Status start_environment();
    // The failure an environment that came at once reported, if any.
    const std::string& failure() const { return failure_; }
    void after_window() { create_controller(); }

    ShellWindow* window(std::string_view label) override {
        if (closed_ || label != settings_.label) return nullptr;
        return &shell_window_;
    }

    bool has_default_icon() const override { return icon_ != nullptr; }

    Status create_tray_icon(const TrayIconSettings& settings) override {
        auto tray = TrayIcon::create(icon_, settings.tooltip, [this](const TrayEvent& e) {
            if (hooks_.tray) hooks_.tray(*this, e);
        });
        if (!tray) return Failure{tray.error()};
        tray_ = std::move(*tray);
        return Status::success();
    }

    bool tray_icon_shown() const override { return tray_ && tray_->shown(); }

    void run_later(std::chrono::milliseconds delay, std::function<void()> task) override {
        if (window_ == nullptr || closed_) return;
        const UINT_PTR id = ++last_timer_;
        timers_[id] = std::move(task);
        SetTimer(window_, id, static_cast<UINT>(delay.count()), nullptr);
    }

    void emit(std::string_view event, const std::string& payload_json) override {
        std::string message = "{\"event\":";
        json_text::append_string(message, event);
        message += ",\"payload\":";
        json_text::append_string(message, payload_json);
        message += '}';
        queue_->post([this, text = std::move(message)] { post_to_page(text); });
    }

    Status run() override {
        if (hooks_.startup) {
            if (Status started = hooks_.startup(*this); !started) return started;
        }
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (!failure_.empty()) return Failure{failure_};
        return Status::success();
    }

    // UI thread: a JSON text for the page's message listener.
    void post_to_page(const std::string& json) {
        if (!view_) return;
        const HRESULT hr = view_->PostWebMessageAsJson(win32::widen(json).c_str());
        if (FAILED(hr)) log().debug("Mensaje no entregado a la página: {}", hresult_text(hr));
    }

    HWND hwnd() const { return window_; }
    bool closed() const { return closed_; }

    void set_view_visible(bool visible) {
        if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
    }
    void focus_view() {
        if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }

  private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l);
    LRESULT on_message(UINT message, WPARAM w, LPARAM l);

    // Ends the loop with an error the program reports.
    void fail(std::string description) {
        log().error("{}", description);
        if (failure_.empty()) failure_ = std::move(description);
        if (window_ != nullptr && !closed_) DestroyWindow(window_);
    }

    HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);
    void create_controller();
    void on_resource_request(ICoreWebView2WebResourceRequestedEventArgs* args);
    void on_navigation(ICoreWebView2NavigationStartingEventArgs* args);
    void on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
    void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    void leave_for(const std::string& uri, bool user_initiated);
    void fit_view();
    void close_view();

    WindowSettings settings_;
    ShellHooks hooks_;
    HMODULE loader_;
    CreateEnvironmentFunction create_environment_;
    std::shared_ptr<void> life_ = std::make_shared<int>(0);
    std::shared_ptr<UiQueue> queue_ = std::make_shared<UiQueue>();
    WebViewWindow shell_window_{*this};
    HWND window_ = nullptr;
    HICON icon_ = nullptr;
    std::unique_ptr<TrayIcon> tray_;
    std::map<UINT_PTR, std::function<void()>> timers_;
    UINT_PTR last_timer_ = 0;
    bool closed_ = false;
    bool controller_requested_ = false;
    std::string failure_;

    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> view_;
    EventRegistrationToken resource_token_{};
    EventRegistrationToken navigation_token_{};
    EventRegistrationToken new_window_token_{};
    EventRegistrationToken message_token_{};
    EventRegistrationToken process_failed_token_{};
};

WebViewReply::~WebViewReply() {
    // Unanswered: the page hears that there is no answer.
    if (!sent_) send("{\"error\":\"sin respuesta\"}");
}

void WebViewReply::send(std::string reply_json) {
    if (sent_) return;
    sent_ = true;
    std::string message = "{\"id\":" + id_ + ",\"reply\":" + reply_json + "}";
    queue_->post([shell = shell_, text = std::move(message)] { shell->post_to_page(text); });
}

Result<bool> WebViewWindow::is_visible() const {
    if (shell_.closed()) return Failure{"la ventana está cerrada"};
    return IsWindowVisible(shell_.hwnd()) != FALSE;
}

Status WebViewWindow::show() {
    if (shell_.closed()) return Failure{"la ventana está cerrada"};
    ShowWindow(shell_.hwnd(), IsIconic(shell_.hwnd()) ? SW_RESTORE : SW_SHOW);
    shell_.set_view_visible(true);
    return Status::success();
}

Status WebViewWindow::hide() {
    if (shell_.closed()) return Failure{"la ventana está cerrada"};
    shell_.set_view_visible(false);
    ShowWindow(shell_.hwnd(), SW_HIDE);
    return Status::success();
}

Status WebViewWindow::focus() {
    if (shell_.closed()) return Failure{"la ventana está cerrada"};
    if (!SetForegroundWindow(shell_.hwnd())) return Failure{"el sistema no cedió el foco"};
    shell_.focus_view();
    return Status::success();
}

Status WebViewShell::create_window() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    const int small = GetSystemMetrics(SM_CXSMICON);
    icon_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(BRENIX_IDI_APP_ICON),
                                          IMAGE_ICON, small, small, LR_DEFAULTCOLOR));
    HICON big = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(BRENIX_IDI_APP_ICON),
                                              IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));

    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = window_proc;
    cls.hInstance = instance;
    cls.hIcon = big;
    cls.hIconSm = icon_;
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    cls.lpszClassName = kWindowClass;
    if (RegisterClassExW(&cls) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return Failure{"no se pudo registrar la clase de la ventana: " +
                       win32::error_text(GetLastError())};
    }

    // The sizes are logical pixels of the client area.
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!settings_.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    const UINT dpi = GetDpiForSystem();
    RECT frame{0, 0, MulDiv(settings_.width, static_cast<int>(dpi), 96),
               MulDiv(settings_.height, static_cast<int>(dpi), 96)};
    AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    int x = CW_USEDEFAULT;
    int y = CW_USEDEFAULT;
    RECT work{};
    if (settings_.centered && SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
        x = work.left + std::max(0L, (work.right - work.left - width) / 2);
        y = work.top + std::max(0L, (work.bottom - work.top - height) / 2);
    }
    const std::wstring title = win32::widen(settings_.title);
    window_ = CreateWindowExW(0, kWindowClass, title.c_str(), style, x, y, width, height, nullptr,
                              nullptr, instance, this);
    if (window_ == nullptr) {
        return Failure{"no se pudo crear la ventana principal: " +
                       win32::error_text(GetLastError())};
    }
    queue_->open(window_);
    if (settings_.visible) {
        ShowWindow(window_, SW_SHOWNORMAL);
        UpdateWindow(window_);
        if (settings_.focused) SetForegroundWindow(window_);
    }
    return Status::success();
}

Status WebViewShell::start_environment() {
    const auto local = win32::environment_variable(L"LOCALAPPDATA");
    if (!local || local->empty()) return Failure{"LOCALAPPDATA no está definida"};
    const std::wstring data_folder = *local + L"\\" + win32::widen(kAppIdentifier) + L"\\WebView2";
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                HRESULT, ICoreWebView2Environment*>(
        life_, [this](HRESULT result, ICoreWebView2Environment* environment) {
            return on_environment(result, environment);
        });
    const HRESULT hr = create_environment_(nullptr, data_folder.c_str(), nullptr, handler.get());
    if (FAILED(hr)) {
        report_missing_webview2("CreateCoreWebView2EnvironmentWithOptions: " + hresult_text(hr));
        return Failure{std::string(kMissingWebView2Text)};
    }
    return Status::success();
}

HRESULT WebViewShell::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || environment == nullptr) {
        report_missing_webview2("creación del entorno de WebView2: " + hresult_text(result));
        fail(kMissingWebView2Text);
        return S_OK;
    }
    if (closed_) return S_OK;
    environment_ = ComPtr<ICoreWebView2Environment>::share(environment);
    // The window may not be there yet when the environment comes at once.
    if (window_ != nullptr) create_controller();
    return S_OK;
}

void WebViewShell::create_controller() {
    if (!environment_ || controller_requested_) return;
    controller_requested_ = true;
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                HRESULT, ICoreWebView2Controller*>(
        life_, [this](HRESULT r, ICoreWebView2Controller* c) { return on_controller(r, c); });
    const HRESULT hr = environment_->CreateCoreWebView2Controller(window_, handler.get());
    if (FAILED(hr)) fail("no se pudo crear la vista web: " + hresult_text(hr));
}

HRESULT WebViewShell::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || controller == nullptr) {
        fail("no se pudo crear la vista web: " + hresult_text(result));
        return S_OK;
    }
    if (closed_) {
        controller->Close();
        return S_OK;
    }
    controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
    if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) {
        fail("la vista web no está disponible");
        return S_OK;
    }

    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
    }

    const std::wstring filter = win32::widen(kAppOrigin) + L"*";
    view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    auto resources = make_handler<ICoreWebView2WebResourceRequestedEventHandler,
                                  IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2WebResourceRequestedEventArgs*>(
        life_, [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            on_resource_request(args);
            return S_OK;
        });
    view_->add_WebResourceRequested(resources.get(), &resource_token_);
    auto navigation = make_handler<ICoreWebView2NavigationStartingEventHandler,
                                   IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                   ICoreWebView2NavigationStartingEventArgs*>(
        life_, [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            on_navigation(args);
            return S_OK;
        });
    view_->add_NavigationStarting(navigation.get(), &navigation_token_);
    auto new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler,
                                   IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2NewWindowRequestedEventArgs*>(
        life_, [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            on_new_window(args);
            return S_OK;
        });
    view_->add_NewWindowRequested(new_window.get(), &new_window_token_);
    auto messages = make_handler<ICoreWebView2WebMessageReceivedEventHandler,
                                 IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>(
        life_, [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            on_web_message(args);
            return S_OK;
        });
    view_->add_WebMessageReceived(messages.get(), &message_token_);
    auto failed = make_handler<ICoreWebView2ProcessFailedEventHandler,
                               IID_ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                               ICoreWebView2ProcessFailedEventArgs*>(
        life_, [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            on_process_failed(args);
            return S_OK;
        });
    view_->add_ProcessFailed(failed.get(), &process_failed_token_);

    fit_view();
    controller_->put_IsVisible(IsWindowVisible(window_));
    const std::wstring entry = win32::widen(std::string(kAppOrigin) + settings_.entry_page);
    const HRESULT hr = view_->Navigate(entry.c_str());
    if (FAILED(hr)) log().error("No se pudo cargar la página: {}", hresult_text(hr));
    return S_OK;
}

// Serves <origin><file> from the embedded front end, with the page's policy.
void WebViewShell::on_resource_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return;
    LPWSTR raw_uri = nullptr;
    if (FAILED(request->get_Uri(&raw_uri))) return;
    const std::string uri = take_co_string(raw_uri);
    std::string_view path;
    if (starts_with(uri, kAppOrigin)) path = std::string_view(uri).substr(strlen(kAppOrigin));
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty()) path = "index.html";

    const Asset* asset = nullptr;
    for (const Asset& a : kAssets) {
        if (a.path == path) asset = &a;
    }
    const std::string_view bytes = asset != nullptr ? resource_bytes(asset->resource) : "";
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (asset == nullptr || bytes.empty()) {
        log().warn("Recurso inexistente pedido por la página: {}", uri);
        environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found",
                                                L"Content-Type: text/plain", response.put());
    } else {
        ComPtr<IStream> content;
        *content.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()),
                                           static_cast<UINT>(bytes.size()));
        const std::wstring headers = std::wstring(L"Content-Type: ") + asset->content_type +
                                     L"\r\nContent-Security-Policy: " +
                                     win32::widen(kContentSecurityPolicy) +
                                     L"\r\nCache-Control: no-store";
        environment_->CreateWebResourceResponse(content.get(), 200, L"OK", headers.c_str(),
                                                response.put());
    }
    if (response) args->put_Response(response.get());
}

void WebViewShell::leave_for(const std::string& uri, bool user_initiated) {
    switch (decide_navigation(uri, user_initiated)) {
        case NavigationDecision::OpenInBrowser: {
            const std::wstring wide = win32::widen(uri);
            const auto result = reinterpret_cast<INT_PTR>(
                ShellExecuteW(window_, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
            if (result <= 32) log().warn("No se pudo abrir {} en el navegador", uri);
            return;
        }
        case NavigationDecision::Allow:
        case NavigationDecision::Refuse:
            log().warn("Navegación rechazada: {}", uri);
            return;
    }
}

// The page and nothing else; a web link the user clicked opens in the browser.
void WebViewShell::on_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR raw_uri = nullptr;
    if (FAILED(args->get_Uri(&raw_uri))) {
        args->put_Cancel(TRUE);
        return;
    }
    const std::string uri = take_co_string(raw_uri);
    if (starts_with(uri, kAppOrigin)) return;
    args->put_Cancel(TRUE);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    leave_for(uri, user != FALSE);
}

// The page lives in one window: it opens no second one.
void WebViewShell::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
    args->put_Handled(TRUE);
    LPWSTR raw_uri = nullptr;
    if (FAILED(args->get_Uri(&raw_uri))) return;
    const std::string uri = take_co_string(raw_uri);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (starts_with(uri, kAppOrigin)) {
        log().warn("Navegación rechazada: {}", uri);
        return;
    }
    leave_for(uri, user != FALSE);
}

// The page posts {"id": number, "cmd": …, "args": …}; the answer goes back
// as {"id": number, "reply": {"ok": …} | {"error": "…"}}.
void WebViewShell::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR raw_json = nullptr;
    if (FAILED(args->get_WebMessageAsJson(&raw_json))) return;
    std::string json = take_co_string(raw_json);
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    const auto id = parsed.is_object() ? parsed.find("id") : parsed.end();
    if (id == parsed.end() || !id->is_number_integer()) {
        log().warn("Mensaje de la página sin identificador: se ignora");
        return;
    }
    auto reply = std::make_unique<WebViewReply>(queue_, this, id->dump());
    if (hooks_.message) hooks_.message(std::move(json), std::move(reply));
}

void WebViewShell::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return;
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            // The view is gone with its browser: a new one loads the page.
            log().error("El proceso del navegador terminó; se crea de nuevo la vista");
            close_view();
            if (Status started = start_environment(); !started) fail(started.error());
            return;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED:
            log().error("El proceso de la página terminó; se vuelve a cargar");
            if (view_) view_->Reload();
            return;
        default:
            log().warn("Un proceso auxiliar de WebView2 terminó ({})", static_cast<int>(kind));
            return;
    }
}

void WebViewShell::fit_view() {
    if (!controller_) return;
    RECT bounds{};
    GetClientRect(window_, &bounds);
    controller_->put_Bounds(bounds);
}

void WebViewShell::close_view() {
    if (view_) {
        view_->remove_WebResourceRequested(resource_token_);
        view_->remove_NavigationStarting(navigation_token_);
        view_->remove_NewWindowRequested(new_window_token_);
        view_->remove_WebMessageReceived(message_token_);
        view_->remove_ProcessFailed(process_failed_token_);
        view_.reset();
    }
    if (controller_) {
        controller_->Close();
        controller_.reset();
    }
    environment_.reset();
    controller_requested_ = false;
}

LRESULT CALLBACK WebViewShell::window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
        auto* owner = static_cast<WebViewShell*>(create->lpCreateParams);
        owner->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
    }
    auto* shell = reinterpret_cast<WebViewShell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (shell == nullptr) return DefWindowProcW(window, message, w, l);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        shell->window_ = nullptr;
        return DefWindowProcW(window, message, w, l);
    }
    return shell->on_message(message, w, l);
}

LRESULT WebViewShell::on_message(UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case kRunTasksMessage:
            queue_->run_pending();
            return 0;
        case WM_TIMER: {
            KillTimer(window_, w);
            auto found = timers_.find(w);
            if (found == timers_.end()) return 0;
            auto task = std::move(found->second);
            timers_.erase(found);
            if (task) task();
            return 0;
        }
        case WM_SIZE:
            fit_view();
            return 0;
        case WM_SETFOCUS:
            focus_view();
            return 0;
        case WM_GETMINMAXINFO: {
            const UINT dpi = GetDpiForWindow(window_);
            RECT frame{0, 0, MulDiv(settings_.min_width, static_cast<int>(dpi), 96),
                       MulDiv(settings_.min_height, static_cast<int>(dpi), 96)};
            AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongW(window_, GWL_STYLE)),
                                     FALSE, 0, dpi);
            auto* info = reinterpret_cast<MINMAXINFO*>(l);
            info->ptMinTrackSize = {frame.right - frame.left, frame.bottom - frame.top};
            return 0;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(l);
            SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_DESTROY:
            // Closing the window ends the program; the view goes with it.
            closed_ = true;
            queue_->close();
            close_view();
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window_, message, w, l);
    }
}

}  // namespace

Result<std::unique_ptr<WindowShell>> create_window_shell(const WindowSettings& main_window,
                                                         ShellHooks hooks) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) {
        return Failure{"no se pudo iniciar COM: " + hresult_text(com)};
    }
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

    const TestOverrides overrides = current_overrides();
    const std::wstring loader_path = !overrides.loader_path.empty()
                                         ? overrides.loader_path
                                         : executable_folder() + L"\\WebView2Loader.dll";
    HMODULE loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader == nullptr) {
        const DWORD error = GetLastError();
        report_missing_webview2("no se pudo cargar " + win32::narrow(loader_path) + ": " +
                                win32::error_text(error));
        return Failure{std::string(kMissingWebView2Text)};
    }
    auto create_environment = reinterpret_cast<CreateEnvironmentFunction>(reinterpret_cast<void*>(
        GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create_environment == nullptr) {
        const DWORD error = GetLastError();
        FreeLibrary(loader);
        report_missing_webview2(
            win32::narrow(loader_path) +
            " no exporta CreateCoreWebView2EnvironmentWithOptions: " + win32::error_text(error));
        return Failure{std::string(kMissingWebView2Text)};
    }

    auto shell =
        std::make_unique<WebViewShell>(main_window, std::move(hooks), loader, create_environment);
    // WebView2 first: without it there is no window to show.
    if (Status started = shell->start_environment(); !started) return Failure{started.error()};
    if (!shell->failure().empty()) return Failure{shell->failure()};
    if (Status created = shell->create_window(); !created) return Failure{created.error()};
    shell->after_window();
    return std::unique_ptr<WindowShell>(std::move(shell));
}

}  // namespace brenix::platform
