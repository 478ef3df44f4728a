// The HTTPS client on libcurl with OpenSSL and the system's CA store.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/https.h"

namespace brenix::platform {
namespace {

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's global set-up is not safe to race with first use on other threads.
CURLcode global_init() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return code;
}

struct Transfer {
    CURL* handle = nullptr;
    bool head_complete = false;
    long status = 0;
};

// Stops the transfer once the final reply head is complete: the body is of
// no interest, and a server that stalls after its head must not hold us.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line != "\r\n" && line != "\n") return n;
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;  // an interim head; the final one follows
    t->status = code;
    t->head_complete = true;
    return 0;
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

Failure curl_failure(CURLcode code) {
    // curl_easy_strerror gives a fixed text; the error buffer is not used
    // because its messages may quote the URL.
    return Failure{curl_easy_strerror(code)};
}

}  // namespace

Result<long> https_post(const std::string& url, const std::vector<std::string>& headers,
                        std::string_view body, const HttpsOptions& options) {
    if (const CURLcode code = global_init(); code != CURLE_OK) return curl_failure(code);
    Easy easy(curl_easy_init());
    if (!easy) return Failure{"cannot create an HTTPS client"};
    CURL* h = easy.get();

    HeaderList list;
    for (const std::string& header : headers) {
        curl_slist* next = curl_slist_append(list.get(), header.c_str());
        if (next == nullptr) return Failure{"out of memory for request headers"};
        (void)list.release();
        list.reset(next);
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
        (void)list.release();
        list.reset(next);
    }

    Transfer transfer{h};
    CURLcode rc = CURLE_OK;
    const auto set = [&rc](CURLcode c) {
        if (rc == CURLE_OK) rc = c;
    };
    set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
    set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout.count())));
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())));
    if (!options.ca_file.empty()) set(curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str()));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body));
    if (options.cancel != nullptr) {
        set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancel));
        set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, options.cancel));
        set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    }
    if (rc != CURLE_OK) return curl_failure(rc);

    rc = curl_easy_perform(h);
    if (transfer.head_complete) return transfer.status;
    if (rc != CURLE_OK) return curl_failure(rc);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0) return Failure{"no reply head received"};
    return code;
}

}  // namespace brenix::platform
