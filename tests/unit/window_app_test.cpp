// The window program's own logic against a stand-in shell: the start-up step,
// the tray handler, the page's messages and the command workers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/navigation.h"
#include "platform/os.h"
#include "shell/window_app.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using platform::TrayEvent;
using testing::LogCapture;
using testing::TempDir;

// Runs the window program's logic without a desktop. The fixture builds the shared state, a
// command context over it and the app over that, and the tests hand the app a fake shell whose
// public fields both set its answers and record what was asked of it. Page messages go in as JSON
// text and come back through a reply object, either from the app itself or from a fake service.
// The last tests cover the pieces on their own: the handle that passes events to the shell across
// threads, the command workers and the choice of what the page may navigate to.
class FakeWindow final : public platform::ShellWindow {
  public:
    Result<bool> is_visible() const override {
        // Lets a test make the question itself fail, which is different from answering that the
        // window is hidden.
        if (visibility_fails) return Failure{"sin respuesta"};
        return visible;
    }
    Status show() override {
        visible = true;
        return Status::success();
    }
    Status hide() override {
        visible = false;
        return Status::success();
    }
    Status focus() override {
        // Counted rather than flagged, so a test can tell one focus from several.
        ++focused;
        return Status::success();
    }
    bool visible = true;
    bool visibility_fails = false;
    int focused = 0;
};

// Holds its window by value, so assigning a fresh FakeShell puts the window, the answers and the
// recorded calls back to their defaults in one step, at the same address.
class FakeShell final : public platform::WindowShell {
  public:
    platform::ShellWindow* window(std::string_view label) override {
        // The pointer leads to the member, which the shell keeps owning; any label but "main"
        // finds no window.
        return has_window && label == "main" ? &main : nullptr;
    }
    bool has_default_icon() const override { return icon; }
    Status create_tray_icon(const platform::TrayIconSettings& s) override {
        // Recorded before the failure is returned, so the tooltip asked for is known even when the
        // tray is refused.
        tooltip = s.tooltip;
        if (!tray_error.empty()) return Failure{tray_error};
        return Status::success();
    }
    bool tray_icon_shown() const override { return tray_shown; }
    // The delay is ignored and the task kept, so a test decides when it runs and needs no real
    // waiting.
    void run_later(std::chrono::milliseconds, std::function<void()> task) override {
        later.push_back(std::move(task));
    }
    void emit(std::string_view, const std::string&) override {}
    Status run() override { return Status::success(); }

    FakeWindow main;
    bool has_window = true;
    bool icon = true;
    std::string tray_error;
    bool tray_shown = false;
    std::string tooltip;
    std::vector<std::function<void()>> later;
};

class WindowAppTest : public ::testing::Test {
  protected:
    // Watches no folder and places decoys just in the fixture's temporary one, so turning
    // protection on in a test stays away from the user's own folders.
    AppConfig config() {
        AppConfig c = default_config();
        c.monitored_paths = {};
        c.honeypot_paths = {decoys_.path().string()};
        return c;
    }
    // The order matters: the context is built on the state and the handle, and the app on the
    // context. Nothing is started here; that takes a call to startup.
    void start(AppConfig c, WindowApp::Options options = {}) {
        state_ = std::make_unique<SharedState>(
            make_app_state(std::move(c), std::chrono::system_clock::now()));
        ctx_ = std::make_unique<CommandContext>(*state_, handle_);
        app_ = std::make_unique<WindowApp>(*ctx_, options);
    }
    // The lock is held until the text has been read, since a command or the start operation may
    // change it on another thread.
    std::string status() { return state_->lock()->stats.status; }

    TempDir decoys_;
    ShellAppHandle handle_;
    std::unique_ptr<SharedState> state_;
    std::unique_ptr<CommandContext> ctx_;
    std::unique_ptr<WindowApp> app_;
    FakeShell shell_;
};

TEST_F(WindowAppTest, StartupRestoresStatusAndVisibilityFromTheSettings) {
    struct Case {
        bool protection_active;
        bool start_with_windows;
    };
    // All four combinations, because the two settings must act independently: one decides the
    // status, the other whether the window shows.
    for (const Case c :
         {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(::testing::Message() << c.protection_active << c.start_with_windows);
        AppConfig cfg = config();
        cfg.protection_active = c.protection_active;
        cfg.start_with_windows = c.start_with_windows;
        shell_ = FakeShell{};
        // In place before the app is built, so the lines logged during startup are caught.
        LogCapture log;
        start(cfg);
        ASSERT_TRUE(app_->startup(shell_).ok());
        EXPECT_EQ(status(), c.protection_active ? "active" : "disabled");
        EXPECT_EQ(shell_.main.visible, !c.start_with_windows);
        EXPECT_EQ(shell_.tooltip, "BrenixDaveVezorizoro — Protección activa");
        // A hidden start leaves one task for later, the check for a tray that the next tests run
        // by hand. A visible start has nothing to check.
        EXPECT_EQ(shell_.later.size(), c.start_with_windows ? 1u : 0u);
        const std::string text = log.text();
        EXPECT_EQ(text.find("info Protección iniciada automáticamente") != std::string::npos,
                  c.protection_active);
        EXPECT_NE(text.find("info BrenixDaveVezorizoro iniciado"), std::string::npos);
        // The start operation runs too: its decoy appears.
        if (c.protection_active) {
            const auto decoy = decoys_.path() / "!brenix_protected.docx";
            // The decoy may appear only after startup has returned, so it is polled for, with ten
            // seconds as the most to wait.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!std::filesystem::exists(decoy) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(std::filesystem::exists(decoy));
            // The folder is shared by all four rounds. A decoy left from the second would let the
            // fourth pass without placing its own.
            std::filesystem::remove(decoy);
        }
        // The app goes before the context it uses, and both go before the next round replaces the
        // state beneath them.
        app_.reset();
        ctx_.reset();
    }
}

// Each round breaks one thing and starts from a fresh shell, so the error can come from nothing
// else. The tray's own error must come through word for word.
TEST_F(WindowAppTest, StartupFailsWithoutWindowIconOrTray) {
    start(config());
    shell_.has_window = false;
    EXPECT_FALSE(app_->startup(shell_).ok());
    shell_ = FakeShell{};
    shell_.icon = false;
    EXPECT_EQ(app_->startup(shell_).error(), "falta el icono de la aplicación");
    shell_ = FakeShell{};
    shell_.tray_error = "sin bandeja";
    EXPECT_EQ(app_->startup(shell_).error(), "sin bandeja");
}

TEST_F(WindowAppTest, HiddenStartShowsTheWindowWhenNoTrayShowsTheIcon) {
    AppConfig cfg = config();
    cfg.start_with_windows = true;
    for (const bool tray_shown : {true, false}) {
        shell_ = FakeShell{};
        start(cfg);
        ASSERT_TRUE(app_->startup(shell_).ok());
        ASSERT_FALSE(shell_.main.visible);
        // Set after startup, so the result shows that the tray is looked at when the delayed task
        // runs and not when it is queued.
        shell_.tray_shown = tray_shown;
        // Started after startup, so the warning looked for below can come just from the delayed
        // task.
        LogCapture log;
        ASSERT_EQ(shell_.later.size(), 1u);
        shell_.later[0]();
        EXPECT_EQ(shell_.main.visible, !tray_shown);
        EXPECT_EQ(shell_.main.focused, tray_shown ? 0 : 1);
        EXPECT_EQ(log.text().find("warning Ninguna bandeja") != std::string::npos, !tray_shown);
    }
}

// A click arrives as a press and a release. Acting on both would hide the window and show it again
// at once.
TEST_F(WindowAppTest, OnlyTheReleaseOfTheLeftButtonTogglesTheWindow) {
    start(config());
    using K = TrayEvent::Kind;
    using B = TrayEvent::Button;
    using S = TrayEvent::State;
    struct Step {
        TrayEvent event;
        bool visible_after;
    };
    // The window begins visible. The second step hides it, the five after it must leave it hidden,
    // and the last shows it again, so the list makes exactly two toggles.
    const Step steps[] = {
        {{K::Click, B::Left, S::Pressed}, true},
        {{K::Click, B::Left, S::Released}, false},
        {{K::Click, B::Right, S::Released}, false},
        {{K::Click, B::Middle, S::Released}, false},
        {{K::DoubleClick, B::Left, S::Pressed}, false},
        {{K::PointerEnter, B::None, S::None}, false},
        {{K::PointerMove, B::None, S::None}, false},
        {{K::Click, B::Left, S::Released}, true},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        app_->on_tray_event(shell_, steps[i].event);
        EXPECT_EQ(shell_.main.visible, steps[i].visible_after) << "step " << i;
    }
    // Of the two toggles just the one that shows the window gives it focus.
    EXPECT_EQ(shell_.main.focused, 1);
    // When the window cannot say whether it is shown, it is shown.
    shell_.main.visibility_fails = true;
    // The window is visible at this point, so a plain toggle would hide it. Staying visible shows
    // that the failed question leads to showing.
    app_->on_tray_event(shell_, {K::Click, B::Left, S::Released});
    EXPECT_TRUE(shell_.main.visible);
    shell_.has_window = false;
    // With no window to act on, the event must simply be ignored; the test passes if the call
    // returns.
    app_->on_tray_event(shell_, {K::Click, B::Left, S::Released});
}

TEST_F(WindowAppTest, PageMessagesAreAnsweredAsReplyObjects) {
    start(config());
    struct Case {
        const char* message;
        const char* reply;
    };
    // Missing and null arguments count as an empty object, while an array is refused. The raw
    // strings need the j delimiter because some replies contain a parenthesis followed by a quote,
    // which would end a plain one early.
    const Case cases[] = {
        {R"j({"cmd":"cmd_clear_events","args":{}})j", R"j({"ok":null})j"},
        {R"j({"cmd":"cmd_get_events"})j", R"j({"ok":[]})j"},
        {R"j({"cmd":"cmd_get_events","args":null})j", R"j({"ok":[]})j"},
        {R"j({"cmd":"cmd_nope","args":{}})j", R"j({"error":"Comando desconocido: cmd_nope"})j"},
        {R"j({"cmd":"cmd_set_autostart","args":{}})j",
         R"j({"error":"invalid args `enable` for command `cmd_set_autostart`: command cmd_set_autostart missing required key enable"})j"},
        {R"j({"cmd":7})j",
         R"j({"error":"la petición no nombra ningún comando (\"cmd\" debe ser un texto)"})j"},
        {R"j({"args":{}})j",
         R"j({"error":"la petición no nombra ningún comando (\"cmd\" debe ser un texto)"})j"},
        {R"j({"cmd":"cmd_get_events","args":[1]})j",
         R"j({"error":"\"args\" debe ser un objeto JSON"})j"},
        {"42", R"j({"error":"la petición debe ser un objeto JSON"})j"},
        {"", R"j({"error":"la petición debe ser un objeto JSON"})j"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer_page_message(*ctx_, c.message), c.reply) << c.message;
    }
    // Just the start is compared, since the parser's own description follows it. Searching
    // backwards from position 0 can match nowhere but at the very beginning.
    EXPECT_EQ(
        answer_page_message(*ctx_, "{\"cmd\":").rfind("{\"error\":\"la petición no es JSON", 0),
        0u);
}

// Turns the reply into a future the test can wait on. A promise takes one value, so a second
// answer would throw. The promise is held by reference and must outlive this object.
class RecordingReply final : public platform::PageReply {
  public:
    explicit RecordingReply(std::promise<std::string>& out) : out_(out) {}
    void send(std::string reply) override { out_.set_value(std::move(reply)); }

  private:
    std::promise<std::string>& out_;
};

TEST_F(WindowAppTest, MessagesAreAnsweredOffTheCallingThread) {
    start(config());
    std::promise<std::string> answer;
    auto future = answer.get_future();
    app_->on_page_message(R"({"cmd":"cmd_get_stats","args":{}})",
                          std::make_unique<RecordingReply>(answer));
    // The answer comes from a worker, so it is waited for with a limit; a lost reply then fails
    // the test instead of hanging it here.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get().rfind(R"({"ok":{"status":"disabled",)", 0), 0u);
}

// Stands in for the system service: records what reaches it and answers.
class FakeService final : public RemoteCommands {
  public:
    void send(const std::string& cmd, const Json& args,
              std::function<void(std::string)> reply) override {
        {
            // The lock covers just the list and is released before the reply runs, so the callback
            // may do as it likes without holding this mutex.
            std::lock_guard lock(mutex);
            sent.push_back(cmd + " " + args.dump());
        }
        reply(R"({"ok":"del servicio"})");
    }
    // Hands out a copy made under the lock, so the caller can compare it while commands may still
    // arrive.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return sent;
    }
    std::mutex mutex;
    std::vector<std::string> sent;
};

// A client starts nothing of its own whatever its settings say, sends the
// page's commands to the service and answers itself only what concerns the
// window: the platform (saying it is a client) and a refused request.
TEST_F(WindowAppTest, ClientSendsCommandsToTheServiceAndStartsNothing) {
    AppConfig cfg = config();
    // The setting that makes an ordinary app start protecting by itself, so the disabled status
    // below is owed to being a client.
    cfg.protection_active = true;
    FakeService service;
    WindowApp::Options options;
    options.service = &service;
    LogCapture log;
    start(cfg, options);
    ASSERT_TRUE(app_->startup(shell_).ok());
    EXPECT_EQ(status(), "disabled");
    EXPECT_EQ(log.text().find("Protección iniciada automáticamente"), std::string::npos);

    // Sends one message and waits for its answer, which makes the calls strictly one after another
    // and the order of what the service receives predictable.
    auto ask = [&](const std::string& message) {
        std::promise<std::string> answer;
        auto future = answer.get_future();
        app_->on_page_message(message, std::make_unique<RecordingReply>(answer));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    };
    EXPECT_EQ(ask(R"({"cmd":"cmd_start_protection","args":{}})"), R"({"ok":"del servicio"})");
    EXPECT_EQ(ask(R"({"cmd":"cmd_save_config","args":{"config":{"a":1}}})"),
              R"({"ok":"del servicio"})");
    EXPECT_EQ(ask(R"({"cmd":"cmd_get_platform"})"),
              R"({"ok":{"os":")" + std::string(platform::os_name()) + R"(","service":true}})");
    EXPECT_EQ(ask(R"({"args":{}})"),
              R"j({"error":"la petición no nombra ningún comando (\"cmd\" debe ser un texto)"})j");
    // Of the four requests just these two got through, in the order asked and with their arguments
    // intact; the platform question and the unnamed command stopped at the window.
    EXPECT_EQ(service.taken(), (std::vector<std::string>{"cmd_start_protection {}",
                                                         R"(cmd_save_config {"config":{"a":1}})"}));
    // Nothing was watched and no decoy placed.
    EXPECT_FALSE(std::filesystem::exists(decoys_.path() / "!brenix_protected.docx"));
}

// Counts deliveries, and how many are under way, taking its time over each.
class SlowEventShell final : public platform::WindowShell {
  public:
    platform::ShellWindow* window(std::string_view) override { return nullptr; }
    bool has_default_icon() const override { return false; }
    Status create_tray_icon(const platform::TrayIconSettings&) override {
        return Status::success();
    }
    bool tray_icon_shown() const override { return false; }
    void run_later(std::chrono::milliseconds, std::function<void()>) override {}
    void emit(std::string_view event, const std::string& payload) override {
        // Raised first and lowered last, so it covers the whole call. As the delivery is counted
        // before this falls, a reading of zero means that the count is complete.
        ++in_flight;
        {
            // Several threads deliver at once, and a string, unlike the atomic counters, cannot be
            // written by two of them.
            std::lock_guard lock(mutex_);
            last_ = std::string(event) + payload;
        }
        // Long enough that detach is likely to arrive in the middle of a delivery, which is the
        // case under test.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++delivered;
        --in_flight;
    }
    Status run() override { return Status::success(); }

    std::atomic<int> in_flight{0};
    std::atomic<int> delivered{0};

  private:
    std::mutex mutex_;
    std::string last_;
};

// Engine threads raise events while the window goes: once detach returns no
// delivery is under way and none starts, so the shell can be destroyed under
// the emitting threads.
TEST(ShellAppHandleTest, DetachWaitsForDeliveriesAndDropsLaterEvents) {
    ShellAppHandle handle;
    // Owned by the test and on the heap, so it can be destroyed while the threads still emit; the
    // handle gets just a plain pointer.
    auto shell = std::make_unique<SlowEventShell>();
    handle.attach(shell.get());
    std::atomic<bool> stop{false};
    std::atomic<int> emitted{0};
    std::vector<std::thread> engines;
    for (int i = 0; i < 4; ++i) {
        engines.emplace_back([&] {
            while (!stop) {
                handle.emit("threat_detected", R"({"id":"x"})");
                // Counts calls that returned, whether delivered or dropped, so progress can still
                // be seen once nothing reaches the shell.
                ++emitted;
            }
        });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shell->delivered.load() < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An EXPECT and not an ASSERT: leaving the test here would destroy threads that are still
    // joinable, which ends the whole program.
    EXPECT_GE(shell->delivered.load(), 200);

    handle.detach();
    EXPECT_EQ(shell->in_flight.load(), 0);
    // Read after detach, when the number must be final; the check below compares it with the count
    // after many more calls.
    const int delivered = shell->delivered;
    const int emitted_at_detach = emitted;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // At most four calls, one for each thread, can have been under way at detach, so a thousand
    // more returns must include calls begun after it.
    while (emitted < emitted_at_detach + 1000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(shell->delivered.load(), delivered);
    // Under AddressSanitizer a late delivery into the freed shell is fatal.
    shell.reset();
    const int emitted_at_reset = emitted;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (emitted < emitted_at_reset + 1000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // The threads use the locals of this test by reference, so they must be stopped and joined
    // before it returns.
    stop = true;
    for (std::thread& t : engines)
        t.join();
    EXPECT_GE(emitted.load(), emitted_at_reset + 1000);
}

TEST(CommandWorkers, ABlockedJobHoldsOneThreadAndTheOthersGoOn) {
    CommandWorkers workers(2);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> slow_done{false};
    workers.submit([&] {
        std::unique_lock lock(m);
        // The condition is checked before sleeping and after each wake, so neither an early
        // release nor a spurious wake lets the job go wrong.
        cv.wait(lock, [&] { return release; });
        slow_done = true;
    });
    std::promise<void> fast;
    workers.submit([&] { fast.set_value(); });
    // The first job holds one of the two threads until released, so this one can finish only on
    // the other.
    EXPECT_EQ(fast.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(slow_done);
    // No more threads than allowed, however many jobs wait.
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i)
        workers.submit([&] { ++ran; });
    EXPECT_LE(workers.thread_count(), 2u);
    {
        // Changed under the mutex, so it cannot slip in between the waiting job's check and its
        // sleep, where the notification would be lost.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ran < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ran, 20);
}

TEST(CommandWorkers, JobsSubmittedBeforeTheEndStillRun) {
    // Declared outside the block, so it outlives the workers and the jobs that count in it.
    std::atomic<int> ran{0};
    {
        // A single thread lets the jobs pile up, so many are likely still queued when the block
        // ends. The destructor must run them all before returning, which is why the count is read
        // with no wait.
        CommandWorkers workers(1);
        for (int i = 0; i < 50; ++i)
            workers.submit([&] { ++ran; });
    }
    EXPECT_EQ(ran, 50);
}

TEST(Navigation, OnlyTheEmbeddedFrontEndLoadsAndClickedWebLinksGoToTheBrowser) {
    struct Case {
        const char* uri;
        bool clicked;
        NavigationDecision decision;
    };
    using D = NavigationDecision;
    // The host is compared whole, so "app.evil" and "apps" are refused although both begin with
    // "app". A click matters just for web addresses, whose scheme may be in capitals; it does not
    // open file or script addresses.
    const Case cases[] = {
        {"brenix://app/index.html", false, D::Allow},
        {"brenix://app/index.html#x", true, D::Allow},
        {"brenix://app.evil/index.html", false, D::Refuse},
        {"brenix://apps/index.html", false, D::Refuse},
        {"http://127.0.0.1:8080/", false, D::Refuse},
        {"https://example.org/", false, D::Refuse},
        {"https://example.org/", true, D::OpenInBrowser},
        {"HTTP://example.org/", true, D::OpenInBrowser},
        {"file:///etc/passwd", true, D::Refuse},
        {"javascript:alert(1)", true, D::Refuse},
        {"about:blank", false, D::Refuse},
        {"", true, D::Refuse},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decide_navigation(c.uri, c.clicked), c.decision) << c.uri << " " << c.clicked;
    }
}

}  // namespace
}  // namespace brenix
