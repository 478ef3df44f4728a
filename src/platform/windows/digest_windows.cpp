// SHA-256 fingerprints through BCrypt.
#include "platform/windows/win32.h"
// bcrypt.h needs the base types of windows.h first.
#include <bcrypt.h>

#include <array>

#include "platform/digest.h"

namespace brenix::platform {
namespace {

class Algorithm {
  public:
    Algorithm() {
        if (::BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
            handle_ = nullptr;
    }
    ~Algorithm() {
        if (handle_ != nullptr) ::BCryptCloseAlgorithmProvider(handle_, 0);
    }
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

  private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Hash {
  public:
    explicit Hash(BCRYPT_ALG_HANDLE algorithm) {
        if (::BCryptCreateHash(algorithm, &handle_, nullptr, 0, nullptr, 0, 0) < 0)
            handle_ = nullptr;
    }
    ~Hash() {
        if (handle_ != nullptr) ::BCryptDestroyHash(handle_);
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    BCRYPT_HASH_HANDLE get() const { return handle_; }

  private:
    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

std::string hex(const std::array<unsigned char, 32>& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

}  // namespace

std::optional<std::string> sha256_hex(std::string_view bytes) {
    const Algorithm algorithm;
    if (algorithm.get() == nullptr) return std::nullopt;
    const Hash hash(algorithm.get());
    if (hash.get() == nullptr) return std::nullopt;
    // BCryptHashData takes a ULONG length: fed in pieces.
    constexpr std::size_t kPiece = 1u << 30;
    while (!bytes.empty()) {
        const std::size_t n = bytes.size() < kPiece ? bytes.size() : kPiece;
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
        if (::BCryptHashData(hash.get(), data, static_cast<ULONG>(n), 0) < 0) return std::nullopt;
        bytes.remove_prefix(n);
    }
    std::array<unsigned char, 32> digest{};
    if (::BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0) < 0)
        return std::nullopt;
    return hex(digest);
}

std::optional<std::string> file_sha256_hex(const std::filesystem::path& path) {
    // The same sharing as every other read here: never in a writer's way.
    const win32::UniqueHandle file(::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return std::nullopt;
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;

    const Algorithm algorithm;
    if (algorithm.get() == nullptr) return std::nullopt;
    const Hash hash(algorithm.get());
    if (hash.get() == nullptr) return std::nullopt;

    std::array<unsigned char, 65536> buf;
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
            return std::nullopt;
        if (n == 0) break;
        if (::BCryptHashData(hash.get(), buf.data(), n, 0) < 0) return std::nullopt;
    }
    std::array<unsigned char, 32> digest{};
    if (::BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0) < 0)
        return std::nullopt;
    return hex(digest);
}

}  // namespace brenix::platform
