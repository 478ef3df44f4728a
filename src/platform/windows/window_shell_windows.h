// What the Windows window shell lets its tests replace: where the WebView2
// loader is taken from, and the message box that tells the user WebView2 is
// missing. Tests only; the program uses the defaults.
#pragma once

#include <functional>
#include <string>

namespace brenix::platform::webview2_shell {

// The text shown (and logged) when WebView2 cannot be used.
inline constexpr const char* kMissingWebView2Text =
    "BrenixDaveVezorizoro necesita el componente Microsoft Edge WebView2 Runtime.";
inline constexpr const char* kWebView2DownloadPage =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// The origin the front end is served from, and the policy sent with it.
inline constexpr const char* kAppOrigin = "https://brenix.localhost/";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'";

struct TestOverrides {
    // Full path of WebView2Loader.dll; empty: the one beside the executable.
    std::wstring loader_path;
    // Shows the missing-WebView2 text in place of MessageBoxW.
    std::function<void(const std::wstring& text)> message_box;
};

// Replaces the defaults for every shell created afterwards.
void set_test_overrides(TestOverrides overrides);

// Whether a message box can reach a user here: an interactive window station
// whose desktop takes windows (not a service, not Wine without a display).
bool desktop_can_show_message_box();

}  // namespace brenix::platform::webview2_shell
