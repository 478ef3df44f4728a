// Start with the session: the "BrenixDaveVezorizoro" value under the current
// user's Run key, holding the running executable's path in double quotes.
#include <string>

#include "platform/autostart.h"
#include "platform/windows/win32.h"

namespace brenix::platform {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"BrenixDaveVezorizoro";

class RegKey {
  public:
    RegKey() = default;
    ~RegKey() {
        if (key_ != nullptr) ::RegCloseKey(key_);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

Failure registry_failure(LSTATUS code) {
    return Failure{"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run: " +
                   win32::system_message(static_cast<DWORD>(code))};
}

// The module's full path, however long it is.
std::optional<std::wstring> module_path() {
    std::wstring path(MAX_PATH, L'\0');
    while (path.size() <= 32768) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::nullopt;
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);  // cut short: try again with more room
    }
    return std::nullopt;
}

}  // namespace

Status set_session_autostart(bool enable) {
    RegKey key;
    // Opened, never created: a missing Run key is the user's system as it is.
    const LSTATUS opened = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out());
    if (opened != ERROR_SUCCESS) return registry_failure(opened);
    if (!enable) {
        const LSTATUS deleted = ::RegDeleteValueW(key.get(), kValueName);
        if (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) return Status::success();
        return registry_failure(deleted);
    }
    const auto path = module_path();
    // An empty command would register nothing that could ever start.
    if (!path) return Failure{"no se pudo determinar la ruta del programa"};
    const std::wstring data = L"\"" + *path + L"\"";
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS set = ::RegSetValueExW(key.get(), kValueName, 0, REG_SZ,
                                         reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (set != ERROR_SUCCESS) return registry_failure(set);
    return Status::success();
}

}  // namespace brenix::platform
