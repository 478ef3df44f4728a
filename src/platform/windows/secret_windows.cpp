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

Result<std::string> protect_secret(std::string_view plain) {
    if (!fits(plain)) return Failure{"token demasiado largo"};
    DATA_BLOB in = input(plain);
    LocalBlob out;
    if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
        return Failure{"DPAPI no pudo sellar el token: " + win32::error_text(::GetLastError())};
    }
    return out.text();
}

Result<std::string> unprotect_secret(std::string_view sealed) {
    if (!looks_sealed(sealed) || !fits(sealed)) return Failure{"no es un token sellado"};
    DATA_BLOB in = input(sealed);
    LocalBlob out;
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out.blob)) {
        return Failure{"DPAPI no puede abrir el token: " + win32::error_text(::GetLastError())};
    }
    return out.text();
}

// Every DPAPI blob starts with its version (1), then the identifier of its
// provider and the version and identifier of its master key. The provider's
// identifier is not checked: Wine writes one of its own.
bool looks_sealed(std::string_view bytes) {
    static constexpr unsigned char kVersion[] = {0x01, 0x00, 0x00, 0x00};
    if (bytes.size() < 40) return false;
    for (std::size_t i = 0; i < sizeof kVersion; ++i) {
        if (static_cast<unsigned char>(bytes[i]) != kVersion[i]) return false;
    }
    return true;
}

}  // namespace brenix::platform
