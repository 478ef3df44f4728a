/*
 * Speaks a line protocol as the client: each request is one JSON object on a line, and its answer
 * carries the same id. Opening connects the stream and probes it through call(), which reads lines
 * until its own answer turns up and sets the others aside in held_. Bytes not yet cut into lines
 * stay in buffered_, so held_ followed by buffered_ is what has arrived, in order, without the
 * answers. relay() and release() hand out that remainder before anything new.
 */
#include "service/service_client.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json_text.h"
#include "model/config.h"

namespace brenix {
namespace {

constexpr const char* kProbeCommand = "cmd_get_stats";

// Compares whole path components, so /data/x lies in /data but /database does not. Equal paths
// count as inside.
bool inside(const std::filesystem::path& child, const std::filesystem::path& parent) {
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (p->empty()) continue;
        if (c == child.end() || *c != *p) return false;
    }
    return true;
}

// Works on the text alone: links are not resolved and the disk is not read. A trailing slash is
// removed, since it would add an empty last component: /a/b/../c/ becomes /a/c/ and then /a/c.
std::filesystem::path normal(const std::string& text) {
    auto p = std::filesystem::path(text).lexically_normal();
    if (!p.empty() && !p.has_filename()) p = p.parent_path();
    return p;
}

}  // namespace

bool folders_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (const auto& x : a) {
        for (const auto& y : b) {
            const auto px = normal(x);
            const auto py = normal(y);
            // An empty path has no components, so inside() would find every folder within it.
            if (px.empty() || py.empty()) continue;
            if (inside(px, py) || inside(py, px)) return true;
        }
    }
    return false;
}

bool service_protects_folders(ServiceConnection& service, const std::vector<std::string>& ours) {
    // The health report answers every user (the settings only the service's
    // administrators), with the folders of theirs that the service watches.
    const auto health = service.call("cmd_get_health");
    if (!health || !health->contains("ok") || !(*health)["ok"].is_object()) return false;
    const auto& report = (*health)["ok"];
    if (report.value("status", std::string()) != "active") return false;
    std::vector<std::string> theirs;
    if (const auto folders = report.find("folders");
        folders != report.end() && folders->is_array()) {
        for (const auto& folder : *folders) {
            if (folder.is_object() && folder.contains("path") && folder["path"].is_string())
                theirs.push_back(folder["path"].get<std::string>());
        }
    }
    return folders_overlap(ours, theirs);
}

Result<std::unique_ptr<ServiceConnection>> ServiceConnection::open(const std::string& socket_path,
                                                                   int timeout_ms) {
    auto stream = platform::connect_local(socket_path);
    if (!stream) return Failure{stream.error()};
    std::unique_ptr<ServiceConnection> connection(new ServiceConnection(std::move(*stream)));
    // An answer that reports an error passes too, since call() looks only at the id.
    if (!connection->call(kProbeCommand, timeout_ms)) {
        return Failure{"el servicio de " + socket_path + " no responde"};
    }
    return connection;
}

std::optional<std::string> ServiceConnection::read_line(int timeout_ms) {
    // Fixed once, so a line that trickles in over several reads does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::array<char, 65536> chunk{};
    for (;;) {
        // Looked at before the clock, so a line already received is returned even when no time is
        // left. What follows its newline stays for the next call.
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || !stream_->wait_readable(static_cast<int>(left))) return std::nullopt;
        const auto n = stream_->read_some(chunk.data(), chunk.size());
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

std::optional<Json> ServiceConnection::call(const std::string& command, int timeout_ms) {
    // The counter gives each call its own id, so a late answer to a call that timed out is not
    // taken for the present one.
    const std::string id = "brenix-client-" + std::to_string(++next_id_);
    std::string request = "{\"id\":";
    json_text::append_string(request, id);
    request += ",\"cmd\":";
    json_text::append_string(request, command);
    request += "}\n";
    if (!stream_->write_all(request)) return std::nullopt;
    for (;;) {
        auto line = read_line(timeout_ms);
        if (!line) return std::nullopt;
        auto parsed = parse_json_strict(*line);
        if (parsed && parsed->is_object()) {
            const auto it = parsed->find("id");
            if (it != parsed->end() && it->is_string() && it->get<std::string>() == id) {
                return *parsed;
            }
        }
        // Events, other answers and unreadable lines end up here, with the newline that
        // read_line() cut off put back.
        held_ += *line;
        held_ += '\n';
    }
}

std::unique_ptr<platform::LocalStream> ServiceConnection::release(std::string& received) {
    // held_ comes first because its lines were cut from the front of buffered_.
    received = std::move(held_) + std::move(buffered_);
    held_.clear();
    buffered_.clear();
    return std::move(stream_);
}

void ServiceConnection::relay(std::istream& in, std::ostream& out) {
    out << held_;
    out.flush();
    held_.clear();
    // Requests go out on their own thread so that answers and events are
    // printed as they come, whatever the input does.
    std::thread sender([this, &in] {
        std::array<char, 65536> chunk{};
        std::streambuf* buf = in.rdbuf();
        for (;;) {
            // Blocks for one byte, then takes what the buffer has ready without waiting for more:
            // with 4 bytes typed, 1 and then 3 are read and go out in one write.
            const std::streamsize n = buf->sgetn(chunk.data(), 1);
            if (n <= 0) break;
            std::streamsize more = buf->in_avail();
            if (more > static_cast<std::streamsize>(chunk.size()) - 1) {
                more = static_cast<std::streamsize>(chunk.size()) - 1;
            }
            const std::streamsize extra = more > 0 ? buf->sgetn(chunk.data() + 1, more) : 0;
            if (!stream_->write_all(
                    std::string_view(chunk.data(), static_cast<std::size_t>(1 + extra)))) {
                break;
            }
        }
        // The loop below goes on reading after this, so answers still due reach the output.
        stream_->finish_writing();
    });
    // Must come before the first read, as it may hold the start of a line whose rest is still to
    // arrive.
    out << buffered_;
    buffered_.clear();
    std::array<char, 65536> chunk{};
    for (;;) {
        const auto n = stream_->read_some(chunk.data(), chunk.size());
        if (n <= 0) break;
        out.write(chunk.data(), n);
        out.flush();
    }
    out.flush();
    // The service is gone: nothing more to send.
    sender.detach();
}

}  // namespace brenix
