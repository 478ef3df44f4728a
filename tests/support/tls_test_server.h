// A real HTTPS server on 127.0.0.1 for tests: a fresh self-signed certificate
// (its PEM file is the CA file clients trust), an ephemeral port, one thread
// per connection, requests parsed and kept, replies chosen by the test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace brenix::testing {

struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), value trimmed.
    std::optional<std::string> header(std::string_view name) const;
};

// A complete reply: status line, Content-Length, Connection: close, body.
std::string http_response(int status, std::string_view body);

class TlsTestServer {
  public:
    enum class Mode {
        Respond,               // handshake, read the request, send the responder's bytes, close
        StallBeforeHandshake,  // accept the TCP connection and say nothing
        StallAfterRequest,     // handshake and read the request, never answer
    };
    // Called on the connection's thread; returns the raw bytes to send back
    // (they need not be a whole reply). May block, e.g. on a gate in the test.
    using Responder = std::function<std::string(const HttpRequest&)>;

    explicit TlsTestServer(Mode mode = Mode::Respond, Responder responder = {});
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::string base_url() const;  // "https://127.0.0.1:PORT"
    const std::filesystem::path& ca_file() const { return ca_file_; }

    std::size_t connections() const;
    std::vector<HttpRequest> requests() const;
    // Waits until `n` requests have been read, up to `timeout`.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    struct Tls;

    void accept_loop();
    void serve(int fd);

    Mode mode_;
    Responder responder_;
    TempDir dir_;
    std::filesystem::path ca_file_;
    std::unique_ptr<Tls> tls_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::size_t connections_ = 0;
    std::vector<HttpRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> connection_threads_;
    std::thread accept_thread_;
};

}  // namespace brenix::testing
