// The window program's lasting connection to the system service: the page's
// commands go out with their own ids and come back to their callers in any
// order, and the service's events go to the window. When the service goes
// away every command answers kServiceLost until it answers again; when it
// keeps the connection but stops answering, the commands under way answer
// kServiceSilent after the reply deadline and the connection is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerting/app_handle.h"
#include "service/service_client.h"
#include "shell/window_app.h"

namespace brenix {

inline constexpr const char* kServiceLost = "Sin conexión con el servicio del sistema";
inline constexpr const char* kServiceSilent = "El servicio del sistema no responde";

class ServiceLink final : public RemoteCommands {
  public:
    // The longest a command waits for its answer before the service is taken
    // for stuck. Hardening, which may run its script for minutes, gets its
    // script's own limit on top.
    static constexpr std::chrono::milliseconds kReplyTimeout{10000};

    // `connected`: the service as found at start. `events` receives every
    // event it pushes, from the link's reader thread.
    ServiceLink(std::string socket_path, std::unique_ptr<ServiceConnection> connected,
                AppHandle& events, std::chrono::milliseconds reply_timeout = kReplyTimeout);
    ~ServiceLink() override;
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    void send(const std::string& cmd, const Json& args,
              std::function<void(std::string)> reply) override;

    // How long after a failed attempt the next command tries to connect again.
    static constexpr std::chrono::milliseconds kRetryInterval{2000};

  private:
    struct Channel;
    void start(std::unique_ptr<platform::LocalStream> stream, std::string received);
    void read_loop(const std::shared_ptr<Channel>& channel, std::string received);
    bool wait_for_input(Channel& channel);
    std::shared_ptr<Channel> current();

    std::string socket_path_;
    AppHandle& events_;
    const std::chrono::milliseconds reply_timeout_;

    std::mutex mutex_;  // the fields below
    std::shared_ptr<Channel> channel_;
    std::thread reader_;
    std::chrono::steady_clock::time_point last_attempt_{};
    std::uint64_t next_id_ = 0;
};

}  // namespace brenix
