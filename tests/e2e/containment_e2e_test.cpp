// The console against the emulated attacker, a real separate process: the
// records name it, and it is dead (or suspended, with auto-kill off) right
// after the first Critical threat, its workers too; a trusted attacker is
// only logged. Run on both watchers: fanotify names the writer itself,
// inotify leaves it to the look through /proc at detection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/files.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// '\0' when the process is gone (or a zombie), else its state letter.
char state_of(pid_t pid) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return '\0';
    const char s = stat[close + 2];
    return s == 'Z' || s == 'X' ? '\0' : s;
}

// Nanoseconds the process has run on a CPU.
std::uint64_t cpu_time(pid_t pid) {
    const std::string t = testing::read_file("/proc/" + std::to_string(pid) + "/schedstat");
    return t.empty() ? 0 : std::stoull(t);
}

bool becomes(pid_t pid, const std::string& states, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    do {
        if (states.find(state_of(pid)) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

// The attacker, started in the folder it attacks, and the pids it printed.
class Attacker {
  public:
    Attacker(const fs::path& folder, const std::string& mode, int workers) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            const std::string w = std::to_string(workers);
            ::execlp("python3", "python3", BRENIX_ATTACKER_PATH, "--mode", mode.c_str(),
                     "--workers", w.c_str(), "--delay", "0.02", folder.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        // "pid N" for itself, then one per worker when there are several.
        const std::size_t wanted = workers > 1 ? static_cast<std::size_t>(workers) + 1 : 1;
        while (pids_.size() < wanted) {
            const auto line = read_line();
            if (!line) break;
            if (line->starts_with("pid ")) pids_.push_back(std::stoi(line->substr(4)));
        }
    }
    ~Attacker() {
        for (const pid_t p : pids_) {
            ::kill(p, SIGKILL);
            ::kill(p, SIGCONT);
        }
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    const std::vector<pid_t>& pids() const { return pids_; }
    pid_t pid() const { return pid_; }

  private:
    std::optional<std::string> read_line() {
        std::string line;
        char c = 0;
        while (::read(out_, &c, 1) == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        }
        return std::nullopt;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::vector<pid_t> pids_;
};

struct Case {
    const char* name;
    const char* mode;
    int workers;
    bool auto_kill;
    bool trusted;
    // Files kept before their first change, given back once it is killed.
    bool preserve = false;
};

class Containment : public ::testing::TestWithParam<std::tuple<std::string, Case>> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (fanotify)";
        const auto& [backend, c] = GetParam();
        fs::create_directories(watched_);
        for (int i = 0; i < 150; ++i) {
            std::string body = "Informe trimestral número " + std::to_string(i) + "\n";
            while (body.size() < 16384)
                body += "Ventas, gastos y previsiones del departamento. ";
            testing::write_file(watched_ / ("doc" + std::to_string(i) + ".txt"), body);
            originals_.push_back(body);
        }
        auto env = testing::isolated_home_environment(home_.path());
        env["BRENIX_LOG"] = "info";
        env["BRENIX_WATCHER"] = backend;
        if (c.preserve) env["BRENIX_PRESERVE_MODE"] = "pre-content";
        p_ = std::make_unique<testing::HeadlessProcess>(env);
        json config = {{"telegram_token", nullptr},
                       {"telegram_chat_id", nullptr},
                       {"protection_active", false},
                       {"auto_kill_process", c.auto_kill},
                       {"monitored_paths", {watched_.string()}},
                       {"honeypot_paths", json::array()},
                       {"start_with_windows", false},
                       {"trusted_programs", json::array()}};
        // Trusted by the real file of the python3 on the path (that may be a
        // wrapper script), as the attacker will run it.
        if (c.trusted) config["trusted_programs"].push_back(testing::python_executable());
        if (c.preserve) config["preservation_vault_folders"] = {(home_ / "vault").string()};
        ASSERT_EQ(p_->call("cmd_save_config", {{"config", config}})["ok"], nullptr);
        ASSERT_EQ(p_->call("cmd_start_protection")["ok"], "Protección activada");
    }

    // The first Critical threat, waiting up to a generous deadline.
    std::optional<json> first_critical() {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            const auto e = p_->next_event(std::chrono::seconds(5));
            if (e && (*e)["payload"]["severity"] == "Critical") return (*e)["payload"];
        }
        return std::nullopt;
    }

    testing::TempDir home_;
    fs::path watched_ = home_ / "Documentos";
    std::unique_ptr<testing::HeadlessProcess> p_;
    std::vector<std::string> originals_;
};

TEST_P(Containment, TheAttackerIsNamedAndStopped) {
    const auto& [backend, c] = GetParam();
    Attacker attacker(watched_, c.mode, c.workers);
    ASSERT_FALSE(attacker.pids().empty());
    const auto threat = first_critical();
    ASSERT_TRUE(threat) << p_->stderr_text();
    const auto& pids = attacker.pids();
    ASSERT_TRUE((*threat)["process_pid"].is_number()) << threat->dump();
    const pid_t named = (*threat)["process_pid"].get<pid_t>();
    EXPECT_NE(std::find(pids.begin(), pids.end(), named), pids.end()) << threat->dump();
    EXPECT_TRUE((*threat)["process_name"].get<std::string>().starts_with("python"));

    if (c.trusted) {
        EXPECT_EQ((*threat)["action_taken"], "Logged");
        EXPECT_NE(state_of(attacker.pid()), 'T');
        return;
    }
    if (c.auto_kill) {
        EXPECT_EQ((*threat)["action_taken"], "ProcessKilled") << threat->dump();
        for (const pid_t p : pids)
            EXPECT_TRUE(becomes(p, std::string(1, '\0'), std::chrono::seconds(10))) << p;
        if (c.preserve) {
            EXPECT_NE((*threat)["description"].get<std::string>().find("archivos restaurados"),
                      std::string::npos)
                << threat->dump();
            for (int i = 0; i < 150; ++i) {
                const auto name = "doc" + std::to_string(i) + ".txt";
                EXPECT_EQ(testing::read_file(watched_ / name), originals_[i]) << name;
            }
        }
        return;
    }
    EXPECT_EQ((*threat)["action_taken"], "Blocked") << threat->dump();
    for (const pid_t p : pids)
        EXPECT_TRUE(becomes(p, "Tt", std::chrono::seconds(10))) << p;
    // Resumed, it runs again (and, still attacking, may be suspended again).
    const std::uint64_t ran = cpu_time(named);
    ASSERT_EQ(p_->call("cmd_resume_process", {{"pid", named}})["ok"], nullptr);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (cpu_time(named) == ran && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(cpu_time(named), ran);
    // The record says what became of the process, and no longer offers it.
    const auto record = [&](const std::string& id) {
        const json events = p_->call("cmd_get_events")["ok"];
        for (const auto& e : events) {
            if (e["id"] == id) return e;
        }
        return json();
    };
    const auto resumed = record((*threat)["id"]);
    ASSERT_TRUE(resumed.is_object()) << threat->dump();
    EXPECT_EQ(resumed["action_taken"], "Alerted") << resumed.dump();
    EXPECT_NE(resumed["description"].get<std::string>().find(" — proceso reanudado: python"),
              std::string::npos)
        << resumed.dump();
    ASSERT_EQ(p_->call("cmd_terminate_process", {{"pid", named}})["ok"], nullptr);
    EXPECT_TRUE(becomes(named, std::string(1, '\0'), std::chrono::seconds(10)));
    const json events = p_->call("cmd_get_events")["ok"];
    for (const auto& e : events) {
        if (e["process_pid"] != named) continue;
        EXPECT_NE(e["action_taken"], "Blocked") << e.dump();
        if (e["action_taken"] == "ProcessKilled") {
            EXPECT_NE(e["description"].get<std::string>().find(" — proceso terminado: "),
                      std::string::npos)
                << e.dump();
        }
    }
    EXPECT_EQ(p_->call("cmd_terminate_process", {{"pid", 999999}})["error"],
              "No se pudo abrir proceso PID 999999");
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, Containment,
    ::testing::Combine(::testing::Values("fanotify", "inotify"),
                       ::testing::Values(Case{"InPlace", "inplace", 1, true, false},
                                         Case{"CopyDelete", "copy-delete", 1, true, false},
                                         Case{"RenameToLocked", "rename", 1, true, false},
                                         Case{"FourWorkers", "inplace", 4, true, false},
                                         Case{"Suspended", "inplace", 1, false, false},
                                         Case{"Trusted", "inplace", 1, true, true},
                                         Case{"Restored", "inplace", 4, true, false, true})),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

}  // namespace
}  // namespace brenix
