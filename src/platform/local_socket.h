// Local stream sockets for the system service and its clients: a listening
// socket that knows who is calling, and the client's connection to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brenix::platform {

// Who is at the other end of a connection, as the kernel reports it.
struct PeerIdentity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int32_t pid = 0;
    // Root, or a member of the service's administrators group.
    bool administrator = false;
};

inline constexpr const char* kAdministratorsGroup = "brenix";

class LocalStream {
  public:
    virtual ~LocalStream() = default;
    // Up to `size` bytes; 0 at end of input or after shutdown, -1 on error.
    virtual std::ptrdiff_t read_some(char* buffer, std::size_t size) = 0;
    // The whole text, or false when the other end is gone.
    virtual bool write_all(std::string_view bytes) = 0;
    // Whether input is waiting, within `timeout_ms`.
    virtual bool wait_readable(int timeout_ms) = 0;
    // Ends the sending direction: the other end reads end of input.
    virtual void finish_writing() = 0;
    // Ends both directions; a read or write blocked on the stream returns.
    virtual void shutdown() = 0;
    virtual const PeerIdentity& peer() const = 0;
};

class LocalListener {
  public:
    virtual ~LocalListener() = default;
    // The next connection; nothing once close() was called.
    virtual std::unique_ptr<LocalStream> accept() = 0;
    // Stops accept() and removes the socket file.
    virtual void close() = 0;
};

// Listens at `path`: its folder is created 0755, a stale socket file is
// replaced, the socket file is 0666 (the callers are told apart by their
// credentials, not by the file mode). Fails when another process listens.
Result<std::unique_ptr<LocalListener>> listen_local(const std::string& path);

// Connects to a listening socket.
Result<std::unique_ptr<LocalStream>> connect_local(const std::string& path);

// Whether `folder`, or a folder above it, is owned by `uid` (looked at
// without following links).
bool folder_owned_by_user(std::uint32_t uid, const std::string& folder);
// Whether `file_path` lies in a folder of `uid`'s (as above). The file itself
// is not asked: in a shared folder anyone may make a file at a given path.
bool owned_by_user(std::uint32_t uid, const std::string& file_path);

}  // namespace brenix::platform
