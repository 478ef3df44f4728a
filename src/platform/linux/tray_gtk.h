// The tray icon on Linux desktops: a StatusNotifierItem over D-Bus where a
// StatusNotifier host runs, otherwise an XEmbed icon in the X11 system tray.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/window_shell.h"

namespace brenix::platform {

class TrayIcon {
  public:
    using Callback = std::function<void(const TrayEvent&)>;

    virtual ~TrayIcon() = default;
    // Whether a tray host shows the icon now.
    virtual bool shown() const = 0;

    // Places the icon; `callback` runs on the UI thread for each notification.
    static Result<std::unique_ptr<TrayIcon>> create(GdkPixbuf* icon, const std::string& tooltip,
                                                    Callback callback);
};

}  // namespace brenix::platform
