// The programs as clients of the system service: finding it, asking it one
// question, and relaying a whole console session to it.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "model/json_reader.h"
#include "platform/local_socket.h"

namespace brenix {

class ServiceConnection {
  public:
    // Connects and checks that the service answers within `timeout_ms`.
    static Result<std::unique_ptr<ServiceConnection>> open(const std::string& socket_path,
                                                           int timeout_ms = 3000);

    // Sends one command and waits for its answer line; event lines that
    // arrive meanwhile are kept for relay(). Nothing when the service is gone
    // or silent past `timeout_ms`.
    std::optional<Json> call(const std::string& command, int timeout_ms = 3000);

    // Copies `in` to the service and everything the service sends to `out`,
    // line by line, until `in` ends and the service has answered it all.
    void relay(std::istream& in, std::ostream& out);

    // Hands the connection over to a caller that reads it itself; `received`
    // gets the bytes already read from it (whole lines first).
    std::unique_ptr<platform::LocalStream> release(std::string& received);

  private:
    explicit ServiceConnection(std::unique_ptr<platform::LocalStream> stream)
        : stream_(std::move(stream)) {}
    std::optional<std::string> read_line(int timeout_ms);

    std::unique_ptr<platform::LocalStream> stream_;
    std::string buffered_;  // bytes received but not yet handed on
    std::string held_;      // whole lines kept for relay()
    unsigned next_id_ = 0;
};

// Whether two lists of folders share one (the same folder, or one inside
// the other).
bool folders_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Whether the service protects (protection on) a folder that overlaps one of
// `ours`: a program with these settings must not run an engine of its own.
bool service_protects_folders(ServiceConnection& service, const std::vector<std::string>& ours);

}  // namespace brenix
