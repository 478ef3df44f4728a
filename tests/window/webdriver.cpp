#include "window/webdriver.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/base64.h"

namespace brenix::testing {
namespace {

using nlohmann::json;

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One HTTP exchange; nullopt when nothing answered.
std::optional<std::string> http(const std::string& method, const std::string& url,
                                const std::optional<std::string>& body, long timeout_s) {
    CURL* curl = curl_easy_init();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::nullopt;
    return answer;
}

}  // namespace

WebDriverSession::WebDriverSession(const std::filesystem::path& binary,
                                   const std::map<std::string, std::optional<std::string>>& env,
                                   const std::filesystem::path& log_file) {
    const int port = free_port();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    driver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)}, env,
        log_file);
    const bool ready =
        wait_until([&] { return http("GET", base_ + "/status", std::nullopt, 2).has_value(); },
                   std::chrono::seconds(20));
    if (!ready) throw std::runtime_error("WebKitWebDriver did not start: " + driver_->log_text());
    const json caps = {{"capabilities",
                        {{"alwaysMatch",
                          {{"webkitgtk:browserOptions",
                            {{"binary", binary.string()}, {"args", json::array()}}}}}}}};
    const json created = request("POST", "/session", caps);
    session_ = created.at("sessionId").get<std::string>();
}

WebDriverSession::~WebDriverSession() {
    if (!session_.empty()) http("DELETE", base_ + "/session/" + session_, std::nullopt, 10);
}

json WebDriverSession::request(const std::string& method, const std::string& path,
                               const std::optional<json>& body) {
    const auto text = http(method, base_ + path,
                           body ? std::optional<std::string>(body->dump()) : std::nullopt, 60);
    if (!text) throw std::runtime_error(method + " " + path + ": no answer");
    json answer = json::parse(*text);
    const json& value = answer.at("value");
    if (value.is_object() && value.contains("error") && value.contains("message")) {
        throw std::runtime_error(method + " " + path + ": " + value.dump() + "\n" +
                                 driver_->log_text());
    }
    return value;
}

json WebDriverSession::execute(const std::string& script, const json& args) {
    return request("POST", "/session/" + session_ + "/execute/sync",
                   json{{"script", script}, {"args", args}});
}

json WebDriverSession::execute_async(const std::string& script, const json& args) {
    return request("POST", "/session/" + session_ + "/execute/async",
                   json{{"script", script}, {"args", args}});
}

json WebDriverSession::invoke(const std::string& cmd, const json& args) {
    return execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.brenix.postMessage(arguments[0])"
        "  .then(done, (e) => done({rejected: String(e)}));",
        json::array({json{{"cmd", cmd}, {"args", args}}}));
}

void WebDriverSession::click(const std::string& xpath) {
    const json found = request("POST", "/session/" + session_ + "/element",
                               json{{"using", "xpath"}, {"value", xpath}});
    const std::string id = found.begin().value().get<std::string>();
    request("POST", "/session/" + session_ + "/element/" + id + "/click", json::object());
}

std::string WebDriverSession::current_url() {
    return request("GET", "/session/" + session_ + "/url", std::nullopt).get<std::string>();
}

std::string WebDriverSession::screenshot() {
    const std::string encoded =
        request("GET", "/session/" + session_ + "/screenshot", std::nullopt).get<std::string>();
    const auto bytes = base64::decode(encoded);
    return bytes ? *bytes : std::string();
}

void WebDriverSession::close_window() {
    request("DELETE", "/session/" + session_ + "/window", std::nullopt);
    session_.clear();
}

std::string WebDriverSession::text() {
    return execute("return document.body ? document.body.innerText : '';").get<std::string>();
}

bool WebDriverSession::wait_for_text(const std::string& wanted, std::chrono::milliseconds timeout) {
    return wait_until([&] { return text().find(wanted) != std::string::npos; }, timeout);
}

}  // namespace brenix::testing
