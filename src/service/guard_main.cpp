// brenix-guard: the protection engine as a system service. It serves the
// console's protocol on a local socket to the window, brenix-headless and any
// other client, keeps the threat history and sends threats to the journal.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "model/app_state.h"
#include "platform/local_socket.h"
#include "platform/service_manager.h"
#include "platform/settings_location.h"
#include "service/guard_server.h"
#include "service/history_store.h"
#include "service/threat_recorder.h"
#include "shell/program_options.h"

namespace {

constexpr const char* kUsage =
    "Uso: brenix-guard [--foreground] [--config CARPETA] [--state CARPETA] [--socket RUTA]\n"
    "     brenix-guard --help | --version\n";

// What --help prints after the usage lines.
constexpr const char* kHelp =
    "\n"
    "El servicio del sistema de BrenixDaveVezorizoro: vigila las carpetas de la\n"
    "configuración, detiene el ransomware, guarda los originales y atiende a la\n"
    "ventana y a brenix-headless en un socket local. Lo arranca systemd\n"
    "(brenix-guard.service); se ejecuta como root.\n"
    "\n"
    "Opciones:\n"
    "  --foreground            sin efecto: el servicio nunca pasa a segundo plano\n"
    "  --config CARPETA        la configuración, CARPETA/config.json\n"
    "                          (/etc/brenix-davevezorizoro)\n"
    "  --state CARPETA         el historial y la clave del token\n"
    "                          (/var/lib/brenix-davevezorizoro)\n"
    "  --socket RUTA           el socket de los clientes\n"
    "                          (/run/brenix-davevezorizoro/guard.sock)\n"
    "  --client-queue-limit N  líneas que esperan a un cliente que no lee antes de\n"
    "                          desconectarlo (4096)\n"
    "  --request-seconds N     segundos que una conexión puede tardar en su primera\n"
    "                          petición y en acabar la que empezó (30)\n"
    "  -h, --help              muestra esta ayuda y termina\n"
    "  --version               muestra la versión y termina\n"
    "\n"
    "Variables de entorno:\n"
    "  BRENIX_LOG              nivel del registro: error (por omisión), warn, info, debug\n"
    "  BRENIX_LOG_STYLE        colores del registro: auto, always, never\n"
    "  BRENIX_WATCHER          inotify: vigila con inotify aunque fanotify funcione\n"
    "  BRENIX_PRESERVE_MODE    open-perm (sin eventos previos al contenido) u off\n"
    "                          (no guarda originales)\n"
    "\n"
    "SIGTERM o SIGINT lo detienen. Estado de salida: 0 detenido por una señal,\n"
    "1 no pudo arrancar, 2 argumento no válido. Más en brenix-guard(8).\n";

// Each default stands until its option is given, and a repeated option keeps its last value. The
// queue limit and the request time come from guard_server.h, so the command line and the server's
// constructor share the same defaults.
struct Options {
    std::string config_dir = "/etc/brenix-davevezorizoro";
    std::string state_dir = "/var/lib/brenix-davevezorizoro";
    std::string socket_path = brenix::kDefaultSocketPath;
    std::size_t client_queue_limit = brenix::kClientQueueLimit;
    // In milliseconds, while the option is given in seconds: parse_options multiplies by 1000.
    int request_ms = brenix::kRequestCompletionMs;
};

// Gives no value after printing what was wrong, which main turns into exit status 2. Help and
// version end the process with 0 from inside the loop, before logging is set up or the state
// folder is touched.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (brenix::answer_standard_option(arg, "brenix-guard", kUsage, kHelp, std::cout))
            std::exit(0);
        // Takes the next argument and moves i onto it, so that the loop does not read it as an
        // option. When it is missing or empty, i stays put and the caller falls through to the
        // error at the end of the loop.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--foreground") continue;
        // The name is compared first because value() consumes an argument: called for an option
        // that does not match, it would swallow the next one.
        if (arg == "--config" && value(o.config_dir)) continue;
        if (arg == "--state" && value(o.state_dir)) continue;
        if (arg == "--socket" && value(o.socket_path)) continue;
        // Lines kept for a client that does not read; small in tests.
        std::string limit;
        if (arg == "--client-queue-limit" && value(limit)) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(limit.c_str(), &end, 10);
            // The whole text must be a number: "12x" stops at the x and is refused, "abc" gives 0
            // and is refused with it.
            if (end != nullptr && *end == '\0' && n > 0) {
                o.client_queue_limit = n;
                continue;
            }
        }
        std::string seconds;
        if (arg == "--request-seconds" && value(seconds)) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(seconds.c_str(), &end, 10);
            // The cap keeps the product within an int: 3600 seconds become 3600000 ms. A number
            // too large for strtoul comes back as its maximum and fails here too.
            if (end != nullptr && *end == '\0' && n > 0 && n <= 3600) {
                o.request_ms = static_cast<int>(n) * 1000;
                continue;
            }
        }
        // Unknown options end here, and so do known ones with a missing or malformed value. arg
        // still names the option even if value() has moved i past it.
        std::cerr << "brenix-guard: argumento no válido: " << arg << '\n' << kUsage;
        return std::nullopt;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brenix;
    const auto options = parse_options(argc, argv);
    if (!options) return 2;
    setup_logging();
    // Done before the server's threads start: a new thread inherits its creator's signal mask, so
    // a stop signal is left for wait_for_stop_signal() at the end of main.
    platform::block_stop_signals();
    // A second guard on the same socket stops before it touches the state,
    // places decoys or watches anything.
    if (platform::connect_local(options->socket_path)) {
        std::cerr << "brenix-guard: otro proceso ya escucha en " << options->socket_path << '\n';
        return 1;
    }

    std::error_code ec;
    std::filesystem::create_directories(options->state_dir, ec);
    // Mode 0700 replaces whatever the folder had, also when it already existed, because the threat
    // history and the token key are kept in it.
    std::filesystem::permissions(options->state_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    // Must come before load_config(), which is given no path of its own.
    platform::use_service_locations(options->config_dir + "/config.json",
                                    options->state_dir + "/token.key");

    SharedState state(make_app_state(load_config(), std::chrono::system_clock::now()));

    // Declared before the recorder, which borrows the raw pointer, and left null when the database
    // does not open.
    std::unique_ptr<HistoryStore> history;
    if (auto opened = HistoryStore::open(options->state_dir + "/history.db")) {
        history = std::move(*opened);
        // Threats of earlier runs go into the shared state, oldest first and at most kMaxEvents of
        // them, so that clients can list them after a restart.
        if (auto loaded = history->newest(kMaxEvents)) {
            state.lock()->events = std::move(*loaded);
        } else {
            log().error("{}", loaded.error());
        }
    } else {
        // Without its history the guard still protects.
        log().error("{}", opened.error());
    }
    ThreatRecorder recorder(history.get(), platform::send_threat_to_journal);
    GuardServer server(state, &recorder, options->client_queue_limit, options->request_ms);
    // Folders are watched before the socket answers: a client never sees the
    // guard up while changes still go unnoticed.
    if (state.lock()->config.protection_active) server.context().engine().start_protection();
    // Clients may be served as soon as this returns, so the recorder, the state and the engine
    // have to be ready by now.
    if (Status s = server.listen(options->socket_path); !s) {
        std::cerr << "brenix-guard: " << s.error() << '\n';
        return 1;
    }
    log().info("Servicio listo en {}", options->socket_path);
    // Sent after listen() has succeeded: whoever waits for the service to be ready finds a socket
    // that already accepts connections.
    platform::notify_service_ready();

    platform::wait_for_stop_signal();
    // Clients go first: once their threads have ended, no request can clear the history while the
    // recorder flushes.
    server.stop();
    recorder.flush();
    // std::_Exit runs no destructors and need not write out stdio buffers, so the open output
    // streams are flushed by hand. The state, the server and the recorder stay undestroyed on
    // purpose, as engine threads may still be using them.
    std::fflush(nullptr);
    // Engine threads end with the process.
    std::_Exit(0);
}
