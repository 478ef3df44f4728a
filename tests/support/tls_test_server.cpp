// The loopback HTTPS test server on OpenSSL.
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace brenix::testing {
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
    void operator()(X509* p) const { X509_free(p); }
};
struct CtxDeleter {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslDeleter {
    void operator()(SSL* p) const { SSL_free(p); }
};

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw std::runtime_error(std::string("tls test server: ") + what);
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A P-256 key and a self-signed certificate for 127.0.0.1 and localhost.
std::pair<std::unique_ptr<EVP_PKEY, PkeyDeleter>, std::unique_ptr<X509, X509Deleter>>
make_identity() {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
    if (!key) fail("key");
    std::unique_ptr<X509, X509Deleter> cert(X509_new());
    if (!cert) fail("certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), NID_subject_key_identifier, "hash");
    add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("signing");
    return {std::move(key), std::move(cert)};
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Reads one request with a Content-Length body. Nothing when the peer goes
// away or sends something else.
std::optional<HttpRequest> read_request(SSL* ssl) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    std::string_view head(data.data(), head_end);
    std::size_t eol = head.find("\r\n");
    const std::string_view request_line = head.substr(0, eol);
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = request_line.substr(sp2 + 1);
    while (eol != std::string_view::npos) {
        head.remove_prefix(eol + 2);
        eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        req.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
    }
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    return req;
}

}  // namespace

struct TlsTestServer::Tls {
    std::unique_ptr<SSL_CTX, CtxDeleter> ctx;
};

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == wanted) return v;
    return std::nullopt;
}

std::string http_response(int status, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Reason\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TlsTestServer::TlsTestServer(Mode mode, Responder responder)
    : mode_(mode), responder_(std::move(responder)), tls_(std::make_unique<Tls>()) {
    // A client that gives up makes our writes fail; that must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    auto [key, cert] = make_identity();
    ca_file_ = dir_ / "ca.pem";
    if (FILE* f = std::fopen(ca_file_.c_str(), "w")) {
        const int ok = PEM_write_X509(f, cert.get());
        std::fclose(f);
        if (ok == 0) fail("writing the certificate");
    } else {
        fail("opening the certificate file");
    }
    tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) != 1) {
        fail("TLS context");
    }

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        fail("listening socket");
    }
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const int fd : open_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    const char byte = 0;
    (void)!::write(wake_pipe_[1], &byte, 1);
    accept_thread_.join();
    for (std::thread& t : connection_threads_)
        t.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string TlsTestServer::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::size_t TlsTestServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::vector<HttpRequest> TlsTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool TlsTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void TlsTestServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // No connection thread may hang for good on a silent client.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++connections_;
        open_fds_.push_back(fd);
        connection_threads_.emplace_back([this, fd] { serve(fd); });
        changed_.notify_all();
    }
}

void TlsTestServer::serve(int fd) {
    const auto stall = [this] {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_; });
    };
    const auto finish = [this, fd] {
        std::lock_guard lock(mutex_);
        open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
        ::close(fd);
    };
    if (mode_ == Mode::StallBeforeHandshake) {
        stall();
        finish();
        return;
    }
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(tls_->ctx.get()));
    std::optional<HttpRequest> req;
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
        req = read_request(ssl.get());
    }
    if (req) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*req);
        }
        changed_.notify_all();
        if (mode_ == Mode::StallAfterRequest) {
            stall();
        } else {
            const std::string reply =
                responder_ ? responder_(*req) : http_response(200, R"({"ok":true})");
            std::string_view rest = reply;
            while (!rest.empty()) {
                const int n = SSL_write(ssl.get(), rest.data(), static_cast<int>(rest.size()));
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            SSL_shutdown(ssl.get());
        }
    }
    ERR_clear_error();
    ssl.reset();
    finish();
}

}  // namespace brenix::testing
