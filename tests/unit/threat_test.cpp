#include <gtest/gtest.h>

#include <set>

#include "model/app_state.h"
#include "model/threat.h"

namespace brenix {
namespace {

using std::chrono::system_clock;

ThreatEvent sample_event() {
    ThreatEvent e;
    e.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    e.timestamp = "2024-05-01 13:45:09";
    e.threat_type = ThreatType::MassEncryption;
    e.severity = Severity::Critical;
    e.file_path = "C:\\Users\\ana\\informe \"final\".docx";
    e.entropy = 7.93;
    e.action_taken = ActionTaken::ProcessKilled;
    e.description = "🚨 CIFRADO MASIVO: 5 archivos";
    return e;
}

TEST(ThreatJson, WritesKeysInOrderWithNullsAndUtf8) {
    EXPECT_EQ(to_json(sample_event()),
              R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":"2024-05-01 13:45:09",)"
              R"("threat_type":"MassEncryption","severity":"Critical",)"
              R"("file_path":"C:\\Users\\ana\\informe \"final\".docx","process_name":null,)"
              R"("process_pid":null,"entropy":7.93,"action_taken":"ProcessKilled",)"
              R"("description":"🚨 CIFRADO MASIVO: 5 archivos"})");

    ThreatEvent full = sample_event();
    full.process_name = "evil.exe";
    full.process_pid = 4242;
    full.entropy = std::numeric_limits<double>::quiet_NaN();
    const std::string json = to_json(full);
    EXPECT_NE(json.find(R"("process_name":"evil.exe","process_pid":4242,"entropy":null)"),
              std::string::npos);
}

TEST(ThreatJson, ListIsCompactArrayOldestFirst) {
    EXPECT_EQ(to_json(std::vector<ThreatEvent>{}), "[]");
    auto a = sample_event();
    auto b = sample_event();
    b.id = "b";
    const auto json = to_json(std::vector<ThreatEvent>{a, b});
    EXPECT_EQ(json, "[" + to_json(a) + "," + to_json(b) + "]");
}

// Shape check: "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx" ('d' any digit, 'h' hex).
bool matches(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char s = shape[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        const bool ok = s == 'h'   ? hex
                        : s == 'd' ? (c >= '0' && c <= '9')
                        : s == 'v' ? std::string_view("89ab").find(c) != std::string_view::npos
                                   : c == s;
        if (!ok) return false;
    }
    return true;
}

TEST(ThreatEvent, FreshEventsHaveDistinctVersion4Ids) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        const auto e = new_threat_event(ThreatType::HighEntropyFile, Severity::Medium, "/x",
                                        std::nullopt, 7.9, ActionTaken::Logged, "d");
        EXPECT_TRUE(matches(e.id, "hhhhhhhh-hhhh-4hhh-vhhh-hhhhhhhhhhhh")) << e.id;
        EXPECT_TRUE(matches(e.timestamp, "dddd-dd-dd dd:dd:dd")) << e.timestamp;
        EXPECT_FALSE(e.process_pid.has_value());
        ids.insert(e.id);
    }
    EXPECT_EQ(ids.size(), 200u);
}

TEST(AppState, FreshStateAndStatistics) {
    const auto t0 = system_clock::now();
    AppState s = make_app_state(AppConfig{}, t0);
    EXPECT_EQ(s.stats.status, "disabled");
    EXPECT_EQ(s.stats.uptime_hours, 0.0);
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(to_json(s.stats).starts_with(
        R"({"status":"disabled","threats_blocked":0,"files_monitored":0,"honeypots_active":0,"uptime_hours":0.0,)"));

    EXPECT_NEAR(read_stats(s, t0 + std::chrono::hours(1)).uptime_hours, 1.0, 1e-9);
    EXPECT_NEAR(read_stats(s, t0 + std::chrono::minutes(90)).uptime_hours, 1.5, 1e-9);
    // A clock set back before the start reads zero, not a negative.
    EXPECT_EQ(read_stats(s, t0 - std::chrono::hours(3)).uptime_hours, 0.0);
}

TEST(AppState, EventListIsBoundedAndClearingKeepsCounters) {
    AppState s = make_app_state(AppConfig{}, system_clock::now());
    for (int i = 1; i <= 501; ++i) {
        ThreatEvent e;
        e.id = std::to_string(i);
        record_threat(s, e);
    }
    ASSERT_EQ(s.events.size(), 401u);
    EXPECT_EQ(s.events.front().id, "101");
    EXPECT_EQ(s.events.back().id, "501");
    EXPECT_EQ(s.stats.threats_blocked, 501u);

    s.stats.files_monitored = 7;
    s.stats.honeypots_active = 2;
    clear_events(s);
    EXPECT_TRUE(s.events.empty());
    EXPECT_EQ(s.stats.threats_blocked, 501u);
    EXPECT_EQ(s.stats.files_monitored, 7u);
    EXPECT_EQ(s.stats.honeypots_active, 2u);
    record_threat(s, ThreatEvent{});
    EXPECT_EQ(s.stats.threats_blocked, 502u);
}

}  // namespace
}  // namespace brenix
