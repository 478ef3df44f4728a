// brenix-davevezorizoro: the window program. The front end in a native
// window, the tray icon, and the same commands as the console. When the
// system service answers on its socket the window is its client (commands
// and events go through the service, no engine of its own starts);
// otherwise it runs its own engine.
//
//   brenix-davevezorizoro               client when the service answers
//   brenix-davevezorizoro --standalone  its own engine, unless the service
//                                       already protects the same folders
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "model/app_state.h"
#include "platform/window_shell.h"
#include "service/service_client.h"
#include "service/service_link.h"
#include "service/service_location.h"
#include "shell/program_exit.h"
#include "shell/program_options.h"
#include "shell/window_app.h"

namespace {

constexpr const char* kUsage =
    "Uso: brenix-davevezorizoro [--standalone]\n"
    "     brenix-davevezorizoro --help | --version\n";

// What --help prints after the usage lines.
constexpr const char* kHelp =
    "\n"
    "La ventana de BrenixDaveVezorizoro, con su icono en la bandeja del sistema.\n"
    "Cuando el servicio del sistema responde es su cliente; si no, usa su propio\n"
    "motor con la configuración del usuario.\n"
    "\n"
    "Opciones:\n"
    "  --standalone  su propio motor, salvo que el servicio ya proteja las mismas\n"
    "                carpetas\n"
    "  -h, --help    muestra esta ayuda y termina\n"
    "  --version     muestra la versión y termina\n"
    "\n"
    "Variables de entorno:\n"
    "  BRENIX_GUARD_SOCKET  el socket del servicio\n"
    "                       (/run/brenix-davevezorizoro/guard.sock)\n"
    "  BRENIX_LOG           nivel del registro: error (por omisión), warn, info, debug\n"
    "  BRENIX_LOG_STYLE     colores del registro: auto, always, never\n"
    "\n"
    "Configuración: $XDG_CONFIG_HOME/com.brenix.davevezorizoro/config.json.\n"
    "Estado de salida: 0 al cerrar la ventana, 1 si no pudo abrirla, 2 argumento\n"
    "no válido. Más en brenix-davevezorizoro(1).\n";

[[noreturn]] void fail(const std::string& description) {
    std::fprintf(stderr, "Error al iniciar BrenixDaveVezorizoro: %s\n", description.c_str());
    brenix::end_program(1);
}

// The service, when this window is to be its client.
std::unique_ptr<brenix::ServiceLink> find_service(bool standalone, brenix::AppHandle& events) {
    using namespace brenix;
    const std::string socket_path = service_socket_path();
    if (!service_may_exist(socket_path)) return nullptr;
    auto connection = ServiceConnection::open(socket_path);
    if (!connection) {
        log().warn("El servicio del sistema no responde ({}): la ventana usa su propio motor",
                   connection.error());
        return nullptr;
    }
    if (standalone) {
        const auto ours = shared_state().lock()->config.monitored_paths;
        if (!service_protects_folders(**connection, ours)) return nullptr;
        log().warn("{}", kServiceAlreadyProtects);
    }
    log().info("Cliente del servicio del sistema en {}", socket_path);
    return std::make_unique<ServiceLink>(socket_path, std::move(*connection), events);
}

}  // namespace

int main(int argc, char** argv) {
    brenix::setup_logging();
    bool standalone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (brenix::answer_standard_option(arg, "brenix-davevezorizoro", kUsage, kHelp, std::cout))
            return 0;
        if (arg == "--standalone") {
            standalone = true;
        } else {
            std::cerr << "brenix-davevezorizoro: argumento no válido: " << arg << '\n' << kUsage;
            return 2;
        }
    }

    brenix::ShellAppHandle app;
    // Created as the console creates it: settings loaded once, here.
    brenix::CommandContext ctx{brenix::shared_state(), app};
    const auto service = find_service(standalone, app);
    brenix::WindowApp::Options options;
    options.service = service.get();
    brenix::WindowApp window_app(ctx, options);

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
