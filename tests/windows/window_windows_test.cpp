// The Windows window shell under Wine, with a stand-in WebView2Loader.dll
// (WebView2 itself does not run there): the window, the page served from the
// embedded resources, the bridge both ways, navigation, a failed page process,
// the reference counts at exit, the missing-WebView2 path and the tray icon.
// Needs a display (the tests run under a private X server).
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <WebView2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/app_state.h"
#include "model/config.h"
#include "platform/windows/tray_win32.h"
#include "platform/windows/win32.h"
#include "platform/windows/window_shell_windows.h"
#include "shell/window_app.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace wv = platform::webview2_shell;

// The stand-in's test entry points.
struct StandIn {
    // The shell loads the same path, so both get the same module and share its globals. That is
    // how these functions see what the shell did.
    HMODULE module = nullptr;
    void (*reset)(HRESULT, HRESULT) = nullptr;
    const char* (*text)(const char*) = nullptr;
    long (*live_objects)() = nullptr;
    long (*unimplemented_calls)() = nullptr;
    const char* (*request_resource)(const wchar_t*) = nullptr;
    int (*navigate)(const wchar_t*, BOOL) = nullptr;
    int (*post_from_page)(const wchar_t*) = nullptr;
    int (*fail_process)(int) = nullptr;

    template <class F>
    void bind(F& f, const char* name) {
        // The cast is unchecked: each member's signature above must be kept equal to the exported
        // function's by hand.
        f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        // A missing name ends just this call, so load() goes on and reports the other missing
        // names as well.
        ASSERT_NE(f, nullptr) << name;
    }

    void load() {
        module = LoadLibraryW(platform::win32::widen(BRENIX_WEBVIEW2_STAND_IN_PATH).c_str());
        ASSERT_NE(module, nullptr) << BRENIX_WEBVIEW2_STAND_IN_PATH;
        bind(reset, "StandIn_Reset");
        bind(text, "StandIn_Text");
        bind(live_objects, "StandIn_LiveObjects");
        bind(unimplemented_calls, "StandIn_UnimplementedCalls");
        bind(request_resource, "StandIn_RequestResource");
        bind(navigate, "StandIn_Navigate");
        bind(post_from_page, "StandIn_PostFromPage");
        bind(fail_process, "StandIn_FailProcess");
    }
    // Returns a copy, because the DLL reuses its buffer for the next query.
    std::string calls() const { return text("calls"); }
    std::string posted() const { return text("posted"); }
};

// Runs the calling thread's messages until `done` holds (generous deadline).
bool pump_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        MSG msg;
        // Empties the queue before `done` is asked again; completions and replies arrive as
        // messages of this thread.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Sleeps until a message arrives, but for 20 ms at most, so that a condition that changes
        // without a message, and the deadline, are still checked.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return true;
}

// Searches by window class, whatever the title. Null means that no such window exists, which the
// tests also use to check that it is gone.
HWND main_window() {
    return FindWindowW(L"BrenixDaveVezorizoroWindow", nullptr);
}

// Drops the events that commands emit. CommandContext needs an AppHandle, and the tests send their
// events through the shell instead.
class NullApp final : public AppHandle {
  public:
    void emit(std::string_view, const std::string&) override {}
};

class WebView2Shell : public ::testing::Test {
  protected:
    void SetUp() override {
        stand_in_.load();
        // Clears the log and the failure codes that an earlier test may have left in the DLL,
        // which stays loaded between tests.
        stand_in_.reset(S_OK, S_OK);
        // Names the loader to use and takes the text of a message box, which is collected here so
        // that no dialog waits for a click.
        wv::set_test_overrides({platform::win32::widen(BRENIX_WEBVIEW2_STAND_IN_PATH),
                                [this](const std::wstring& text) { boxes_.push_back(text); }});
    }
    // The function set above captures this fixture, so it must not stay in place after the test.
    void TearDown() override { wv::set_test_overrides({}); }

    // The shell with the application's own hooks, its view ready.
    std::unique_ptr<platform::WindowShell> start_shell() {
        auto shell = platform::create_window_shell(main_window_settings(), app_.hooks());
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The caller gets null and has to check it.
        EXPECT_TRUE(shell.ok()) << (shell.ok() ? "" : shell.error());
        if (!shell.ok()) return nullptr;
        // Navigate is called on the view, so its line shows that environment and controller were
        // both completed. The space after the word keeps "add_NavigationStarting" from matching.
        EXPECT_TRUE(pump_until([&] { return stand_in_.calls().find("Navigate ") != npos; }))
            << stand_in_.calls();
        return std::move(*shell);
    }

    // Closes the window as the user would and runs the loop to its end.
    void close_and_run(platform::WindowShell& shell) {
        // Posted, not sent, so that the window handles it inside run() and the loop has something
        // to end it.
        PostMessageW(main_window(), WM_CLOSE, 0, 0);
        const Status ran = shell.run();
        EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error());
    }

    static constexpr auto npos = std::string::npos;
    StandIn stand_in_;
    std::vector<std::wstring> boxes_;
    // Must stay ahead of state_: members are built in the order of their declaration, and
    // load_config() runs while state_ is built. ctx_ and app_ in turn refer to the members before
    // them.
    testing::IsolatedHome home_;
    SharedState state_{make_app_state(load_config(), std::chrono::system_clock::now())};
    NullApp null_app_;
    CommandContext ctx_{state_, null_app_};
    WindowApp app_{ctx_, {}};
};

TEST_F(WebView2Shell, OpensTheWindowAndServesThePageFromTheExecutable) {
    auto shell = start_shell();
    ASSERT_TRUE(shell);
    HWND window = main_window();
    ASSERT_NE(window, nullptr);
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    EXPECT_EQ(std::wstring(title), L"BrenixDaveVezorizoro");
    RECT client{};
    GetClientRect(window, &client);
    const UINT dpi = GetDpiForWindow(window);
    // The window's size is given for 96 dpi and scaled to the window's own: at 120 dpi, 1100 by
    // 720 becomes 1375 by 900.
    EXPECT_EQ(client.right, MulDiv(1100, static_cast<int>(dpi), 96));
    EXPECT_EQ(client.bottom, MulDiv(720, static_cast<int>(dpi), 96));
    EXPECT_TRUE(IsWindowVisible(window));

    const std::string calls = stand_in_.calls();
    // The data folder is the last thing on its line, so the line break checks that the path ends
    // there.
    EXPECT_THAT(calls, HasSubstr("\\com.brenix.davevezorizoro\\WebView2\n"));
    EXPECT_THAT(calls, HasSubstr("CreateCoreWebView2Controller BrenixDaveVezorizoro\n"));
    EXPECT_THAT(calls, HasSubstr("AddWebResourceRequestedFilter https://brenix.localhost/*"));
    EXPECT_THAT(calls, HasSubstr("Navigate https://brenix.localhost/index.html\n"));
    for (const char* off : {"put_AreDevToolsEnabled 0", "put_AreDefaultContextMenusEnabled 0",
                            "put_IsZoomControlEnabled 0"}) {
        EXPECT_THAT(calls, HasSubstr(off));
    }

    // The entry page, with the same policy as the page's own meta element.
    const std::string page = stand_in_.request_resource(L"https://brenix.localhost/index.html");
    ASSERT_EQ(page.substr(0, 5), "200\r\n") << page.substr(0, 200);
    EXPECT_THAT(page, HasSubstr("Content-Type: text/html; charset=utf-8"));
    const std::string csp = std::string("Content-Security-Policy: ") + wv::kContentSecurityPolicy;
    EXPECT_THAT(page, HasSubstr(csp + "\r\n"));
    EXPECT_THAT(page, HasSubstr(std::string("content=\"") + wv::kContentSecurityPolicy + "\""));
    EXPECT_THAT(page, HasSubstr("<div id=\"root\"></div>"));
    // The query is not part of the name that is looked up: the script must be found in spite of
    // "?v=1".
    const std::string script =
        stand_in_.request_resource(L"https://brenix.localhost/assets/app.js?v=1");
    EXPECT_EQ(script.substr(0, 5), "200\r\n");
    EXPECT_THAT(script, HasSubstr("text/javascript"));
    // An unknown name and paths that climb out of the root must give a plain 404, not another
    // resource and not an empty answer.
    for (const wchar_t* missing :
         {L"https://brenix.localhost/nothing.js", L"https://brenix.localhost/../index.html",
          L"https://brenix.localhost/assets/../../secret"}) {
        EXPECT_EQ(std::string(stand_in_.request_resource(missing)).substr(0, 5), "404\r\n");
    }

    close_and_run(*shell);
    EXPECT_EQ(main_window(), nullptr);
    // Destroys the shell before counting, as it may hold references for as long as it lives.
    shell.reset();
    EXPECT_EQ(stand_in_.live_objects(), 0) << stand_in_.calls();
    // A count above zero would mean that the shell called a method which the DLL answers with
    // E_NOTIMPL, so that the results above say less than they seem to.
    EXPECT_EQ(stand_in_.unimplemented_calls(), 0);
}

TEST_F(WebView2Shell, BridgesCommandsAndEventsAndKeepsThePageHome) {
    auto shell = start_shell();
    ASSERT_TRUE(shell);

    // A command reaches the dispatcher on a worker; its reply comes back.
    ASSERT_EQ(stand_in_.post_from_page(LR"({"id":7,"cmd":"cmd_get_stats","args":{}})"), 0);
    // The reply is not there when the post returns; it has to come back through this thread's
    // message loop.
    ASSERT_TRUE(pump_until([&] { return stand_in_.posted().find("{\"id\":7,") != npos; }));
    EXPECT_THAT(stand_in_.posted(), HasSubstr(R"({"id":7,"reply":{"ok":{"status":"disabled")"));
    // Bad requests get an answer too, and a message without an id none.
    stand_in_.post_from_page(LR"({"id":8,"cmd":"cmd_nothing"})");
    stand_in_.post_from_page(LR"({"cmd":"cmd_get_stats"})");
    // Valid JSON, but a string and not an object, so there is no id to answer to.
    stand_in_.post_from_page(LR"("text")");
    ASSERT_TRUE(pump_until([&] { return stand_in_.posted().find("{\"id\":8,") != npos; }));
    EXPECT_THAT(stand_in_.posted(), HasSubstr(R"({"id":8,"reply":{"error":)"));

    // Events go out as data, whatever they hold.
    shell->emit("threat_detected", R"({"path":"C:\\a\"b</script>"})");
    ASSERT_TRUE(pump_until([&] { return stand_in_.posted().find("threat_detected") != npos; }));
    EXPECT_THAT(
        stand_in_.posted(),
        HasSubstr(
            R"({"event":"threat_detected","payload":"{\"path\":\"C:\\\\a\\\"b</script>\"}"})"));
    const std::string posted = stand_in_.posted();
    // The replies to 7 and 8 and the event make three lines. A fourth would be an answer to one of
    // the messages without an id.
    EXPECT_EQ(std::count(posted.begin(), posted.end(), '\n'), 3) << posted;

    // Only the page's own origin; a link the page did not get from a click
    // goes nowhere.
    EXPECT_EQ(stand_in_.navigate(L"https://brenix.localhost/index.html", FALSE), 0);
    EXPECT_EQ(stand_in_.navigate(L"https://example.com/", FALSE), 1);
    // Refused although the user started it: a click does not make a local file an allowed target.
    EXPECT_EQ(stand_in_.navigate(L"file:///C:/windows/win.ini", TRUE), 1);
    // The page's host is a prefix of this one, so a check that compares just the beginning of the
    // address would let it through.
    EXPECT_EQ(stand_in_.navigate(L"https://brenix.localhost.example.com/", FALSE), 1);

    // A crashed page process reloads the page.
    stand_in_.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    // Checked without running the loop, so the shell has to reload from within its failure
    // handler.
    EXPECT_THAT(stand_in_.calls(), HasSubstr("Reload\n"));

    close_and_run(*shell);
    shell.reset();
    EXPECT_EQ(stand_in_.live_objects(), 0) << stand_in_.calls();
}

TEST_F(WebView2Shell, ANewBrowserProcessGetsANewView) {
    auto shell = start_shell();
    ASSERT_TRUE(shell);
    stand_in_.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    // The first and the last "Navigate " differ once there are two of them, which shows that a
    // second view has been created and sent to the page.
    ASSERT_TRUE(pump_until([&] {
        const std::string calls = stand_in_.calls();
        return calls.find("Navigate ") != calls.rfind("Navigate ");
    })) << stand_in_.calls();
    // 0 and not -1: the events now go to the new view, and the reply awaited below shows that the
    // shell registered its handlers there too.
    EXPECT_EQ(stand_in_.post_from_page(LR"({"id":1,"cmd":"cmd_get_stats"})"), 0);
    ASSERT_TRUE(pump_until([&] { return stand_in_.posted().find("{\"id\":1,") != npos; }));
    close_and_run(*shell);
    shell.reset();
    // Covers the old view as well: its controller must have been closed and its handlers released
    // when the new one took over.
    EXPECT_EQ(stand_in_.live_objects(), 0) << stand_in_.calls();
}

TEST_F(WebView2Shell, WithoutWebView2TheUserIsToldAndNothingStarts) {
    const std::wstring expected = platform::win32::widen(wv::kMissingWebView2Text) +
                                  L"\n\nDescárguelo desde " +
                                  platform::win32::widen(wv::kWebView2DownloadPage);
    struct Case {
        const char* name;
        std::wstring loader;
        HRESULT sync_result;
        HRESULT async_result;
    };
    const HRESULT no_runtime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const std::wstring stand_in = platform::win32::widen(BRENIX_WEBVIEW2_STAND_IN_PATH);
    // The ways a start can fail: the DLL does not load, it loads but lacks the entry point, the
    // entry point fails at once, or it succeeds and the completion brings the failure.
    const Case cases[] = {
        {"no loader", L"C:\\nowhere\\WebView2Loader.dll", S_OK, S_OK},
        {"not a loader", L"kernel32.dll", S_OK, S_OK},
        {"no runtime", stand_in, no_runtime, S_OK},
        {"runtime fails later", stand_in, S_OK, no_runtime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.clear();
        stand_in_.reset(c.sync_result, c.async_result);
        wv::set_test_overrides({c.loader, [this](const std::wstring& t) { boxes_.push_back(t); }});
        auto shell = platform::create_window_shell(main_window_settings(), app_.hooks());
        // In the last case the failure is not known until messages are handled, so creation may
        // succeed and run() must return the error. Either way the text has to be the same.
        if (shell.ok()) {
            // The failure comes with the environment's completion: the loop ends.
            const Status ran = (*shell)->run();
            ASSERT_FALSE(ran.ok());
            EXPECT_EQ(ran.error(), wv::kMissingWebView2Text);
            shell->reset();
        } else {
            EXPECT_EQ(shell.error(), wv::kMissingWebView2Text);
        }
        // Exactly one box: the user must be told, and not twice when the failure passes through
        // more than one place.
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0], expected);
        EXPECT_EQ(main_window(), nullptr);
        EXPECT_EQ(stand_in_.live_objects(), 0);
    }
}

// ---- the tray icon ----

class Tray : public ::testing::Test {
  protected:
    void SetUp() override {
        // A stock icon of the system, which is shared and must not be destroyed.
        icon_ = LoadIconW(nullptr, IDI_APPLICATION);
        auto tray = platform::TrayIcon::create(
            icon_, kTrayTooltip, [this](const platform::TrayEvent& e) { events_.push_back(e); });
        ASSERT_TRUE(tray.ok()) << tray.error();
        tray_ = std::move(*tray);
    }

    // What the taskbar holds for our icon: NIM_MODIFY fails for an icon it
    // does not have.
    bool taskbar_has_icon() {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = tray_->window();
        data.uID = platform::TrayIcon::kIconId;
        data.uFlags = NIF_TIP;
        wcscpy(data.szTip, L"BrenixDaveVezorizoro — Protección activa");
        return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
    }

    // Sends what the taskbar would: the notification in the low word and the icon's id in the high
    // word. SendMessage returns after the window has handled it, so events_ can be checked at
    // once.
    void notify(UINT what) {
        SendMessageW(tray_->window(), platform::TrayIcon::kCallbackMessage, 0,
                     MAKELPARAM(what, platform::TrayIcon::kIconId));
    }

    HICON icon_ = nullptr;
    std::unique_ptr<platform::TrayIcon> tray_;
    std::vector<platform::TrayEvent> events_;
};

TEST_F(Tray, IsAddedReAddedWithTheTaskbarAndDeleted) {
    ASSERT_TRUE(tray_->shown());
    EXPECT_TRUE(taskbar_has_icon());

    // Explorer restarts: the icon is gone until the taskbar's broadcast.
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = tray_->window();
    data.uID = platform::TrayIcon::kIconId;
    // Removes the icon behind the back of tray_, which still believes that it is shown.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_FALSE(taskbar_has_icon());
    // Registering the same text gives the same message number everywhere, so this is the number
    // the tray's window listens for.
    SendMessageW(tray_->window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(taskbar_has_icon());
    EXPECT_TRUE(tray_->shown());

    // Saved because tray_ cannot be asked for its window once it is gone, and the taskbar must be
    // asked about that very window.
    const HWND window = tray_->window();
    tray_.reset();
    data.hWnd = window;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
}

TEST_F(Tray, ReportsEachNotification) {
    using E = platform::TrayEvent;
    const struct {
        UINT message;
        E::Kind kind;
        E::Button button;
        E::State state;
    } cases[] = {
        {WM_LBUTTONDOWN, E::Kind::Click, E::Button::Left, E::State::Pressed},
        {WM_LBUTTONUP, E::Kind::Click, E::Button::Left, E::State::Released},
        {WM_RBUTTONUP, E::Kind::Click, E::Button::Right, E::State::Released},
        {WM_MBUTTONDOWN, E::Kind::Click, E::Button::Middle, E::State::Pressed},
        {WM_LBUTTONDBLCLK, E::Kind::DoubleClick, E::Button::Left, E::State::None},
        {WM_MOUSEMOVE, E::Kind::PointerMove, E::Button::None, E::State::None},
        {NIN_POPUPOPEN, E::Kind::PointerEnter, E::Button::None, E::State::None},
        {NIN_POPUPCLOSE, E::Kind::PointerLeave, E::Button::None, E::State::None},
    };
    for (const auto& c : cases) {
        events_.clear();
        notify(c.message);
        // One notification must give one event; a second would make a click count twice.
        ASSERT_EQ(events_.size(), 1u) << c.message;
        EXPECT_EQ(events_[0].kind, c.kind) << c.message;
        EXPECT_EQ(events_[0].button, c.button) << c.message;
        EXPECT_EQ(events_[0].state, c.state) << c.message;
    }
    events_.clear();
    // A notification outside the table must be passed over without an event.
    notify(WM_CONTEXTMENU);
    EXPECT_TRUE(events_.empty());
}

// The program's tray: a left click (its release) toggles the window, a right
// click does nothing; hidden at start with start_with_windows.
TEST_F(WebView2Shell, TrayClicksToggleTheWindow) {
    {
        auto s = state_.lock();
        s->config.start_with_windows = true;
    }
    auto shell = start_shell();
    ASSERT_TRUE(shell);
    HWND tray = nullptr;
    // Runs inside run() below, with the loop and the tray in place. Capturing by reference is
    // fine, because the locals outlive run().
    shell->run_later(std::chrono::milliseconds(0), [&] {
        HWND window = main_window();
        EXPECT_FALSE(IsWindowVisible(window));  // start_with_windows hides it
        EXPECT_TRUE(shell->tray_icon_shown());
        tray = FindWindowW(L"BrenixDaveVezorizoroTray", nullptr);
        ASSERT_NE(tray, nullptr);
        auto click = [tray](UINT what) {
            SendMessageW(tray, platform::TrayIcon::kCallbackMessage, 0, MAKELPARAM(what, 1));
        };
        // The window starts hidden. Pressing changes nothing, the release shows it, the right
        // button leaves it shown, and the next left release hides it again.
        click(WM_LBUTTONDOWN);
        EXPECT_FALSE(IsWindowVisible(window));
        click(WM_LBUTTONUP);
        EXPECT_TRUE(IsWindowVisible(window));
        click(WM_RBUTTONUP);
        EXPECT_TRUE(IsWindowVisible(window));
        click(WM_LBUTTONUP);
        EXPECT_FALSE(IsWindowVisible(window));
        // Hiding the window must also hide the view, which is told separately through its
        // controller.
        EXPECT_THAT(stand_in_.calls(), HasSubstr("put_IsVisible 0"));
        // Posted so that this function returns before the window is closed.
        PostMessageW(window, WM_CLOSE, 0, 0);
    });
    const Status ran = shell->run();
    EXPECT_TRUE(ran.ok());
    // Shows that the function above really ran; otherwise its checks would have been skipped
    // without notice.
    EXPECT_NE(tray, nullptr);
    shell.reset();
    EXPECT_EQ(FindWindowW(L"BrenixDaveVezorizoroTray", nullptr), nullptr);
    EXPECT_EQ(stand_in_.live_objects(), 0);
}

}  // namespace
}  // namespace brenix
