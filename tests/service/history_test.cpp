// The history database and the threat records it keeps.
#include <gtest/gtest.h>

#include "service/history_store.h"
#include "service/threat_record.h"
#include "support/temp_dir.h"

namespace brenix::testing {
namespace {

ThreatEvent sample(int n) {
    auto e = new_threat_event(ThreatType::HighEntropyFile, Severity::High,
                              "/datos/ñandú " + std::to_string(n) + ".docx", "cifra\"dor", 7.25 + n,
                              ActionTaken::ProcessKilled, "Entropía alta");
    e.process_pid = 4000000000u;
    return e;
}

TEST(HistoryStore, KeepsTheNewestInOrderAcrossReopening) {
    TempDir dir;
    const std::string path = (dir / "history.db").string();
    std::vector<ThreatEvent> written;
    {
        auto store = HistoryStore::open(path, /*retention=*/5);
        ASSERT_TRUE(store) << store.error();
        for (int batch = 0; batch < 3; ++batch) {
            std::vector<std::string> records;
            for (int i = 0; i < 3; ++i) {
                written.push_back(sample(batch * 3 + i));
                records.push_back(to_json(written.back()));
            }
            ASSERT_TRUE((*store)->append(records));
        }
        EXPECT_EQ((*store)->size(), 5u);
    }
    auto store = HistoryStore::open(path, 5);
    ASSERT_TRUE(store);
    const auto newest = (*store)->newest(3);
    ASSERT_TRUE(newest);
    EXPECT_EQ(*newest, std::vector<ThreatEvent>(written.end() - 3, written.end()));
    EXPECT_EQ((*store)->newest(500)->size(), 5u);

    // A new version of a kept record replaces it in place; one of a record
    // no longer kept changes nothing.
    written[7].action_taken = ActionTaken::Alerted;
    written[7].description += " — proceso reanudado: x (PID 1)";
    ThreatEvent gone = written[0];
    gone.description = "cambiado";
    ASSERT_TRUE((*store)->append({}, {to_json(written[7]), to_json(gone)}));
    EXPECT_EQ(*(*store)->newest(3), std::vector<ThreatEvent>(written.end() - 3, written.end()));
    EXPECT_EQ((*store)->size(), 5u);
    ASSERT_TRUE((*store)->clear());
    EXPECT_TRUE((*store)->newest(500)->empty());
}

TEST(HistoryStore, SkipsUnreadableRowsAndFailsClearlyOnABadPath) {
    TempDir dir;
    auto store = HistoryStore::open((dir / "h.db").string());
    ASSERT_TRUE(store);
    const ThreatEvent good = sample(1);
    ASSERT_TRUE((*store)->append({"{\"id\":1}", "no json", to_json(good)}));
    EXPECT_EQ(*(*store)->newest(10), std::vector<ThreatEvent>{good});

    auto missing = HistoryStore::open((dir / "no" / "existe" / "h.db").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("historial: no se pudo abrir")) << missing.error();
}

TEST(ThreatRecord, ReadsBackWhatToJsonWrites) {
    ThreatEvent bare =
        new_threat_event(ThreatType::RansomwareExtension, Severity::Critical, "/x.locked",
                         std::nullopt, std::nullopt, ActionTaken::Alerted, "d");
    for (const ThreatEvent& e : {sample(2), bare}) {
        EXPECT_EQ(threat_from_json_text(to_json(e)), e);
    }
    EXPECT_FALSE(threat_from_json_text("{\"id\":\"a\"}"));
    EXPECT_FALSE(threat_from_json_text("[]"));
}

}  // namespace
}  // namespace brenix::testing
