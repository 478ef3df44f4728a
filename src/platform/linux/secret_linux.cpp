// The token is sealed with XSalsa20-Poly1305 under a random per-user key. The
// key is kept in the Secret Service when one answers on the session bus, and
// otherwise in a 0600 file under the user's data folder, never beside the
// settings file.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/base64.h"
#include "platform/files.h"
#include "platform/linux/new_file.h"
#include "platform/linux/unique_fd.h"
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

// The system service keeps its key in its own root-only folder, never in a
// user's keyring.
bool service_key_fixed() {
    return !service_key_file().empty();
}

bool session_bus_present() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus != nullptr && bus[0] != '\0';
}

// The key's Base64 text; blanks around it (a key put back with an editor or
// `echo`) do not matter.
std::optional<Key> key_from_text(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto first = text.find_first_not_of(kBlanks);
    text = first == std::string_view::npos
               ? std::string_view()
               : text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
    auto raw = base64::decode(text);
    if (!raw || raw->size() != Key{}.size()) return std::nullopt;
    Key k{};
    std::copy(raw->begin(), raw->end(), k.begin());
    return k;
}

std::optional<Key> lookup_secret_service() {
    if (service_key_fixed() || !session_bus_present()) return std::nullopt;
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
    if (service_key_fixed() || !session_bus_present()) return false;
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

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

// What stands at the key file's name.
struct KeyFile {
    enum class State { valid, missing, damaged, unreadable };
    State state = State::missing;
    Key key{};
    std::string problem;  // Why there is no key, for the user.
};

// Reads the key file without following a symbolic link and without waiting on
// anything that is not a regular file.
KeyFile read_key_file() {
    const std::string path = key_file_path();
    KeyFile out;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        const int err = errno;
        out.state = err == ENOENT ? KeyFile::State::missing : KeyFile::State::unreadable;
        out.problem = err == ENOENT ? "no hay clave (falta " + path + ")"
                                    : "no se puede leer la clave " + path + ": " + errno_text(err);
        return out;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.state = KeyFile::State::unreadable;
        out.problem = "la clave " + path + " no es un archivo normal";
        return out;
    }
    // A key file is 44 characters; anything much longer is not one.
    char buf[256];
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf + used, sizeof buf - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.state = KeyFile::State::unreadable;
            out.problem = "no se puede leer la clave " + path + ": " + errno_text(errno);
            return out;
        }
        if (n == 0 || (used += static_cast<std::size_t>(n)) == sizeof buf) break;
    }
    if (auto key = key_from_text(std::string_view(buf, used))) {
        out.state = KeyFile::State::valid;
        out.key = *key;
        return out;
    }
    out.state = KeyFile::State::damaged;
    out.problem = "la clave " + path + " está dañada (" + std::to_string(st.st_size) + " bytes)";
    return out;
}

// Puts a new key in place of a missing or damaged key file and returns the key
// that is then in force. A key file is created whole or not at all: written to
// a temporary file beside it, flushed, then linked in place, so that of two
// processes racing the loser finds and uses the winner's key. A damaged one
// (read whole, not a key) is replaced by a rename; one that could not be read
// is never replaced, since it may hold the key of a sealed token.
Result<Key> create_key_file() {
    const std::filesystem::path path = key_file_path();
    if (Status made = create_folders(path.parent_path()); !made) return Failure{made.error()};
    ::chmod(path.parent_path().c_str(), 0700);

    // One creator at a time among processes of this version.
    UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Failure{path.parent_path().string() + ": " + errno_text(errno)};
    while (::flock(folder.get(), LOCK_EX) != 0 && errno == EINTR) {
    }

    const KeyFile now = read_key_file();
    if (now.state == KeyFile::State::valid) return now.key;
    if (now.state == KeyFile::State::unreadable) return Failure{now.problem};

    Key fresh{};
    randombytes_buf(fresh.data(), fresh.size());
    const std::string text =
        base64::encode(std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
    sodium_memzero(fresh.data(), fresh.size());
    const auto tmp = temporary_name_beside(path);
    if (Status written = write_new_file(tmp, text, 0600); !written) return Failure{written.error()};
    int err = 0;
    if (now.state == KeyFile::State::missing) {
        if (::link(tmp.c_str(), path.c_str()) != 0) err = errno;
        ::unlink(tmp.c_str());
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
    }
    sync_folder_of(path);
    if (err != 0 && err != EEXIST) return Failure{path.string() + ": " + errno_text(err)};
    // Whoever won, the key now in force is the one in the file.
    const KeyFile after = read_key_file();
    if (after.state != KeyFile::State::valid) return Failure{after.problem};
    return after.key;
}

// The key from the Secret Service, found once and then kept while the user's
// data folder stays the same. The key file is read every time, so that one
// removed, damaged or put back is seen at once.
std::optional<Key> secret_service_key() {
    static std::mutex mutex;
    static std::optional<Key> cached;
    static std::string cached_for;
    std::lock_guard lock(mutex);
    if (cached_for != key_file_path()) cached.reset();
    cached_for = key_file_path();
    if (!cached) cached = lookup_secret_service();
    return cached;
}

Result<Key> find_key() {
    if (sodium_init() < 0) return Failure{"libsodium no se pudo iniciar"};
    if (auto k = secret_service_key()) return *k;
    KeyFile file = read_key_file();
    if (file.state != KeyFile::State::valid) return Failure{file.problem};
    return file.key;
}

Result<Key> find_or_create_key() {
    if (sodium_init() < 0) return Failure{"libsodium no se pudo iniciar"};
    if (auto k = secret_service_key()) return *k;
    const KeyFile file = read_key_file();
    if (file.state == KeyFile::State::valid) return file.key;
    if (file.state == KeyFile::State::unreadable) return Failure{file.problem};
    Key fresh{};
    randombytes_buf(fresh.data(), fresh.size());
    if (store_secret_service(fresh)) return fresh;
    return create_key_file();
}

constexpr std::size_t kSealedOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;

}  // namespace

Result<std::string> protect_secret(std::string_view plain) {
    const auto key = find_or_create_key();
    if (!key) return Failure{key.error()};
    std::string out(kSealedOverhead + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key->data());
    return out;
}

Result<std::string> unprotect_secret(std::string_view sealed) {
    if (!looks_sealed(sealed)) return Failure{"no es un token sellado"};
    const auto key = find_key();
    if (!key) return Failure{key.error()};
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    const auto* box = nonce + crypto_secretbox_NONCEBYTES;
    const std::size_t box_len = sealed.size() - crypto_secretbox_NONCEBYTES;
    std::string plain(box_len - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_len,
                                   nonce, key->data()) != 0) {
        return Failure{
            "la clave no abre el token guardado (se selló con otra clave o está dañado)"};
    }
    return plain;
}

// A sealed token is a nonce, an authenticator and the sealed bytes: never
// shorter than the first two together.
bool looks_sealed(std::string_view bytes) {
    return bytes.size() >= kSealedOverhead;
}

}  // namespace brenix::platform
