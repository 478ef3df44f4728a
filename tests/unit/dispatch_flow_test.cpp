// A threat from the rule chain, end to end in one process: real watcher, real
// engine, real sender pool, and a real HTTPS server standing in for Telegram.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "alerting/dispatch.h"
#include "engine/engine.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;

// Numbers every outlet call so the test can check their order.
struct Sequence {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> steps;
    std::vector<std::string> payloads;

    void add(std::string step, std::string payload = {}) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
        if (!payload.empty()) payloads.push_back(std::move(payload));
        changed.notify_all();
    }
    bool wait_for_steps(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return steps.size() >= n; });
    }
};

class SequencedApp final : public AppHandle {
  public:
    explicit SequencedApp(Sequence& seq) : seq_(seq) {}
    void emit(std::string_view event, const std::string& payload) override {
        seq_.add(std::string(event), payload);
    }

  private:
    Sequence& seq_;
};

TEST(DispatchFlow, RenameToLockedSendsThenEmitsThenRecords) {
    testing::TempDir dir;
    testing::TlsTestServer server;
    TelegramEndpoint endpoint{server.base_url(), server.ca_file().string(), std::chrono::seconds(5),
                              std::chrono::seconds(10)};
    TelegramSenderPool pool(endpoint);

    AppConfig config;
    config.telegram_token = "123:tok";
    config.telegram_chat_id = "-100123456789";
    config.monitored_paths = {dir.path().string()};
    SharedState state(make_app_state(config, std::chrono::system_clock::now()));
    Sequence seq;
    SequencedApp app(seq);
    ProtectionEngine engine(state, app, [&](const ThreatEvent& t, const AppConfig& c) {
        seq.add("send");
        pool.submit(t, c);
    });

    testing::write_file(dir / "mi_informe.docx", "hola");
    engine.start_protection();
    fs::rename(dir / "mi_informe.docx", dir / "mi_informe.docx.locked");

    ASSERT_TRUE(seq.wait_for_steps(2));
    EXPECT_EQ(seq.steps, (std::vector<std::string>{"send", "threat_detected"}));
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.target, "/bot123:tok/sendMessage");
    EXPECT_NE(request.body.find("`" + (dir / "mi_informe.docx.locked").string() + "`"),
              std::string::npos)
        << request.body;

    // The record follows the event; the page finds it at its next poll.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (state.lock()->events.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    auto s = state.lock();
    ASSERT_EQ(s->events.size(), 1u);
    EXPECT_EQ(to_json(s->events[0]), seq.payloads.at(0));
    EXPECT_EQ(s->stats.threats_blocked, 1u);
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace brenix
