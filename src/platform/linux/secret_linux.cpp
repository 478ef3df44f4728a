// The token is sealed with XSalsa20-Poly1305 under a random per-user key. The
// key is kept in the Secret Service when one answers on the session bus, and
// otherwise in a 0600 file under the user's data folder, never beside the
// settings file.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "model/base64.h"
#include "platform/files.h"
#include "platform/linux/xdg_dirs.h"
#include "platform/secret.h"
#include "platform/settings_location.h"

namespace brenix::platform {
namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "com.brenix.davevezorizoro.TokenKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

constexpr const char* kPurpose = "telegram-token-key";

bool session_bus_present() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus != nullptr && bus[0] != '\0';
}

std::optional<Key> key_from_text(std::string_view text) {
    auto raw = base64::decode(text);
    if (!raw || raw->size() != Key{}.size()) return std::nullopt;
    Key k{};
    std::copy(raw->begin(), raw->end(), k.begin());
    return k;
}

std::optional<Key> lookup_secret_service() {
    if (!session_bus_present()) return std::nullopt;
    GError* error = nullptr;
    gchar* text =
        secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error != nullptr) g_error_free(error);
    if (text == nullptr) return std::nullopt;
    auto key = key_from_text(text);
    secret_password_free(text);
    return key;
}

bool store_secret_service(const Key& key) {
    if (!session_bus_present()) return false;
    const std::string text =
        base64::encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                   "BrenixDaveVezorizoro token key", text.c_str(),
                                                   nullptr, &error, "purpose", kPurpose, nullptr);
    if (error != nullptr) g_error_free(error);
    return ok != FALSE;
}

std::string key_file_path() {
    if (auto fixed = service_key_file(); !fixed.empty()) return fixed;
    return xdg::data_home() + "/" + kAppIdentifier + "/token.key";
}

std::optional<Key> read_key_file() {
    auto text = read_whole_file(key_file_path());
    if (!text) return std::nullopt;
    return key_from_text(*text);
}

bool write_key_file(const Key& key) {
    const std::filesystem::path path = key_file_path();
    if (!create_folders(path.parent_path())) return false;
    ::chmod(path.parent_path().c_str(), 0700);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string text =
        base64::encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) ::unlink(path.c_str());
    return ok;
}

// The key, found once and then kept while the user's data folder stays the same.
std::optional<Key> user_key(bool create) {
    static std::mutex mutex;
    static std::optional<Key> cached;
    static std::string cached_for;
    std::lock_guard lock(mutex);
    if (cached_for != key_file_path()) cached.reset();
    cached_for = key_file_path();
    if (cached) return cached;
    if (sodium_init() < 0) return std::nullopt;
    // The service keeps its key in its own root-only folder, never in a
    // user's keyring.
    const bool service = !service_key_file().empty();
    if (!service) {
        if (auto k = lookup_secret_service()) return cached = k;
    }
    if (auto k = read_key_file()) return cached = k;
    if (!create) return std::nullopt;
    Key fresh{};
    randombytes_buf(fresh.data(), fresh.size());
    if ((!service && store_secret_service(fresh)) || write_key_file(fresh)) return cached = fresh;
    // Another process may have written the key file first.
    if (auto k = read_key_file()) return cached = k;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> protect_secret(std::string_view plain) {
    const auto key = user_key(/*create=*/true);
    if (!key) return std::nullopt;
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key->data());
    return out;
}

std::optional<std::string> unprotect_secret(std::string_view sealed) {
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::nullopt;
    const auto key = user_key(/*create=*/false);
    if (!key) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    const auto* box = nonce + crypto_secretbox_NONCEBYTES;
    const std::size_t box_len = sealed.size() - crypto_secretbox_NONCEBYTES;
    std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_len,
                                   nonce, key->data()) != 0) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace brenix::platform
