// The window program under a private X server: the real window and its web
// view driven through WebKitWebDriver, the XEmbed tray under trayer, and the
// real program's start and exit. Screenshots land in build/screenshots/.
// Longer than most test files, and kept whole: every test here runs on the
// one fixture below (the program under its X server, a WebDriver session
// and a tray host), and no other file uses it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "service/guard_fixture.h"
#include "support/temp_dir.h"
#include "window/child_process.h"
#include "window/status_notifier_host.h"
#include "window/webdriver.h"
#include "window/x_display.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ChildProcess;
using testing::TempDir;
using testing::wait_until;
using testing::WebDriverSession;
using testing::write_file;
using testing::XDisplay;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const kThreatToast =
    "🚨 🚨 EXTENSIÓN RANSOMWARE detectada: .locked → archivo cifrado por ransomware";

class WindowProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(watched_);
        fs::create_directories(home_ / "run");
        ::chmod((home_ / "run").c_str(), 0700);
        fs::create_directories(bin_);
        x_ = std::make_unique<XDisplay>(dir_.path());
    }

    void write_config() {
        const fs::path file = home_ / ".config/com.brenix.davevezorizoro/config.json";
        fs::create_directories(file.parent_path());
        write_file(file, config_.dump(2));
    }

    std::map<std::string, std::optional<std::string>> env() const {
        const char* path = std::getenv("PATH");
        return {{"DISPLAY", x_->name()},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"GDK_BACKEND", "x11"},
                {"HOME", home_.string()},
                {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                {"XDG_CACHE_HOME", (home_ / ".cache").string()},
                {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                {"DBUS_SESSION_BUS_ADDRESS", ""},
                {"NO_AT_BRIDGE", "1"},
                {"BRENIX_LOG", "info"},
                {"BRENIX_LOG_STYLE", "never"},
                // No system service unless a test starts one.
                {"BRENIX_GUARD_SOCKET", guard_socket_},
                {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")}};
    }

    // The program to start: itself, or itself as `run_as_` (whose home the
    // test's home then becomes).
    std::string program(const std::string& binary) {
        if (run_as_.empty()) return binary;
        ::chmod(dir_.path().c_str(), 0755);
        const std::string chown = "chown -R " + run_as_ + ": " + home_.string();
        EXPECT_EQ(std::system(chown.c_str()), 0);
        const fs::path script = dir_ / ("as-" + run_as_ + ".sh");
        write_file(script, "#!/bin/sh\nexec setpriv --reuid=" + run_as_ + " --regid=" + run_as_ +
                               " --init-groups " + binary + " \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        return script.string();
    }

    // The automation build in a WebDriver session, once the page has polled.
    std::unique_ptr<WebDriverSession> open_session() {
        write_config();
        auto s = std::make_unique<WebDriverSession>(program(BRENIX_WINDOW_AUTOMATION_PATH), env(),
                                                    dir_ / "driver.log");
        const bool polled = wait_until(
            [&] {
                return s->execute(
                           "const t = document.querySelector('[data-testid=status-text]');"
                           "return t !== null && t.textContent !== '—';") == true;
            },
            seconds(20));
        EXPECT_TRUE(polled) << s->driver().log_text();
        return s;
    }

    // The program users run, with its log in <name>.log.
    std::unique_ptr<ChildProcess> launch(const std::string& name,
                                         std::vector<std::string> args = {}) {
        write_config();
        args.insert(args.begin(), BRENIX_WINDOW_PATH);
        return std::make_unique<ChildProcess>(std::move(args), env(), dir_ / (name + ".log"));
    }

    std::unique_ptr<ChildProcess> start_tray() {
        auto tray = std::make_unique<ChildProcess>(
            std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right",
                                     "--widthtype", "request", "--height", "32", "--SetDockType",
                                     "false", "--SetPartialStrut", "false"},
            env(), dir_ / "trayer.log");
        EXPECT_TRUE(wait_until([&] { return x_->tray_running(); }, seconds(10)));
        return tray;
    }

    std::optional<XDisplay::WindowId> wait_main_window() {
        std::optional<XDisplay::WindowId> w;
        wait_until([&] { return (w = x_->main_window()).has_value(); }, seconds(20));
        return w;
    }

    bool shown() {
        const auto w = x_->main_window();
        return w && x_->viewable(*w);
    }

    // Captures the real window from the X server (or the whole screen) once
    // the page's transitions have ended and the web view has painted.
    void screenshot(WebDriverSession& s, const std::string& name, bool whole_screen = false) {
        const bool settled = wait_until(
            [&] {
                return s.execute(
                           "return document.getAnimations().every((a) =>"
                           "  a.playState !== 'running' ||"
                           "  a.effect.getComputedTiming().endTime === Infinity);") == true;
            },
            seconds(5));
        EXPECT_TRUE(settled);
        s.execute_async(
            "const done = arguments[0];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        const auto w = x_->main_window();
        ASSERT_TRUE(w);
        const fs::path png = fs::path(BRENIX_SCREENSHOT_DIR) / (name + ".png");
        // A window not painted yet comes out as one flat colour: a tiny PNG.
        const bool painted = wait_until(
            [&] { return x_->screenshot(*w, png) && fs::file_size(png) > 4096; }, seconds(10));
        EXPECT_TRUE(painted) << name;
        if (whole_screen) {
            EXPECT_TRUE(x_->screenshot(std::nullopt, png));
        }
    }

    std::string toast(WebDriverSession& s) {
        const json t = s.execute(
            "const t = document.querySelector('[role=status]');"
            "return t ? t.textContent : null;");
        return t.is_string() ? t.get<std::string>() : std::string();
    }

    TempDir dir_;
    fs::path home_ = dir_ / "home";
    fs::path watched_ = home_ / "Documentos";
    fs::path bin_ = dir_ / "bin";
    std::string guard_socket_ = (dir_ / "no-guard.sock").string();
    std::string run_as_;
    std::unique_ptr<XDisplay> x_;
    json config_ = {{"telegram_token", nullptr},
                    {"telegram_chat_id", nullptr},
                    {"protection_active", false},
                    {"auto_kill_process", false},
                    {"monitored_paths", {watched_.string()}},
                    {"honeypot_paths", json::array()},
                    {"start_with_windows", false}};
};

TEST_F(WindowProgram, PageComesFromTheEmbeddedFrontEndAndCommandsAnswer) {
    auto s = open_session();
    EXPECT_EQ(s->current_url(), "brenix://app/index.html");
    const json page = s->execute(
        "const csp = document.querySelector('meta[http-equiv=Content-Security-Policy]');"
        "const logo = document.querySelector('header img');"
        "return {title: document.title, csp: csp ? csp.content : null,"
        "        logo: logo ? logo.naturalWidth : 0};");
    EXPECT_EQ(page["title"], "BrenixDaveVezorizoro");
    EXPECT_EQ(page["csp"].get<std::string>().rfind("default-src 'self';", 0), 0u) << page;
    EXPECT_EQ(page["logo"], 256);

    const json stats = s->invoke("cmd_get_stats");
    EXPECT_EQ(stats["ok"]["status"], "disabled") << stats;
    EXPECT_EQ(stats["ok"]["threats_blocked"], 0);
    EXPECT_EQ(s->invoke("cmd_nope"), (json{{"error", "Comando desconocido: cmd_nope"}}));
    EXPECT_TRUE(s->invoke("cmd_test_entropy", {{"file_path", "/x"}})["error"].is_string());

    // Whatever else the page might post is answered with an error, not dropped.
    for (const char* message : {"42", "'cmd_get_stats'", "{args: {}}", "{cmd: 7}", "null"}) {
        const json reply =
            s->execute_async(std::string("const done = arguments[0];"
                                         "window.webkit.messageHandlers.brenix.postMessage(") +
                             message + ").then(done, (e) => done({rejected: String(e)}));");
        EXPECT_TRUE(reply.contains("error") && reply["error"].is_string())
            << message << " -> " << reply;
    }
}

// With one threat on record whose file name is markup: the name an attacker
// chose is shown as text and never becomes part of the page.
TEST_F(WindowProgram, FourViewsShowTheirTexts) {
    const std::string name = "<img src=x onerror=alert(1)>.locked";
    auto s = open_session();
    EXPECT_EQ(s->invoke("cmd_start_protection")["ok"], "Protección activada");
    ASSERT_TRUE(s->driver().wait_for_log("Monitorizando: " + watched_.string(), seconds(10)));
    write_file(watched_ / name, "cifrado");
    ASSERT_TRUE(s->wait_for_text("Eventos (1)", seconds(10))) << s->text();
    struct View {
        const char* button;
        const char* name;
        std::vector<std::string> texts;
    };
    const View views[] = {
        {"Dashboard",
         "dashboard",
         {"PROTECCIÓN ACTIVA", "⏸ PAUSAR", "EXTENSIÓN RANSOMWARE detectada", name}},
        {"Eventos", "history", {"Todos", "Critical", "🗑 Limpiar", name}},
        {"Configuración",
         "settings",
         {"Matar proceso automáticamente al detectar amenaza", "Iniciar con la sesión",
          "El hardening de Windows no se aplica en Linux", watched_.string()}},
        {"Primeros pasos",
         "onboarding",
         {"🚀 Primeros pasos", "0 de 6 pasos completados", "Activa la protección",
          "Configura alertas Telegram", "Comprueba que cada carpeta está vigilada",
          "Haz el test de detección"}},
    };
    for (const View& v : views) {
        s->click(std::string("//header//button[contains(., '") + v.button + "')]");
        for (const std::string& text : v.texts) {
            // Form fields hold their text as a value, not as page text.
            const bool found = wait_until(
                [&] {
                    return s->text().find(text) != std::string::npos ||
                           s->execute(
                               "return [...document.querySelectorAll('input')]"
                               ".some((i) => i.value === arguments[0]);",
                               json::array({text})) == true;
                },
                seconds(5));
            EXPECT_TRUE(found) << v.name << ": " << text << "\n" << s->text();
        }
        EXPECT_EQ(s->execute("return document.querySelectorAll('img').length;"), 1) << v.name;
        screenshot(*s, v.name);
    }
}

TEST_F(WindowProgram, OnboardingProgressSurvivesARestart) {
    {
        auto s = open_session();
        s->click("//header//button[contains(., 'Primeros pasos')]");
        s->click("//*[@role='button'][contains(., 'Activa la protección')]");
        s->click("//button[contains(., 'Marcar como completado')]");
        ASSERT_TRUE(s->wait_for_text("1 de 6 pasos completados", seconds(5))) << s->text();
        s->close_window();
        // The page's storage reaches the disk as the closed program's web
        // processes end (the session's end would kill them): written, and
        // its transaction over (an SQLite rollback journal left behind by a
        // process killed mid-commit takes the write back at the next open).
        const fs::path storage = home_ / ".local/share/com.brenix.davevezorizoro/webview";
        ASSERT_TRUE(wait_until(
            [&] {
                std::error_code ec;
                bool written = false;
                for (const auto& f : fs::recursive_directory_iterator(storage, ec)) {
                    if (!f.is_regular_file()) continue;
                    if (f.path().filename().string().ends_with("-journal")) return false;
                    if (testing::read_file(f.path()).find("brenix_onboarding") != std::string::npos)
                        written = true;
                }
                return written;
            },
            seconds(10)));
    }
    auto s = open_session();
    s->click("//header//button[contains(., 'Primeros pasos')]");
    EXPECT_TRUE(s->wait_for_text("1 de 6 pasos completados", seconds(5))) << s->text();
}

// A monitored folder that does not exist is shown as not watched, and the
// band goes once the folder appears and is watched.
TEST_F(WindowProgram, DashboardWarnsOfFoldersNotWatched) {
    const fs::path absent = home_ / "Trabajo";
    config_["monitored_paths"] = {watched_.string(), absent.string()};
    auto s = open_session();
    EXPECT_EQ(s->invoke("cmd_start_protection")["ok"], "Protección activada");
    ASSERT_TRUE(s->wait_for_text("⚠️ 1 carpetas no vigiladas", seconds(10))) << s->text();
    s->click("//*[@data-testid='health-band']");
    ASSERT_TRUE(s->wait_for_text(absent.string() + " — no existe", seconds(5))) << s->text();
    screenshot(*s, "health-band");

    fs::create_directories(absent);
    EXPECT_TRUE(wait_until(
        [&] {
            return s->execute(
                       "return document.querySelector(\"[data-testid='health-band']\") "
                       "=== null;") == true;
        },
        seconds(20)))
        << s->text();
}

TEST_F(WindowProgram, ThreatFromTheEngineReachesThePageWithinThreeSeconds) {
    write_file(watched_ / "informe.docx", "hola");
    auto s = open_session();
    s->click("//button[contains(., 'ACTIVAR')]");
    ASSERT_TRUE(s->wait_for_text("PROTECCIÓN ACTIVA", seconds(10))) << s->text();
    ASSERT_TRUE(s->driver().wait_for_log("Monitorizando: " + watched_.string(), seconds(10)));

    const auto start = Clock::now();
    fs::rename(watched_ / "informe.docx", watched_ / "informe.docx.locked");
    const bool toasted = wait_until([&] { return toast(*s) == kThreatToast; }, seconds(3));
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    ASSERT_TRUE(toasted) << toast(*s) << "\n" << s->driver().log_text();
    std::printf("rename to .locked -> toast in the window in %lld ms\n",
                static_cast<long long>(ms));
    screenshot(*s, "threat");
    // The next poll brings the recorded threat and the count.
    EXPECT_TRUE(s->wait_for_text("Eventos (1)", seconds(5))) << s->text();
}

// The status "active" restored at start comes with protection that works.
TEST_F(WindowProgram, ProtectionActiveAtStartReallyWatches) {
    config_["protection_active"] = true;
    auto s = open_session();
    EXPECT_EQ(s->invoke("cmd_get_stats")["ok"]["status"], "active");
    ASSERT_TRUE(s->driver().wait_for_log("Monitorizando: " + watched_.string(), seconds(10)));
    EXPECT_NE(s->driver().log_text().find("Protección iniciada automáticamente"),
              std::string::npos);
    write_file(watched_ / "nota.txt.locked", "cifrado");
    EXPECT_TRUE(wait_until([&] { return toast(*s) == kThreatToast; }, seconds(3)))
        << s->driver().log_text();
}

// A tiny HTTP server that only counts who reaches it.
class CountingServer {
  public:
    CountingServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    const int c = ::accept(fd_, nullptr, nullptr);
                    if (c >= 0) ::close(c);
                    ++hits_;
                }
            }
        });
    }
    ~CountingServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int hits() const { return hits_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> hits_{0};
    std::thread thread_;
};

TEST_F(WindowProgram, PageCannotLeaveForOrLoadFromAnotherOrigin) {
    CountingServer server;
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    auto s = open_session();
    s->execute("window.__still_here = true; location.href = arguments[0] + '/';",
               json::array({origin}));
    ASSERT_TRUE(s->driver().wait_for_log("Navegación rechazada: " + origin + "/", seconds(5)))
        << s->driver().log_text();

    // Sub-resources: the page's policy blocks them before any request leaves.
    const json blocked = s->execute_async(
        "const [origin, done] = arguments; const seen = [];"
        "document.addEventListener('securitypolicyviolation', (e) => {"
        "  seen.push(e.violatedDirective); if (seen.length === 2) done(seen); });"
        "const img = new Image(); img.src = origin + '/logo.png'; document.body.append(img);"
        "fetch(origin + '/data').catch(() => {});",
        json::array({origin}));
    EXPECT_EQ(blocked.size(), 2u) << blocked;

    EXPECT_EQ(s->execute("return window.__still_here === true;"), true);
    EXPECT_EQ(s->current_url(), "brenix://app/index.html");
    EXPECT_EQ(server.hits(), 0);
}

TEST_F(WindowProgram, SlowHardeningLeavesTheWindowResponsive) {
    write_file(bin_ / "powershell", "#!/bin/sh\nsleep 4\necho HARDENING_OK\n");
    ::chmod((bin_ / "powershell").c_str(), 0755);
    auto s = open_session();
    // On Linux the settings view offers no hardening buttons: the page's
    // bridge sends the command itself and keeps its answer.
    s->execute(
        "window.__hardening = 'pending';"
        "window.webkit.messageHandlers.brenix.postMessage({cmd: 'cmd_apply_hardening', args: {}})"
        "  .then((r) => { window.__hardening = JSON.stringify(r); });");
    EXPECT_EQ(s->execute("return window.__hardening;"), "pending");

    // While PowerShell runs, commands still come back at once.
    const auto start = Clock::now();
    EXPECT_EQ(s->invoke("cmd_get_stats")["ok"]["status"], "disabled");
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(s->execute("return window.__hardening;"), "pending");
    EXPECT_TRUE(wait_until([&] { return s->execute("return window.__hardening;") != "pending"; },
                           seconds(15)));
    EXPECT_NE(s->execute("return window.__hardening;")
                  .get<std::string>()
                  .find("Hardening aplicado correctamente"),
              std::string::npos)
        << s->execute("return window.__hardening;");
}

TEST_F(WindowProgram, TrayLeftClickTogglesTheWindowAndRightClickDoesNothing) {
    auto tray = start_tray();
    auto s = open_session();
    std::optional<XDisplay::WindowId> icon;
    ASSERT_TRUE(wait_until([&] { return (icon = x_->tray_icon()).has_value(); }, seconds(20)))
        << s->driver().log_text();
    ASSERT_TRUE(shown());
    screenshot(*s, "tray", true);

    // Press and release make one click: exactly one toggle.
    x_->click(*icon, 1);
    EXPECT_TRUE(wait_until([&] { return !shown(); }, seconds(5)));
    // Hidden in the tray, the page still takes commands and live events.
    EXPECT_EQ(s->invoke("cmd_start_protection")["ok"], "Protección activada");
    ASSERT_TRUE(s->driver().wait_for_log("Monitorizando: " + watched_.string(), seconds(10)));
    write_file(watched_ / "oculto.txt.locked", "cifrado");
    EXPECT_TRUE(wait_until([&] { return toast(*s) == kThreatToast; }, seconds(3)));

    x_->click(*icon, 3);
    x_->click(*icon, 2);
    x_->click(*icon, 1);
    EXPECT_TRUE(wait_until([&] { return shown(); }, seconds(5)));
    x_->click(*icon, 1);
    EXPECT_TRUE(wait_until([&] { return !shown(); }, seconds(5)));
}

TEST_F(WindowProgram, StartWithWindowsStartsHiddenInTheTray) {
    config_["start_with_windows"] = true;
    auto tray = start_tray();
    auto p = launch("program");
    ASSERT_TRUE(p->wait_for_log("BrenixDaveVezorizoro iniciado", seconds(20))) << p->log_text();
    ASSERT_TRUE(wait_main_window());
    EXPECT_FALSE(shown());
    std::optional<XDisplay::WindowId> icon;
    ASSERT_TRUE(wait_until([&] { return (icon = x_->tray_icon()).has_value(); }, seconds(10)));
    // The grace period for a missing tray passes with the icon in place.
    ASSERT_TRUE(p->wait_for_log("La bandeja del sistema muestra el icono", seconds(15)));
    EXPECT_FALSE(shown());
    x_->click(*icon, 1);
    EXPECT_TRUE(wait_until([&] { return shown(); }, seconds(5)));
}

TEST_F(WindowProgram, StartWithWindowsWithoutATrayShowsTheWindowAfterAWhile) {
    config_["start_with_windows"] = true;
    auto p = launch("program");
    ASSERT_TRUE(p->wait_for_log("BrenixDaveVezorizoro iniciado", seconds(20))) << p->log_text();
    ASSERT_TRUE(wait_main_window());
    EXPECT_FALSE(shown());
    EXPECT_TRUE(wait_until([&] { return shown(); }, seconds(15))) << p->log_text();
    EXPECT_NE(p->log_text().find("Ninguna bandeja del sistema muestra el icono"),
              std::string::npos);
}

// Where a StatusNotifier host runs, the icon is an item on the session bus
// and the host's clicks reach the same handler.
TEST_F(WindowProgram, StatusNotifierHostTakesTheIconAndItsClicks) {
    config_["start_with_windows"] = true;
    testing::StatusNotifierHost host(dir_.path());
    auto env = this->env();
    env["DBUS_SESSION_BUS_ADDRESS"] = host.address();
    write_config();
    ChildProcess p({BRENIX_WINDOW_PATH}, env, dir_ / "program.log");
    const auto item = host.wait_for_item(seconds(20));
    ASSERT_TRUE(item) << p.log_text();
    EXPECT_EQ(host.item_text(*item, "ToolTip"), "BrenixDaveVezorizoro — Protección activa");
    EXPECT_EQ(host.item_text(*item, "Title"), "BrenixDaveVezorizoro");
    ASSERT_TRUE(p.wait_for_log("La bandeja del sistema muestra el icono", seconds(15)))
        << p.log_text();
    EXPECT_FALSE(shown());

    host.click(*item, "Activate");
    EXPECT_TRUE(wait_until([&] { return shown(); }, seconds(5)));
    host.click(*item, "ContextMenu");
    host.click(*item, "SecondaryActivate");
    host.click(*item, "Activate");
    EXPECT_TRUE(wait_until([&] { return !shown(); }, seconds(5)));
}

TEST_F(WindowProgram, ClosingTheWindowEndsItsInstanceWhileProtectionRuns) {
    config_["protection_active"] = true;
    auto first = launch("first");
    ASSERT_TRUE(first->wait_for_log("Monitorizando: " + watched_.string(), seconds(20)))
        << first->log_text();
    // No single-instance guard: a second launch is a window of its own.
    auto second = launch("second");
    ASSERT_TRUE(wait_until([&] { return x_->main_window_count() == 2; }, seconds(20)))
        << second->log_text();
    ASSERT_TRUE(second->wait_for_log("Monitorizando: " + watched_.string(), seconds(20)));

    x_->request_close(*x_->main_window());
    std::optional<int> first_exit, second_exit;
    ASSERT_TRUE(wait_until(
        [&] {
            first_exit = first->wait_exit(milliseconds(0));
            second_exit = second->wait_exit(milliseconds(0));
            return first_exit || second_exit;
        },
        seconds(10)));
    EXPECT_EQ(first_exit ? *first_exit : *second_exit, 0);
    EXPECT_EQ(x_->main_window_count(), 1);

    x_->request_close(*x_->main_window());
    ChildProcess& other = first_exit ? *second : *first;
    EXPECT_EQ(other.wait_exit(seconds(10)), 0) << other.log_text();
}

// Engine threads raise threats without pause while the window closes: the
// events that find the window gone are dropped and the program ends cleanly.
TEST_F(WindowProgram, ThreatsRaisedWhileTheWindowClosesEndCleanly) {
    config_["protection_active"] = true;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto p = launch("storm" + std::to_string(round));
        ASSERT_TRUE(p->wait_for_log("Monitorizando: " + watched_.string(), seconds(20)))
            << p->log_text();
        ASSERT_TRUE(wait_main_window());
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::thread storm([&] {
            for (int i = 0; !stop; ++i, ++written) {
                write_file(
                    watched_ / ("r" + std::to_string(round) + "_" + std::to_string(i) + ".locked"),
                    "cifrado");
                std::this_thread::sleep_for(milliseconds(1));
            }
        });
        // Threats reach the page within a few seconds: by then they flow.
        wait_until([&] { return written > 200; }, seconds(10));
        std::this_thread::sleep_for(seconds(1));
        x_->request_close(*x_->main_window());
        const auto status = p->wait_exit(seconds(20));
        stop = true;
        storm.join();
        EXPECT_EQ(status, 0) << p->log_text();
        fs::remove_all(watched_);
        fs::create_directories(watched_);
    }
}

// --- the window as a client of the system service --------------------------

// With the service answering, the window is its client: the service's status
// and threats reach the page, the dashboard says so, and the window's own
// settings start no engine. When the service goes the page says the state is
// unknown and why; when it is back the window finds it again. The same when
// it stops answering without closing the connection.
TEST_F(WindowProgram, ClientOfTheServiceShowsItsThreatsAndWhenItIsGone) {
    testing::GuardFixture guard;
    guard.start();
    guard_socket_ = guard.socket_path();
    config_["protection_active"] = true;
    auto s = open_session();
    ASSERT_TRUE(s->wait_for_text("PROTECCIÓN ACTIVA", seconds(10))) << s->text();
    EXPECT_TRUE(s->wait_for_text("Servicio del sistema", seconds(10))) << s->text();
    EXPECT_TRUE(s->driver().wait_for_log("Cliente del servicio del sistema", seconds(5)));
    screenshot(*s, "service-client");

    testing::write_threat_file(guard.watched(), "cliente");
    EXPECT_TRUE(wait_until([&] { return toast(*s) == kThreatToast; }, seconds(10)))
        << toast(*s) << "\n"
        << s->driver().log_text();
    EXPECT_TRUE(s->wait_for_text("Eventos (1)", seconds(10))) << s->text();
    EXPECT_EQ(s->driver().log_text().find("Monitorizando"), std::string::npos)
        << s->driver().log_text();

    guard.stop();
    EXPECT_TRUE(s->wait_for_text("ESTADO DESCONOCIDO", seconds(15))) << s->text();
    EXPECT_TRUE(s->wait_for_text("Sin conexión con el servicio del sistema", seconds(5)));
    EXPECT_EQ(s->text().find("PROTECCIÓN ACTIVA"), std::string::npos);
    screenshot(*s, "service-lost");

    guard.start();
    EXPECT_TRUE(s->wait_for_text("PROTECCIÓN ACTIVA", seconds(20))) << s->text();

    // Stopped, the service keeps the connection and answers nothing: the
    // commands give up after their deadline, the window stays responsive,
    // and once the service runs again the window reconnects.
    guard.pause();
    EXPECT_TRUE(s->driver().wait_for_log("El servicio del sistema no responde", seconds(30)))
        << s->driver().log_text();
    EXPECT_TRUE(s->wait_for_text("ESTADO DESCONOCIDO", seconds(15))) << s->text();
    EXPECT_EQ(s->invoke("cmd_get_platform")["ok"]["service"], true);
    guard.resume();
    EXPECT_TRUE(s->wait_for_text("PROTECCIÓN ACTIVA", seconds(20))) << s->text();
}

// Forced to run its own engine, the window still becomes a client when the
// service protects the same folders; on other folders it runs its own.
TEST_F(WindowProgram, StandaloneWindowOnTheServicesFoldersBecomesItsClient) {
    testing::GuardFixture guard;
    guard.start();
    guard_socket_ = guard.socket_path();
    config_["protection_active"] = true;
    const fs::path inside = guard.watched() / "dentro";
    fs::create_directories(inside);
    config_["monitored_paths"] = {inside.string()};
    auto same = launch("same", {"--standalone"});
    ASSERT_TRUE(same->wait_for_log("Cliente del servicio del sistema", seconds(20)))
        << same->log_text();
    EXPECT_NE(same->log_text().find("el servicio del sistema ya protege estas carpetas"),
              std::string::npos);
    EXPECT_EQ(same->log_text().find("Monitorizando"), std::string::npos);

    config_["monitored_paths"] = {watched_.string()};
    auto own = launch("own", {"--standalone"});
    ASSERT_TRUE(own->wait_for_log("Monitorizando: " + watched_.string(), seconds(20)))
        << own->log_text();
    EXPECT_EQ(own->log_text().find("Cliente del servicio del sistema"), std::string::npos);
}

// A user outside the service's administrators runs the window: status and
// threats show, the settings are read-only and saving is refused.
TEST_F(WindowProgram, ClientWhoMayNotConfigureSeesReadOnlySettings) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the window as a second user";
    ASSERT_TRUE(testing::ensure_user(testing::kPlainUser));
    testing::GuardFixture guard;
    guard.start();
    guard_socket_ = guard.socket_path();
    run_as_ = testing::kPlainUser;
    auto s = open_session();
    ASSERT_TRUE(s->wait_for_text("PROTECCIÓN ACTIVA", seconds(10))) << s->text();
    EXPECT_EQ(s->invoke("cmd_get_health")["ok"]["can_configure"], false);

    s->click("//header//button[contains(., 'Configuración')]");
    ASSERT_TRUE(s->wait_for_text(
        "Solo un administrador puede cambiar la configuración del servicio", seconds(10)))
        << s->text();
    EXPECT_EQ(s->execute("return [...document.querySelectorAll('input')]"
                         ".every((i) => i.disabled);"),
              true);
    EXPECT_EQ(s->text().find("Guardar configuración"), std::string::npos);
    EXPECT_EQ(s->invoke("cmd_save_config", {{"config", config_}})["error"], "Acceso denegado");
    screenshot(*s, "settings-read-only");
}

TEST_F(WindowProgram, WithoutADisplayTheProgramStopsWithItsMessage) {
    auto env = this->env();
    env["DISPLAY"] = std::nullopt;
    ChildProcess p({BRENIX_WINDOW_PATH}, env, dir_ / "nodisplay.log");
    EXPECT_EQ(p.wait_exit(seconds(20)), 1);
    EXPECT_NE(p.log_text().find("Error al iniciar BrenixDaveVezorizoro: "), std::string::npos)
        << p.log_text();
}

}  // namespace
}  // namespace brenix
