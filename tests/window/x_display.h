// A private X server (Xvfb) for the window tests, and what the tests ask of
// it: finding the program's windows, their map state, pointer clicks, the
// window manager's close request and screenshots.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brenix::testing {

class ChildProcess;

class XDisplay {
  public:
    // Starts Xvfb on a free display number, 1920 × 1080.
    explicit XDisplay(const std::filesystem::path& log_dir);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::string& name() const { return name_; }

    using WindowId = unsigned long;
    // The program's main window (mapped or not), by title and class.
    std::optional<WindowId> main_window() const;
    // How many main windows the display holds.
    int main_window_count() const;
    // The program's XEmbed tray icon, once a tray embedded it.
    std::optional<WindowId> tray_icon() const;
    // The system tray's manager selection has an owner.
    bool tray_running() const;

    bool viewable(WindowId window) const;
    // Moves the pointer to the window's centre and clicks `button` (press and release).
    void click(WindowId window, int button) const;
    // What a window manager sends when the user closes the window.
    void request_close(WindowId window) const;
    // PNG of a window (or of the whole screen when `window` is nullopt).
    bool screenshot(std::optional<WindowId> window, const std::filesystem::path& png) const;

  private:
    struct Connection;
    std::unique_ptr<ChildProcess> server_;
    std::string name_;
    std::unique_ptr<Connection> x_;
};

}  // namespace brenix::testing
