#include "platform/windows/tray_win32.h"

#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <utility>

#include "base/log.h"
#include "platform/windows/win32.h"

namespace brenix::platform {
namespace {

constexpr const wchar_t* kTrayWindowClass = L"BrenixDaveVezorizoroTray";

NOTIFYICONDATAW icon_data(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = TrayIcon::kIconId;
    return data;
}

Status register_class(HINSTANCE instance, WNDPROC proc) {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = proc;
    cls.hInstance = instance;
    cls.lpszClassName = kTrayWindowClass;
    if (RegisterClassExW(&cls) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return Failure{"no se pudo registrar la ventana del icono de la bandeja: " +
                       win32::error_text(GetLastError())};
    }
    return Status::success();
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(HICON icon, const std::string& tooltip,
                                                   std::function<void(const TrayEvent&)> on_event) {
    if (icon == nullptr) return Failure{"falta el icono de la bandeja"};
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (Status registered = register_class(instance, window_proc); !registered) {
        return Failure{registered.error()};
    }
    std::unique_ptr<TrayIcon> tray(new TrayIcon());
    tray->icon_ = icon;
    tray->tooltip_ = win32::widen(tooltip);
    tray->on_event_ = std::move(on_event);
    tray->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // A top-level window that is never shown: message-only windows miss the
    // taskbar's broadcast.
    tray->window_ = CreateWindowExW(0, kTrayWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                    nullptr, instance, tray.get());
    if (tray->window_ == nullptr) {
        return Failure{"no se pudo crear la ventana del icono de la bandeja: " +
                       win32::error_text(GetLastError())};
    }
    // An elevated program still hears from the (unelevated) taskbar.
    if (tray->taskbar_created_ != 0) {
        ChangeWindowMessageFilterEx(tray->window_, tray->taskbar_created_, MSGFLT_ALLOW, nullptr);
    }
    if (!tray->add()) {
        log().warn(
            "La barra de tareas no aceptó el icono de la bandeja ({}); se añadirá cuando "
            "aparezca",
            win32::error_text(GetLastError()));
    }
    return tray;
}

TrayIcon::~TrayIcon() {
    if (window_ == nullptr) return;
    NOTIFYICONDATAW data = icon_data(window_);
    Shell_NotifyIconW(NIM_DELETE, &data);
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
}

bool TrayIcon::add() {
    NOTIFYICONDATAW data = icon_data(window_);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = icon_;
    // The tooltip holds 127 characters and its terminator.
    const std::size_t length = std::min(tooltip_.size(), std::size(data.szTip) - 1);
    std::wmemcpy(data.szTip, tooltip_.data(), length);
    data.szTip[length] = L'\0';
    shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (!shown_) {
        // Still there from before a restart of ours: take it over.
        shown_ = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
    }
    if (shown_) {
        data.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data);
    }
    return shown_;
}

// NOTIFYICON_VERSION_4: the notification is the low word of lParam.
void TrayIcon::on_notification(LPARAM l) {
    TrayEvent event;
    switch (LOWORD(l)) {
        case WM_LBUTTONDOWN:
            event = {TrayEvent::Kind::Click, TrayEvent::Button::Left, TrayEvent::State::Pressed};
            break;
        case WM_LBUTTONUP:
            event = {TrayEvent::Kind::Click, TrayEvent::Button::Left, TrayEvent::State::Released};
            break;
        case WM_RBUTTONDOWN:
            event = {TrayEvent::Kind::Click, TrayEvent::Button::Right, TrayEvent::State::Pressed};
            break;
        case WM_RBUTTONUP:
            event = {TrayEvent::Kind::Click, TrayEvent::Button::Right, TrayEvent::State::Released};
            break;
        case WM_MBUTTONDOWN:
            event = {TrayEvent::Kind::Click, TrayEvent::Button::Middle, TrayEvent::State::Pressed};
            break;
        case WM_MBUTTONUP:
            event = {TrayEvent::Kind::Click, TrayEvent::Button::Middle, TrayEvent::State::Released};
            break;
        case WM_LBUTTONDBLCLK:
            event = {TrayEvent::Kind::DoubleClick, TrayEvent::Button::Left, TrayEvent::State::None};
            break;
        case WM_RBUTTONDBLCLK:
            event = {TrayEvent::Kind::DoubleClick, TrayEvent::Button::Right,
                     TrayEvent::State::None};
            break;
        case WM_MOUSEMOVE:
            event = {TrayEvent::Kind::PointerMove, TrayEvent::Button::None, TrayEvent::State::None};
            break;
        case NIN_POPUPOPEN:
            event = {TrayEvent::Kind::PointerEnter, TrayEvent::Button::None,
                     TrayEvent::State::None};
            break;
        case NIN_POPUPCLOSE:
            event = {TrayEvent::Kind::PointerLeave, TrayEvent::Button::None,
                     TrayEvent::State::None};
            break;
        default:
            return;
    }
    if (on_event_) on_event_(event);
}

LRESULT CALLBACK TrayIcon::window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* tray = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (tray != nullptr) {
        if (message == kCallbackMessage) {
            tray->on_notification(l);
            return 0;
        }
        if (message == tray->taskbar_created_ && message != 0) {
            log().info("La barra de tareas se ha creado de nuevo: se vuelve a añadir el icono");
            tray->add();
            return 0;
        }
    }
    return DefWindowProcW(window, message, w, l);
}

}  // namespace brenix::platform
