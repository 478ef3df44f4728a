// The token sealed by the per-user data protection service (DPAPI): bound to
// the current user, no additional entropy, never a prompt.
#include "platform/windows/win32.h"
// wincrypt.h (and with it dpapi.h) needs the base types of windows.h first.
#include <wincrypt.h>

#include <limits>

#include "platform/secret.h"

namespace brenix::platform {
namespace {

// The service hands its output in memory that LocalFree releases.
class LocalBlob {
  public:
    LocalBlob() = default;
    ~LocalBlob() {
        if (blob.pbData != nullptr) {
            ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
    LocalBlob(const LocalBlob&) = delete;
    LocalBlob& operator=(const LocalBlob&) = delete;
    std::string text() const {
        return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    }
    DATA_BLOB blob{0, nullptr};
};

bool fits(std::string_view bytes) {
    return bytes.size() <= std::numeric_limits<DWORD>::max();
}

DATA_BLOB input(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

std::optional<std::string> protect_secret(std::string_view plain) {
    if (!fits(plain)) return std::nullopt;
    DATA_BLOB in = input(plain);
    LocalBlob out;
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
        return std::nullopt;
    }
    return out.text();
}

std::optional<std::string> unprotect_secret(std::string_view sealed) {
    if (!fits(sealed)) return std::nullopt;
    DATA_BLOB in = input(sealed);
    LocalBlob out;
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out.blob)) {
        return std::nullopt;
    }
    return out.text();
}

}  // namespace brenix::platform
