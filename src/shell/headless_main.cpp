// brenix-headless: the back end without a window. Requests arrive one JSON
// object per line on standard input; answers and pushed events leave one per
// line on standard output. When the system service answers on its socket the
// program is its client and relays the same lines; otherwise it runs its own
// engine.
//
//   brenix-headless                 client when the service answers
//   brenix-headless --connect [PATH] client, or fails when no service answers
//   brenix-headless --standalone    its own engine, unless the service
//                                   already protects the same folders
#include <iostream>
#include <string>
#include <string_view>

#include "model/app_state.h"
#include "model/log.h"
#include "service/service_client.h"
#include "service/service_location.h"
#include "shell/console.h"
#include "shell/program_exit.h"

namespace {

enum class Mode { Automatic, Connect, Standalone };

[[noreturn]] void finish(int code) {
    std::cout.flush();
    brenix::end_program(code);
}

[[noreturn]] void run_client(brenix::ServiceConnection& service) {
    service.relay(std::cin, std::cout);
    finish(0);
}

// Whether the service already protects folders of these settings.
bool service_protects_same_folders(brenix::ServiceConnection& service) {
    const auto ours = brenix::shared_state().lock()->config.monitored_paths;
    return brenix::service_protects_folders(service, ours);
}

}  // namespace

int main(int argc, char** argv) {
    brenix::setup_logging();
    std::ios::sync_with_stdio(false);

    Mode mode = Mode::Automatic;
    std::string socket_path = brenix::service_socket_path();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--connect") {
            mode = Mode::Connect;
            if (i + 1 < argc && argv[i + 1][0] != '-') socket_path = argv[++i];
        } else if (arg == "--standalone") {
            mode = Mode::Standalone;
        } else {
            std::cerr << "brenix-headless: argumento no válido: " << arg
                      << "\nUso: brenix-headless [--connect [RUTA] | --standalone]\n";
            return 2;
        }
    }

    if (mode == Mode::Connect || brenix::service_may_exist(socket_path)) {
        auto service = brenix::ServiceConnection::open(socket_path);
        if (service) {
            if (mode != Mode::Standalone) run_client(**service);
            if (service_protects_same_folders(**service)) {
                std::cerr << "brenix-headless: " << brenix::kServiceAlreadyProtects << '\n';
                run_client(**service);
            }
        } else if (mode == Mode::Connect) {
            std::cerr << "brenix-headless: no hay servicio del sistema: " << service.error()
                      << '\n';
            return 1;
        }
    }

    brenix::run_headless();
}
