#include <gtest/gtest.h>

#include <mutex>

#include "engine/decoys.h"
#include "engine/engine.h"
#include "engine/file_rules.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

ChangeRecord change(ChangeKind kind, std::vector<fs::path> paths) {
    ChangeRecord r;
    r.kind = kind;
    r.paths = std::move(paths);
    return r;
}

TEST(AcceptChange, DropsRepeatsWithinTwoSeconds) {
    AppState s = make_app_state({}, std::chrono::system_clock::now());
    const auto r = change(ChangeKind::Modify, {"/d/a"});
    struct Step {
        std::uint64_t t;
        bool accepted;
    };
    // t, t+1 dropped, t+2 accepted; a last time in the future (clock set
    // back) does not block.
    for (const Step step : {Step{100, true}, Step{101, false}, Step{102, true}, Step{103, false},
                            Step{50, true}, Step{51, false}}) {
        EXPECT_EQ(accept_change(s, r, step.t), step.accepted) << step.t;
    }
    EXPECT_EQ(s.stats.files_monitored, 3u);
    EXPECT_EQ(s.activity_times.at("dedup::/d/a"), std::vector<std::uint64_t>{50});

    // A record without paths is keyed by the bare prefix and counted.
    EXPECT_TRUE(accept_change(s, change(ChangeKind::Any, {}), 200));
    EXPECT_TRUE(s.activity_times.contains("dedup::"));
    EXPECT_FALSE(evaluate_change(s, change(ChangeKind::Any, {}), 200));

    // An attribute-only change guards only against its own repeats: a
    // rewrite of the file right after it is judged.
    auto attributes = change(ChangeKind::Modify, {"/d/b"});
    attributes.content_changed = false;
    EXPECT_TRUE(accept_change(s, attributes, 300));
    EXPECT_FALSE(accept_change(s, attributes, 300));
    EXPECT_TRUE(accept_change(s, change(ChangeKind::Modify, {"/d/b"}), 300));
    EXPECT_TRUE(accept_change(s, attributes, 302));
}

TEST(EvaluateChange, RuleOrderAndKinds) {
    TempDir dir;
    AppState s = make_app_state({}, std::chrono::system_clock::now());
    write_file(dir / "photo.jpg.encrypted", testing::random_bytes_string(4096));
    // Deletion of a listed extension fires; entropy is never measured for it.
    auto t = evaluate_change(s, change(ChangeKind::Remove, {dir / "photo.jpg.encrypted"}), 10);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->threat_type, ThreatType::RansomwareExtension);
    // The extension rule wins over the entropy rules for a random file.
    t = evaluate_change(s, change(ChangeKind::Create, {dir / "photo.jpg.encrypted"}), 10);
    EXPECT_EQ(t->threat_type, ThreatType::RansomwareExtension);
    EXPECT_TRUE(s.activity_times.empty());

    // A decoy that is merely created does not fire the decoy rule; the other
    // rules still look at it.
    const auto decoy = dir / std::string(DECOY_FILE_NAME);
    write_file(decoy, testing::random_bytes_string(4096, 3));
    t = evaluate_change(s, change(ChangeKind::Create, {decoy}), 10);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->threat_type, ThreatType::HighEntropyFile);
    EXPECT_EQ(evaluate_change(s, change(ChangeKind::Modify, {decoy}), 10)->threat_type,
              ThreatType::HoneypotTriggered);

    // Attributes alone changed: the name rules still apply, the file is not read.
    const std::uint64_t reads = content_reads();
    auto attributes = change(ChangeKind::Modify, {dir / "photo.jpg.encrypted"});
    attributes.content_changed = false;
    EXPECT_EQ(evaluate_change(s, attributes, 10)->threat_type, ThreatType::RansomwareExtension);
    attributes.paths = {dir / "random.txt"};
    write_file(dir / "random.txt", testing::random_bytes_string(4096, 4));
    EXPECT_FALSE(evaluate_change(s, attributes, 10));
    EXPECT_EQ(content_reads(), reads);
    attributes.content_changed = true;
    EXPECT_EQ(evaluate_change(s, attributes, 10)->threat_type, ThreatType::HighEntropyFile);
    EXPECT_EQ(content_reads(), reads + 1);

    // Rename: the old name does not fire, the new one does; a path without a
    // final component ends the chain.
    t = evaluate_change(s, change(ChangeKind::Modify, {dir / "r.docx", dir / "r.docx.locked"}), 10);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->file_path, (dir / "r.docx.locked").string());
    EXPECT_FALSE(
        evaluate_change(s, change(ChangeKind::Modify, {dir / "..", dir / "x.locked"}), 10));
}

TEST(PruneActivity, KeepsEverythingThatCanStillDecide) {
    AppState s = make_app_state({}, std::chrono::system_clock::now());
    s.activity_times["dedup::/old"] = {100};
    s.activity_times["dedup::/recent"] = {109};
    s.activity_times["dedup::/future"] = {500};
    s.activity_times["/dir-expired"] = {95, 100};
    s.activity_times["/dir-live"] = {95, 101};
    prune_activity(s, 110);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.activity_times)
        keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"/dir-live", "dedup::/future", "dedup::/recent"}));
}

class RecordingApp final : public AppHandle {
  public:
    void emit(std::string_view event, const std::string& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

class Engine : public ::testing::Test {
  protected:
    Engine() {
        state_.lock()->config.honeypot_paths = {dir_.path().string()};
        // A quiet folder of its own: starting needs something to watch, and
        // changes under test are handed to process() directly.
        std::filesystem::create_directories(dir_ / "watched");
        state_.lock()->config.monitored_paths = {(dir_ / "watched").string()};
    }

    TempDir dir_;
    SharedState state_{make_app_state({}, std::chrono::system_clock::now())};
    RecordingApp app_;
    std::vector<std::string> sent_;
    ProtectionEngine engine_{
        state_, app_, [this](const ThreatEvent& t, const AppConfig&) { sent_.push_back(t.id); }};
};

TEST_F(Engine, ThreatGoesOutInOrderAndIsRecorded) {
    engine_.start_protection();
    engine_.process(change(ChangeKind::Modify, {dir_ / "a.docx", dir_ / "a.docx.locked"}));
    ASSERT_EQ(sent_.size(), 1u);
    ASSERT_EQ(app_.events.size(), 1u);
    EXPECT_EQ(app_.events[0].first, "threat_detected");
    auto s = state_.lock();
    ASSERT_EQ(s->events.size(), 1u);
    EXPECT_EQ(app_.events[0].second, to_json(s->events[0]));
    EXPECT_EQ(sent_[0], s->events[0].id);
    EXPECT_EQ(s->stats.threats_blocked, 1u);
    EXPECT_EQ(s->stats.files_monitored, 1u);
}

TEST_F(Engine, ARepeatWithinTwoSecondsIsJudgedButNotCountedOrNamedTwice) {
    engine_.start_protection();
    // Renamed, then encrypted in place at once: the real write is judged.
    write_file(dir_ / "a.txt", "plain text, plain text, plain text. " + std::string(600, 'x'));
    engine_.process(change(ChangeKind::Modify, {dir_ / "a.txt"}));
    write_file(dir_ / "a.txt", testing::random_bytes_string(8192, 5));
    engine_.process(change(ChangeKind::Modify, {dir_ / "a.txt"}));
    // A listed extension written twice is named once.
    engine_.process(change(ChangeKind::Modify, {dir_ / "b.locked"}));
    engine_.process(change(ChangeKind::Modify, {dir_ / "b.locked"}));
    auto s = state_.lock();
    ASSERT_EQ(s->events.size(), 2u);
    EXPECT_EQ(s->events[0].threat_type, ThreatType::HighEntropyFile);
    EXPECT_EQ(s->events[0].file_path, (dir_ / "a.txt").string());
    EXPECT_EQ(s->events[1].threat_type, ThreatType::RansomwareExtension);
    EXPECT_EQ(s->stats.files_monitored, 2u);
}

TEST_F(Engine, PausedEngineCountsNothing) {
    engine_.start_protection();
    engine_.stop_protection();
    engine_.process(change(ChangeKind::Modify, {dir_ / "b.locked"}));
    EXPECT_EQ(state_.lock()->stats.files_monitored, 0u);
    EXPECT_FALSE(state_.lock()->activity_times.contains("dedup::" + (dir_ / "b.locked").string()));
    engine_.start_protection();
    engine_.process(change(ChangeKind::Modify, {dir_ / "b.locked"}));
    EXPECT_EQ(state_.lock()->stats.threats_blocked, 1u);
}

TEST_F(Engine, EveryHundredthChangeChecksTheDecoysWithoutTelegram) {
    engine_.start_protection();
    write_file(dir_ / std::string(DECOY_FILE_NAME), "altered");
    for (int i = 1; i <= 200; ++i) {
        engine_.process(
            change(ChangeKind::Modify, {dir_ / ("plain" + std::to_string(i) + ".txt")}));
        const auto threats = state_.lock()->stats.threats_blocked;
        EXPECT_EQ(threats, static_cast<std::uint32_t>(i / 100)) << i;
    }
    EXPECT_TRUE(sent_.empty());
    ASSERT_EQ(app_.events.size(), 2u);
    EXPECT_NE(app_.events[0].second.find("HONEYPOT MANIPULADO"), std::string::npos);
}

}  // namespace
}  // namespace brenix
