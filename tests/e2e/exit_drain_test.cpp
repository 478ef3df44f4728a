// The end of brenix-headless with Telegram alerts still queued: a normal exit
// lets them go out, but waits for them no longer than the drain allows. The
// program here is the test build of brenix-headless, whose alerts go to a
// local HTTPS server.
#include <gtest/gtest.h>

#include <thread>

#include "platform/text.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;
using testing::TlsTestServer;
using testing::write_file;
using Clock = std::chrono::steady_clock;

constexpr int kAlerts = 8;

class ExitDrain : public ::testing::Test {
  protected:
    // Starts the program against `server`, protection on, and raises
    // kAlerts threats; returns once every one has reached the console, so
    // that their alerts are queued.
    void raise_alerts(TlsTestServer& server) {
        fs::create_directories(watched_);
        auto env = testing::isolated_home_environment(home_.path());
        env["BRENIX_LOG"] = "warn";
        env["BRENIX_TEST_TELEGRAM_API"] = server.base_url();
        env["BRENIX_TEST_TELEGRAM_CA"] = server.ca_file().string();
        p_ = std::make_unique<HeadlessProcess>(BRENIX_HEADLESS_LOOPBACK_PATH, env);
        const json config = {{"telegram_token", "123456:exit-drain"},
                             {"telegram_chat_id", "-100123"},
                             {"protection_active", false},
                             {"auto_kill_process", false},
                             {"monitored_paths", {platform::path_text(watched_)}},
                             {"honeypot_paths", json::array()},
                             {"start_with_windows", false}};
        ASSERT_EQ(p_->call("cmd_save_config", {{"config", config}})["ok"], nullptr);
        ASSERT_EQ(p_->call("cmd_start_protection")["ok"], "Protección activada");
        testing::reveal_existing_folders(watched_);
        for (int i = 0; i < kAlerts; ++i) {
            write_file(watched_ / ("doc" + std::to_string(i) + ".locked"), "cifrado");
        }
        int threats = 0;
        while (threats < kAlerts) {
            const auto event = p_->next_event(std::chrono::seconds(10));
            ASSERT_TRUE(event) << threats << " threats\n" << p_->stderr_text();
            if ((*event)["event"] == "threat_detected") ++threats;
        }
    }

    TempDir home_;
    fs::path watched_ = home_ / "Documentos";
    std::unique_ptr<HeadlessProcess> p_;
};

TEST_F(ExitDrain, AlertsQueuedAtEndOfInputAreStillSent) {
    // Each answer takes a while, so most alerts are still queued when the
    // input ends.
    TlsTestServer server(TlsTestServer::Mode::Respond, [](const testing::HttpRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return testing::http_response(200, R"({"ok":true,"result":{}})");
    });
    ASSERT_NO_FATAL_FAILURE(raise_alerts(server));
    p_->close_input();
    EXPECT_EQ(p_->wait_exit(std::chrono::seconds(15)), 0) << p_->stderr_text();
    // One rule in one folder within the minute: the first alert goes at once
    // and the rest leave one summary, which the exit must not lose either.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << p_->stderr_text();
    for (const auto& r : requests) {
        EXPECT_EQ(r.target, "/bot123456:exit-drain/sendMessage");
    }
    // The two may leave in either order.
    const std::string more = "y " + std::to_string(kAlerts - 1) + " m";
    EXPECT_NE(requests[0].body.find(more) == std::string::npos,
              requests[1].body.find(more) == std::string::npos)
        << requests[0].body << '\n'
        << requests[1].body;
}

TEST_F(ExitDrain, AServerThatNeverAnswersDelaysTheExitByTheDrainAtMost) {
    TlsTestServer server(TlsTestServer::Mode::StallAfterRequest);
    ASSERT_NO_FATAL_FAILURE(raise_alerts(server));
    const auto start = Clock::now();
    p_->close_input();
    EXPECT_EQ(p_->wait_exit(std::chrono::seconds(20)), 0) << p_->stderr_text();
    const auto took = Clock::now() - start;
    // The drain (2 s) and generous slack for a busy machine; the sends
    // themselves would hold on for 30 s.
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_NE(p_->stderr_text().find("quedan avisos de Telegram sin enviar"), std::string::npos)
        << p_->stderr_text();
}

}  // namespace
}  // namespace brenix
