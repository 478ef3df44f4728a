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
#include <memory>
#include <string>
#include <string_view>

#include "model/app_state.h"
#include "model/log.h"
#include "platform/window_shell.h"
#include "service/service_client.h"
#include "service/service_link.h"
#include "service/service_location.h"
#include "shell/program_exit.h"
#include "shell/window_app.h"

namespace {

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
        if (arg == "--standalone") {
            standalone = true;
        } else {
            std::fprintf(stderr,
                         "brenix-davevezorizoro: argumento no válido: %s\n"
                         "Uso: brenix-davevezorizoro [--standalone]\n",
                         argv[i]);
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
