// A private session bus with a stand-in StatusNotifier host: it takes the
// items that register with its watcher and can click them as a panel would.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brenix::testing {

class StatusNotifierHost {
  public:
    explicit StatusNotifierHost(const std::filesystem::path& dir);
    ~StatusNotifierHost();
    StatusNotifierHost(const StatusNotifierHost&) = delete;
    StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // The bus name of the first item that registered, once one has.
    std::optional<std::string> wait_for_item(std::chrono::milliseconds timeout);
    // A string property of the item, or the text of its tool tip ("ToolTip").
    std::string item_text(const std::string& item, const std::string& property);
    // Calls Activate, SecondaryActivate or ContextMenu with (0, 0).
    void click(const std::string& item, const std::string& method);

  private:
    struct Impl;
    std::string address_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brenix::testing
