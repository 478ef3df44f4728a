// Figures for the system service, beside the in-process engine on the same
// storm of threats: threat -> event at a connected client through the socket
// (1 and 50 clients), commands per second over the socket, the journal and
// SQLite writers' cost per threat, RSS after 100,000 threats, and what a
// user without rights can make the service hold (connection and line floods).
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "engine/engine.h"
#include "platform/local_socket.h"
#include "platform/service_manager.h"
#include "service/guard_server.h"
#include "service/history_store.h"
#include "service/threat_recorder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using brenix::AppConfig;
using brenix::SharedState;

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// When each threat's file was written, and when its event arrived.
struct Arrivals {
    std::mutex mutex;
    std::map<std::string, Clock::time_point> written;
    std::vector<double> latencies_ms;
    std::atomic<std::size_t> count{0};

    void arrived(const std::string& path) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        const auto it = written.find(path);
        if (it != written.end())
            latencies_ms.push_back(
                std::chrono::duration<double, std::milli>(now - it->second).count());
        ++count;
    }
    // Arrivals kept by each reader on its own, matched after the storm.
    void add(const std::vector<std::pair<std::string, Clock::time_point>>& seen) {
        std::lock_guard lock(mutex);
        for (const auto& [path, at] : seen) {
            const auto it = written.find(path);
            if (it != written.end())
                latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(at - it->second).count());
        }
    }
};

std::string path_in(const std::string& line) {
    const std::string key = "\"file_path\":\"";
    const auto at = line.find(key);
    if (at == std::string::npos) return {};
    const auto end = line.find('"', at + key.size());
    return line.substr(at + key.size(), end - at - key.size());
}

class InProcessApp final : public brenix::AppHandle {
  public:
    explicit InProcessApp(Arrivals& a) : arrivals_(a) {}
    void emit(std::string_view, const std::string& payload) override {
        arrivals_.arrived(path_in(payload));
    }

  private:
    Arrivals& arrivals_;
};

AppConfig watching(const fs::path& folder) {
    AppConfig c = brenix::default_config();
    c.monitored_paths = {folder.string()};
    c.honeypot_paths = {};
    c.auto_kill_process = false;
    c.protection_active = true;
    return c;
}

void storm(const fs::path& folder, int files, Arrivals& arrivals) {
    for (int i = 0; i < files; ++i) {
        const fs::path p = folder / ("f" + std::to_string(i) + ".locked");
        {
            std::lock_guard lock(arrivals.mutex);
            arrivals.written[p.string()] = Clock::now();
        }
        std::ofstream(p) << "x";
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void wait_for(Arrivals& a, std::size_t expected, std::size_t per_client) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        {
            std::lock_guard lock(a.mutex);
            if (a.count >= expected * per_client) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void print_percentiles(const char* what, std::vector<double> v, std::size_t expected) {
    std::sort(v.begin(), v.end());
    if (v.empty()) {
        std::printf("%s: no events\n", what);
        return;
    }
    std::printf("%s: p50 %.3f ms, p99 %.3f ms (%zu of %zu events)\n", what, v[v.size() / 2],
                v[std::min(v.size() - 1, v.size() * 99 / 100)], v.size(), expected);
}

void in_process(const fs::path& base, int files) {
    const fs::path folder = base / "inproc";
    fs::create_directories(folder);
    Arrivals arrivals;
    InProcessApp app(arrivals);
    SharedState state(brenix::make_app_state(watching(folder), std::chrono::system_clock::now()));
    brenix::ProtectionEngine engine(state, app, [](const auto&, const auto&) {});
    engine.start_protection();
    storm(folder, files, arrivals);
    wait_for(arrivals, static_cast<std::size_t>(files), 1);
    print_percentiles("in-process engine: threat -> event", arrivals.latencies_ms,
                      static_cast<std::size_t>(files));
}

void through_socket(const fs::path& base, int files, int clients) {
    const fs::path folder = base / ("sock" + std::to_string(clients));
    fs::create_directories(folder);
    Arrivals arrivals;
    SharedState state(brenix::make_app_state(watching(folder), std::chrono::system_clock::now()));
    brenix::GuardServer server(state, nullptr);
    const std::string socket = (base / ("g" + std::to_string(clients) + ".sock")).string();
    if (!server.listen(socket)) return;
    std::vector<std::thread> readers;
    std::vector<std::unique_ptr<brenix::platform::LocalStream>> streams;
    for (int c = 0; c < clients; ++c) {
        streams.push_back(std::move(*brenix::platform::connect_local(socket)));
        readers.emplace_back([&arrivals, s = streams.back().get()] {
            std::vector<std::pair<std::string, Clock::time_point>> seen;
            std::string buffer;
            char chunk[65536];
            for (;;) {
                const auto n = s->read_some(chunk, sizeof chunk);
                if (n <= 0) break;
                const auto now = Clock::now();
                buffer.append(chunk, static_cast<std::size_t>(n));
                std::size_t start = 0;
                for (auto end = buffer.find('\n'); end != std::string::npos;
                     end = buffer.find('\n', start)) {
                    seen.emplace_back(path_in(buffer.substr(start, end - start)), now);
                    ++arrivals.count;
                    start = end + 1;
                }
                buffer.erase(0, start);
            }
            arrivals.add(seen);
        });
    }
    while (server.client_count() < static_cast<std::size_t>(clients))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.context().engine().start_protection();
    storm(folder, files, arrivals);
    wait_for(arrivals, static_cast<std::size_t>(files), static_cast<std::size_t>(clients));

    if (clients == 1) {
        // Pipelined commands on one connection.
        const int requests = 20000;
        auto s = brenix::platform::connect_local(socket);
        std::atomic<int> answers{0};
        std::thread reader([&] {
            char chunk[65536];
            while (answers < requests) {
                const auto n = (*s)->read_some(chunk, sizeof chunk);
                if (n <= 0) return;
                answers += static_cast<int>(std::count(chunk, chunk + n, '\n'));
            }
        });
        const auto start = Clock::now();
        const std::string line = "{\"id\":1,\"cmd\":\"cmd_get_stats\"}\n";
        std::string batch;
        for (int i = 0; i < 100; ++i)
            batch += line;
        for (int i = 0; i < requests / 100; ++i)
            (*s)->write_all(batch);
        reader.join();
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("service: %.0f commands/s over the socket (cmd_get_stats, pipelined)\n",
                    answers / secs);
    }
    for (auto& s : streams)
        s->shutdown();
    server.stop();
    for (auto& r : readers)
        r.join();
    const std::string label =
        "service, " + std::to_string(clients) + " client(s): threat -> event at client";
    print_percentiles(label.c_str(), arrivals.latencies_ms,
                      static_cast<std::size_t>(files * clients));
}

brenix::ThreatEvent sample_threat(int i) {
    return brenix::new_threat_event(brenix::ThreatType::HighEntropyFile, brenix::Severity::High,
                                    "/home/u/Documentos/informe" + std::to_string(i) + ".docx",
                                    "cifrador", 7.9, brenix::ActionTaken::ProcessKilled,
                                    "Entropía alta");
}

void writers(const fs::path& base) {
    const auto threat = sample_threat(1);
    std::error_code ec;
    const bool reachable = fs::exists("/run/systemd/journal/socket", ec);
    const double journal = brenix::bench::time_per_call(
        [&] { brenix::platform::send_threat_to_journal(threat); }, 0.3);
    std::printf("journal writer: %.1f us per threat (%s)\n", journal * 1e6,
                reachable ? "journald reachable" : "no journald here: the failing path");

    auto store = brenix::HistoryStore::open((base / "history.db").string());
    std::vector<std::string> batch;
    for (int i = 0; i < 100; ++i)
        batch.push_back(brenix::to_json(sample_threat(i)));
    const double per_batch = brenix::bench::time_per_call([&] { (*store)->append(batch); }, 0.5);
    std::printf("SQLite writer: %.1f us per threat (batches of 100, WAL, synchronous=NORMAL)\n",
                per_batch / 100 * 1e6);
}

void rss_after(const fs::path& base, int threats) {
    SharedState state(
        brenix::make_app_state(brenix::default_config(), std::chrono::system_clock::now()));
    auto store = brenix::HistoryStore::open((base / "rss.db").string());
    brenix::ThreatRecorder recorder(store->get(), brenix::platform::send_threat_to_journal);
    brenix::GuardServer server(state, &recorder);
    const std::string socket = (base / "rss.sock").string();
    if (!server.listen(socket)) return;
    auto client = brenix::platform::connect_local(socket);
    std::atomic<bool> done{false};
    std::thread drain([&] {
        char chunk[65536];
        while ((*client)->read_some(chunk, sizeof chunk) > 0) {
        }
    });
    while (server.client_count() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long before = rss_kib();
    for (int i = 0; i < threats; ++i) {
        auto t = sample_threat(i);
        brenix::record_threat(*state.lock(), t);
        server.emit("threat_detected", brenix::to_json(t));
        if (i % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    recorder.flush();
    std::printf("service: RSS %ld KiB before, %ld KiB after %d threats (history rows %zu)\n",
                before, rss_kib(), threats, (*store)->size());
    (*client)->shutdown();
    server.stop();
    drain.join();
}

// In a child process that dropped to `uid`: `connections` connections held
// at once (each sending `line_bytes` of one request line when not 0, never
// reading), for `hold` after the last; the child ends by itself.
pid_t flood_as(uid_t uid, const std::string& socket, int connections, std::size_t line_bytes,
               std::chrono::seconds hold) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Room for every connection's descriptor, as a user may have.
    const rlimit files{static_cast<rlim_t>(connections) + 64,
                       static_cast<rlim_t>(connections) + 64};
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    std::vector<std::unique_ptr<brenix::platform::LocalStream>> held;
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < connections; ++i) {
        auto s = brenix::platform::connect_local(socket);
        if (!s) continue;
        held.push_back(std::move(*s));
    }
    if (line_bytes != 0) {
        // Each connection its line, a MiB at a time, until the guard stops
        // reading or closes it.
        std::vector<std::thread> senders;
        for (auto& s : held) {
            senders.emplace_back([&s, &chunk, line_bytes] {
                std::string head = R"({"id":")";
                if (!s->write_all(head)) return;
                for (std::size_t sent = 0; sent < line_bytes; sent += chunk.size())
                    if (!s->write_all(chunk)) return;
                (void)s->write_all("\",\"cmd\":\"cmd_get_stats\"}\n");
            });
        }
        for (auto& t : senders)
            t.join();
    }
    std::this_thread::sleep_for(hold);
    ::_exit(0);
}

// What a local user without rights can make the service hold: 10,000
// connection attempts held open, then 100 clients sending 16 MB request
// lines and reading nothing. The service's RSS and a root client's answer
// time meanwhile.
void floods(const fs::path& base) {
    if (::geteuid() != 0) {
        std::printf("socket floods: skipped (needs root to act as another user)\n");
        return;
    }
    SharedState state(
        brenix::make_app_state(brenix::default_config(), std::chrono::system_clock::now()));
    brenix::GuardServer server(state, nullptr);
    const std::string socket = (base / "flood.sock").string();
    if (!server.listen(socket)) return;
    constexpr uid_t kNobody = 65534;
    const long before = rss_kib();
    const auto answer_ms = [&] {
        const auto start = Clock::now();
        auto client = brenix::platform::connect_local(socket);
        if (!client) return -1.0;
        (*client)->write_all("{\"id\":1,\"cmd\":\"cmd_get_stats\"}\n");
        char buf[4096];
        if (!(*client)->wait_readable(10000) || (*client)->read_some(buf, sizeof buf) <= 0)
            return -1.0;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    const pid_t connections = flood_as(kNobody, socket, 10000, 0, std::chrono::seconds(8));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const std::size_t held = server.client_count();
    const long rss_connections = rss_kib();
    const double answer_connections = answer_ms();
    ::waitpid(connections, nullptr, 0);
    const pid_t lines = flood_as(kNobody, socket, 100, 16'000'000, std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long rss_lines = rss_kib();
    const double answer_lines = answer_ms();
    ::waitpid(lines, nullptr, 0);
    rss_lines = std::max(rss_lines, rss_kib());
    std::printf(
        "socket floods (a user without rights): 10000 connection attempts -> %zu held, RSS %ld "
        "KiB, a root client answered in %.1f ms; 100 clients sending 16 MB lines -> RSS %ld KiB "
        "(goal < 131072), root answered in %.1f ms; %ld KiB before (landed: the guard aborted "
        "at about 2,400 idle connections, and grew to 877 MB after 48 requests of 16 MB)\n",
        held, rss_connections, answer_connections, rss_lines, answer_lines, before);
    server.stop();
}

}  // namespace

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::string(argv[1]) == "--full";
    const int files = full ? 5000 : 1000;
    const fs::path base =
        fs::temp_directory_path() / ("brenix-service-bench-" + std::to_string(::getpid()));
    fs::create_directories(base);
    std::printf("service bench (%s sizes, storm of %d threats)\n", full ? "full" : "quick", files);
    in_process(base, files);
    through_socket(base, files, 1);
    through_socket(base, files, 50);
    writers(base);
    rss_after(base, 100000);
    floods(base);
    std::error_code ec;
    fs::remove_all(base, ec);
    std::fflush(nullptr);
    // Engine threads end with the process.
    std::_Exit(0);
}
