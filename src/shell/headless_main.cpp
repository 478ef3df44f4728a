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

#include "base/log.h"
#include "model/app_state.h"
#include "service/service_client.h"
#include "service/service_location.h"
#include "shell/console.h"
#include "shell/program_exit.h"
#include "shell/program_options.h"

namespace {

enum class Mode { Automatic, Connect, Standalone };

constexpr const char* kUsage =
    "Uso: brenix-headless [--connect [RUTA] | --standalone]\n"
    "     brenix-headless --help | --version\n";

// What --help prints after the usage lines.
constexpr const char* kHelp =
    "\n"
    "La consola de órdenes de BrenixDaveVezorizoro: una petición JSON por línea en\n"
    "la entrada estándar, {\"id\": …, \"cmd\": \"cmd_…\", \"args\": {…}}; una respuesta o\n"
    "un evento por línea en la salida estándar. Termina al final de la entrada.\n"
    "Cuando el servicio del sistema responde es su cliente; si no, usa su propio\n"
    "motor con la configuración del usuario.\n"
    "\n"
    "Opciones:\n"
    "  --connect [RUTA]  solo como cliente del servicio (en RUTA, o en el socket\n"
    "                    de siempre); falla si no responde\n"
    "  --standalone      su propio motor, salvo que el servicio ya proteja las\n"
    "                    mismas carpetas\n"
    "  -h, --help        muestra esta ayuda y termina\n"
    "  --version         muestra la versión y termina\n"
    "\n"
    "Variables de entorno:\n"
    "  BRENIX_GUARD_SOCKET  el socket del servicio\n"
    "                       (/run/brenix-davevezorizoro/guard.sock)\n"
    "  BRENIX_LOG           nivel del registro: error (por omisión), warn, info, debug\n"
    "  BRENIX_LOG_STYLE     colores del registro: auto, always, never\n"
    "  BRENIX_WATCHER       inotify: el motor propio vigila con inotify\n"
    "\n"
    "Configuración: $XDG_CONFIG_HOME/com.brenix.davevezorizoro/config.json.\n"
    "Estado de salida: 0 al final de la entrada, 1 sin servicio con --connect,\n"
    "2 argumento no válido. Las órdenes, en brenix-headless(1).\n";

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
        if (brenix::answer_standard_option(arg, "brenix-headless", kUsage, kHelp, std::cout))
            return 0;
        if (arg == "--connect") {
            mode = Mode::Connect;
            if (i + 1 < argc && argv[i + 1][0] != '-') socket_path = argv[++i];
        } else if (arg == "--standalone") {
            mode = Mode::Standalone;
        } else {
            std::cerr << "brenix-headless: argumento no válido: " << arg << '\n' << kUsage;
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
