// Where the settings live on Windows, and the token sealed by the user's data
// protection service.
#include <windows.h>
// wincrypt.h needs the base types of windows.h first.
#include <wincrypt.h>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "model/config.h"
#include "model/json_reader.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using testing::IsolatedHome;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// Sets a variable to raw UTF-16 (which may be no valid text) for the scope.
class RawEnv {
  public:
    RawEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
        wchar_t old[32768];
        const DWORD n = ::GetEnvironmentVariableW(name, old, 32768);
        if (n > 0 && n < 32768) old_ = std::wstring(old, n);
        ::SetEnvironmentVariableW(name, value.c_str());
    }
    ~RawEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    RawEnv(const RawEnv&) = delete;
    RawEnv& operator=(const RawEnv&) = delete;

  private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

std::vector<std::string> under(const std::string& home, std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names)
        out.push_back(home + "\\" + n);
    return out;
}

TEST(WindowsSettings, PathsComeFromAppDataAndUserProfile) {
    ScopedEnv appdata("APPDATA", "C:\\Users\\Ana Pérez\\AppData\\Roaming");
    ScopedEnv profile("USERPROFILE", "C:\\Users\\Ana Pérez");
    EXPECT_EQ(config_path(),
              "C:\\Users\\Ana Pérez\\AppData\\Roaming\\com.brenix.davevezorizoro\\config.json");
    const AppConfig c = default_config();
    EXPECT_EQ(c.monitored_paths, under("C:\\Users\\Ana Pérez", {"Documents", "Desktop", "Downloads",
                                                                "Pictures", "Videos"}));
    EXPECT_EQ(c.honeypot_paths, under("C:\\Users\\Ana Pérez", {"Documents", "Desktop"}));
}

TEST(WindowsSettings, UnsetOrNonUnicodeVariablesReadAsEmpty) {
    {
        ScopedEnv appdata("APPDATA", std::nullopt);
        ScopedEnv profile("USERPROFILE", std::nullopt);
        EXPECT_EQ(config_path(), "\\com.brenix.davevezorizoro\\config.json");
        EXPECT_EQ(default_config().honeypot_paths, under("", {"Documents", "Desktop"}));
    }
    // A lone surrogate makes the value no Unicode text at all.
    RawEnv appdata(L"APPDATA", L"C:\\Users\\x\xD800y");
    RawEnv profile(L"USERPROFILE", L"C:\\Users\\x\xDC00");
    EXPECT_EQ(config_path(), "\\com.brenix.davevezorizoro\\config.json");
    EXPECT_EQ(default_config().monitored_paths[4], "\\Videos");
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
}

TEST(WindowsSettings, TokenIsSealedForTheUserAndATamperedSealLoadsAsWritten) {
    IsolatedHome home;
    AppConfig c = default_config();
    c.telegram_token = "123456:ABC-secret_token";
    ASSERT_TRUE(save_config(c));
    const std::string text = read_file(home.config_file());
    EXPECT_EQ(text.find("ABC-secret"), std::string::npos) << text;

    // The stored form is the Base64 of a seal that the service opens for this user.
    const std::string stored = Json::parse(text)["telegram_token"];
    auto sealed = base64::decode(stored);
    ASSERT_TRUE(sealed);
    DATA_BLOB in{static_cast<DWORD>(sealed->size()), reinterpret_cast<BYTE*>(sealed->data())};
    DATA_BLOB out{};
    ASSERT_TRUE(::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                     CRYPTPROTECT_UI_FORBIDDEN, &out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.pbData), out.cbData),
              "123456:ABC-secret_token");
    ::LocalFree(out.pbData);
    EXPECT_EQ(load_config(), c);

    // One byte of the seal changed: it no longer opens, so there is no token
    // to use, and the stored text is kept as it stands for the next save.
    std::string tampered = *sealed;
    tampered[tampered.size() - 8] = static_cast<char>(tampered[tampered.size() - 8] ^ 0x5A);
    const std::string tampered_text = base64::encode(tampered);
    write_file(home.config_file(), replace(text, stored, tampered_text));
    const AppConfig loaded = load_config();
    EXPECT_FALSE(loaded.telegram_token);
    EXPECT_TRUE(token_unreadable());
    ASSERT_TRUE(save_config(loaded));
    EXPECT_EQ(Json::parse(read_file(home.config_file()))["telegram_token"], tampered_text);
}

}  // namespace
}  // namespace brenix
