/*
 * Serves requests and engine events to many socket clients, with a reader and a writer thread for
 * each one accepted. accept_loop admits or refuses a connection, serve cuts its input into lines,
 * answer applies access control and runs them, and write_loop sends what has been queued. emit
 * comes from the other side: it records threats and queues one line for each client allowed to see
 * it. clients_mutex_ guards the client list and the thread count, and each client's own mutex
 * guards its queue and flags; code that needs both takes clients_mutex_ first. The threads are
 * detached, so stop() waits for their count to reach zero before the server may go away.
 */
#include "service/guard_server.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/log.h"
#include "service/threat_recorder.h"
#include "shell/console.h"
#include "shell/request.h"

namespace brenix {
namespace {

// A command missing from this list is refused to callers who are not administrators. Being listed
// does not filter the answer: answer() narrows the events and the health report itself, and passes
// the stats on as they are. A new entry that tells about other users' files needs its own filter
// there.
constexpr std::array<std::string_view, 3> kOpenCommands = {"cmd_get_stats", "cmd_get_events",
                                                           "cmd_get_health"};

// The payload is spliced in as it comes, so it must already be valid JSON on one line. An event
// carries no "id", which is how a client tells it from an answer.
std::string event_line(std::string_view event, const std::string& payload_json) {
    std::string line = "{\"event\":";
    json_text::append_string(line, event);
    line += ",\"payload\":";
    line += payload_json;
    line += '}';
    return line;
}

// A lone "\r" counts as blank, so an empty line from a client that ends lines with CRLF gets no
// answer.
bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

constexpr const char* kNoThread = "el servicio no puede crear más hilos";

// Shifts turn bytes into whole units: 1048576 >> 20 reads "1 MiB", 65536 >> 10 reads "64 KiB".
std::string request_too_large(std::size_t limit) {
    return limit >= 1024 * 1024
               ? "la petición supera el tamaño máximo de " + std::to_string(limit >> 20) + " MiB"
               : "la petición supera el tamaño máximo de " + std::to_string(limit >> 10) + " KiB";
}

// The health report as `peer` may see it: it also tells each caller whether
// it may change the settings, so that a client shows them read-only when it
// may not, and a user outside the administrators sees only the folders that
// are theirs (and counts of those). The keys keep their order.
std::string health_for(const platform::PeerIdentity& peer, std::string answer) {
    // Parsed without exceptions: text that is not JSON gives a value that is no object, and the
    // answer goes back untouched. So does an error reply, which has no "ok" object.
    auto reply = nlohmann::ordered_json::parse(answer, nullptr, false);
    if (!reply.is_object()) return answer;
    const auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_object()) return answer;
    if (!peer.administrator) {
        if (const auto folders = ok->find("folders"); folders != ok->end() && folders->is_array()) {
            nlohmann::ordered_json shown = nlohmann::ordered_json::array();
            std::uint64_t watched = 0;
            for (auto& folder : *folders) {
                const auto path = folder.value("path", std::string());
                // A folder of someone else is left out of the counts as well, so its existence
                // does not show in the totals.
                if (!platform::folder_owned_by_user(peer.uid, path)) continue;
                const auto state = folder.value("state", std::string());
                if (state == "watched" || state == "partial") ++watched;
                shown.push_back(std::move(folder));
            }
            // Worked out before shown is moved away. With own folders in the states "watched",
            // "partial" and one other, watched is 2 and this is 1.
            const std::uint64_t not_watched = shown.size() - watched;
            *folders = std::move(shown);
            (*ok)["folders_watched"] = watched;
            (*ok)["folders_not_watched"] = not_watched;
        }
    }
    (*ok)[kCanConfigureKey] = peer.administrator;
    // Indent -1 keeps the report on one line, as a newline ends a message in this protocol.
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

bool open_to_everyone(std::string_view command) {
    return std::find(kOpenCommands.begin(), kOpenCommands.end(), command) != kOpenCommands.end();
}

// Held by shared_ptr from the list and from both threads, so it lives until the last of them lets
// go. peer is set before the threads start and then read without the lock. changed serves two
// waits, the writer's for lines and the reader's for room, hence notify_all.
struct GuardServer::Client {
    std::unique_ptr<platform::LocalStream> stream;
    platform::PeerIdentity peer;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> outgoing;
    std::size_t outgoing_bytes = 0;
    bool input_done = false;  // no more answers will be queued
    bool dropped = false;     // cut off: nothing more is written
};

// context_ receives this object as its AppHandle, which is how events raised by commands arrive at
// emit().
GuardServer::GuardServer(SharedState& state, ThreatRecorder* recorder,
                         std::size_t client_queue_limit, int request_ms)
    : state_(state),
      recorder_(recorder),
      queue_limit_(client_queue_limit),
      request_ms_(request_ms),
      context_(state, *this) {}

GuardServer::~GuardServer() {
    stop();
}

// On failure no thread has been started and stop() has nothing to join. Call it once: assigning
// over a running accept_thread_ would terminate the process.
Status GuardServer::listen(const std::string& socket_path) {
    auto listener = platform::listen_local(socket_path);
    if (!listener) return Failure{listener.error()};
    listener_ = std::move(*listener);
    accept_thread_ = std::thread([this] { accept_loop(); });
    return {};
}

// The exchange lets the destructor follow an explicit stop() without harm. Closing the listener
// ends accept_loop, and the join comes before clients_mutex_ is taken because that loop needs the
// mutex to finish. After the join no new client can join the list.
void GuardServer::stop() {
    if (stopping_.exchange(true)) return;
    if (listener_) listener_->close();
    if (accept_thread_.joinable()) accept_thread_.join();
    std::unique_lock lock(clients_mutex_);
    for (auto& client : clients_) {
        {
            // The flag releases a reader waiting for room and a writer waiting for lines; the
            // shutdown below ends a read or write in progress.
            std::lock_guard client_lock(client->mutex);
            client->dropped = true;
        }
        client->changed.notify_all();
        client->stream->shutdown();
    }
    // The wait lets go of clients_mutex_, which each ending thread needs to lower the count.
    clients_gone_.wait(lock, [this] { return running_threads_ == 0; });
    clients_.clear();
}

std::size_t GuardServer::client_count() {
    std::lock_guard lock(clients_mutex_);
    return clients_.size();
}

// The new connection is not in the list yet. Other users are refused once 480 are open (512 less
// the reserve of 32), root at 512. A user with 32 open gets no 33rd, a limit root does not have.
const char* GuardServer::refusal(const platform::PeerIdentity& peer) const {
    const bool root = peer.uid == 0;
    if (clients_.size() >= (root ? kMaxClients : kMaxClients - kRootReserve))
        return kTooManyClients;
    if (root) return nullptr;
    const auto same_user = std::count_if(clients_.begin(), clients_.end(),
                                         [&](const auto& c) { return c->peer.uid == peer.uid; });
    return static_cast<std::size_t>(same_user) >= kMaxClientsPerUser ? kTooManyClients : nullptr;
}

// accept_loop calls this with clients_mutex_ held, which also guards refused_.
void GuardServer::refuse(platform::LocalStream& stream, const char* reason) {
    // A fresh connection's buffer takes one short line without waiting.
    (void)stream.write_all(error_line("null", reason) + "\n");
    stream.shutdown();
    // Counted, and logged at the first and every thousandth: a flood of
    // refused connections does not flood the journal too.
    if (refused_++ % 1000 == 0)
        log().warn("Conexión rechazada (uid {}, pid {}): {} ({} rechazadas)", stream.peer().uid,
                   stream.peer().pid, reason, refused_);
}

// Call with clients_mutex_ held. A thread that ends at once must wait for that mutex before
// lowering running_threads_, so counting it after its start cannot go below zero. The writer
// starts first because it can send a refusal and remove the client without a reader.
bool GuardServer::start_threads(const std::shared_ptr<Client>& client) {
    try {
        std::thread([this, client] { write_loop(client); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    ++running_threads_;
    try {
        std::thread([this, client] { serve(client); }).detach();
    } catch (const std::system_error&) {
        // The writer alone sends the refusal and ends, removing the client.
        {
            std::lock_guard client_lock(client->mutex);
            client->outgoing.push_back(error_line("null", kNoThread));
            client->input_done = true;
        }
        client->changed.notify_all();
        log().warn("Conexión rechazada (uid {}, pid {}): {}", client->peer.uid, client->peer.pid,
                   kNoThread);
        // True although there is no reader: the client must stay in the list, since write_loop
        // removes it after sending the refusal.
        return true;
    }
    ++running_threads_;
    return true;
}

void GuardServer::accept_loop() {
    while (auto stream = listener_->accept()) {
        auto client = std::make_shared<Client>();
        // Read before the stream is moved into the client on the next line.
        client->peer = stream->peer();
        client->stream = std::move(stream);
        std::lock_guard lock(clients_mutex_);
        // stop() may have begun between accept() and the lock; the connection then closes unserved
        // along with its client.
        if (stopping_) break;
        if (const char* reason = refusal(client->peer)) {
            refuse(*client->stream, reason);
            continue;
        }
        // Listed before its threads start, so that the writer finds it to remove. The lock is held
        // throughout, so pop_back() below takes out this same client.
        clients_.push_back(client);
        if (!start_threads(client)) {
            clients_.pop_back();
            refuse(*client->stream, kNoThread);
        }
    }
}

// Reads the line just for its id and command, to decide on access, then hands the raw line to
// answer_request_line, which also gives the reply to a line that is not a JSON object or has no
// command.
std::string GuardServer::answer(const platform::PeerIdentity& peer, std::string_view line) {
    auto parsed = parse_json_strict(line);
    std::string command;
    std::string id = "null";
    if (parsed && parsed->is_object()) {
        if (const auto it = parsed->find("id"); it != parsed->end()) {
            // Kept as JSON text so that it returns as it was sent: 7 stays a number and "7" keeps
            // its quotes.
            id = it->dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        if (const auto it = parsed->find("cmd"); it != parsed->end() && it->is_string()) {
            command = it->get<std::string>();
        }
    }
    if (!peer.administrator && parsed && parsed->is_object() && !command.empty()) {
        if (!open_to_everyone(command)) return error_line(id, kAccessDenied);
        if (command == "cmd_get_events") {
            // Copied under the lock and filtered after it, so that the ownership checks do not
            // hold up others who need the state.
            auto s = state_.lock();
            std::vector<ThreatEvent> events = s->events;
            s.unlock();
            std::erase_if(events, [&](const ThreatEvent& e) {
                return !platform::owned_by_user(peer.uid, e.file_path);
            });
            // Same shape as other answers: a caller with id 7 and no threats of their own gets
            // {"id":7,"ok":[]}.
            std::string out = "{\"id\":";
            out += id;
            out += ",\"ok\":";
            out += to_json(events);
            out += '}';
            return out;
        }
    }
    // The stored history goes first. If that fails, the command is not run and the events in
    // memory stay, so the two do not part ways. Callers outside the administrators were turned
    // away above.
    if (command == "cmd_clear_events" && recorder_ != nullptr) {
        if (Status s = recorder_->clear(); !s) {
            return error_line(id, "No se pudo vaciar el historial: " + s.error());
        }
    }
    std::string out = answer_request_line(context_, line);
    // Administrators pass through here too, for the key that says whether they may change the
    // settings.
    if (command == "cmd_get_health") return health_for(peer, std::move(out));
    return out;
}

void GuardServer::serve(const std::shared_ptr<Client>& client) {
    auto& c = *client;
    auto queue_answer = [&](std::string line) {
        std::unique_lock lock(c.mutex);
        // An answer waits for room: only this client's own requests slow down.
        c.changed.wait(lock, [&] {
            return c.dropped || c.outgoing.empty() ||
                   (c.outgoing.size() < queue_limit_ &&
                    c.outgoing_bytes + line.size() <= kClientQueueBytes);
        });
        if (c.dropped) return;
        c.outgoing_bytes += line.size();
        c.outgoing.push_back(std::move(line));
        lock.unlock();
        c.changed.notify_all();
    };
    const std::size_t max_line = c.peer.administrator ? kMaxAdministratorRequest : kMaxUserRequest;
    std::string line;
    bool overlong = false;
    bool begun = false;  // part of a request has come
    // A connection that asks nothing holds a place of its user's (and two
    // threads) for nothing; every client of ours asks at once.
    bool asked = false;
    std::array<char, 65536> buffer{};
    bool open = true;
    while (open) {
        // The time limit applies until the first line has ended and again while a line is
        // unfinished. Between requests the read below may block without limit, so a client that
        // just listens for events stays connected.
        if ((begun || !asked) && !c.stream->wait_readable(request_ms_)) {
            std::lock_guard lock(c.mutex);
            if (!c.dropped) drop(c, begun ? kRequestIncomplete : kNoRequest);
            break;
        }
        const std::ptrdiff_t n = c.stream->read_some(buffer.data(), buffer.size());
        std::string_view chunk;
        if (n > 0) {
            chunk = std::string_view(buffer.data(), static_cast<std::size_t>(n));
        } else {
            // End of input or a read error. The made-up newline completes a pending line, so a
            // request sent without its newline is still answered; with nothing pending the line is
            // blank and is skipped.
            open = false;
            chunk = "\n";  // the last line may lack its end
        }
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            const auto piece = chunk.substr(0, end);
            // A user's line of 65536 bytes fits and one of 65537 does not. The rest of an overlong
            // line is thrown away up to its newline and its memory given back, then it gets a
            // single error with a null id, as it was never parsed.
            if (line.size() + piece.size() <= max_line) {
                line.append(piece);
            } else {
                overlong = true;
                line.clear();
                line.shrink_to_fit();
            }
            begun = true;
            if (end == std::string_view::npos) break;
            chunk.remove_prefix(end + 1);
            if (overlong) {
                queue_answer(error_line("null", request_too_large(max_line)));
            } else if (!is_blank(line)) {
                // answer() finishes before queue_answer takes the client's mutex, so a command
                // that emits an event can lock the clients without a deadlock.
                queue_answer(answer(c.peer, line));
            }
            line.clear();
            overlong = false;
            begun = false;
            asked = true;
        }
        std::lock_guard lock(c.mutex);
        if (c.dropped) break;
    }
    {
        // Not a drop: the writer still sends what is queued, so a client that closes its sending
        // side gets its last answers.
        std::lock_guard lock(c.mutex);
        c.input_done = true;
    }
    c.changed.notify_all();
    std::lock_guard lock(clients_mutex_);
    // Notified with the lock held: stop() cannot return, and the server cannot be destroyed, until
    // this thread has finished with both members.
    if (--running_threads_ == 0) clients_gone_.notify_all();
}

// Ends when the client is dropped, a write fails, or the reader is done and the queue is empty. It
// is also what takes a served client off the list, so each way out passes through the cleanup
// below.
void GuardServer::write_loop(const std::shared_ptr<Client>& client) {
    auto& c = *client;
    for (;;) {
        std::unique_lock lock(c.mutex);
        c.changed.wait(lock, [&] { return c.dropped || !c.outgoing.empty() || c.input_done; });
        if (c.dropped || c.outgoing.empty()) break;
        // Everything waiting leaves in one write.
        std::string text;
        // The second term is one newline for each line, which outgoing_bytes does not count.
        text.reserve(c.outgoing_bytes + c.outgoing.size());
        for (auto& line : c.outgoing) {
            text += line;
            text += '\n';
        }
        c.outgoing.clear();
        c.outgoing_bytes = 0;
        // The write runs without the mutex, so a slow client does not block emit(). Meanwhile the
        // emptied queue may fill again behind the batch being sent.
        lock.unlock();
        c.changed.notify_all();
        if (!c.stream->write_all(text)) break;
    }
    {
        std::lock_guard lock(c.mutex);
        // After a failed write the reader may still be waiting for room or for input: this flag
        // ends the first wait, the shutdown below the second.
        c.dropped = true;
        c.outgoing.clear();
        c.outgoing_bytes = 0;
    }
    c.changed.notify_all();
    c.stream->shutdown();
    std::lock_guard lock(clients_mutex_);
    clients_.remove(client);
    if (--running_threads_ == 0) clients_gone_.notify_all();
}

// Call with the client's mutex held. It wakes nobody itself: both callers notify afterwards, and
// the writer then removes the client.
void GuardServer::drop(Client& c, const char* reason) {
    c.dropped = true;
    c.outgoing.clear();
    c.outgoing_bytes = 0;
    log().warn("Cliente desconectado (uid {}, pid {}): {}", c.peer.uid, c.peer.pid, reason);
    c.stream->shutdown();
}

// Recording comes first and without a lock, so a threat reaches the recorder even with no client
// connected.
void GuardServer::emit(std::string_view event, const std::string& payload_json) {
    const bool detected = event == "threat_detected";
    const bool threat = detected || event == "threat_updated";
    if (recorder_ != nullptr) {
        if (detected) recorder_->record(payload_json);
        if (event == "threat_updated") recorder_->update(payload_json);
    }
    const std::string line = event_line(event, payload_json);
    std::optional<std::string> threat_path;
    std::map<std::uint32_t, bool> owner_cache;
    std::lock_guard lock(clients_mutex_);
    for (const auto& client : clients_) {
        auto& c = *client;
        if (threat && !c.peer.administrator) {
            if (!threat_path) {
                auto parsed = parse_json_strict(payload_json);
                threat_path = "";
                if (parsed && parsed->is_object()) {
                    if (auto it = parsed->find("file_path"); it != parsed->end() && it->is_string())
                        threat_path = it->get<std::string>();
                }
            }
            // Ownership is looked up once per user and event: three connections of one uid cost
            // one check. The path is likewise parsed once, and not at all when just administrators
            // are connected.
            auto [it, fresh] = owner_cache.try_emplace(c.peer.uid, false);
            if (fresh) it->second = platform::owned_by_user(c.peer.uid, *threat_path);
            if (!it->second) continue;
        }
        {
            std::lock_guard client_lock(c.mutex);
            if (c.dropped) continue;
            // Unlike an answer, an event does not wait for room: clients_mutex_ is held here, and
            // a wait would stall the other clients. With the default limit, a client with 4096
            // lines waiting is dropped at the next event.
            if (!c.outgoing.empty() && (c.outgoing.size() >= queue_limit_ ||
                                        c.outgoing_bytes + line.size() > kClientQueueBytes)) {
                drop(c, "no lee sus mensajes y su cola de salida está llena");
            } else {
                c.outgoing_bytes += line.size();
                c.outgoing.push_back(line);
            }
        }
        // Wakes the writer in both cases, to send the line or to end after a drop.
        c.changed.notify_all();
    }
}

}  // namespace brenix
