// Stopping the process behind a threat, on real processes: a pool of workers
// is one attacker, suspended trees can be resumed or ended, and the processes
// that must never stop are left running. Longer than most test files: its
// process trees (pools, forks, threads, other users' processes) are built by
// helpers that every test here shares.
#include <gtest/gtest.h>

#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "engine/containment.h"
#include "engine/file_rules.h"
#include "model/app_state.h"
#include "model/threat.h"
#include "platform/processes.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

// '\0' when the process is gone (or a zombie), else its state letter.
char state_of(pid_t pid) {
    const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return '\0';
    const char s = stat[close + 2];
    return s == 'Z' || s == 'X' ? '\0' : s;
}

// Neither gone nor stopped.
bool alive_and_running(pid_t pid) {
    const char s = state_of(pid);
    return s != '\0' && s != 'T' && s != 't';
}

bool wait_state(pid_t pid, char wanted) {
    for (int i = 0; i < 500; ++i) {
        const char s = state_of(pid);
        if (s == wanted || (wanted == 'T' && s == 't')) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// python3 running `code`, and the first `count` lines it writes (after which
// it is expected to sleep until killed). Killed and reaped when it goes out
// of scope, with the processes in `also`: one left stopped by a failed test
// would hold the test's output open.
struct Python {
    explicit Python(const std::string& code, std::size_t count = 1) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("python3", "python3", "-c", code.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (lines.size() < count && ::read(out[0], &c, 1) == 1) {
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            lines.push_back(line);
            line.clear();
        }
        ::close(out[0]);
    }
    Python(const Python&) = delete;
    Python& operator=(const Python&) = delete;
    ~Python() {
        for (const pid_t p : also)
            ::kill(p, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    pid_t pid = -1;
    std::vector<std::string> lines;
    std::vector<pid_t> also;
};

// A pid a line says, or 0.
pid_t pid_in(const std::string& line) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
    return error == std::errc() && end == line.data() + line.size() ? pid : 0;
}

// A python3 pool: the parent and `workers` forked children, all asleep. Each
// pid line is written in one write (a parent and its worker write at once,
// and print() may write a number and its line's end apart).
struct Pool {
    // `reaping`: the parent reaps its workers as they end (they vanish).
    // `nested`: the first worker starts a child of its own, listed with them.
    explicit Pool(int count, bool reaping = false, bool nested = false)
        : python(code(count, reaping, nested), static_cast<std::size_t>(count + (nested ? 1 : 0))),
          parent(python.pid) {
        for (const std::string& line : python.lines)
            if (const pid_t w = pid_in(line)) workers.push_back(w);
        python.also = workers;
    }
    static std::string code(int count, bool reaping, bool nested) {
        return "import os,signal,sys,time\n" +
               std::string(reaping ? "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n" : "") +
               "for _ in range(" + std::to_string(count) +
               "):\n"
               "    p=os.fork()\n"
               "    if p==0:\n" +
               std::string(nested ? "        if _==0:\n"
                                    "            q=os.fork()\n"
                                    "            if q==0: time.sleep(300); os._exit(0)\n"
                                    "            os.write(1, b'%d\\n' % q)\n"
                                  : "") +
               "        time.sleep(300); os._exit(0)\n"
               "    os.write(1, b'%d\\n' % p)\n"
               "time.sleep(300)\n";
    }
    ChangeWriter writer(pid_t pid) const {
        ChangeWriter w;
        w.pid = static_cast<std::uint32_t>(pid);
        const auto facts = platform::process_facts(w.pid);
        w.exe_path = facts->exe_path;
        w.parent = facts->parent;
        w.pin = platform::pin_process(w.pid);
        return w;
    }

    Python python;
    pid_t parent = 0;
    std::vector<pid_t> workers;
};

ThreatEvent critical(ThreatType type = ThreatType::RansomwareExtension,
                     ActionTaken action = ActionTaken::Alerted) {
    return new_threat_event(type, Severity::Critical, "/d/a.doc.locked", std::nullopt, std::nullopt,
                            action, "Extensión de ransomware detectada");
}

// While it lives, a killed process pinned to `cpu()` cannot act on its kill:
// a real-time thread spins there, and the test goes on on another CPU.
class HoldOneCpu {
  public:
    HoldOneCpu() {
        ::sched_getaffinity(0, sizeof before_, &before_);
        std::vector<int> cpus;
        for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i)
            if (CPU_ISSET(i, &before_)) cpus.push_back(i);
        if (cpus.size() < 2) return;
        held_ = cpus[0];
        cpu_set_t other;
        CPU_ZERO(&other);
        CPU_SET(cpus[1], &other);
        ::sched_setaffinity(0, sizeof other, &other);
        spinner_ = std::thread([this] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(held_, &one);
            ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
            sched_param fifo{};
            fifo.sched_priority = 1;
            ok_ = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &fifo) == 0;
            started_ = true;
            while (ok_ && !stop_) {
            }
        });
        while (!started_)
            std::this_thread::yield();
    }
    ~HoldOneCpu() {
        stop_ = true;
        if (spinner_.joinable()) spinner_.join();
        ::sched_setaffinity(0, sizeof before_, &before_);
    }
    // Whether the CPU is held: two CPUs at least, and real-time allowed.
    bool holds() const { return ok_; }
    // Pins `pid` to the held CPU.
    void pin(pid_t pid) const {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(held_, &one);
        ::sched_setaffinity(pid, sizeof one, &one);
    }

  private:
    cpu_set_t before_{};
    int held_ = 0;
    std::thread spinner_;
    std::atomic<bool> started_ = false, stop_ = false, ok_ = false;
};

// A worker's own child too.
TEST(Containment, KillsTheWholePoolOfTheWorkerThatWrote) {
    Pool pool(3, /*reaping=*/false, /*nested=*/true);
    ASSERT_EQ(pool.workers.size(), 4u);
    Containment c;
    AppConfig config;
    config.auto_kill_process = true;
    auto t = critical();
    const auto writer = pool.writer(pool.workers[1]);
    c.apply(t, writer, config);
    EXPECT_EQ(t.action_taken, ActionTaken::ProcessKilled);
    EXPECT_EQ(t.process_name, program_name(writer.exe_path));
    EXPECT_EQ(t.process_pid, static_cast<std::uint32_t>(pool.workers[1]));
    EXPECT_TRUE(t.description.ends_with(" — proceso terminado: " + *t.process_name + " (PID " +
                                        std::to_string(pool.workers[1]) + ")"))
        << t.description;
    EXPECT_TRUE(wait_state(pool.parent, '\0'));
    for (const pid_t w : pool.workers)
        EXPECT_TRUE(wait_state(w, '\0')) << w;
}

// Five documents turned near-random, the i-th counted with `facts_of(file,
// i)`: the first four are files on their own, the fifth is mass encryption.
void expect_mass_at_the_fifth(
    const std::function<ContentFacts(const std::filesystem::path&, int)>& facts_of) {
    testing::TempDir dir;
    AppConfig config;
    config.monitored_paths = {dir.path().string()};
    AppState state = make_app_state(config, std::chrono::system_clock::now());
    for (int i = 0; i < 5; ++i) {
        const auto file = dir / ("doc" + std::to_string(i) + ".txt");
        testing::write_file(file, testing::random_bytes_string(16384, static_cast<unsigned>(i)));
        const auto threat = entropy_rules(state, file, 1000, facts_of(file, i));
        ASSERT_TRUE(threat) << i;
        EXPECT_EQ(threat->threat_type,
                  i < 4 ? ThreatType::HighEntropyFile : ThreatType::MassEncryption)
            << i;
    }
}

// The content rules count a pool's files together: four workers turning one
// file each and a fifth reach mass encryption as one writer would.
TEST(Containment, APoolsFilesAddUpAsOneWriters) {
    Pool pool(4);
    ASSERT_EQ(pool.workers.size(), 4u);
    for (const pid_t w : pool.workers)
        EXPECT_EQ(eldest_same_program(static_cast<std::uint32_t>(w)),
                  static_cast<std::uint32_t>(pool.parent));
    expect_mass_at_the_fifth([&](const std::filesystem::path& file, int i) {
        return content_facts(
            file, static_cast<std::uint32_t>(pool.workers[static_cast<std::size_t>(i % 4)]));
    });
}

// Workers that are gone by the time their files are judged (a fast pool
// finishes its share in milliseconds) still add up, as the watcher saw them.
TEST(Containment, EndedWorkersFilesAddUpAsTheirPools) {
    Pool pool(4, /*reaping=*/true);
    ASSERT_EQ(pool.workers.size(), 4u);
    std::vector<ChangeWriter> seen;
    for (const pid_t w : pool.workers) {
        seen.push_back(pool.writer(w));
        ::kill(w, SIGKILL);
    }
    for (const pid_t w : pool.workers) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (platform::process_facts(static_cast<std::uint32_t>(w)) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(platform::process_facts(static_cast<std::uint32_t>(w))) << w << " not reaped";
    }
    expect_mass_at_the_fifth([&](const std::filesystem::path& file, int i) {
        const ChangeWriter& writer = seen[static_cast<std::size_t>(i % 4)];
        return content_facts(file, writer.pid, &writer);
    });
}

// A program run once per file by a script (here `sleep`s started by one
// shell): each is its own process, their files add up under the shell.
TEST(Containment, FilesOfProgramsOneProcessStartsAddUp) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl("/bin/sh", "sh", "-c",
                "for i in 1 2 3 4 5; do sleep 300 >/dev/null & echo $!; done; exec >&-; wait",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::vector<std::uint32_t> children;
    for (std::size_t i = 0, nl; (nl = out.find('\n', i)) != std::string::npos; i = nl + 1)
        children.push_back(static_cast<std::uint32_t>(std::stoul(out.substr(i, nl - i))));
    ASSERT_EQ(children.size(), 5u) << out;

    for (const std::uint32_t child : children)
        EXPECT_EQ(eldest_same_program(child), child);
    expect_mass_at_the_fifth([&](const std::filesystem::path& file, int i) {
        return content_facts(file, children[static_cast<std::size_t>(i)]);
    });
    for (const std::uint32_t c : children)
        ::kill(static_cast<pid_t>(c), SIGKILL);
    ::waitpid(shell, nullptr, 0);
}

TEST(Containment, SuspendsWithoutAutoKillThenResumesOrTerminatesOnCommand) {
    Pool pool(2);
    ASSERT_EQ(pool.workers.size(), 2u);
    Containment c;
    AppConfig config;
    config.auto_kill_process = false;
    auto t = critical(ThreatType::MassEncryption, ActionTaken::ProcessKilled);
    c.apply(t, pool.writer(pool.parent), config);
    EXPECT_EQ(t.action_taken, ActionTaken::Blocked);
    for (const pid_t p : {pool.parent, pool.workers[0], pool.workers[1]})
        EXPECT_TRUE(wait_state(p, 'T')) << p;

    const auto pid = static_cast<std::uint32_t>(pool.parent);
    ASSERT_TRUE(c.resume(pid));
    for (const pid_t p : {pool.parent, pool.workers[0], pool.workers[1]})
        EXPECT_TRUE(wait_state(p, 'S')) << p;
    // Resumed already: nothing suspended is left to resume.
    EXPECT_EQ(c.resume(pid).error(), "No se pudo reanudar proceso PID " + std::to_string(pid));

    ASSERT_TRUE(c.terminate(pid));
    EXPECT_TRUE(wait_state(pool.parent, '\0'));
    // Processes no record named are not touched.
    EXPECT_EQ(c.terminate(1).error(), "No se pudo abrir proceso PID 1");
    EXPECT_EQ(c.resume(12345678).error(), "No se pudo reanudar proceso PID 12345678");
}

// A process on its way out takes a stop signal and does nothing with it: the
// record must not say it was suspended. Two ways to be on the way out: ended
// and not reaped yet, or killed and not yet acting on the kill (on a busy
// machine it may wait a while for a CPU).
// A Critical threat of `pid`'s, contained by `c` with killing off.
ThreatEvent contained(Containment& c, pid_t pid, std::shared_ptr<const ProcessPin> pin) {
    AppConfig config;
    config.auto_kill_process = false;
    ChangeWriter w;
    w.pid = static_cast<std::uint32_t>(pid);
    w.exe_path = "/usr/bin/python3";
    w.pin = std::move(pin);
    auto t = critical(ThreatType::MassEncryption, ActionTaken::ProcessKilled);
    c.apply(t, w, config);
    return t;
}

void expect_not_said_suspended(pid_t pid, const std::shared_ptr<const ProcessPin>& pin) {
    Containment c;
    const auto t = contained(c, pid, pin);
    EXPECT_EQ(t.action_taken, ActionTaken::Alerted);
    EXPECT_EQ(t.description.find("proceso suspendido"), std::string::npos) << t.description;
}

TEST(Containment, AProcessOnItsWayOutIsNotSaidToBeSuspended) {
    {
        // The subshell ends at once; its parent, turned `sleep`, never reaps it.
        const pid_t sleeper = ::fork();
        if (sleeper == 0) {
            ::execl("/bin/sh", "sh", "-c", "(exit 0) & exec sleep 30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pid_t ended = 0;
        for (int i = 0; i < 500 && ended == 0; ++i) {
            for (const std::uint32_t child :
                 platform::child_processes(static_cast<std::uint32_t>(sleeper)))
                if (state_of(static_cast<pid_t>(child)) == '\0') ended = static_cast<pid_t>(child);
            if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_NE(ended, 0);
        expect_not_said_suspended(ended, nullptr);
        EXPECT_TRUE(alive_and_running(sleeper));
        ::kill(sleeper, SIGKILL);
        ::waitpid(sleeper, nullptr, 0);
    }
    {
        const Python py("import time\nprint(1,flush=True)\ntime.sleep(300)");
        const pid_t killed = py.pid;
        const auto pin = platform::pin_process(static_cast<std::uint32_t>(killed));
        {
            HoldOneCpu hold;
            if (!hold.holds()) GTEST_SKIP() << "needs two CPUs and real-time scheduling";
            hold.pin(killed);
            ASSERT_EQ(::kill(killed, SIGKILL), 0);
            expect_not_said_suspended(killed, pin);
        }
    }
}

// A pool whose parent was killed, and has not acted on it yet: the parent
// takes the stop and ignores it, the worker that wrote is stopped all the
// same, and said to be.
TEST(Containment, TheWorkerOfAPoolWhoseParentWasJustKilledIsSuspended) {
    Python parent(
        "import os,time\n"
        "p=os.fork()\n"
        "if p==0:\n"
        "    time.sleep(300); os._exit(0)\n"
        "os.write(1, b'%d\\n' % p)\n"
        "time.sleep(300)");
    ASSERT_FALSE(parent.lines.empty());
    const pid_t worker = pid_in(parent.lines[0]);
    ASSERT_NE(worker, 0) << parent.lines[0];
    parent.also.push_back(worker);

    Containment c;
    const auto pin = platform::pin_process(static_cast<std::uint32_t>(worker));
    ThreatEvent t;
    {
        HoldOneCpu hold;
        if (!hold.holds()) GTEST_SKIP() << "needs two CPUs and real-time scheduling";
        hold.pin(parent.pid);
        ASSERT_EQ(::kill(parent.pid, SIGKILL), 0);
        t = contained(c, worker, pin);
    }
    EXPECT_EQ(t.action_taken, ActionTaken::Blocked) << t.description;
    EXPECT_TRUE(wait_state(worker, 'T'));
    ASSERT_TRUE(c.resume(static_cast<std::uint32_t>(worker)));
    EXPECT_TRUE(wait_state(worker, 'S'));
}

// A process whose first thread ended while another runs on looks ended from
// its first thread: it is still stopped, and said to be.
TEST(Containment, AProcessWhoseFirstThreadEndedIsStillSuspended) {
    const Python py(
        "import ctypes,threading,time\n"
        "threading.Thread(target=time.sleep,args=(300,)).start()\n"
        "print(1,flush=True)\n"
        "ctypes.CDLL(None).pthread_exit(None)");
    const pid_t p = py.pid;
    ASSERT_TRUE(wait_state(p, '\0'));
    const auto tasks = "/proc/" + std::to_string(p) + "/task/";
    pid_t other = 0;
    for (const auto& e : std::filesystem::directory_iterator(tasks))
        if (std::stoi(e.path().filename().string()) != p)
            other = std::stoi(e.path().filename().string());
    ASSERT_NE(other, 0);

    Containment c;
    const auto t = contained(c, p, platform::pin_process(static_cast<std::uint32_t>(p)));
    EXPECT_EQ(t.action_taken, ActionTaken::Blocked) << t.description;
    // A thread's state reads as a process's, by its id.
    EXPECT_TRUE(wait_state(other, 'T'));
}

TEST(Containment, LeavesAloneWhatMustNotStop) {
    Pool pool(1);
    Containment c;
    AppConfig config;
    config.auto_kill_process = true;

    // A trusted program is only logged.
    config.trusted_programs = {pool.writer(pool.parent).exe_path};
    auto trusted = critical();
    c.apply(trusted, pool.writer(pool.parent), config);
    EXPECT_EQ(trusted.action_taken, ActionTaken::Logged);
    EXPECT_EQ(trusted.process_name, program_name(pool.writer(pool.parent).exe_path));
    config.trusted_programs.clear();

    // A medium threat names the process and stops nothing.
    auto medium = new_threat_event(ThreatType::HighEntropyFile, Severity::Medium, "/d/x",
                                   std::nullopt, 7.9, ActionTaken::Logged, "Alta entropía");
    c.apply(medium, pool.writer(pool.parent), config);
    EXPECT_EQ(medium.action_taken, ActionTaken::Logged);
    EXPECT_EQ(medium.process_pid, static_cast<std::uint32_t>(pool.parent));
    EXPECT_TRUE(alive_and_running(pool.parent));

    // The guard itself, and process 1.
    for (const std::uint32_t pid : {static_cast<std::uint32_t>(::getpid()), 1u}) {
        ChangeWriter w;
        w.pid = pid;
        w.exe_path = platform::process_facts(pid)->exe_path;
        auto t = critical();
        c.apply(t, w, config);
        EXPECT_EQ(t.action_taken, ActionTaken::Alerted) << pid;
    }

    // A mass encryption with no process named claims no kill.
    auto mass = critical(ThreatType::MassEncryption, ActionTaken::ProcessKilled);
    c.apply(mass, std::nullopt, config);
    EXPECT_EQ(mass.action_taken, ActionTaken::Alerted);
    EXPECT_FALSE(mass.process_pid);
    EXPECT_TRUE(alive_and_running(pool.parent));
}

// A Critical threat naming `pid` as its writer, with killing on.
ThreatEvent killed_as_writer(pid_t pid, const std::string& exe_path) {
    Containment c;
    AppConfig config;
    config.auto_kill_process = true;
    ChangeWriter w;
    w.pid = static_cast<std::uint32_t>(pid);
    w.exe_path = exe_path;
    auto t = critical();
    c.apply(t, w, config);
    return t;
}

// A user's copy of a program named like a display server is stopped as any
// other: only the system's own file (root's, writable by no one else) is
// left running.
TEST(Containment, ADisplayServerIsKnownByItsInstalledFileNotByItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
    testing::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    const auto xorg = dir / "Xorg";
    std::filesystem::copy_file("/bin/sleep", xorg);
    constexpr uid_t kNobody = 65534;
    struct Case {
        uid_t owner;
        mode_t mode;
        bool left_running;
    };
    for (const auto& [owner, mode, left_running] :
         {Case{kNobody, 0755, false}, Case{0, 0775, false}, Case{0, 0755, true}}) {
        ASSERT_EQ(::chown(xorg.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(xorg.c_str(), mode), 0);
        // Run by another user than the guard's, as an attacker would.
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(126);
            ::execl(xorg.c_str(), "Xorg", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Running the copy, not the test's own image any more.
        for (int i = 0; i < 500; ++i) {
            const auto facts = platform::process_facts(static_cast<std::uint32_t>(pid));
            if (facts && facts->exe_path == xorg.string()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto t = killed_as_writer(pid, xorg.string());
        // A kill takes a moment to end the process.
        bool running = alive_and_running(pid);
        for (int i = 0; i < 250 && running && !left_running; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            running = alive_and_running(pid);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        EXPECT_EQ(running, left_running)
            << "owner " << owner << " mode " << std::oct << mode << ": " << t.description;
        EXPECT_EQ(t.action_taken == ActionTaken::ProcessKilled, !left_running) << t.description;
    }
}

TEST(FindWriter, NamesTheProcessWritingInTheFolderAndNobodyWithoutEvidence) {
    testing::TempDir dir;
    const auto target = dir / "a.doc.locked";
    testing::write_file(target, "x");
    EXPECT_FALSE(platform::find_writer(target));

    // A process holding the file open for writing.
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::execl("/bin/sh", "sh", "-c",
                ("exec 3>>'" + target.string() + "'; exec sleep 300").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::optional<ChangeWriter> found;
    for (int i = 0; i < 250 && !(found && found->exe_path.ends_with("sleep")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = platform::find_writer(target);
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, static_cast<std::uint32_t>(holder));
    EXPECT_NE(found->pin, nullptr);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

// The climb from a writer to the eldest process of its program stays within
// its user and below a session leader: a server's child working for a user,
// or a daemon's worker, takes neither the server nor the daemon with it.
TEST(Containment, ThePoolOfAWriterEndsAtAnotherUserAndAtASessionLeader) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a worker as another user";
    for (const bool other_user : {true, false}) {
        Python parent(
            std::string("import os, time\n") + (other_user ? "" : "os.setsid()\n") +
            "p = os.fork()\n"
            "if p == 0:\n" +
            (other_user ? "    os.setgroups([]); os.setgid(65534); os.setuid(65534)\n" : "") +
            "    time.sleep(300); os._exit(0)\n"
            "os.write(1, b'%d\\n' % p)\n"
            "time.sleep(300)\n");
        ASSERT_EQ(parent.lines.size(), 1u);
        const pid_t worker = pid_in(parent.lines[0]);
        ASSERT_GT(worker, 0);
        parent.also = {worker};
        for (int i = 0; i < 250; ++i) {
            const auto f = platform::process_facts(static_cast<std::uint32_t>(worker));
            if (f && f->uid == (other_user ? 65534u : 0u)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto t = killed_as_writer(
            worker, platform::process_facts(static_cast<std::uint32_t>(worker))->exe_path);
        EXPECT_EQ(t.action_taken, ActionTaken::ProcessKilled) << t.description;
        // Killed with the worker, the parent would be gone by the time the
        // worker is.
        for (int i = 0; i < 250 && state_of(worker) != '\0'; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(alive_and_running(parent.pid)) << (other_user ? "other user" : "session");
    }
}

// In a folder everyone writes in, another user's process writing its own file
// there is no evidence against them for a file that is not theirs.
TEST(FindWriter, AnotherUsersWriterInASharedFolderIsNotNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
    testing::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    constexpr uid_t kNobody = 65534;
    const auto log = dir / "registro.log";
    const pid_t logger = ::fork();
    if (logger == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", ("exec 3>>'" + log.string() + "'; exec sleep 300").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 250 && !std::filesystem::exists(log); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // at its sleep
    const auto target = dir / "de-root.locked";
    testing::write_file(target, "cifrado");
    const auto found = platform::find_writer(target);
    ::kill(logger, SIGKILL);
    ::waitpid(logger, nullptr, 0);
    EXPECT_FALSE(found) << found->pid;
}

}  // namespace
}  // namespace brenix
