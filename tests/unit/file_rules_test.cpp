#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/json_text.h"
#include "engine/file_rules.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using testing::TempDir;
using testing::write_file;

std::string fixed(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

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

std::string words(std::size_t size, unsigned seed = 1) {
    static const char* w[] = {"factura", "importe", "cliente", "pedido", "total", "fecha"};
    std::string s;
    unsigned x = seed;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        s += w[(x >> 16) % 6];
        s += ' ';
    }
    s.resize(size);
    return s;
}

// `text` with the byte range [from, from + n) replaced by random bytes.
std::string scrambled(std::string text, std::size_t from, std::size_t n, unsigned seed = 9) {
    const std::string noise = testing::random_bytes_string(n, seed);
    text.replace(from, n, noise);
    return text;
}

// Base64 lines, as in a PEM key or a mail attachment.
std::string base64_lines(std::size_t size, unsigned seed) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string noise = testing::random_bytes_string(size, seed);
    std::string s;
    for (std::size_t i = 0; s.size() < size; ++i) {
        s += alphabet[static_cast<unsigned char>(noise[i]) % 64];
        if (s.size() % 65 == 64) s += '\n';
    }
    s.resize(size);
    return s;
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// A small PNG as image editors write them: signature, header and text
// chunks in its first 512 bytes, then compressed pixels and the end chunk.
// The chunk checksums are not checked by the guard and left zero.
std::string small_png(std::size_t pixels) {
    auto chunk = [](std::string_view type, const std::string& data) {
        return be32(static_cast<std::uint32_t>(data.size())) + std::string(type) + data +
               std::string(4, '\0');
    };
    std::string png = "\x89PNG\r\n\x1A\n";
    png += chunk("IHDR", be32(200) + be32(150) + std::string("\x08\x02\0\0\0", 5));
    png += chunk("tEXt", "date:create\0" + words(430 - png.size()));
    png += chunk("IDAT", testing::random_bytes_string(pixels, 5));
    png += chunk("IEND", "");
    return png;
}

TEST(JudgeFile, SamplesShowPartialEncryption) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        ContentClass expected;
    };
    const std::string big = words(1 << 20);
    const Case cases[] = {
        {"text", words(20000), ContentClass::Plain},
        {"random", testing::random_bytes_string(20000, 2), ContentClass::NearRandom},
        // Only the first 4 KiB, or all but the first 512 bytes.
        {"head4k", scrambled(words(20000), 0, 4096), ContentClass::Partial},
        {"keep-header", scrambled(words(20000), 512, 20000 - 512), ContentClass::Partial},
        {"small head4k", scrambled(words(3000), 0, 3000), ContentClass::NearRandom},
        // 1 MiB: only the middle and the end samples hold ciphertext.
        {"middle of a large file", scrambled(big, (1 << 19) - 8192, 16384), ContentClass::Partial},
        {"end of a large file", scrambled(big, (1 << 20) - 4096, 4096), ContentClass::Partial},
        {"untouched large file", big, ContentClass::Plain},
        // Files shorter than a block with their first 512 bytes kept: only
        // the bytes past those show the cipher, from 256 of them on.
        {"short keep-header", scrambled(words(1100), 512, 588), ContentClass::Partial},
        {"shortest keep-header judged", scrambled(words(768), 512, 256), ContentClass::Partial},
        {"keep-header, too little after", scrambled(words(700), 512, 188), ContentClass::Plain},
        {"3 KiB keep-header", scrambled(words(3000), 512, 2488), ContentClass::Partial},
        {"png", small_png(500), ContentClass::KnownFormat},
        {"png header kept", scrambled(small_png(500), 512, small_png(500).size() - 512),
         ContentClass::Partial},
        // Short files with no cipher in them stay as they were.
        {"short text", words(1100), ContentClass::Plain},
        {"short base64", base64_lines(3000, 3), ContentClass::Plain},
        {"text header, base64 body", words(512) + base64_lines(1500, 4), ContentClass::Plain},
        {"short random", testing::random_bytes_string(1100, 6), ContentClass::NearRandom},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, c.content);
        const auto j = judge_file(dir / c.name);
        ASSERT_TRUE(j && *j) << c.name;
        EXPECT_EQ((*j)->content, c.expected) << c.name;
    }
    // The record keeps the Shannon entropy of what was read.
    write_file(dir / "uniform", every_byte_value(2));
    EXPECT_EQ((*judge_file(dir / "uniform"))->entropy, 8.0);
    write_file(dir / "short", testing::random_bytes_string(511));
    EXPECT_FALSE(*judge_file(dir / "short"));
    EXPECT_FALSE(judge_file(dir / "missing"));
}

class EntropyRules : public ::testing::Test {
  protected:
    EntropyRules() { state_.config.monitored_paths = {dir_.path().string()}; }

    std::optional<ThreatEvent> write_and_judge(const std::string& name, const std::string& content,
                                               std::uint64_t now,
                                               std::optional<std::uint32_t> pid = std::nullopt) {
        std::filesystem::create_directories((dir_ / name).parent_path());
        write_file(dir_ / name, content);
        return entropy_rules(state_, dir_ / name, now, pid);
    }

    std::string cipher(unsigned seed) { return testing::random_bytes_string(16384, seed); }

    TempDir dir_;
    AppState state_ = make_app_state(AppConfig{}, std::chrono::system_clock::now());
};

TEST_F(EntropyRules, OnlyAChangeOfClassIsAThreat) {
    // What the file held before comes from the last judgement, else from
    // the name it was copied from, else from its extension.
    struct Step {
        const char* name;
        std::string content;
        bool threat;
    };
    const Step steps[] = {
        {"notes.txt", cipher(1), true},                       // no history: ".txt" promises text
        {"vault.kdbx", cipher(2), false},                     // nothing promised
        {"vault.kdbx", cipher(3), false},                     // near-random stays near-random
        {"report.docx.qwerty", cipher(4), true},              // copied from a ".docx"
        {"draft", words(8000), false},                        // remembered as text...
        {"draft.x1y2z3", cipher(5), true},                    // ...so its encrypted copy is named
        {"draft", cipher(6), true},                           // and so is the file itself
        {"draft", cipher(7), false},                          // but only once
        {"plan.csv", scrambled(words(9000), 0, 4096), true},  // first 4 KiB only
        {"letter.txt", words(9000), false},
        {"letter.txt", words(9000, 3), false},
    };
    std::uint64_t now = 1000;
    for (const auto& step : steps) {
        // Far apart, so that no mass rule joins in.
        now += kSlowAttackWindowSeconds;
        const auto t = write_and_judge(step.name, step.content, now);
        EXPECT_EQ(t.has_value(), step.threat) << step.name;
        if (!t) continue;
        EXPECT_EQ(t->threat_type, ThreatType::HighEntropyFile);
        EXPECT_EQ(t->severity, Severity::Medium);
        EXPECT_EQ(t->action_taken, ActionTaken::Logged);
        EXPECT_EQ(t->file_path, (dir_ / step.name).string());
        ASSERT_TRUE(t->entropy);
        EXPECT_EQ(t->description, "⚠️ Archivo de alta entropía (" + fixed(*t->entropy) +
                                      " bits): posible cifrado");
    }
}

TEST_F(EntropyRules, MassEncryptionCountsDistinctFilesPerTreeOrProcess) {
    const std::uint64_t t = 1'000'000;
    // The same file rewritten five times is one file.
    for (std::uint64_t i = 0; i < 5; ++i) {
        const auto threat = write_and_judge("same.txt", i % 2 ? words(5000) : cipher(10), t + i);
        if (threat) {
            EXPECT_EQ(threat->threat_type, ThreatType::HighEntropyFile);
        }
    }
    // Five distinct files in subfolders of one tree within 10 s.
    for (int i = 0; i < 5; ++i) {
        const auto threat = write_and_judge("sub" + std::to_string(i) + "/d.txt",
                                            cipher(20 + static_cast<unsigned>(i)),
                                            t + 100 + 2 * static_cast<std::uint64_t>(i));
        ASSERT_TRUE(threat) << i;
        // "same.txt" still counts in the 600-s window: the 4th file here is its 5th.
        EXPECT_EQ(threat->threat_type,
                  i < 3 ? ThreatType::HighEntropyFile : ThreatType::MassEncryption)
            << i;
    }
    const auto last = *write_and_judge("sub9/e.txt", cipher(30), t + 109);
    EXPECT_EQ(last.severity, Severity::Critical);
    EXPECT_EQ(last.action_taken, ActionTaken::ProcessKilled);
    EXPECT_EQ(last.description,
              "🚨 CIFRADO MASIVO: 6 archivos cifrados en 10s en '" + dir_.path().string() + "'");

    // Per process when the writer is known: two processes do not add up
    // (ids no system gives, so that no real process and parent are looked at).
    const std::uint64_t u = t + 10'000;
    for (int i = 0; i < 8; ++i) {
        const auto pid = static_cast<std::uint32_t>(4'000'000'000u + i % 2);
        const auto threat = write_and_judge("p" + std::to_string(i) + ".txt",
                                            cipher(40 + static_cast<unsigned>(i)), u, pid);
        ASSERT_TRUE(threat);
        EXPECT_EQ(threat->threat_type, ThreatType::HighEntropyFile) << i;
    }
    const auto fifth = write_and_judge("p8.txt", cipher(50), u, 4'000'000'000u);
    EXPECT_EQ(fifth->threat_type, ThreatType::MassEncryption);
}

TEST_F(EntropyRules, SlowAttackIsCaughtWithinTenMinutes) {
    const std::uint64_t t = 2'000'000;
    // One file a minute: never 5 in 10 s, the fifth within 600 s.
    for (int i = 0; i < 5; ++i) {
        const auto threat =
            write_and_judge("s" + std::to_string(i) + ".txt", cipher(60 + static_cast<unsigned>(i)),
                            t + 60 * static_cast<std::uint64_t>(i));
        ASSERT_TRUE(threat);
        if (i < 4) {
            EXPECT_EQ(threat->threat_type, ThreatType::HighEntropyFile) << i;
            continue;
        }
        EXPECT_EQ(threat->threat_type, ThreatType::MassEncryption);
        EXPECT_EQ(threat->description, "🚨 CIFRADO MASIVO: 5 archivos cifrados en 600s en '" +
                                           dir_.path().string() + "'");
    }
    // Ten minutes after the first, it has left the window.
    prune_turned_files(state_, t + 600 + 60 * 4);
    const auto later = write_and_judge("s5.txt", cipher(70), t + 600 + 60 * 4);
    EXPECT_EQ(later->threat_type, ThreatType::HighEntropyFile);
}

// A file read while someone still writes it is judged again at the writer's
// close (an image converter closes its new file and opens it again to fill
// it: read in between, the image is cut short and looks scrambled), not
// dropped; another such file of the same writer meanwhile is judged as it
// is, so that holding files open does not keep them from the rules.
TEST_F(EntropyRules, AFileStillBeingWrittenIsJudgedAtItsWritersClose) {
    const auto photo = dir_ / "IMG_1.png";
    const auto held = dir_ / "IMG_2.png";
    const auto left = dir_ / "IMG_3.png";
    std::uint64_t now = 1000;
    std::ofstream converting(photo, std::ios::binary);
    converting << small_png(500).substr(0, 600) << cipher(1) << std::flush;
    EXPECT_FALSE(entropy_rules(state_, photo, ++now)) << "judged cut short";
    std::ofstream holding(held, std::ios::binary);
    holding << cipher(2) << std::flush;
    EXPECT_TRUE(entropy_rules(state_, held, ++now)) << "a second file waited too";
    converting.close();
    write_file(photo, small_png(500));
    EXPECT_FALSE(entropy_rules(state_, photo, ++now));
    holding.close();

    std::ofstream writing(left, std::ios::binary);
    writing << cipher(3) << std::flush;
    EXPECT_FALSE(entropy_rules(state_, left, ++now));
    writing.close();
    const auto t = entropy_rules(state_, left, ++now);
    ASSERT_TRUE(t) << "dropped";
    EXPECT_EQ(t->threat_type, ThreatType::HighEntropyFile);
}

TEST_F(EntropyRules, UnreadableFilesAddNothing) {
    EXPECT_FALSE(entropy_rules(state_, dir_ / "gone.txt", 10));
    EXPECT_EQ(state_.content.classes.size(), 0u);
    EXPECT_TRUE(state_.content.turned.empty());
}

TEST(PathClassMemory, ForgetsTheLeastRecentlyJudgedPath) {
    PathClassMemory memory(2);
    memory.remember("a", ContentClass::Plain);
    memory.remember("b", ContentClass::NearRandom);
    memory.remember("a", ContentClass::KnownFormat);  // "a" is now the most recent
    memory.remember("c", ContentClass::Plain);
    EXPECT_EQ(memory.find("a"), ContentClass::KnownFormat);
    EXPECT_FALSE(memory.find("b"));
    EXPECT_EQ(memory.find("c"), ContentClass::Plain);
    EXPECT_EQ(memory.size(), 2u);
}

}  // namespace
}  // namespace brenix
