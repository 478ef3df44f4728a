#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "alerting/dispatch.h"

namespace brenix {
namespace {

using namespace std::chrono_literals;

ThreatEvent threat(ThreatType type, const std::string& path) {
    ThreatEvent t;
    t.threat_type = type;
    t.file_path = path;
    t.description = "desc " + path;
    return t;
}

struct Sent {
    std::mutex mutex;
    std::vector<ThreatEvent> threats;
    std::vector<ThreatEvent> wait_for(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (threats.size() >= n || std::chrono::steady_clock::now() > deadline)
                    return threats;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
};

TEST(AlertGrouper, FirstAtOnceTheRestAsOneSummaryAtTheEndOfTheWindow) {
    Sent sent;
    AlertGrouper grouper(
        [&](ThreatEvent t, AppConfig) {
            std::lock_guard lock(sent.mutex);
            sent.threats.push_back(std::move(t));
        },
        300ms);
    const AppConfig config;
    for (int i = 0; i < 4; ++i)
        grouper.offer(threat(ThreatType::HighEntropyFile, "/d/a" + std::to_string(i)), config);
    // Another rule, or another folder, is a group of its own.
    grouper.offer(threat(ThreatType::MassEncryption, "/d/a9"), config);
    grouper.offer(threat(ThreatType::HighEntropyFile, "/e/b"), config);
    {
        std::lock_guard lock(sent.mutex);
        ASSERT_EQ(sent.threats.size(), 3u);
        EXPECT_EQ(sent.threats[0].file_path, "/d/a0");
    }
    const auto all = sent.wait_for(4);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].file_path, "/d/a0");
    EXPECT_EQ(all[3].description, "desc /d/a0 … y 3 más");

    // After the window a threat goes out at once again; one held at the end
    // is sent when the grouping stops.
    std::this_thread::sleep_for(50ms);
    grouper.offer(threat(ThreatType::HighEntropyFile, "/d/c"), config);
    grouper.offer(threat(ThreatType::HighEntropyFile, "/d/d"), config);
    grouper.flush();
    const auto later = sent.wait_for(6);
    ASSERT_EQ(later.size(), 6u);
    EXPECT_EQ(later[4].file_path, "/d/c");
    EXPECT_EQ(later[5].description, "desc /d/c … y 1 más");
}

}  // namespace
}  // namespace brenix
