// brenix-davevezorizoro: the window program. The front end in a native
// window, the tray icon, and the same commands as the console.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/app_state.h"
#include "model/log.h"
#include "platform/window_shell.h"
#include "shell/window_app.h"

namespace {

[[noreturn]] void fail(const std::string& description) {
    std::fprintf(stderr, "Error al iniciar BrenixDaveVezorizoro: %s\n", description.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace

int main() {
    brenix::setup_logging();
    brenix::ShellAppHandle app;
    // Created as the console creates it: settings loaded once, here.
    brenix::CommandContext ctx{brenix::shared_state(), app};
    brenix::WindowApp window_app(ctx, {});

    auto shell =
        brenix::platform::create_window_shell(brenix::main_window_settings(), window_app.hooks());
    if (!shell) fail(shell.error());
    app.attach(shell->get());
    if (const brenix::Status ran = (*shell)->run(); !ran) fail(ran.error());

    // The window is closed. Engine, watcher, monitor and sender threads end
    // with the process: nothing waits for them, and nothing runs the static
    // destructors they might still be using.
    std::fflush(nullptr);
    std::_Exit(0);
}
