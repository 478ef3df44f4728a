// A small WebDriver client over libcurl, and WebKitWebDriver started for one
// session of the program's automation build.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "window/child_process.h"

namespace brenix::testing {

class WebDriverSession {
  public:
    // Starts WebKitWebDriver with `env` (which the program inherits) and opens
    // a session whose browser is `binary`. Its output and the program's go to
    // `log_file`.
    WebDriverSession(const std::filesystem::path& binary,
                     const std::map<std::string, std::optional<std::string>>& env,
                     const std::filesystem::path& log_file);
    ~WebDriverSession();
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    // Runs `script` as a function body; returns its value.
    nlohmann::json execute(const std::string& script,
                           const nlohmann::json& args = nlohmann::json::array());
    // The last argument of the function is the callback that ends it.
    nlohmann::json execute_async(const std::string& script,
                                 const nlohmann::json& args = nlohmann::json::array());
    // Posts {cmd, args} to the page's "brenix" handler and returns the reply.
    nlohmann::json invoke(const std::string& cmd,
                          const nlohmann::json& args = nlohmann::json::object());

    // Clicks the first element that `xpath` finds, as the user's pointer would.
    void click(const std::string& xpath);
    std::string current_url();
    // The page's screenshot, PNG bytes.
    std::string screenshot();
    // Closes the window, as the page itself would.
    void close_window();

    // The page's visible text (document.body.innerText).
    std::string text();
    bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout);

    const ChildProcess& driver() const { return *driver_; }

  private:
    nlohmann::json request(const std::string& method, const std::string& path,
                           const std::optional<nlohmann::json>& body);

    std::unique_ptr<ChildProcess> driver_;
    std::string base_;
    std::string session_;
};

}  // namespace brenix::testing
