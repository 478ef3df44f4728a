#include "window/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <vector>

#include "window/child_process.h"

namespace brenix::testing {

struct XDisplay::Connection {
    Display* display = nullptr;
    ~Connection() {
        if (display != nullptr) XCloseDisplay(display);
    }
};

namespace {

using WindowId = XDisplay::WindowId;

std::string window_name(Display* d, Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(d, w, &name) && name != nullptr) out = name;
    if (name != nullptr) XFree(name);
    return out;
}

std::string window_class(Display* d, Window w) {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(d, w, &hint)) {
        if (hint.res_class != nullptr) out = hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return out;
}

// Windows can vanish while the tree is walked: errors are not fatal here.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

void for_each_window(Display* d, Window w, const std::function<void(Window)>& visit) {
    visit(w);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
    std::vector<Window> kids(children, children + count);
    if (children != nullptr) XFree(children);
    for (Window c : kids)
        for_each_window(d, c, visit);
}

}  // namespace

XDisplay::XDisplay(const std::filesystem::path& log_dir) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // Xvfb writes its display number to the descriptor it is given.
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 "1920x1080x24", "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::optional<std::string>>{}, log_dir / "xvfb.log");
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number.substr(0, number.find('\n'));
    XSetErrorHandler(ignore_x_errors);
    x_ = std::make_unique<Connection>();
    x_->display = XOpenDisplay(name_.c_str());
    if (x_->display == nullptr) throw std::runtime_error("cannot open " + name_);
}

XDisplay::~XDisplay() = default;

std::optional<WindowId> XDisplay::main_window() const {
    std::optional<WindowId> found;
    Display* d = x_->display;
    for_each_window(d, DefaultRootWindow(d), [&](Window w) {
        if (found || window_name(d, w) != "BrenixDaveVezorizoro") return;
        if (window_class(d, w) != "Brenix-davevezorizoro") return;
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, w, &a) && a.width >= 900) found = w;
    });
    return found;
}

int XDisplay::main_window_count() const {
    int count = 0;
    Display* d = x_->display;
    for_each_window(d, DefaultRootWindow(d), [&](Window w) {
        XWindowAttributes a{};
        if (window_name(d, w) == "BrenixDaveVezorizoro" &&
            window_class(d, w) == "Brenix-davevezorizoro" && XGetWindowAttributes(d, w, &a) &&
            a.width >= 900) {
            ++count;
        }
    });
    return count;
}

std::optional<WindowId> XDisplay::tray_icon() const {
    std::optional<WindowId> found;
    Display* d = x_->display;
    for_each_window(d, DefaultRootWindow(d), [&](Window w) {
        if (!found && window_class(d, w) == "brenix-davevezorizoro" && viewable(w)) found = w;
    });
    return found;
}

bool XDisplay::tray_running() const {
    Display* d = x_->display;
    const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    return XGetSelectionOwner(d, selection) != None;
}

bool XDisplay::viewable(WindowId window) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(x_->display, window, &a) && a.map_state == IsViewable;
}

void XDisplay::click(WindowId window, int button) const {
    Display* d = x_->display;
    XWindowAttributes a{};
    XGetWindowAttributes(d, window, &a);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y,
                          &child);
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime);
    XFlush(d);
}

void XDisplay::request_close(WindowId window) const {
    Display* d = x_->display;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
}

bool XDisplay::screenshot(std::optional<WindowId> window, const std::filesystem::path& png) const {
    std::filesystem::create_directories(png.parent_path());
    const std::string target = window ? std::to_string(*window) : "root";
    const std::string command =
        "import -display " + name_ + " -window " + target + " '" + png.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(png);
}

}  // namespace brenix::testing
