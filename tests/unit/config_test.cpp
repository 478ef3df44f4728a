#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.h"
#include "model/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using testing::IsolatedHome;
using testing::LogCapture;
using testing::read_file;
using testing::write_file;

constexpr const char* kGoodFile = R"({
  "telegram_token": null,
  "telegram_chat_id": "-100123456789",
  "protection_active": true,
  "auto_kill_process": false,
  "monitored_paths": [
    "/srv/a"
  ],
  "honeypot_paths": [],
  "start_with_windows": true
})";

// The keys added after the first seven, as a save writes them.
constexpr const char* kPreservationKeys = R"(,
  "preservation_enabled": true,
  "preservation_size_limit_mb": 64,
  "preservation_vault_cap_mb": 0,
  "preservation_retention_days": 7,
  "preservation_vault_folders": []
})";

std::string with_preservation(const std::string& file,
                              const std::string& keys = kPreservationKeys) {
    return file.substr(0, file.size() - 2) + keys;
}

struct UnusableFile {
    const char* name;
    std::string bytes;
    friend void PrintTo(const UnusableFile& c, std::ostream* os) { *os << c.name; }
};

class UnusableSettings : public ::testing::TestWithParam<UnusableFile> {};

TEST_P(UnusableSettings, GiveDefaultsAndLeaveTheFileAlone) {
    IsolatedHome home;
    write_file(home.config_file(), GetParam().bytes);
    EXPECT_EQ(load_config(), default_config());
    EXPECT_EQ(read_file(home.config_file()), GetParam().bytes);
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableSettings,
    ::testing::Values(
        UnusableFile{"empty", ""},
        UnusableFile{"not_utf8", replace(kGoodFile, "/srv/a", "/srv/\xFF")},
        UnusableFile{"byte_order_mark", std::string("\xEF\xBB\xBF") + kGoodFile},
        UnusableFile{"not_json", "protection_active = true"},
        UnusableFile{"not_an_object", "[1,2,3]"},
        UnusableFile{"duplicate_key",
                     replace(kGoodFile, "\"start_with_windows\": true",
                             "\"start_with_windows\": true, \"start_with_windows\": false")},
        UnusableFile{"string_for_boolean", replace(kGoodFile, "\"protection_active\": true",
                                                   "\"protection_active\": \"true\"")},
        UnusableFile{"number_in_path_list", replace(kGoodFile, "\"/srv/a\"", "\"/srv/a\", 3")},
        UnusableFile{"missing_key", replace(kGoodFile, "\"auto_kill_process\": false,", "")},
        UnusableFile{"trailing_text", std::string(kGoodFile) + "\n}"},
        UnusableFile{"negative_size_limit",
                     with_preservation(kGoodFile, ",\n  \"preservation_size_limit_mb\": -1\n}")},
        UnusableFile{"zero_retention",
                     with_preservation(kGoodFile, ",\n  \"preservation_retention_days\": 0\n}")},
        UnusableFile{"text_for_preservation_flag",
                     with_preservation(kGoodFile, ",\n  \"preservation_enabled\": \"no\"\n}")},
        UnusableFile{"deep_nesting", std::string(100000, '[') + std::string(100000, ']')},
        UnusableFile{"garbage", testing::random_bytes_string(1 << 20, 7)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Config, ReadsAGoodFileAndSkipsUnknownKeys) {
    IsolatedHome home;
    write_file(home.config_file(),
               replace(kGoodFile, "{", R"({"future": {"nested": [1, {"x": null}]}, "v": 2,)"));
    const AppConfig c = load_config();
    EXPECT_FALSE(c.telegram_token);
    EXPECT_EQ(c.telegram_chat_id, "-100123456789");
    EXPECT_TRUE(c.protection_active);
    EXPECT_FALSE(c.auto_kill_process);
    EXPECT_EQ(c.monitored_paths, std::vector<std::string>{"/srv/a"});
    EXPECT_TRUE(c.honeypot_paths.empty());
    EXPECT_TRUE(c.start_with_windows);

    // A file from before preservation existed: its defaults.
    EXPECT_EQ(c.preservation_enabled, AppConfig{}.preservation_enabled);
    EXPECT_EQ(c.preservation_size_limit_mb, 64u);

    // The next save drops the unknown keys and writes the exact layout, the
    // preservation keys after the others.
    ASSERT_TRUE(save_config(c));
    EXPECT_EQ(read_file(home.config_file()), with_preservation(kGoodFile));
}

TEST(Config, PreservationSettingsRoundTrip) {
    IsolatedHome home;
    write_file(home.config_file(), with_preservation(kGoodFile, R"(,
  "preservation_enabled": false,
  "preservation_size_limit_mb": 8,
  "preservation_vault_cap_mb": 512,
  "preservation_retention_days": 2,
  "preservation_vault_folders": [
    "/srv/vault"
  ]
})"));
    const AppConfig c = load_config();
    EXPECT_FALSE(c.preservation_enabled);
    EXPECT_EQ(c.preservation_size_limit_mb, 8u);
    EXPECT_EQ(c.preservation_vault_cap_mb, 512u);
    EXPECT_EQ(c.preservation_retention_days, 2u);
    EXPECT_EQ(c.preservation_vault_folders, std::vector<std::string>{"/srv/vault"});
    auto again = parse_config_text(config_to_json(c));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c);
}

TEST(Config, TrustedProgramsAreWrittenLastAndReadLeniently) {
    IsolatedHome home;
    const std::string with_list = replace(kGoodFile, "\"start_with_windows\": true",
                                          "\"start_with_windows\": true,\n  \"trusted_programs\": "
                                          "[\n    \"/usr/bin/rsync\",\n    \"/opt/b/backup\"\n  ]");
    write_file(home.config_file(), with_list);
    AppConfig c = load_config();
    EXPECT_EQ(c.trusted_programs, (std::vector<std::string>{"/usr/bin/rsync", "/opt/b/backup"}));
    ASSERT_TRUE(save_config(c));
    // Right after start_with_windows, before the keys added after it.
    EXPECT_NE(read_file(home.config_file())
                  .find("\"start_with_windows\": true,\n  \"trusted_programs\": [\n    "
                        "\"/usr/bin/rsync\",\n    \"/opt/b/backup\"\n  ],\n  \"preservation"),
              std::string::npos)
        << read_file(home.config_file());

    // A list of the wrong shape costs only the list, not the file.
    for (const char* bad : {"7", "\"/usr/bin/rsync\"", "[1, \"/bin/tar\", null]"}) {
        write_file(
            home.config_file(),
            replace(kGoodFile, "\"start_with_windows\": true",
                    std::string("\"start_with_windows\": true, \"trusted_programs\": ") + bad));
        c = load_config();
        EXPECT_TRUE(c.start_with_windows) << bad;
        EXPECT_EQ(c.trusted_programs, std::string_view(bad).starts_with("[")
                                          ? std::vector<std::string>{"/bin/tar"}
                                          : std::vector<std::string>{})
            << bad;
    }
}

TEST(Config, MissingTokenKeyReadsAsAbsentAndSavesAsNull) {
    IsolatedHome home;
    write_file(home.config_file(), replace(kGoodFile, "\"telegram_token\": null,", ""));
    const AppConfig c = load_config();
    EXPECT_FALSE(c.telegram_token);
    ASSERT_TRUE(save_config(c));
    EXPECT_NE(read_file(home.config_file()).find("\"telegram_token\": null,"), std::string::npos);
}

TEST(Config, TokenIsStoredProtectedAndReadsBack) {
    IsolatedHome home;
    AppConfig c = default_config();
    c.telegram_token = "123456:ABC-secret_token";
    c.monitored_paths = {"C:\\Users\\ana\\Documents", ""};
    ASSERT_TRUE(save_config(c));
    const std::string text = read_file(home.config_file());
    EXPECT_EQ(text.find("ABC-secret_token"), std::string::npos);
    EXPECT_NE(text.find(R"("C:\\Users\\ana\\Documents")"), std::string::npos);
    EXPECT_EQ(load_config(), c);
}

TEST(Config, TokenThatDoesNotLookSealedLoadsAsWritten) {
    IsolatedHome home;
    // A file edited by hand: the plain token, or Base64 too short to be sealed.
    for (const std::string& token :
         {std::string("123456:ABC-plain_token"), base64::encode("short"), std::string("")}) {
        write_file(home.config_file(), replace(kGoodFile, "\"telegram_token\": null",
                                               "\"telegram_token\": \"" + token + "\""));
        EXPECT_EQ(load_config().telegram_token, token);
        EXPECT_FALSE(token_unreadable());
    }
}

// A sealed token that no longer opens is the only copy of the token: it is
// reported, never used, and kept on disk exactly as it was until a new token
// is entered.
TEST(Config, SealedTokenThatDoesNotOpenIsKeptAsItStandsAndReported) {
    IsolatedHome home;
    AppConfig c = default_config();
    c.telegram_token = "123456:ABC-secret_token";
    ASSERT_TRUE(save_config(c));
    const std::string text = read_file(home.config_file());
    const std::string stored = Json::parse(text)["telegram_token"];
    auto sealed = base64::decode(stored);
    ASSERT_TRUE(sealed);
    (*sealed)[sealed->size() - 4] = static_cast<char>((*sealed)[sealed->size() - 4] ^ 0x5A);
    const std::string tampered = base64::encode(*sealed);
    write_file(home.config_file(), replace(text, stored, tampered));

    LogCapture log;
    AppConfig loaded = load_config();
    EXPECT_FALSE(loaded.telegram_token);
    EXPECT_TRUE(token_unreadable());
    EXPECT_EQ(config_to_json(loaded).find(tampered), std::string::npos);
    (void)load_config();
    const std::string logged = log.text();
    EXPECT_EQ(logged.find("error Token de Telegram ilegible: "), 0u) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;

    // Saves without a token, null or empty, write the stored text back.
    loaded.protection_active = !loaded.protection_active;
    for (const auto& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        loaded.telegram_token = none;
        ASSERT_TRUE(save_config(loaded));
        const Json saved = Json::parse(read_file(home.config_file()));
        EXPECT_EQ(saved["telegram_token"], tampered);
        EXPECT_EQ(saved["protection_active"], loaded.protection_active);
        EXPECT_TRUE(token_unreadable());
    }

    // A new token replaces it for good.
    loaded.telegram_token = "654321:NEW-token";
    ASSERT_TRUE(save_config(loaded));
    EXPECT_FALSE(token_unreadable());
    EXPECT_EQ(read_file(home.config_file()).find(tampered), std::string::npos);
    EXPECT_EQ(load_config().telegram_token, "654321:NEW-token");
    EXPECT_FALSE(token_unreadable());
}

TEST(Config, FailedWriteIsReportedAndLeavesTheOldFile) {
    IsolatedHome home;
    write_file(home.config_file(), kGoodFile);
    std::filesystem::permissions(home.config_file(), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::group_read);
    AppConfig c = default_config();
    const Status saved = save_config(c);
    EXPECT_FALSE(saved);
    EXPECT_NE(saved.error().find("config.json"), std::string::npos);
    EXPECT_EQ(read_file(home.config_file()), kGoodFile);
}

TEST(Config, SettingsFolderThatIsAFileFailsTheSave) {
    IsolatedHome home;
    write_file(home.config_file().parent_path(), "not a folder");
    EXPECT_FALSE(save_config(default_config()));
    EXPECT_EQ(load_config(), default_config());
}

TEST(Config, CompactFormForCommands) {
    AppConfig c;
    c.telegram_token = "";
    c.monitored_paths = {"/a"};
    EXPECT_EQ(config_to_json(c),
              R"({"telegram_token":"","telegram_chat_id":null,"protection_active":false,)"
              R"("auto_kill_process":true,"monitored_paths":["/a"],"honeypot_paths":[],)"
              R"("start_with_windows":false,"trusted_programs":[],"preservation_enabled":true,)"
              R"("preservation_size_limit_mb":64,"preservation_vault_cap_mb":0,)"
              R"("preservation_retention_days":7,"preservation_vault_folders":[]})");
    auto parsed = parse_config_text(config_to_json(c));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c);
}

TEST(Base64, RoundTripAndStrictDecoding) {
    for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        EXPECT_EQ(base64::decode(base64::encode(s)), s);
    }
    EXPECT_EQ(base64::encode("foobar"), "Zm9vYmFy");
    for (const char* bad : {"Zm9", "Zm=v", "Zm9v!A==", "=AAA", "Zg==Zg=="}) {
        EXPECT_FALSE(base64::decode(bad)) << bad;
    }
}

}  // namespace
}  // namespace brenix
