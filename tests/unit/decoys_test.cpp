#include <gtest/gtest.h>

#include "engine/decoys.h"
#include "platform/digest.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class Decoys : public ::testing::Test {
  protected:
    AppState state_ = make_app_state(AppConfig{}, std::chrono::system_clock::now());
    TempDir a_, b_;
};

TEST_F(Decoys, ContentIsTheFixed108Bytes) {
    const std::string bytes(reinterpret_cast<const char*>(DECOY_CONTENT.data()),
                            DECOY_CONTENT.size());
    EXPECT_EQ(bytes.size(), 108u);
    EXPECT_EQ(bytes.substr(0, 10), std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10));
    EXPECT_EQ(
        bytes.substr(10),
        std::string("BrenixSecurity Protected Document\0Do not modify - Sistema de proteccion "
                    "activo\0BRENIX_HONEYPOT_V1\0",
                    98));
}

TEST_F(Decoys, DeployWritesMissingDecoysAndKeepsExistingOnes) {
    testing::LogCapture log;
    state_.config.honeypot_paths = {a_.path().string(), (b_ / "missing").string()};
    deploy_decoys(state_);
    const auto decoy = a_ / std::string(DECOY_FILE_NAME);
    ASSERT_TRUE(fs::exists(decoy));
    EXPECT_EQ(read_file(decoy).size(), 108u);
    EXPECT_EQ(state_.stats.honeypots_active, 1u);
    EXPECT_EQ(state_.honeypot_hashes.at(decoy.string()).sha256, *platform::file_sha256_hex(decoy));
    EXPECT_EQ(state_.honeypot_hashes.at(decoy.string()).size, 108u);
    EXPECT_EQ(state_.honeypot_hashes.size(), 1u);
    EXPECT_NE(log.text().find("info Honeypots desplegados: 1\n"), std::string::npos);

    // An edited decoy is kept and becomes the new reference at the next start.
    write_file(decoy, "edited by the user");
    deploy_decoys(state_);
    EXPECT_EQ(read_file(decoy), "edited by the user");
    EXPECT_EQ(state_.honeypot_hashes.at(decoy.string()).sha256, *platform::file_sha256_hex(decoy));
    EXPECT_FALSE(check_decoys(state_));
}

TEST_F(Decoys, CheckReportsTheFirstAlteredDecoyEveryTime) {
    state_.config.honeypot_paths = {a_.path().string(), b_.path().string()};
    deploy_decoys(state_);
    EXPECT_FALSE(check_decoys(state_));
    write_file(b_ / std::string(DECOY_FILE_NAME), "encrypted b");
    write_file(a_ / std::string(DECOY_FILE_NAME), "encrypted a");
    for (int round = 1; round <= 2; ++round) {
        const auto threat = check_decoys(state_);
        ASSERT_TRUE(threat);
        EXPECT_EQ(threat->file_path, (a_ / std::string(DECOY_FILE_NAME)).string());
        EXPECT_EQ(threat->threat_type, ThreatType::HoneypotTriggered);
        EXPECT_EQ(threat->severity, Severity::Critical);
        EXPECT_EQ(threat->description,
                  "🚨 HONEYPOT MANIPULADO: Archivo señuelo modificado por proceso externo");
        EXPECT_EQ(state_.stats.threats_blocked, static_cast<std::uint32_t>(round));
    }
    // A missing decoy is skipped; the next altered one is found.
    fs::remove(a_ / std::string(DECOY_FILE_NAME));
    EXPECT_EQ(check_decoys(state_)->file_path, (b_ / std::string(DECOY_FILE_NAME)).string());
}

TEST_F(Decoys, SameSizeOrOneByteMoreIsAnAlteration) {
    state_.config.honeypot_paths = {a_.path().string()};
    deploy_decoys(state_);
    const auto decoy = a_ / std::string(DECOY_FILE_NAME);
    const std::string original = read_file(decoy);
    for (const std::string& altered :
         {std::string(original.size(), 'x'), original + "!", original.substr(1)}) {
        write_file(decoy, altered);
        EXPECT_TRUE(check_decoys(state_)) << altered.size() << " bytes";
    }
    write_file(decoy, original);
    EXPECT_FALSE(check_decoys(state_));
}

// A decoy blown up to 10 GB (sparse: no disk needed) must neither be hashed
// under the state lock at every check nor at the next start.
TEST_F(Decoys, HugeDecoyIsJudgedBySizeWithoutBeingRead) {
    testing::LogCapture log;
    state_.config.honeypot_paths = {a_.path().string()};
    deploy_decoys(state_);
    const auto decoy = a_ / std::string(DECOY_FILE_NAME);
    constexpr std::uintmax_t kHuge = 10ull << 30;
    fs::resize_file(decoy, kHuge);

    const auto start = std::chrono::steady_clock::now();
    const auto threat = check_decoys(state_);
    ASSERT_TRUE(threat);
    EXPECT_EQ(threat->file_path, decoy.string());

    // Far too large to be ours: kept as it is, neither fingerprinted nor
    // counted, its earlier fingerprint dropped.
    deploy_decoys(state_);
    deploy_decoys(state_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(fs::file_size(decoy), kHuge);
    EXPECT_EQ(state_.stats.honeypots_active, 0u);
    EXPECT_TRUE(state_.honeypot_hashes.empty());
    EXPECT_FALSE(check_decoys(state_));
    const std::string text = log.text();
    const std::string warning = "warning Señuelo no desplegado: " + decoy.string();
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << "warned twice:\n" << text;
}

TEST(DecoyRule, FiresOnChangeRenameOrDeleteOfTheExactName) {
    const fs::path decoy = "/any/folder/!brenix_protected.docx";
    EXPECT_TRUE(decoy_touched_rule(decoy, ChangeKind::Modify));
    EXPECT_TRUE(decoy_touched_rule(decoy, ChangeKind::Remove));
    for (auto kind : {ChangeKind::Create, ChangeKind::Any, ChangeKind::Access, ChangeKind::Other}) {
        EXPECT_FALSE(decoy_touched_rule(decoy, kind));
    }
    EXPECT_FALSE(decoy_touched_rule("/f/!BRENIX_PROTECTED.DOCX", ChangeKind::Modify));
    EXPECT_FALSE(decoy_touched_rule("/f/x!brenix_protected.docx", ChangeKind::Modify));
    EXPECT_EQ(decoy_touched_rule(decoy, ChangeKind::Modify)->description,
              "🚨 HONEYPOT ACTIVADO: Un proceso ha intentado modificar un archivo señuelo. "
              "Ransomware detectado.");
}

}  // namespace
}  // namespace brenix
