// The notification-area icon on Windows (Shell_NotifyIconW): the application
// icon with its tooltip and no menu; every pointer notification is reported.
// The icon is added again whenever Explorer (re)creates the taskbar.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/window_shell.h"

namespace brenix::platform {

class TrayIcon {
  public:
    // Owns a hidden window of its own that receives the icon's notifications
    // and the taskbar's "TaskbarCreated" broadcast. A taskbar that is not
    // there yet is no error: the icon appears when the taskbar does.
    static Result<std::unique_ptr<TrayIcon>> create(HICON icon, const std::string& tooltip,
                                                    std::function<void(const TrayEvent&)> on_event);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Whether the taskbar took the icon the last time it was (re)added.
    bool shown() const { return shown_; }
    // The window and identifier that name the icon to Shell_NotifyIconW.
    HWND window() const { return window_; }
    static constexpr UINT kIconId = 1;
    // The message the taskbar sends to window() for the icon's notifications.
    static constexpr UINT kCallbackMessage = WM_APP + 1;

  private:
    TrayIcon() = default;
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l);
    bool add();
    void on_notification(LPARAM l);

    HWND window_ = nullptr;
    HICON icon_ = nullptr;
    std::wstring tooltip_;
    std::function<void(const TrayEvent&)> on_event_;
    UINT taskbar_created_ = 0;
    bool shown_ = false;
};

}  // namespace brenix::platform
