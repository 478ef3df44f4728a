// brenix-headless: the back end without a window. Requests arrive one JSON
// object per line on standard input; answers and pushed events leave one per
// line on standard output.
#include <cstdio>
#include <iostream>

#include "model/app_state.h"
#include "model/log.h"
#include "shell/console.h"

int main() {
    brenix::setup_logging();
    std::ios::sync_with_stdio(false);
    brenix::LineOutput output(std::cout);
    brenix::ConsoleAppHandle app(output);
    // Created as the window program creates it: settings loaded once, here.
    brenix::CommandContext ctx{brenix::shared_state(), app};
    brenix::run_console(std::cin, output, ctx);
    std::cout.flush();
    // Background threads (engines, monitors, senders) end with the process.
    std::fflush(nullptr);
    std::_Exit(0);
}
