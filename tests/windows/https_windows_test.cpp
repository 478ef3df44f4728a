// The WinHTTP client against local sockets only: what it refuses to send, and
// how a refused, silent or cancelled request ends, never with the URL (which
// holds the bot token) in its failure text.
#include <winsock2.h>
// winsock2.h must come before windows.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/https.h"

namespace brenix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "123456:SECRET-token";

class Winsock {
  public:
    Winsock() {
        WSADATA data;
        ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (ok_) ::WSACleanup();
    }
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;

  private:
    bool ok_ = false;
};

// A TCP listener on the loopback address that never answers: connections
// complete in its backlog and then hear nothing.
class SilentServer {
  public:
    SilentServer() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof addr;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(socket_, 16) == 0 &&
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~SilentServer() { close(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    void close() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    int port() const { return port_; }

  private:
    SOCKET socket_ = INVALID_SOCKET;
    int port_ = 0;
};

std::string url_for(int port, const char* scheme = "https") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/bot" + kSecret +
           "/sendMessage";
}

Result<long> post(const std::string& url, platform::HttpsOptions options = {}) {
    return platform::https_post(url, {"Content-Type: application/json"}, R"({"chat_id":"1"})",
                                options);
}

TEST(HttpsWindows, RefusesWhatItMustNotSend) {
    for (const std::string& url :
         {url_for(443, "http"), std::string("not a url"), std::string("https:///bot") + kSecret}) {
        const auto r = post(url);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    }
    EXPECT_EQ(post(url_for(443, "http")).error(), "only https URLs are accepted");
    platform::HttpsOptions with_file;
    with_file.ca_file = "C:\\certs\\test-ca.pem";
    EXPECT_FALSE(post(url_for(443), with_file).ok());
}

TEST(HttpsWindows, ClosedPortFailsAtOnceWithoutTheUrl) {
    Winsock winsock;
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    const int port = server.port();
    server.close();
    const auto started = Clock::now();
    const auto r = post(url_for(port));
    ASSERT_FALSE(r.ok());
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

TEST(HttpsWindows, SilentServerIsAbandonedAtTheTimeLimitOrWhenCancelled) {
    Winsock winsock;
    SilentServer server;
    ASSERT_NE(server.port(), 0);

    platform::HttpsOptions limited;
    limited.total_timeout = 1500ms;
    auto started = Clock::now();
    auto r = post(url_for(server.port()), limited);
    auto took = Clock::now() - started;
    ASSERT_FALSE(r.ok());
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();

    std::atomic<bool> cancel{false};
    platform::HttpsOptions cancellable;
    cancellable.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });
    started = Clock::now();
    r = post(url_for(server.port()), cancellable);
    took = Clock::now() - started;
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_LT(took, 5s);
    EXPECT_EQ(r.error(), "the request was cancelled");
}

}  // namespace
}  // namespace brenix
