// Faults from outside, injected for real: a settings folder that is a file, a
// full disk, watched folders that vanish, a kernel event queue overflow, files
// that vanish before they are read, and a Telegram service that misbehaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "alerting/dispatch.h"
#include "engine/decoys.h"
#include "engine/engine.h"
#include "engine/file_rules.h"
#include "platform/change_handoff.h"
#include "shell/commands.h"
#include "support/change_collector.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChangeCollector;
using testing::IsolatedHome;
using testing::LogCapture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TlsTestServer;
using testing::write_file;

// The threat_detected events the engine emits, with a way to wait for one.
class ThreatEvents final : public AppHandle {
  public:
    void emit(std::string_view event, const std::string& payload) override {
        if (event != "threat_detected") return;
        std::lock_guard lock(mutex_);
        threats_.push_back(Json::parse(payload));
        changed_.notify_all();
    }

    bool wait_for(const fs::path& file, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_locked(file) > 0; });
    }

    bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return threats_.size() >= n; });
    }

    std::size_t count(const fs::path& file) {
        std::lock_guard lock(mutex_);
        return count_locked(file);
    }

  private:
    std::size_t count_locked(const fs::path& file) const {
        std::size_t n = 0;
        for (const Json& t : threats_)
            n += t["file_path"] == file.string();
        return n;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> threats_;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<std::string> lines_with(LogCapture& log, std::string_view fragment) {
    std::vector<std::string> out;
    const std::string text = log.text();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        if (line.find(fragment) != std::string::npos) out.push_back(line);
    }
    return out;
}

Json config_arg(const fs::path& folder, const std::string& chat) {
    return {{"config",
             {{"telegram_token", nullptr},
              {"telegram_chat_id", chat},
              {"protection_active", false},
              {"auto_kill_process", true},
              {"monitored_paths", {folder.string()}},
              {"honeypot_paths", {folder.string()}},
              {"start_with_windows", false}}}};
}

// The program as the console runs it: real commands, real engine, real files.
class Guard {
  public:
    Guard() : state_(make_app_state(load_config(), std::chrono::system_clock::now())) {}

    CommandReply run(std::string_view name, const Json& args = Json::object()) {
        return dispatch_command(ctx_, name, args);
    }
    Json ok(std::string_view name, const Json& args = Json::object()) {
        const CommandReply reply = run(name, args);
        EXPECT_TRUE(reply.ok) << name << ": " << reply.body;
        return reply.ok ? Json::parse(reply.body) : Json();
    }
    ThreatEvents& threats() { return app_; }
    SharedState& state() { return state_; }

  private:
    SharedState state_;
    ThreatEvents app_;
    CommandContext ctx_{state_, app_};
};

constexpr const char* kSaveFailed = "No se pudo guardar la configuración: ";

TEST(SettingsFaults, FolderReplacedByAFileLosesNothingAndRecovers) {
    IsolatedHome home;
    const fs::path watched = home.home() / "Documentos";
    fs::create_directories(watched);
    Guard guard;
    guard.ok("cmd_save_config", config_arg(watched, "A"));
    EXPECT_EQ(guard.ok("cmd_start_protection"), "Protección activada");

    const fs::path folder = home.config_file().parent_path();
    fs::remove_all(folder);
    write_file(folder, "somebody else's file");

    // Every save says it failed; the new settings are in force all the same,
    // and the file in the way is not touched.
    CommandReply reply = guard.run("cmd_save_config", config_arg(watched, "B"));
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.body.starts_with(kSaveFailed)) << reply.body;
    reply = guard.run("cmd_set_autostart", {{"enable", true}});
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.body.starts_with(kSaveFailed)) << reply.body;
    const Json config = guard.ok("cmd_get_config");
    EXPECT_EQ(config["telegram_chat_id"], "B");
    EXPECT_EQ(config["start_with_windows"], true);
    EXPECT_EQ(read_file(folder), "somebody else's file");
    EXPECT_EQ(load_config(), default_config());

    // The guard goes on guarding.
    write_file(watched / "informe.docx.locked", "x");
    EXPECT_TRUE(guard.threats().wait_for(watched / "informe.docx.locked"));
    EXPECT_EQ(guard.ok("cmd_get_stats")["status"], "active");

    fs::remove(folder);
    guard.ok("cmd_save_config", config_arg(watched, "C"));
    EXPECT_EQ(load_config().telegram_chat_id, "C");
}

// Makes writes fail for want of space, for real: a small tmpfs filled to the
// brim, or a file size limit (writes past it fail with EFBIG).
class FullDisk {
  public:
    virtual ~FullDisk() = default;
    virtual void fill() = 0;
    virtual void free() = 0;
};

class FullTmpfs final : public FullDisk {
  public:
    explicit FullTmpfs(const fs::path& mount_point) : mount_point_(mount_point) {
        mounted_ = ::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           "size=512k,mode=0700") == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~FullTmpfs() override {
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    void fill() override {
        const int fd = ::open((mount_point_ / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        const int err = errno;
        ::close(fd);
        ASSERT_EQ(err, ENOSPC);
    }
    void free() override { fs::remove(mount_point_ / "filler"); }

  private:
    fs::path mount_point_;
    bool mounted_ = false;
    std::string error_;
};

class FileSizeLimit final : public FullDisk {
  public:
    ~FileSizeLimit() override { free(); }
    void fill() override {
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old_;
        small.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        active_ = true;
    }
    void free() override {
        if (!active_) return;
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
        active_ = false;
    }

  private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
    bool active_ = false;
};

class DiskFaults : public ::testing::TestWithParam<const char*> {};

TEST_P(DiskFaults, FullDiskKeepsTheSavedSettingsAndLeavesNoBrokenDecoy) {
    TempDir dir;
    std::unique_ptr<FullDisk> disk;
    if (std::string_view(GetParam()) == "tmpfs") {
        auto tmpfs = std::make_unique<FullTmpfs>(dir.path());
        if (!tmpfs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs->error();
        disk = std::move(tmpfs);
    } else {
        disk = std::make_unique<FileSizeLimit>();
    }
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv config_home("XDG_CONFIG_HOME", (dir / ".config").string());
    ScopedEnv data_home("XDG_DATA_HOME", (dir / ".local/share").string());
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const fs::path watched = dir / "Documentos";
    const fs::path config_file = dir / ".config/com.brenix.davevezorizoro/config.json";
    const fs::path decoy = watched / std::string(DECOY_FILE_NAME);
    fs::create_directories(watched);

    Guard guard;
    guard.ok("cmd_save_config", config_arg(watched, "A"));
    const std::string saved = read_file(config_file);

    disk->fill();
    const CommandReply reply = guard.run("cmd_save_config", config_arg(watched, "B"));
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.body.starts_with(kSaveFailed)) << reply.body;
    EXPECT_EQ(guard.ok("cmd_get_config")["telegram_chat_id"], "B");
    EXPECT_EQ(read_file(config_file), saved);
    EXPECT_EQ(load_config().telegram_chat_id, "A");

    // No decoy fits: none counts, and none is left behind half written to be
    // taken for a good one later.
    EXPECT_EQ(guard.ok("cmd_start_protection"), "Protección activada");
    EXPECT_EQ(guard.ok("cmd_get_stats")["honeypots_active"], 0);
    EXPECT_FALSE(fs::exists(decoy));
    write_file(watched / "factura.pdf.locked", "");
    EXPECT_TRUE(guard.threats().wait_for(watched / "factura.pdf.locked"));

    disk->free();
    EXPECT_EQ(guard.ok("cmd_start_protection"), "Protección activada");
    EXPECT_EQ(guard.ok("cmd_get_stats")["honeypots_active"], 1);
    EXPECT_EQ(fs::file_size(decoy), DECOY_CONTENT.size());
    guard.ok("cmd_save_config", config_arg(watched, "C"));
    EXPECT_EQ(load_config().telegram_chat_id, "C");
}

INSTANTIATE_TEST_SUITE_P(Ways, DiskFaults, ::testing::Values("tmpfs", "file_size_limit"),
                         [](const auto& info) { return std::string(info.param); });

// The engine as the commands start it, watching one folder, with the alerts
// that would go to Telegram handed to `send` (nothing by default).
class EngineFaults : public ::testing::Test {
  protected:
    void start(ProtectionEngine::SendAlert send = [](const ThreatEvent&, const AppConfig&) {}) {
        fs::create_directories(watched_);
        state_.lock()->config.monitored_paths = {watched_.string()};
        engine_ = std::make_unique<ProtectionEngine>(state_, threats_, std::move(send));
        engine_->start_protection();
    }

    std::string status() { return state_.lock()->stats.status; }

    TempDir dir_;
    fs::path watched_ = dir_ / "watched";
    SharedState state_{make_app_state({}, std::chrono::system_clock::now())};
    ThreatEvents threats_;
    std::unique_ptr<ProtectionEngine> engine_;
};

struct Disappearance {
    const char* name;
    bool moved_away;       // else deleted
    bool comes_back_full;  // a filled folder is moved in; else created empty
    friend void PrintTo(const Disappearance& c, std::ostream* os) { *os << c.name; }
};

class WatchedFolderFaults : public EngineFaults,
                            public ::testing::WithParamInterface<Disappearance> {};

TEST_P(WatchedFolderFaults, IsWatchedAgainWithItsFilesJudged) {
    const Disappearance& c = GetParam();
    start();
    write_file(watched_ / "uno.locked", "1");
    ASSERT_TRUE(threats_.wait_for(watched_ / "uno.locked"));

    const fs::path away = dir_ / "away";
    if (c.moved_away) {
        fs::rename(watched_, away);
    } else {
        fs::remove_all(watched_);
    }
    if (c.comes_back_full) {
        const fs::path staging = dir_ / "staging";
        fs::create_directories(staging / "sub");
        write_file(staging / "sub/ya_estaba.locked", "2");
        fs::rename(staging, watched_);
        EXPECT_TRUE(threats_.wait_for(watched_ / "sub/ya_estaba.locked"));
    } else {
        fs::create_directories(watched_);
    }
    // New changes in the folder that came back are seen; the one that went
    // away is no longer watched.
    if (c.moved_away) write_file(away / "fuera.locked", "3");
    write_file(watched_ / "despues.locked", "4");
    EXPECT_TRUE(threats_.wait_for(watched_ / "despues.locked"));
    if (c.moved_away) {
        EXPECT_EQ(threats_.count(away / "fuera.locked"), 0u);
        EXPECT_EQ(threats_.count(watched_ / "fuera.locked"), 0u);
    }
    EXPECT_EQ(status(), "active");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchedFolderFaults,
    ::testing::Values(Disappearance{"DeletedThenCreated", false, false},
                      Disappearance{"DeletedThenFilledFolderMovedIn", false, true},
                      Disappearance{"MovedAwayThenCreated", true, false},
                      Disappearance{"MovedAwayThenFilledFolderMovedIn", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct Vanishing {
    const char* name;
    void (*replace)(const fs::path&);
    friend void PrintTo(const Vanishing& c, std::ostream* os) { *os << c.name; }
};

class VanishingFileFaults : public EngineFaults, public ::testing::WithParamInterface<Vanishing> {};

// The file is written while the engine waits for the state lock, and is gone
// (or no longer a file) by the time the engine reads it.
TEST_P(VanishingFileFaults, IsCountedJudgedHarmlessAndTheEngineGoesOn) {
    start();
    ChangeCollector seen;
    auto watcher = platform::create_file_watcher(seen.callback());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher.value()->watch(watched_));
    const fs::path file = watched_ / "cifrado.bin";
    const auto before = state_.lock()->stats.files_monitored;
    {
        auto held = state_.lock();
        write_file(file, testing::random_bytes_string(65536, 5));
        ASSERT_TRUE(seen.wait_for(ChangeKind::Create, file));
        GetParam().replace(file);
    }
    // A marker written afterwards is judged after the vanished file.
    write_file(watched_ / "marca.locked", "m");
    ASSERT_TRUE(threats_.wait_for(watched_ / "marca.locked"));
    EXPECT_EQ(threats_.count(file), 0u);
    auto s = state_.lock();
    EXPECT_TRUE(s->activity_times.contains("dedup::" + file.string()));
    EXPECT_GE(s->stats.files_monitored, before + 2);
    EXPECT_EQ(s->stats.status, "active");
}

INSTANTIATE_TEST_SUITE_P(Cases, VanishingFileFaults,
                         ::testing::Values(Vanishing{"Deleted",
                                                     [](const fs::path& p) { fs::remove(p); }},
                                           Vanishing{"ReplacedByAFifo",
                                                     [](const fs::path& p) {
                                                         fs::remove(p);
                                                         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
                                                     }},
                                           Vanishing{"ReplacedByAFolder",
                                                     [](const fs::path& p) {
                                                         fs::remove(p);
                                                         fs::create_directory(p);
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

std::size_t max_queued_events() {
    const std::string text = read_file("/proc/sys/fs/inotify/max_queued_events");
    return text.empty() ? 16384 : std::stoul(text);
}

TEST_F(EngineFaults, KernelQueueOverflowIsWarnedOnceAndWhatChangedMeanwhileIsJudged) {
    const std::size_t queued = max_queued_events();
    if (queued > (1u << 20)) GTEST_SKIP() << "kernel queue of " << queued << " events";
    // fanotify's queue has no bound to overflow.
    const testing::WatcherBackendChoice inotify("inotify");
    LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    fs::create_directories(watched_ / "viejos");
    write_file(watched_ / "viejos/victima.doc", "texto");
    write_file(watched_ / "viejos/cifrado.txt", "texto");
    start();
    const fs::path storm = watched_ / "storm";
    fs::create_directories(storm);
    write_file(watched_ / "antes.locked", "0");
    ASSERT_TRUE(threats_.wait_for(watched_ / "antes.locked"));

    // With the engine held, far more changes than the watcher keeps and the
    // kernel queues: each empty file written is two kernel events and one
    // record waiting in the watcher. Long names fill the watcher sooner.
    const fs::path late = watched_ / "tarde/mas";
    const std::string prefix(200, 'n');
    {
        auto held = state_.lock();
        const std::size_t kept =
            platform::ChangeHandoff::Options{}.byte_limit /
            platform::ChangeHandoff::record_bytes((storm / (prefix + "000000")).native());
        const std::size_t files = kept + 2 * queued;
        for (std::size_t i = 0; i < files; ++i) {
            const auto name = storm / (prefix + std::to_string(i));
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        // Changes to files that were there before, lost in the overflow too.
        fs::rename(watched_ / "viejos/victima.doc", watched_ / "viejos/victima.doc.locked");
        write_file(watched_ / "viejos/cifrado.txt", testing::random_bytes_string(4096, 3));
        fs::create_directories(late);
        write_file(late / "durante.locked", "1");
    }
    // Folders made while events were lost are found and their files judged;
    // from then on they are watched as usual.
    EXPECT_TRUE(threats_.wait_for(late / "durante.locked", 120s));
    EXPECT_TRUE(threats_.wait_for(watched_ / "viejos/victima.doc.locked", 120s));
    EXPECT_TRUE(threats_.wait_for(watched_ / "viejos/cifrado.txt", 120s));
    write_file(late / "despues.locked", "2");
    EXPECT_TRUE(threats_.wait_for(late / "despues.locked", 60s));
    EXPECT_EQ(status(), "active");

    // One line for the burst; a burst longer than the guard's 10 s between
    // repeated lines (a slow machine) may add one for each 10 s.
    const auto warnings = lines_with(log, "overflowed");
    const auto allowed = 1 + (std::chrono::steady_clock::now() - began) / 10s;
    ASSERT_GE(warnings.size(), 1u) << log.text().substr(0, 4000);
    ASSERT_LE(warnings.size(), static_cast<std::size_t>(allowed)) << log.text().substr(0, 4000);
    EXPECT_TRUE(warnings[0].starts_with("error ")) << warnings[0];
    EXPECT_NE(warnings[0].find("(fallos hasta ahora: 1)"), std::string::npos) << warnings[0];
}

// A change of attributes alone says nothing about the content: the file is
// not read again. A rewrite right after it is judged all the same.
TEST_F(EngineFaults, AttributeChangeCostsNoReadButARewriteIsJudged) {
    const fs::path photo = watched_ / "foto.jpg";
    // Near-random where a JPEG is expected, once it is read.
    write_file(photo, testing::random_bytes_string(8192, 5));
    start();
    const std::uint64_t reads = content_reads();
    fs::permissions(photo, fs::perms::none);
    fs::permissions(photo, fs::perms::owner_read | fs::perms::owner_write);
    write_file(watched_ / "marca.locked", "m");
    ASSERT_TRUE(threats_.wait_for(watched_ / "marca.locked"));
    EXPECT_EQ(threats_.count(photo), 0u);
    EXPECT_EQ(content_reads(), reads);

    write_file(photo, testing::random_bytes_string(8192, 6));
    ASSERT_TRUE(threats_.wait_for(photo));
    EXPECT_GT(content_reads(), reads);
}

struct TelegramFault {
    const char* name;
    TlsTestServer::Mode mode;
    std::string reply;
    const char* warned;  // nullptr: the sends are still waiting when the test ends
    friend void PrintTo(const TelegramFault& c, std::ostream* os) { *os << c.name; }
};

class TelegramFaults : public EngineFaults, public ::testing::WithParamInterface<TelegramFault> {};

// Alerts whose messages go nowhere still reach the window and the threat list
// at once, and every lost message leaves a warning.
TEST_P(TelegramFaults, LeaveTheEventsAndRecordsOnTime) {
    const TelegramFault& c = GetParam();
    LogCapture log;
    TlsTestServer server(c.mode, [&c](const testing::HttpRequest&) { return c.reply; });
    TelegramSenderPool pool({server.base_url(), server.ca_file().string(), 5s, 60s});
    AppConfig telegram;
    telegram.telegram_token = "123:tok";
    telegram.telegram_chat_id = "-100";
    state_.lock()->config = telegram;
    start([&pool](const ThreatEvent& t, const AppConfig& config) { pool.submit(t, config); });
    // The engine hands alerts to the pool: it must be gone before the pool is.
    struct StopEngine {
        std::unique_ptr<ProtectionEngine>& engine;
        ~StopEngine() { engine.reset(); }
    } stop_engine{engine_};

    for (const char* name : {"a.locked", "b.locked", "c.locked"})
        write_file(watched_ / name, "x");
    ASSERT_TRUE(threats_.wait_for_count(3));
    EXPECT_TRUE(eventually([this] { return state_.lock()->events.size() == 3; }));
    EXPECT_EQ(state_.lock()->stats.threats_blocked, 3u);
    ASSERT_TRUE(server.wait_for_requests(3, 20s));
    if (c.warned == nullptr) {
        EXPECT_FALSE(pool.wait_idle(0ms));  // all three still wait for an answer
        return;
    }
    ASSERT_TRUE(pool.wait_idle(30s));
    EXPECT_EQ(lines_with(log, c.warned).size(), 3u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelegramFaults,
    ::testing::Values(
        TelegramFault{"NeverAnswers", TlsTestServer::Mode::StallAfterRequest, "", nullptr},
        TelegramFault{"ClosesMidReply", TlsTestServer::Mode::Respond,
                      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Ty", "no enviado"},
        TelegramFault{"TooManyRequests", TlsTestServer::Mode::Respond,
                      testing::http_response(429, R"({"ok":false,"parameters":{"retry_after":5}})"),
                      "HTTP 429"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenix
