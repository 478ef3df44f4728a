// The HTTPS client: one POST, answered with the reply's status code.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brenix::platform {

struct HttpsOptions {
    // PEM file with the certificates to trust; empty means the system's store.
    std::string ca_file;
    // Time to set up the connection, TLS handshake included.
    std::chrono::milliseconds connect_timeout{10'000};
    // Time for the whole request, connection included.
    std::chrono::milliseconds total_timeout{30'000};
    // When set and it turns true, a request in flight is abandoned (it fails)
    // within about a second.
    const std::atomic<bool>* cancel = nullptr;
};

// Sends one POST with the given header lines ("Name: value") and body over
// HTTPS with a client of its own, and returns the status code as soon as the
// reply's head has arrived; the reply's body is not read. Redirects are not
// followed and only https URLs are accepted. Fails when no reply head arrives
// (resolution, connection, TLS, time limit, malformed URL or reply).
// The failure text never contains the URL or any part of it, so that a
// secret in the URL cannot leak through it.
Result<long> https_post(const std::string& url, const std::vector<std::string>& headers,
                        std::string_view body, const HttpsOptions& options);

}  // namespace brenix::platform
