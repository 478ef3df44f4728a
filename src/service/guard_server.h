// The service's socket: the console's JSON-lines protocol for many clients at
// once. Each connection has a reader that answers its requests in order and a
// writer that drains its bounded outgoing queue; events go to every client
// allowed to see them. What any one user can make the service hold is
// bounded: connections, request length, bytes waiting to be read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "alerting/app_handle.h"
#include "model/app_state.h"
#include "platform/local_socket.h"
#include "service/service_location.h"
#include "shell/commands.h"

namespace brenix {

inline constexpr std::size_t kClientQueueLimit = 4096;
// Bytes of answers and events that may wait for one client: past them its
// requests wait, and an event drops it.
inline constexpr std::size_t kClientQueueBytes = 8 * 1024 * 1024;
// Connections one user may hold at once, and all users together (root only
// counts in the total, and may use the last kRootReserve of it alone).
// Past either, the new connection gets one error line and is closed.
inline constexpr std::size_t kMaxClientsPerUser = 32;
inline constexpr std::size_t kMaxClients = 512;
inline constexpr std::size_t kRootReserve = 32;
// The longest request line: administrators send settings, other users only
// the short read requests open to them.
inline constexpr std::size_t kMaxAdministratorRequest = 1024 * 1024;
inline constexpr std::size_t kMaxUserRequest = 64 * 1024;
// A request begun and not ended within this time ends its connection.
inline constexpr int kRequestCompletionMs = 30'000;
inline constexpr const char* kTooManyClients = "demasiadas conexiones abiertas";
inline constexpr const char* kRequestIncomplete = "petición incompleta durante demasiado tiempo";
inline constexpr const char* kNoRequest = "ninguna petición desde que se conectó";
inline constexpr const char* kAccessDenied = "Acceso denegado";
// Key added to every answer of cmd_get_health: whether the caller may call
// every command (and so change the settings).
inline constexpr const char* kCanConfigureKey = "can_configure";

class ThreatRecorder;

// Whether a caller outside the administrators may run `command`.
bool open_to_everyone(std::string_view command);

class GuardServer final : public AppHandle {
  public:
    // `recorder` may be null; it receives every threat_detected payload.
    // `request_ms`: how long a connection may take over a request it began,
    // and over its first one.
    GuardServer(SharedState& state, ThreatRecorder* recorder,
                std::size_t client_queue_limit = kClientQueueLimit,
                int request_ms = kRequestCompletionMs);
    ~GuardServer() override;
    GuardServer(const GuardServer&) = delete;
    GuardServer& operator=(const GuardServer&) = delete;

    Status listen(const std::string& socket_path);
    // Closes the socket and every connection, and waits for their threads.
    void stop();

    void emit(std::string_view event, const std::string& payload_json) override;

    CommandContext& context() { return context_; }
    std::size_t client_count();

    // One request line from `peer`, answered as the console answers it
    // unless access control says no.
    std::string answer(const platform::PeerIdentity& peer, std::string_view line);

  private:
    struct Client;
    void accept_loop();
    void serve(const std::shared_ptr<Client>& client);
    void write_loop(const std::shared_ptr<Client>& client);
    void drop(Client& client, const char* reason);
    // Why a new connection of `peer` may not be served, or null; call with
    // clients_mutex_ held.
    const char* refusal(const platform::PeerIdentity& peer) const;
    void refuse(platform::LocalStream& stream, const char* reason);
    // Starts the client's two threads; false, with nothing started, when the
    // system has no thread to give (with only the writer, it refuses).
    bool start_threads(const std::shared_ptr<Client>& client);

    SharedState& state_;
    ThreatRecorder* recorder_;
    std::size_t queue_limit_;
    int request_ms_;
    CommandContext context_;
    std::unique_ptr<platform::LocalListener> listener_;
    std::thread accept_thread_;

    std::mutex clients_mutex_;
    std::condition_variable clients_gone_;
    std::list<std::shared_ptr<Client>> clients_;
    std::size_t running_threads_ = 0;
    std::size_t refused_ = 0;
    std::atomic<bool> stopping_{false};
};

}  // namespace brenix
