/*
 * Carries the commands of several callers over one stream, with a reader thread that sorts what
 * comes back. send() gets a live Channel from current(), files the callback under a new id and
 * writes the request; read_loop() finds the callback by the answer's id, or passes an event to
 * events_. When the stream ends or a deadline passes, the reader marks the Channel dead and
 * answers whatever was waiting, and a later send() may connect anew. Where both locks are held,
 * mutex_ is taken before the Channel's mutex.
 */
#include "service/service_link.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json_text.h"
#include "base/log.h"
#include "system/hardening.h"

namespace brenix {
namespace {

std::string error_reply(std::string_view text) {
    std::string out = "{\"error\":";
    json_text::append_string(out, text);
    out += '}';
    return out;
}

bool runs_a_script(const std::string& cmd) {
    return cmd == "cmd_apply_hardening" || cmd == "cmd_revert_hardening";
}

// Keeps the text on one line, as the protocol needs, and replaces invalid UTF-8 where the default
// would throw.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Shared by the reader thread and the senders under way, so a replaced Channel lives until the
// last of them lets go.
struct ServiceLink::Channel {
    std::unique_ptr<platform::LocalStream> stream;
    std::mutex write_mutex;  // one request line at a time
    std::mutex mutex;        // the fields below
    bool alive = true;
    struct Waiting {
        std::function<void(std::string)> reply;
        std::chrono::steady_clock::time_point deadline;
    };
    // Whoever takes a callback out erases its entry under the mutex, so it is answered once.
    std::map<std::uint64_t, Waiting> waiting;
};

ServiceLink::ServiceLink(std::string socket_path, std::unique_ptr<ServiceConnection> connected,
                         AppHandle& events, std::chrono::milliseconds reply_timeout)
    : socket_path_(std::move(socket_path)), events_(events), reply_timeout_(reply_timeout) {
    std::string received;
    auto stream = connected->release(received);
    std::lock_guard lock(mutex_);
    start(std::move(stream), std::move(received));
}

ServiceLink::~ServiceLink() {
    std::lock_guard lock(mutex_);
    // Must precede the join: with no command waiting, the reader would otherwise go on waiting for
    // input.
    if (channel_) channel_->stream->shutdown();
    if (reader_.joinable()) reader_.join();
}

// With mutex_ held.
void ServiceLink::start(std::unique_ptr<platform::LocalStream> stream, std::string received) {
    // The previous reader has ended, or is about to: its channel is dead.
    if (reader_.joinable()) reader_.join();
    auto channel = std::make_shared<Channel>();
    channel->stream = std::move(stream);
    channel_ = channel;
    reader_ = std::thread([this, channel, received = std::move(received)]() mutable {
        read_loop(channel, std::move(received));
    });
}

void ServiceLink::read_loop(const std::shared_ptr<Channel>& channel, std::string received) {
    auto handle = [&](std::string_view line) {
        auto parsed = parse_json_strict(line);
        if (!parsed || !parsed->is_object()) return;
        // Events are told apart first, so a line with both an event and an id is not matched to a
        // command.
        if (const auto event = parsed->find("event");
            event != parsed->end() && event->is_string()) {
            const auto payload = parsed->find("payload");
            events_.emit(event->get<std::string>(),
                         payload == parsed->end() ? "null" : dump(*payload));
            return;
        }
        const auto id = parsed->find("id");
        // Ids sent here are unsigned numbers, so a leftover answer to a ServiceConnection call,
        // whose id is a string, is dropped.
        if (id == parsed->end() || !id->is_number_unsigned()) return;
        std::function<void(std::string)> reply;
        {
            std::lock_guard lock(channel->mutex);
            const auto it = channel->waiting.find(id->get<std::uint64_t>());
            if (it == channel->waiting.end()) return;
            // Moved out so that the callback runs without the lock and does not hold up senders.
            reply = std::move(it->second.reply);
            channel->waiting.erase(it);
        }
        // Rebuilt without the id: {"id":7,"ok":1} reaches the caller as {"ok":1}.
        Json answer = Json::object();
        if (const auto ok = parsed->find("ok"); ok != parsed->end()) {
            answer["ok"] = std::move(*ok);
        } else if (const auto error = parsed->find("error");
                   error != parsed->end() && error->is_string()) {
            answer["error"] = std::move(*error);
        } else {
            answer["error"] = "Respuesta no válida del servicio del sistema";
        }
        reply(dump(answer));
    };

    std::string buffer = std::move(received);
    std::array<char, 65536> chunk{};
    const char* why = kServiceLost;
    for (;;) {
        // Lines are handled in place and erased together: if two lines of one letter and an
        // unfinished third are buffered, from ends at 4 and only the third stays for the next
        // read. The first pass covers the received bytes before any wait.
        std::size_t from = 0;
        for (auto end = buffer.find('\n'); end != std::string::npos;
             end = buffer.find('\n', from)) {
            handle(std::string_view(buffer).substr(from, end - from));
            from = end + 1;
        }
        buffer.erase(0, from);
        if (!wait_for_input(*channel)) {
            why = kServiceSilent;
            break;
        }
        const auto n = channel->stream->read_some(chunk.data(), chunk.size());
        if (n <= 0) break;
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }

    // A stuck service may hold a writer blocked on a full socket: ending the
    // stream lets it go, and the next command connects again.
    channel->stream->shutdown();
    std::map<std::uint64_t, Channel::Waiting> orphans;
    {
        // Both changes share one lock, under which send() also checks alive: a command is either
        // among the orphans or refused, and none is left without an answer.
        std::lock_guard lock(channel->mutex);
        channel->alive = false;
        orphans.swap(channel->waiting);
    }
    log().warn("{}: {}", why, socket_path_);
    for (auto& [id, waiting] : orphans)
        waiting.reply(error_reply(why));
}

// Whether the service has sent something before the first command waiting
// for its answer is overdue. With nothing waiting it waits one reply timeout
// at a time: a command sent meanwhile cannot fall due before that ends.
bool ServiceLink::wait_for_input(Channel& channel) {
    using std::chrono::steady_clock;
    for (;;) {
        const auto now = steady_clock::now();
        auto until = now + reply_timeout_;
        {
            std::lock_guard lock(channel.mutex);
            for (const auto& [id, waiting] : channel.waiting)
                until = std::min(until, waiting.deadline);
        }
        // Checked before the input, so a service that keeps sending events while a command goes
        // unanswered is dropped as well.
        if (until <= now) return false;
        // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (channel.stream->wait_readable(static_cast<int>(left))) return true;
    }
}

std::shared_ptr<ServiceLink::Channel> ServiceLink::current() {
    std::lock_guard lock(mutex_);
    {
        std::lock_guard channel_lock(channel_->mutex);
        if (channel_->alive) return channel_;
    }
    // Lost: one attempt to reach the service again, at most every interval,
    // so that a window left open comes back when the service restarts.
    const auto now = std::chrono::steady_clock::now();
    // Measured from the start of the last attempt: after one at 0 s, a command at 1.5 s is refused
    // at once and one at 2 s tries again.
    if (now - last_attempt_ < kRetryInterval) return nullptr;
    last_attempt_ = now;
    auto connected = ServiceConnection::open(socket_path_, 1000);
    if (!connected) return nullptr;
    log().info("Conectado de nuevo al servicio del sistema en {}", socket_path_);
    std::string received;
    auto stream = (*connected)->release(received);
    start(std::move(stream), std::move(received));
    return channel_;
}

void ServiceLink::send(const std::string& cmd, const Json& args,
                       std::function<void(std::string)> reply) {
    const auto channel = current();
    if (!channel) {
        reply(error_reply(kServiceLost));
        return;
    }
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++next_id_;
    }
    {
        std::lock_guard lock(channel->mutex);
        if (!channel->alive) {
            reply(error_reply(kServiceLost));
            return;
        }
        auto timeout = reply_timeout_;
        if (runs_a_script(cmd)) timeout += kScriptTimeLimit;
        // Filed before the request is written, as the answer can come before write_all() returns
        // and would be dropped as unknown.
        channel->waiting.emplace(
            id, Channel::Waiting{std::move(reply), std::chrono::steady_clock::now() + timeout});
    }
    const Json request = {{"id", id}, {"cmd", cmd}, {"args", args}};
    bool written = false;
    {
        // A lock apart from the Channel's mutex, so the reader can still deliver answers while a
        // write is blocked.
        std::lock_guard lock(channel->write_mutex);
        written = channel->stream->write_all(dump(request) + "\n");
    }
    if (written) return;
    // Unless the reader has answered it already as it saw the service go.
    std::function<void(std::string)> orphan;
    {
        std::lock_guard lock(channel->mutex);
        if (const auto it = channel->waiting.find(id); it != channel->waiting.end()) {
            orphan = std::move(it->second.reply);
            channel->waiting.erase(it);
        }
    }
    if (orphan) orphan(error_reply(kServiceLost));
}

}  // namespace brenix
