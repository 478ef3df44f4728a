#include <gtest/gtest.h>

#include <cmath>

#include "engine/file_rules.h"
#include "model/json_text.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using testing::TempDir;
using testing::write_file;

std::string every_byte_value(int times) {
    std::string s;
    for (int t = 0; t < times; ++t)
        for (int v = 0; v < 256; ++v)
            s.push_back(static_cast<char>(v));
    return s;
}

TEST(Entropy, ExactValuesAndMinimumSample) {
    TempDir dir;
    write_file(dir / "uniform", every_byte_value(2));
    write_file(dir / "same", std::string(512, 'a'));
    write_file(dir / "short", testing::random_bytes_string(511));
    write_file(dir / "big", every_byte_value(1000));  // more than 64 KiB: only the head is read
    EXPECT_EQ(file_entropy(dir / "uniform"), 8.0);
    EXPECT_EQ(file_entropy(dir / "same"), 0.0);
    EXPECT_FALSE(file_entropy(dir / "short"));
    EXPECT_EQ(file_entropy(dir / "big"), 8.0);
    EXPECT_FALSE(file_entropy(dir / "missing"));
    EXPECT_FALSE(file_entropy(dir.path()));  // a folder
}

TEST(Entropy, TailBytesAreCounted) {
    // 517 bytes: the 5 bytes after the last full word must count too.
    std::string s(512, 'a');
    s += "bcdef";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    const double p = 512.0 / 517.0, q = 1.0 / 517.0;
    EXPECT_NEAR(shannon_entropy(bytes), -(p * std::log2(p) + 5 * q * std::log2(q)), 1e-12);
}

struct ExtensionCase {
    const char* path;
    const char* fires_with;  // nullptr: does not fire
    friend void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.path; }
};

class ExtensionRule : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionRule, FiresOnListedExtensionsOnly) {
    const auto& c = GetParam();
    // Built as the program builds paths from text, so that a name that is no
    // valid text on this system arrives repaired, as the system would hold it.
    const auto threat = ransomware_extension_rule(platform::path_from_text(c.path));
    if (c.fires_with == nullptr) {
        EXPECT_FALSE(threat);
        return;
    }
    ASSERT_TRUE(threat);
    EXPECT_EQ(threat->threat_type, ThreatType::RansomwareExtension);
    EXPECT_EQ(threat->severity, Severity::Critical);
    EXPECT_EQ(threat->action_taken, ActionTaken::Alerted);
    EXPECT_FALSE(threat->entropy);
    EXPECT_EQ(threat->file_path, json_text::repair_utf8(c.path));
    EXPECT_EQ(threat->description, std::string("🚨 EXTENSIÓN RANSOMWARE detectada: ") +
                                       c.fires_with + " → archivo cifrado por ransomware");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionRule,
    ::testing::Values(
        ExtensionCase{"/d/invoice.pdf.locked", ".locked"},
        ExtensionCase{"/d/INVOICE.PDF.LOCKED", ".locked"}, ExtensionCase{"/d/report.RYK", ".ryk"},
        ExtensionCase{"/d/report.ryk", ".ryk"}, ExtensionCase{"/d/x.Ha3", ".ha3"},
        ExtensionCase{"/d/t.brenix_test_do_not_use", ".brenix_test_do_not_use"},
        ExtensionCase{"/d/..locked", ".locked"}, ExtensionCase{"/d/report.docx", nullptr},
        ExtensionCase{"/d/.locked", nullptr}, ExtensionCase{"/d/locked", nullptr},
        ExtensionCase{"/d/x.", nullptr}, ExtensionCase{"/d/x.locked/..", nullptr},
        ExtensionCase{"/", nullptr}, ExtensionCase{"/d/x.lockedx", nullptr},
        // Full Unicode lower-casing: the Kelvin sign maps to "k".
        ExtensionCase{"/d/x.loc\xE2\x84\xAA"
                      "ed",
                      ".locked"},
        ExtensionCase{"/d/x.\xC3\x89NC", nullptr}, ExtensionCase{"/d/\xFF\xFE.enc", ".enc"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ExtensionRule, LowerCasesNonAsciiLetters) {
    EXPECT_EQ(name_extension("a.b.ÉNC"), "ÉNC");
    EXPECT_EQ(platform::to_lower_unicode("ÉNC.İ"), "énc.i\xCC\x87");
}

class EntropyRules : public ::testing::Test {
  protected:
    // Writes a file whose entropy is just above `bits`.
    std::filesystem::path write_with_entropy(const std::string& name, double bits, unsigned seed) {
        std::string content;
        if (bits > 7.8) {
            content = testing::random_bytes_string(65536, seed);
        } else {
            // 192 equally likely values: log2(192) = 7.58 bits.
            for (int i = 0; i < 192 * 64; ++i)
                content.push_back(static_cast<char>((i * 37 + seed) % 192));
        }
        const auto p = dir_ / name;
        write_file(p, content);
        return p;
    }

    TempDir dir_;
    AppState state_ = make_app_state(AppConfig{}, std::chrono::system_clock::now());
};

TEST_F(EntropyRules, BurstOfMidEntropyFilesIsMassEncryption) {
    const std::uint64_t t = 1'000'000;
    const std::uint64_t times[] = {t, t + 2, t + 4, t + 6, t + 9};
    for (int i = 0; i < 5; ++i) {
        const auto p = write_with_entropy("f" + std::to_string(i), 7.5, static_cast<unsigned>(i));
        const auto threat = entropy_rules(state_, p, times[i]);
        if (i < 4) {
            EXPECT_FALSE(threat) << i;
            continue;
        }
        ASSERT_TRUE(threat);
        EXPECT_EQ(threat->threat_type, ThreatType::MassEncryption);
        EXPECT_EQ(threat->action_taken, ActionTaken::ProcessKilled);
        EXPECT_EQ(threat->description,
                  "🚨 CIFRADO MASIVO: 5 archivos cifrados en 10s en '" + dir_.path().string() + "'");
    }
}

TEST_F(EntropyRules, HighEntropyFilesThenBurst) {
    const std::uint64_t t = 2'000'000;
    for (int i = 0; i < 5; ++i) {
        const auto p =
            write_with_entropy("r" + std::to_string(i), 7.9, static_cast<unsigned>(i + 1));
        const auto threat = entropy_rules(state_, p, t + 2 * static_cast<std::uint64_t>(i));
        ASSERT_TRUE(threat);
        if (i < 4) {
            EXPECT_EQ(threat->threat_type, ThreatType::HighEntropyFile);
            EXPECT_EQ(threat->severity, Severity::Medium);
            EXPECT_EQ(threat->action_taken, ActionTaken::Logged);
            EXPECT_EQ(threat->description,
                      "⚠️ Archivo de alta entropía (8.00 bits): posible cifrado");
        } else {
            EXPECT_EQ(threat->threat_type, ThreatType::MassEncryption);
        }
    }
}

TEST_F(EntropyRules, WindowForgetsOldEntriesAndFoldersDoNotMix) {
    const std::uint64_t t = 3'000'000;
    const auto p = write_with_entropy("m", 7.5, 3);
    // One entry at t, three more, then the fifth at t+10: t has left the window.
    for (std::uint64_t dt : {0, 3, 5, 7})
        EXPECT_FALSE(entropy_rules(state_, p, t + dt));
    EXPECT_FALSE(entropy_rules(state_, p, t + 10));
    EXPECT_EQ(state_.activity_times[dir_.path().string()].size(), 4u);

    TempDir other;
    write_file(other / "o", testing::read_file(p));
    EXPECT_FALSE(entropy_rules(state_, other / "o", t + 10));
    // The same file rewritten keeps adding entries: the fifth within the window fires.
    EXPECT_TRUE(entropy_rules(state_, p, t + 11));
}

TEST_F(EntropyRules, LowEntropyAndUnreadableFilesAddNothing) {
    write_file(dir_ / "text", std::string(4096, 'z'));
    EXPECT_FALSE(entropy_rules(state_, dir_ / "text", 10));
    EXPECT_FALSE(entropy_rules(state_, dir_ / "gone", 10));
    EXPECT_TRUE(state_.activity_times.empty());
}

}  // namespace
}  // namespace brenix
