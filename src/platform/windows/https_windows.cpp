// The HTTPS client on WinHTTP with the system's TLS provider and trust store.
// The request runs asynchronously so that the overall time limit and the
// cancel flag can end it at any stage.
#include "platform/windows/win32.h"
// winhttp.h needs the base types of windows.h first.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/https.h"

namespace brenix::platform {
namespace {

using Clock = std::chrono::steady_clock;

class InternetHandle {
  public:
    explicit InternetHandle(HINTERNET h = nullptr) : handle_(h) {}
    ~InternetHandle() { reset(); }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HINTERNET handle_;
};

// What the status callback reports back. The callback may run until the
// request handle has closed, which can be after https_post returned.
struct Exchange {
    win32::UniqueHandle settled{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::mutex mutex;
    bool head_arrived = false;
    DWORD status = 0;
    DWORD error = 0;

    void finish(DWORD status_code, DWORD error_code) {
        {
            std::lock_guard lock(mutex);
            if (head_arrived || error != 0) return;
            head_arrived = error_code == 0;
            status = status_code;
            error = error_code;
        }
        ::SetEvent(settled.get());
    }
};

// The request's context: a share of its Exchange, dropped when the request
// handle reports its closing (the last callback it makes).
using ExchangeShare = std::shared_ptr<Exchange>;

void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD code, void* info,
                        DWORD /*length*/) {
    auto* share = reinterpret_cast<ExchangeShare*>(context);
    if (share == nullptr) return;
    Exchange* exchange = share->get();
    switch (code) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            if (!::WinHttpReceiveResponse(request, nullptr)) exchange->finish(0, ::GetLastError());
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
            DWORD status = 0;
            DWORD size = sizeof status;
            if (::WinHttpQueryHeaders(
                    request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                    WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) &&
                status != 0) {
                exchange->finish(status, 0);
            } else {
                exchange->finish(0, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
            }
            break;
        }
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
            exchange->finish(0, result != nullptr && result->dwError != 0
                                    ? result->dwError
                                    : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR));
            break;
        }
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            delete share;
            break;
        default:
            break;
    }
}

// A short fixed text per failure: the URL (and the token in it) never
// appears, whatever the system's own message would say.
Failure winhttp_failure(DWORD code) {
    const char* what = nullptr;
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            what = "the request timed out";
            break;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            what = "the host name could not be resolved";
            break;
        case ERROR_WINHTTP_CANNOT_CONNECT:
            what = "could not connect to the server";
            break;
        case ERROR_WINHTTP_CONNECTION_ERROR:
            what = "the connection was reset or closed";
            break;
        case ERROR_WINHTTP_SECURE_FAILURE:
            what = "the server's certificate is not trusted or the TLS handshake failed";
            break;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            what = "the server's reply could not be read";
            break;
        case ERROR_WINHTTP_REDIRECT_FAILED:
            what = "the server asked for a redirect, which is not followed";
            break;
        default:
            what = "the request failed";
            break;
    }
    return Failure{std::string(what) + " (WinHTTP error " + std::to_string(code) + ")"};
}

DWORD to_ms(std::chrono::milliseconds d) {
    return static_cast<DWORD>(std::clamp<long long>(d.count(), 1, 0x7FFFFFFF));
}

}  // namespace

Result<long> https_post(const std::string& url, const std::vector<std::string>& headers,
                        std::string_view body, const HttpsOptions& options) {
    const auto deadline = Clock::now() + options.total_timeout;
    // Certificates come from the system's store; a file of its own is not
    // read here, and silently trusting the system instead would be wrong.
    if (!options.ca_file.empty()) return Failure{"a certificate file is not supported on Windows"};
    if (body.size() > 0x7FFFFFFF) return Failure{"the request body is too large"};

    const std::wstring wide_url = win32::widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts) ||
        parts.dwHostNameLength == 0) {
        return Failure{"malformed URL"};
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) return Failure{"only https URLs are accepted"};
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    const InternetHandle session(
        ::WinHttpOpen(L"BrenixDaveVezorizoro", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session) return Failure{"cannot create an HTTPS client"};
    const DWORD connect_ms = to_ms(options.connect_timeout);
    const DWORD total_ms = to_ms(options.total_timeout);
    ::WinHttpSetTimeouts(session.get(), static_cast<int>(connect_ms), static_cast<int>(connect_ms),
                         static_cast<int>(total_ms), static_cast<int>(total_ms));
    const InternetHandle connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return winhttp_failure(::GetLastError());

    const auto exchange = std::make_shared<Exchange>();
    if (!exchange->settled) return Failure{"cannot create an HTTPS client"};
    InternetHandle request(::WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                WINHTTP_FLAG_SECURE));
    if (!request) return winhttp_failure(::GetLastError());
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                       sizeof no_redirects);
    if (::WinHttpSetStatusCallback(
            request.get(), on_status,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return winhttp_failure(::GetLastError());
    }

    auto* share = new ExchangeShare(exchange);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(share);
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context,
                            sizeof context)) {
        const DWORD error = ::GetLastError();
        delete share;
        return winhttp_failure(error);
    }

    std::wstring header_text;
    for (const auto& h : headers)
        header_text += win32::widen(h) + L"\r\n";
    const auto send = [&]() -> DWORD {
        if (::WinHttpSendRequest(
                request.get(),
                header_text.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_text.c_str(),
                static_cast<DWORD>(header_text.size()), const_cast<char*>(body.data()),
                static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), context)) {
            return 0;
        }
        return ::GetLastError();
    };
    std::optional<Failure> failure;
    if (const DWORD e = send()) failure = winhttp_failure(e);

    // Wait in short steps so that the cancel flag is seen within about a second.
    while (!failure) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            failure = Failure{"the request did not complete within the time limit"};
            break;
        }
        if (options.cancel != nullptr && options.cancel->load()) {
            failure = Failure{"the request was cancelled"};
            break;
        }
        const DWORD step = static_cast<DWORD>(std::min<long long>(left.count(), 200));
        if (::WaitForSingleObject(exchange->settled.get(), step) == WAIT_OBJECT_0) break;
    }

    bool head_arrived = false;
    DWORD status = 0;
    DWORD error = 0;
    {
        std::lock_guard lock(exchange->mutex);
        head_arrived = exchange->head_arrived;
        status = exchange->status;
        error = exchange->error;
    }
    // Closing the request stops whatever is still in flight; its callback
    // keeps the exchange alive for as long as it may still run.
    request.reset();
    if (failure) return *failure;
    if (!head_arrived) return winhttp_failure(error);
    return static_cast<long>(status);
}

}  // namespace brenix::platform
