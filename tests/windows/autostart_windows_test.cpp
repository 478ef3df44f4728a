// Start with the session on Windows: the current user's Run value, written
// and removed through the real registry and read back with RegQueryValueExW.
#include <windows.h>

#include <gtest/gtest.h>

#include "shell/commands.h"
#include "support/temp_dir.h"
#include "system/autostart.h"

namespace brenix {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"BrenixDaveVezorizoro";

struct RunValue {
    DWORD type = 0;
    DWORD bytes = 0;
    std::wstring data;
};

std::optional<RunValue> read_run_value() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    RunValue v;
    std::wstring buffer(4096, L'\0');
    v.bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LSTATUS r = ::RegQueryValueExW(key, kValueName, nullptr, &v.type,
                                         reinterpret_cast<BYTE*>(buffer.data()), &v.bytes);
    ::RegCloseKey(key);
    if (r != ERROR_SUCCESS) return std::nullopt;
    v.data.assign(buffer.data(), v.bytes / sizeof(wchar_t));
    if (!v.data.empty() && v.data.back() == L'\0') v.data.pop_back();
    return v;
}

void write_run_value(const std::wstring& data) {
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName, REG_SZ, data.c_str(),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

std::wstring module_path() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

class Autostart : public ::testing::Test {
  protected:
    void TearDown() override { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName); }
    const std::wstring expected_ = L"\"" + module_path() + L"\"";
};

TEST_F(Autostart, EnableWritesTheQuotedModulePathAndDisableRemovesIt) {
    ASSERT_TRUE(set_autostart(true).ok());
    auto value = read_run_value();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(value->data, expected_);
    // The byte count includes the terminating NUL.
    EXPECT_EQ(value->bytes, 2 * (expected_.size() + 1));

    write_run_value(L"\"C:\\old\\place.exe\"");
    ASSERT_TRUE(set_autostart(true).ok());
    EXPECT_EQ(read_run_value()->data, expected_);

    EXPECT_TRUE(set_autostart(false).ok());
    EXPECT_FALSE(read_run_value());
    // Nothing to remove is no failure.
    EXPECT_TRUE(set_autostart(false).ok());
}

// Moves the Run key out of the way for the scope and puts it back, values
// included.
class RunKeyAway {
  public:
    RunKeyAway() {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            for (DWORD i = 0;; ++i) {
                wchar_t name[16384];
                DWORD name_size = 16384;
                BYTE data[65536];
                DWORD data_size = sizeof data;
                DWORD type = 0;
                if (::RegEnumValueW(key, i, name, &name_size, nullptr, &type, data, &data_size) !=
                    ERROR_SUCCESS) {
                    break;
                }
                saved_.push_back(
                    {name, type, std::string(reinterpret_cast<char*>(data), data_size)});
            }
            ::RegCloseKey(key);
        }
        removed_ = ::RegDeleteKeyW(HKEY_CURRENT_USER, kRunKey) == ERROR_SUCCESS;
    }
    ~RunKeyAway() {
        HKEY key = nullptr;
        ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                          nullptr);
        for (const auto& v : saved_) {
            ::RegSetValueExW(key, v.name.c_str(), 0, v.type,
                             reinterpret_cast<const BYTE*>(v.data.data()),
                             static_cast<DWORD>(v.data.size()));
        }
        ::RegCloseKey(key);
    }
    RunKeyAway(const RunKeyAway&) = delete;
    RunKeyAway& operator=(const RunKeyAway&) = delete;
    bool removed() const { return removed_; }

  private:
    struct Value {
        std::wstring name;
        DWORD type;
        std::string data;
    };
    std::vector<Value> saved_;
    bool removed_ = false;
};

bool run_key_exists() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

TEST_F(Autostart, MissingRunKeyIsReportedAndNeverCreated) {
    RunKeyAway away;
    ASSERT_TRUE(away.removed());
    const std::string prefix =
        "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run: ";
    for (const bool enable : {true, false}) {
        const Status s = set_autostart(enable);
        EXPECT_FALSE(s.ok());
        EXPECT_TRUE(s.error().starts_with(prefix)) << s.error();
        EXPECT_GT(s.error().size(), prefix.size()) << "the system's reason follows";
    }
    EXPECT_FALSE(run_key_exists());
}

class NullApp final : public AppHandle {
  public:
    void emit(std::string_view, const std::string&) override {}
};

class AutostartCommands : public Autostart {
  protected:
    CommandReply run(std::string_view name, const std::string& args) {
        return dispatch_command(ctx_, name, Json::parse(args));
    }
    CommandReply save_with(bool start) {
        return run(
            "cmd_save_config",
            std::string(R"({"config":{"telegram_token":null,"telegram_chat_id":null,)"
                        R"("protection_active":false,"auto_kill_process":true,)"
                        R"("monitored_paths":[],"honeypot_paths":[],"start_with_windows":)") +
                (start ? "true" : "false") + "}}");
    }

    testing::IsolatedHome home_;
    SharedState state_{make_app_state(default_config(), std::chrono::system_clock::now())};
    NullApp app_;
    CommandContext ctx_{state_, app_};
};

TEST_F(AutostartCommands, SetAutostartAndChangedFlagWriteTheValue) {
    ASSERT_EQ(run("cmd_set_autostart", R"({"enable":true})").body, "null");
    EXPECT_EQ(read_run_value()->data, expected_);
    EXPECT_TRUE(load_config().start_with_windows);
    ASSERT_EQ(run("cmd_set_autostart", R"({"enable":false})").body, "null");
    EXPECT_FALSE(read_run_value());
    EXPECT_FALSE(load_config().start_with_windows);

    ASSERT_EQ(save_with(true).body, "null");
    EXPECT_EQ(read_run_value()->data, expected_);
    // The same flag again does not touch the registry.
    write_run_value(L"left alone");
    ASSERT_EQ(save_with(true).body, "null");
    EXPECT_EQ(read_run_value()->data, L"left alone");
    ASSERT_EQ(save_with(false).body, "null");
    EXPECT_FALSE(read_run_value());
}

TEST_F(AutostartCommands, MissingRunKeyFailsTheCommandButTheFlagIsSaved) {
    RunKeyAway away;
    const auto reply = run("cmd_set_autostart", R"({"enable":true})");
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.body.starts_with("No se pudo registrar el inicio automático: "))
        << reply.body;
    EXPECT_TRUE(load_config().start_with_windows);
}

}  // namespace
}  // namespace brenix
