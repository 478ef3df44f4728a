// Delivery of alerts to a real HTTPS server on loopback: the request, the
// cases that must not connect, failures and time limits, and the sender pool.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "alerting/dispatch.h"
#include "alerting/telegram.h"
#include "support/log_capture.h"
#include "support/tls_test_server.h"

namespace brenix {
namespace {

using namespace std::chrono_literals;
using testing::http_response;
using testing::LogCapture;
using testing::TlsTestServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "123456:AAH-secret_token";
constexpr const char* kChat = "-100123456789";

AppConfig telegram_config(std::optional<std::string> token = kToken,
                          std::optional<std::string> chat = kChat) {
    AppConfig c;
    c.telegram_token = std::move(token);
    c.telegram_chat_id = std::move(chat);
    return c;
}

ThreatEvent threat(int n = 0) {
    ThreatEvent t;
    t.id = "id-" + std::to_string(n);
    t.timestamp = "2024-05-01 13:45:09";
    t.threat_type = ThreatType::RansomwareExtension;
    t.severity = Severity::Critical;
    t.file_path = "/home/ana/mi_informe_" + std::to_string(n) + ".docx.locked";
    t.action_taken = ActionTaken::Alerted;
    t.description = "Extensión de ransomware detectada: .locked";
    return t;
}

TelegramEndpoint endpoint_of(const TlsTestServer& server, std::chrono::seconds connect = 5s,
                             std::chrono::seconds total = 20s) {
    return {server.base_url(), server.ca_file().string(), connect, total};
}

std::vector<std::string> log_lines(LogCapture& log) {
    std::vector<std::string> lines;
    const std::string text = log.text();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string expected_body(const AppConfig& config, const ThreatEvent& t) {
    return telegram_request_body(*config.telegram_chat_id, format_alert_text(t));
}

// Lets a test hold the server's replies until it opens the gate.
class Gate {
  public:
    void close() {
        std::lock_guard lock(m_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = true;
};

TEST(TelegramSend, PostsTheAlertToTheTokenPathWithJsonBody) {
    LogCapture log;
    TlsTestServer server;
    const AppConfig config = telegram_config();
    EXPECT_EQ(send_telegram_alert(config, threat(), endpoint_of(server)), SendOutcome::Sent);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].target == std::string("/bot") + kToken + "/sendMessage");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, expected_body(config, threat()));
    EXPECT_EQ(log.text(), "");
}

TEST(TelegramSend, EmptyTokenAndChatIdCountAsConfigured) {
    TlsTestServer server;
    const AppConfig config = telegram_config("", "");
    EXPECT_EQ(send_telegram_alert(config, threat(), endpoint_of(server)), SendOutcome::Sent);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/bot/sendMessage");
    EXPECT_TRUE(requests[0].body.starts_with(R"({"chat_id":"","parse_mode":"Markdown",)"));
}

TEST(TelegramSend, AbsentTokenOrChatIdMakesNoConnection) {
    TlsTestServer server;
    TelegramSenderPool pool(endpoint_of(server));
    for (const AppConfig& config :
         {telegram_config(std::nullopt, kChat), telegram_config(kToken, std::nullopt),
          telegram_config(std::nullopt, std::nullopt)}) {
        EXPECT_EQ(send_telegram_alert(config, threat(), endpoint_of(server)),
                  SendOutcome::NotConfigured);
        EXPECT_TRUE(pool.submit(threat(), config));
    }
    start_telegram_sender(threat(), telegram_config(std::nullopt, kChat));
    ASSERT_TRUE(pool.wait_idle(10s));
    EXPECT_EQ(server.connections(), 0u);
}

struct FailureCase {
    const char* name;
    TlsTestServer::Mode mode;
    std::string reply;  // for Mode::Respond
    bool trust_another_certificate = false;
    const char* logged;
};

class TelegramSendFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TelegramSendFailure, IsWarnedOnceWithoutTheTokenWithinTheTimeLimit) {
    const FailureCase& c = GetParam();
    LogCapture log;
    TlsTestServer server(c.mode, [&c](const testing::HttpRequest&) { return c.reply; });
    TelegramEndpoint endpoint = endpoint_of(server, 1s, 2s);
    std::optional<TlsTestServer> other;
    if (c.trust_another_certificate) endpoint.ca_file = other.emplace().ca_file().string();

    const auto start = Clock::now();
    EXPECT_EQ(send_telegram_alert(telegram_config(), threat(7), endpoint), SendOutcome::Failed);
    EXPECT_LT(Clock::now() - start, 2s + 3s);  // the limit plus slack for a loaded machine

    const auto lines = log_lines(log);
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_TRUE(lines[0].starts_with("warning ")) << lines[0];
    EXPECT_NE(lines[0].find("id-7"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("secret"), std::string::npos);
    EXPECT_EQ(lines[0].find("/bot"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelegramSendFailure,
    ::testing::Values(
        FailureCase{"BadRequest", TlsTestServer::Mode::Respond,
                    http_response(400, R"({"ok":false,"description":"can't parse entities"})"),
                    false, "HTTP 400"},
        FailureCase{"TooManyRequests", TlsTestServer::Mode::Respond,
                    http_response(429, R"({"ok":false,"parameters":{"retry_after":5}})"), false,
                    "HTTP 429"},
        FailureCase{"ClosedMidReply", TlsTestServer::Mode::Respond,
                    "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Ty", false, "no enviado"},
        FailureCase{"SilentAfterRequest", TlsTestServer::Mode::StallAfterRequest, "", false,
                    "no enviado"},
        FailureCase{"SilentBeforeHandshake", TlsTestServer::Mode::StallBeforeHandshake, "", false,
                    "no enviado"},
        FailureCase{"UntrustedCertificate", TlsTestServer::Mode::Respond, "", true, "no enviado"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TelegramSenderPool, TwentyThreatsGiveTwentyRequests) {
    TlsTestServer server;
    TelegramSenderPool pool(endpoint_of(server));
    const AppConfig config = telegram_config();
    std::multiset<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(pool.submit(threat(i), config));
        expected.insert(expected_body(config, threat(i)));
    }
    ASSERT_TRUE(pool.wait_idle(60s));
    std::multiset<std::string> received;
    for (const auto& r : server.requests())
        received.insert(r.body);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(pool.dropped(), 0u);
}

TEST(TelegramSenderPool, SubmitNeverWaitsOnTheNetworkAndShutdownAbandonsStalledSends) {
    LogCapture log;
    TlsTestServer server(TlsTestServer::Mode::StallAfterRequest);
    auto start = Clock::now();
    {
        TelegramSenderPool pool(endpoint_of(server, 30s, 60s), {.workers = 2});
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(pool.submit(threat(i), telegram_config()));
        EXPECT_LT(Clock::now() - start, 2s);
        ASSERT_TRUE(server.wait_for_requests(2, 20s));
        EXPECT_FALSE(pool.wait_idle(0ms));
        start = Clock::now();
    }
    EXPECT_LT(Clock::now() - start, 10s);  // far below the 60 s the sends would wait
    EXPECT_EQ(log.text(), "");             // abandoning at shutdown is not a failure to report
}

TEST(TelegramSenderPool, FullQueueDropsAndWarnsOncePerBurstWithRunningCount) {
    LogCapture log;
    Gate gate;
    TlsTestServer server(TlsTestServer::Mode::Respond, [&gate](const testing::HttpRequest&) {
        gate.pass();
        return http_response(200, R"({"ok":true})");
    });
    TelegramSenderPool pool(endpoint_of(server),
                            {.workers = 1, .queue_capacity = 2, .full_wait = 20ms});
    const AppConfig config = telegram_config();
    int n = 0;
    const auto burst = [&](int drops) {
        gate.close();
        const std::size_t before = server.requests().size();
        EXPECT_TRUE(pool.submit(threat(n++), config));  // in flight, held at the gate
        ASSERT_TRUE(server.wait_for_requests(before + 1, 20s));
        EXPECT_TRUE(pool.submit(threat(n++), config));
        EXPECT_TRUE(pool.submit(threat(n++), config));  // the queue is full now
        for (int i = 0; i < drops; ++i)
            EXPECT_FALSE(pool.submit(threat(n++), config));
        gate.open();
        ASSERT_TRUE(pool.wait_idle(30s));
        EXPECT_EQ(server.requests().size(), before + 3);
    };
    burst(5);
    burst(1);
    EXPECT_EQ(pool.dropped(), 6u);

    std::vector<std::string> warnings;
    for (const std::string& line : log_lines(log))
        if (line.find("Cola de avisos de Telegram llena") != std::string::npos)
            warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 2u) << log.text();
    EXPECT_NE(warnings[0].find("descartados en total: 1)"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("descartados en total: 6)"), std::string::npos) << warnings[1];
}

TEST(AlertDispatch, EmitsThreatDetectedWithTheThreatJson) {
    struct Recorder : AppHandle {
        std::vector<std::pair<std::string, std::string>> events;
        void emit(std::string_view event, const std::string& payload) override {
            events.emplace_back(event, payload);
        }
    } app;
    emit_threat_detected(app, threat(3));
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "threat_detected");
    EXPECT_EQ(app.events[0].second, to_json(threat(3)));
}

}  // namespace
}  // namespace brenix
