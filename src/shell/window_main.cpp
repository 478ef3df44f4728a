// brenix-davevezorizoro: the window program. The front end in a native
// window, the tray icon, and the same commands as the console.
#include <cstdio>
#include <string>

#include "model/app_state.h"
#include "model/log.h"
#include "platform/window_shell.h"
#include "shell/program_exit.h"
#include "shell/window_app.h"

namespace {

[[noreturn]] void fail(const std::string& description) {
    std::fprintf(stderr, "Error al iniciar BrenixDaveVezorizoro: %s\n", description.c_str());
    brenix::end_program(1);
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
    const brenix::Status ran = (*shell)->run();
    // The window is gone and engine threads go on raising events: they are
    // dropped from here on, and no delivery is under way once detach returns.
    app.detach();
    if (!ran) fail(ran.error());
    shell->reset();
    brenix::end_program(0);
}
