// brenix-guard as a real process: its socket, many clients, slow clients,
// access control by peer credentials and the history across restarts.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/guard_fixture.h"
#include "service/service_link.h"
#include "support/headless_process.h"

namespace brenix::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST(Guard, ServesFiftyClientsAtOnceAndSurvivesBadOnes) {
    GuardFixture guard;
    guard.start();
    std::vector<std::unique_ptr<GuardClient>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(guard.connect());
        ASSERT_TRUE(clients.back()->connected());
    }
    // Garbage and a request cut off by a disconnect cost nothing.
    clients[0]->send_raw("esto no es json\n");
    const auto garbage = json::parse(*clients[0]->read_line(20s));
    EXPECT_TRUE(garbage["error"].get<std::string>().starts_with("la petición no es JSON válido"));
    clients[1]->send_raw("{\"id\":1,\"cmd\":\"cmd_get_st");
    clients[1]->close();

    // Answers come in order on each connection.
    clients[2]->send_raw(
        "{\"id\":\"a\",\"cmd\":\"cmd_get_stats\"}\n{\"id\":\"b\",\"cmd\":\"nada\"}\n");
    EXPECT_EQ(json::parse(*clients[2]->read_line(20s))["id"], "a");
    const auto second = json::parse(*clients[2]->read_line(20s));
    EXPECT_EQ(second["id"], "b");
    EXPECT_EQ(second["error"], "Comando desconocido: nada");

    for (std::size_t i = 3; i < clients.size(); ++i) {
        ASSERT_EQ(clients[i]->call("cmd_get_stats")["ok"]["status"], "active") << i;
    }
    const std::string file = write_threat_file(guard.watched(), "informe");
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i == 1) continue;
        EXPECT_TRUE(clients[i]->saw_threat_for(file)) << "client " << i;
    }
}

TEST(Guard, ClientThatDoesNotReadIsCutOffWithoutHoldingUpOthers) {
    GuardFixture guard;
    guard.start({"--client-queue-limit", "256"});
    auto sleeper = guard.connect();
    auto reader = guard.connect();
    ASSERT_EQ(sleeper->call("cmd_get_stats")["ok"]["status"], "active");
    ASSERT_EQ(reader->call("cmd_get_stats")["ok"]["status"], "active");
    // The reader drains its events all along; the sleeper never reads again,
    // so its socket buffer and then its queue fill up.
    const std::string last_file = (guard.watched() / "despues.locked").string();
    std::atomic<bool> reader_saw_last{false};
    std::thread drain([&] { reader_saw_last = reader->saw_threat_for(last_file, 90s); });
    for (int i = 0; i < 3000 && !has(guard.log_text(), "Cliente desconectado"); ++i) {
        write_threat_file(guard.watched(), "lote" + std::to_string(i));
        if (i % 50 == 49) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(sleeper->closed_by_guard(30s));
    EXPECT_TRUE(has(guard.log_text(), "Cliente desconectado")) << guard.log_text();
    std::this_thread::sleep_for(2500ms);  // past the engine's two-second repeat guard
    write_threat_file(guard.watched(), "despues");
    drain.join();
    EXPECT_TRUE(reader_saw_last);
    EXPECT_TRUE(reader->call("cmd_get_stats").contains("ok"));
}

TEST(Guard, ASecondGuardOnTheSameSocketStopsAndTheFirstKeepsServing) {
    GuardFixture guard;
    guard.start();
    const std::string command =
        std::string(BRENIX_GUARD_PATH) + " --config " + (guard.root() / "config").string() +
        " --state " + (guard.root() / "second").string() + " --socket " + guard.socket_path() +
        " 2>" + (guard.root() / "second.log").string();
    EXPECT_NE(std::system(command.c_str()), 0);
    std::ifstream log(guard.root() / "second.log");
    const std::string text(std::istreambuf_iterator<char>(log), {});
    EXPECT_TRUE(has(text, "otro proceso ya escucha")) << text;
    EXPECT_FALSE(std::filesystem::exists(guard.root() / "second"));  // nothing touched
    EXPECT_EQ(guard.connect()->call("cmd_get_stats")["ok"]["status"], "active");
}

// --- access control with real second users ---------------------------------

// A client program running as `user`: brenix-headless --connect under setpriv.
std::filesystem::path client_as(const GuardFixture& guard, const std::string& user) {
    return guard.client_script(user, BRENIX_HEADLESS_PATH, true);
}

TEST(GuardAccess, OtherUsersMayOnlyReadAndSeeTheirOwnThreats) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a second user";
    const char* plain = kPlainUser;
    const char* admin = kAdminUser;
    ASSERT_TRUE(ensure_user(plain) && ensure_user(admin) && ensure_admin_group_member(admin))
        << "could not create the test users";
    GuardFixture guard;
    const auto own = guard.watched() / "propia";
    const auto foreign = guard.watched() / "ajena";
    std::filesystem::create_directories(own);
    std::filesystem::create_directories(foreign);
    const passwd* pw = ::getpwnam(plain);
    ASSERT_EQ(::chown(own.c_str(), pw->pw_uid, pw->pw_gid), 0);
    guard.start();
    // Connected first: a threat found before a client connects is not sent
    // to it.
    auto root_client = guard.connect();
    const std::string before = write_threat_file(foreign, "anterior");
    ASSERT_TRUE(root_client->saw_threat_for(before));

    HeadlessProcess user(client_as(guard, plain), {});
    EXPECT_EQ(user.call("cmd_get_config")["error"], "Acceso denegado");
    EXPECT_EQ(user.call("cmd_stop_protection")["error"], "Acceso denegado");
    EXPECT_EQ(user.call("cmd_clear_events")["error"], "Acceso denegado");
    EXPECT_EQ(user.call("cmd_get_stats")["ok"]["status"], "active");
    EXPECT_EQ(user.call("cmd_get_events")["ok"], json::array());
    // The health report tells each caller whether it may change the settings.
    const auto health = user.call("cmd_get_health")["ok"];
    EXPECT_EQ(health["can_configure"], false) << health;
    EXPECT_EQ(health["status"], "active") << health;
    EXPECT_EQ(root_client->call("cmd_get_health")["ok"]["can_configure"], true);

    const std::string theirs = write_threat_file(foreign, "ajeno");
    const std::string mine = write_threat_file(own, "mio");
    ASSERT_TRUE(root_client->saw_threat_for(mine));
    // The event reaches clients just before the engine records it.
    for (int i = 0; i < 200 && root_client->call("cmd_get_events")["ok"].size() < 3; ++i)
        std::this_thread::sleep_for(50ms);
    const auto event = user.next_event(20s);
    ASSERT_TRUE(event.has_value()) << user.stderr_text();
    EXPECT_EQ((*event)["payload"]["file_path"], mine);  // the foreign one never came
    const auto events = user.call("cmd_get_events")["ok"];
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["file_path"], mine);

    HeadlessProcess member(client_as(guard, admin), {});
    EXPECT_EQ(member.call("cmd_get_config")["ok"]["protection_active"], true);
    EXPECT_EQ(member.call("cmd_get_events")["ok"].size(), 3u);
    EXPECT_EQ(member.call("cmd_get_health")["ok"]["can_configure"], true);
}

// --- history -------------------------------------------------------------

TEST(GuardHistory, EventsSurviveARestartInOrderAndClearEmptiesBoth) {
    GuardFixture guard;
    guard.start();
    auto client = guard.connect();
    for (const char* stem : {"uno", "dos", "tres"}) {
        const std::string file = write_threat_file(guard.watched(), stem);
        ASSERT_TRUE(client->saw_threat_for(file)) << file << "\n" << guard.log_text();
    }
    // The engine keeps each record before its event goes out.
    const json before = client->call("cmd_get_events")["ok"];
    ASSERT_EQ(before.size(), 3u);
    client->close();
    guard.stop();

    guard.start();
    client = guard.connect();
    EXPECT_EQ(client->call("cmd_get_events")["ok"], before);
    EXPECT_EQ(client->call("cmd_clear_events")["ok"], nullptr);
    client->close();
    guard.stop();

    guard.start();
    client = guard.connect();
    EXPECT_EQ(client->call("cmd_get_events")["ok"], json::array());
}

// A writer the guard suspended and the user then ended: the record says so,
// to the clients and in the history after a restart.
TEST(GuardHistory, ARecordFollowsWhatTheUserDidWithTheSuspendedWriter) {
    GuardFixture guard;
    guard.start();
    auto client = guard.connect();
    const std::string file = (guard.watched() / "nota.locked").string();
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::execl("/bin/sh", "sh", "-c", "printf cifrado > \"$0\"; exec sleep 60", file.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto threat = client->next_event();
    ASSERT_TRUE(threat) << guard.log_text();
    const json payload = (*threat)["payload"];
    EXPECT_EQ(payload["action_taken"], "Blocked") << payload.dump();
    ASSERT_EQ(payload["process_pid"], writer) << payload.dump();

    ASSERT_EQ(client->call("cmd_terminate_process", {{"pid", writer}})["ok"], nullptr);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const auto updated = client->next_event();
    ASSERT_TRUE(updated);
    EXPECT_EQ((*updated)["event"], "threat_updated");
    EXPECT_EQ((*updated)["payload"]["id"], payload["id"]);
    client->close();
    guard.stop();

    guard.start();
    client = guard.connect();
    const json events = client->call("cmd_get_events")["ok"];
    ASSERT_EQ(events.size(), 1u) << events.dump();
    EXPECT_EQ(events[0]["id"], payload["id"]);
    EXPECT_EQ(events[0]["action_taken"], "ProcessKilled");
    EXPECT_TRUE(has(events[0]["description"], " — proceso terminado: ")) << events[0].dump();
}

TEST(GuardHistory, KillDuringABurstLosesAtMostTheLastSecond) {
    GuardFixture guard;
    guard.start();
    auto client = guard.connect();
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; writing && i < 450; ++i) {
            write_threat_file(guard.watched(), "rafaga" + std::to_string(i));
            std::this_thread::sleep_for(5ms);
        }
    });
    // Events as received, with the time they arrived.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> received;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        if (auto e = client->next_event(100ms)) {
            received.emplace_back(std::chrono::steady_clock::now(), (*e)["payload"]["id"]);
        }
    }
    guard.kill_now();
    const auto killed_at = std::chrono::steady_clock::now();
    writing = false;
    writer.join();
    ASSERT_GT(received.size(), 20u);

    guard.start();
    client = guard.connect();
    std::set<std::string> kept;
    const auto answer = client->call("cmd_get_events");
    ASSERT_TRUE(answer.contains("ok")) << answer.dump() << guard.log_text();
    for (const auto& e : answer["ok"])
        kept.insert(e["id"].get<std::string>());
    for (const auto& [at, id] : received) {
        if (killed_at - at > 1s) {
            EXPECT_TRUE(kept.contains(id)) << id;
        }
    }
}

// --- clients -------------------------------------------------------------

TEST(GuardClients, HeadlessConnectFailsClearlyWithoutAService) {
    TempDir dir;
    const auto script = dir / "connect.sh";
    std::ofstream(script) << "#!/bin/sh\nexec " << BRENIX_HEADLESS_PATH << " --connect "
                          << (dir / "nadie.sock").string() << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    HeadlessProcess headless(script, {});
    EXPECT_EQ(headless.wait_exit(20s), 1);
    EXPECT_TRUE(has(headless.stderr_text(), "no hay servicio del sistema"))
        << headless.stderr_text();
}

TEST(GuardClients, HeadlessBecomesAClientWhenTheServiceAnswers) {
    GuardFixture guard;
    guard.start();
    IsolatedHome home;
    // Found through its socket: every command goes to the service.
    HeadlessProcess automatic({{"BRENIX_GUARD_SOCKET", guard.socket_path()}});
    EXPECT_EQ(automatic.call("cmd_get_stats")["ok"]["status"], "active");
    const std::string file = write_threat_file(guard.watched(), "cliente");
    const auto event = automatic.next_event(20s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["payload"]["file_path"], file);

    // Forced standalone on settings that protect the same folder: it says so
    // and is a client all the same.
    const json config = {{"telegram_token", nullptr},
                         {"telegram_chat_id", nullptr},
                         {"protection_active", false},
                         {"auto_kill_process", false},
                         {"monitored_paths", {guard.watched().string()}},
                         {"honeypot_paths", json::array()},
                         {"start_with_windows", false}};
    std::filesystem::create_directories(home.config_file().parent_path());
    std::ofstream(home.config_file()) << config.dump();
    const auto script = guard.root() / "standalone.sh";
    std::ofstream(script) << "#!/bin/sh\nexec " << BRENIX_HEADLESS_PATH << " --standalone\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    HeadlessProcess standalone(script, {{"BRENIX_GUARD_SOCKET", guard.socket_path()}});
    EXPECT_EQ(standalone.call("cmd_get_stats")["ok"]["status"], "active");
    EXPECT_TRUE(has(standalone.stderr_text(), "el servicio del sistema ya protege"))
        << standalone.stderr_text();
}

class NoEvents final : public AppHandle {
  public:
    void emit(std::string_view, const std::string&) override {}
};

// One command through the window's link, sent from its own thread (a send
// may block on a full socket): its answer, or nothing within `timeout`.
std::optional<json> through_link(ServiceLink& link, const std::string& cmd, const json& args,
                                 std::chrono::seconds timeout = 20s) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = answer->get_future();
    std::thread sender([&link, cmd, args, answer] {
        link.send(cmd, args, [answer](std::string text) { answer->set_value(std::move(text)); });
    });
    if (answered.wait_for(timeout) != std::future_status::ready) {
        sender.detach();
        return std::nullopt;
    }
    sender.join();
    return json::parse(answered.get());
}

// The service keeps the window's connection but stops answering (SIGSTOP):
// every command under way, a large one stuck writing included, answers that
// it does not respond once its deadline passes; while it stays stopped the
// link says there is no connection; once it runs again the link reconnects.
TEST(GuardClients, WindowLinkGivesUpOnAStoppedServiceAndReconnects) {
    GuardFixture guard;
    guard.start();
    auto connected = ServiceConnection::open(guard.socket_path());
    ASSERT_TRUE(connected) << connected.error();
    NoEvents events;
    ServiceLink link(guard.socket_path(), std::move(*connected), events, 1500ms);
    auto first = through_link(link, "cmd_get_stats", json::object());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)["ok"]["status"], "active") << *first;

    guard.pause();
    // More than the socket holds: its writer blocks until the link gives up.
    const json large = {{"filePath", std::string(8 << 20, 'x')}};
    std::vector<std::future<std::optional<json>>> pending;
    pending.push_back(std::async(std::launch::async,
                                 [&] { return through_link(link, "cmd_test_entropy", large); }));
    for (int i = 0; i < 3; ++i) {
        pending.push_back(std::async(std::launch::async, [&] {
            return through_link(link, "cmd_get_stats", json::object());
        }));
    }
    // Each gets an answer in time: "no responde" once its deadline passes, or
    // "sin conexión" when it starts after another has given the link up.
    int silent = 0;
    for (auto& p : pending) {
        const auto answer = p.get();
        ASSERT_TRUE(answer.has_value()) << "a command waited past its deadline";
        if (*answer == json({{"error", kServiceSilent}})) {
            ++silent;
        } else {
            EXPECT_EQ(*answer, json({{"error", kServiceLost}}));
        }
    }
    EXPECT_GE(silent, 1);
    const auto meanwhile = through_link(link, "cmd_get_stats", json::object());
    ASSERT_TRUE(meanwhile.has_value());
    EXPECT_EQ(*meanwhile, json({{"error", kServiceLost}}));

    guard.resume();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<json> again;
    while (std::chrono::steady_clock::now() < deadline) {
        again = through_link(link, "cmd_get_stats", json::object());
        if (again && again->contains("ok")) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["ok"]["status"], "active") << *again;
}

// A stopped service accepts no connection: once its queue is full a client's
// connect fails in a few seconds instead of waiting for it to run again.
TEST(GuardClients, ConnectingToAStoppedServiceWithAFullQueueFailsInTime) {
    GuardFixture guard;
    guard.start();
    guard.pause();
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto done = outcome->get_future();
    std::thread([path = guard.socket_path(), outcome] {
        std::vector<std::unique_ptr<platform::LocalStream>> held;
        for (int i = 0; i < 1000; ++i) {
            const auto started = std::chrono::steady_clock::now();
            auto stream = platform::connect_local(path);
            if (!stream) {
                const auto took = std::chrono::steady_clock::now() - started;
                outcome->set_value(took < 15s ? "failed in time: " + stream.error()
                                              : "failed late: " + stream.error());
                return;
            }
            held.push_back(std::move(*stream));
        }
        outcome->set_value("no connect failed");
    }).detach();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "a connect waited for ever";
    const std::string text = done.get();
    EXPECT_TRUE(text.starts_with("failed in time: ")) << text;
    guard.resume();
    EXPECT_TRUE(guard.connect()->call("cmd_get_stats").contains("ok"));
}

}  // namespace
}  // namespace brenix::testing
