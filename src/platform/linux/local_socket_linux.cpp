/*
 * Carries byte streams between processes on one machine over Unix-domain sockets, and tells
 * whether a user owns a folder or one above it. listen_local() binds a path and gives the
 * descriptor to a UnixListener, whose accept() wraps each connection in a UnixStream with the
 * identity the kernel holds for the other end. connect_local() builds the same stream type from
 * the client's side. Once built, these objects own their descriptors and close them on
 * destruction; before that, the error paths close them by hand.
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/local_socket.h"

namespace brenix::platform {
namespace {

constexpr time_t kConnectSeconds = 3;

// Reads errno, so it must run before any other call can change it: callers build the failure first
// and close the descriptor afterwards.
Failure system_failure(const std::string& what) {
    return Failure{what + ": " + std::strerror(errno)};
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path holds 108 bytes on Linux, so 107 characters is the longest path accepted; the zero
    // byte left over from the memset ends the string.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

bool in_administrators_group(uid_t uid, gid_t gid) {
    if (uid == 0) return true;
    const group* admins = ::getgrnam(kAdministratorsGroup);
    if (admins == nullptr) return false;
    // Copied out at once, since getgrnam() returns storage that a later group lookup may
    // overwrite.
    const gid_t admin_gid = admins->gr_gid;
    if (gid == admin_gid) return true;
    const passwd* user = ::getpwuid(uid);
    if (user == nullptr) return false;
    const std::string name = user->pw_name;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, getgrouplist() returns -1 and puts the number needed in
    // `count`: for a user in 70 groups the first call fails with 64, the vector grows to 70 and
    // the second call fits.
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) return false;
    }
    // Drops the unused slots, whose zeros would otherwise match a group with id 0.
    groups.resize(static_cast<std::size_t>(count));
    for (const gid_t g : groups)
        if (g == admin_gid) return true;
    return false;
}

class UnixStream final : public LocalStream {
  public:
    UnixStream(int fd, PeerIdentity peer) : fd_(fd), peer_(peer) {}
    ~UnixStream() override { ::close(fd_); }
    UnixStream(const UnixStream&) = delete;
    UnixStream& operator=(const UnixStream&) = delete;

    // Returns 0 once the other end has finished writing and -1 on an error; a signal only restarts
    // the call.
    std::ptrdiff_t read_some(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            return -1;
        }
    }

    bool write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by
            // default ends the process; here it is an ordinary false.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            // The kernel may take only part: of 10 bytes with 4 sent, the next round sends the
            // remaining 6.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool wait_readable(int timeout_ms) override {
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            const int n = ::poll(&p, 1, timeout_ms);
            if (n < 0 && errno == EINTR) continue;
            // Also true after a hang-up, which poll() reports unasked; the read that follows then
            // returns without waiting.
            return n > 0;
        }
    }

    void finish_writing() override { ::shutdown(fd_, SHUT_WR); }
    // Leaves the descriptor open, so a thread blocked in read_some() wakes up while the number
    // cannot yet be reused for another file.
    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
    const PeerIdentity& peer() const override { return peer_; }

  private:
    int fd_;
    PeerIdentity peer_;
};

class UnixListener final : public LocalListener {
  public:
    UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~UnixListener() override {
        // Runs while the descriptor is still valid, and does nothing if close() was already
        // called.
        close();
        ::close(fd_);
    }
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;

    std::unique_ptr<LocalStream> accept() override {
        while (!closed_) {
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                    errno == ENOBUFS || errno == ENOMEM) {
                    // With no descriptors left the connection stays queued and accept4() fails
                    // again at once, so a 10 ms pause keeps the loop from spinning.
                    if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
                    continue;
                }
                // Other errors end the listener's loop, among them the one accept4() gives after
                // close() has shut the socket down.
                return nullptr;
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
                ::close(fd);
                continue;
            }
            PeerIdentity peer;
            peer.uid = cred.uid;
            peer.gid = cred.gid;
            peer.pid = cred.pid;
            // Looked up once per connection: a later change of group membership does not alter a
            // stream already accepted.
            peer.administrator = in_administrators_group(cred.uid, cred.gid);
            return std::make_unique<UnixStream>(fd, peer);
        }
        return nullptr;
    }

    void close() override {
        // Only the first caller goes on. A second unlink could remove the socket file of a newer
        // listener on the same path.
        if (closed_.exchange(true)) return;
        ::shutdown(fd_, SHUT_RDWR);
        ::unlink(path_.c_str());
    }

  private:
    int fd_;
    std::string path_;
    std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<LocalListener>> listen_local(const std::string& path) {
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return Failure{"ruta de socket no válida: " + path};
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return Failure{"no se pudo crear " + folder.string() + ": " + ec.message()};
        ::chmod(folder.c_str(), 0755);
    }
    // A socket file nobody answers on is left over from an earlier run.
    struct stat st {};
    // lstat() judges a symbolic link as itself, so a link at this path is refused as not being a
    // socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return Failure{path + " existe y no es un socket"};
        if (connect_local(path)) return Failure{"otro proceso ya escucha en " + path};
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return system_failure("socket");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        auto failure = system_failure("no se pudo escuchar en " + path);
        ::close(fd);
        return failure;
    }
    ::chmod(path.c_str(), 0666);
    if (::listen(fd, 128) != 0) {
        // From bind() on, the socket file exists, so this path must remove it as well as close the
        // descriptor.
        auto failure = system_failure("listen");
        ::close(fd);
        ::unlink(path.c_str());
        return failure;
    }
    return std::unique_ptr<LocalListener>(std::make_unique<UnixListener>(fd, path));
}

Result<std::unique_ptr<LocalStream>> connect_local(const std::string& path) {
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return Failure{"ruta de socket no válida: " + path};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return system_failure("socket");
    // A listener that accepts nothing (a stopped service) fills its queue,
    // and a connect then waits for room: for a limited time only.
    timeval limit{kConnectSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        auto failure = system_failure("no se pudo conectar con " + path);
        ::close(fd);
        return failure;
    }
    // Writes wait as long as they need to, as before.
    limit = {0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ucred cred{};
    socklen_t len = sizeof cred;
    PeerIdentity peer;
    // On this side the credentials are those of the listening process. If they cannot be read, the
    // stream is still returned with the identity's defaults; `administrator` is not worked out
    // here in either case.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        peer.uid = cred.uid;
        peer.gid = cred.gid;
        peer.pid = cred.pid;
    }
    return std::unique_ptr<LocalStream>(std::make_unique<UnixStream>(fd, peer));
}

bool owned_by_user(std::uint32_t uid, const std::string& file_path) {
    const std::filesystem::path p(file_path);
    if (!p.is_absolute()) return false;
    return folder_owned_by_user(uid, p.lexically_normal().parent_path().string());
}

// Climbs from the folder to the root and stops at the first level `uid` owns: for "/home/ana/docs"
// it tries that, "/home/ana", "/home" and "/". Levels that do not exist are passed over, so the
// folder itself need not exist yet.
bool folder_owned_by_user(std::uint32_t uid, const std::string& folder) {
    std::filesystem::path p(folder);
    if (!p.is_absolute()) return false;
    p = p.lexically_normal();
    if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // "a/b/" -> "a/b"
    for (;;) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && st.st_uid == uid) return true;
        // Tested after the root itself was checked; the parent of "/" is "/", so without this the
        // loop would not end.
        if (!p.has_relative_path()) return false;
        p = p.parent_path();
    }
}

}  // namespace brenix::platform
