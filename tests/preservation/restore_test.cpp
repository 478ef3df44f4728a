// Restores after attacks by the emulated attacker (tests/tools/attacker.py),
// the vault's expiry and eviction, clones, and the restore command.
#include "preservation/preservation_fixture.h"

namespace brenix::preservation_tests {
namespace {

struct AttackCase {
    const char* name;
    std::vector<std::string> args;
    const char* mode_env;  // forced permission event, or null
    bool restart;          // a new preserver restores from the index
};

class AttackTest : public PreservationTest, public ::testing::WithParamInterface<AttackCase> {};

// Runs the attacker over data_; returns its pids (workers included).
// Runs the attacker to its end (or, with `may_be_stopped`, until the guard
// stops it) and returns its pids.
std::set<std::uint32_t> attack(const std::vector<std::string>& args, const fs::path& dir,
                               bool may_be_stopped = false) {
    std::string command = "python3 " BRENIX_ATTACKER_PATH;
    for (const auto& a : args)
        command += " " + a;
    command += " '" + dir.string() + "'";
    FILE* out = ::popen(command.c_str(), "r");
    std::set<std::uint32_t> pids;
    char line[4096];
    bool finished = false;
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
        std::string text(line);
        if (text.starts_with("pid "))
            pids.insert(static_cast<std::uint32_t>(std::stoul(text.substr(4))));
        if (text.starts_with("finished")) finished = true;
    }
    if (out != nullptr) ::pclose(out);
    EXPECT_TRUE(finished || may_be_stopped);
    return pids;
}

TEST_P(AttackTest, EveryOriginalComesBackAndTheAttackersFilesGoToTheVault) {
    const auto& param = GetParam();
    std::optional<testing::ScopedEnv> mode;
    if (param.mode_env != nullptr) mode.emplace("BRENIX_PRESERVE_MODE", param.mode_env);
    const auto originals = fill(12);
    auto p = start();
    ASSERT_TRUE(p);
    const std::int64_t since = now_ns();
    const auto pids = attack(param.args, data_);
    ASSERT_FALSE(pids.empty());
    // The attack did damage.
    std::size_t intact = 0;
    for (const auto& [path, o] : originals)
        intact += fs::exists(path) && read_file(path) == o.content ? 1 : 0;
    ASSERT_LT(intact, originals.size());

    if (param.restart) {
        p.reset();
        p = start();
        ASSERT_TRUE(p);
    }
    const auto report = p->restore(AttackScope{pids, since, 0, {}});
    for (const auto& f : report.failed)
        ADD_FAILURE() << f.path << ": " << f.reason;
    EXPECT_EQ(report.restored, originals.size());
    expect_restored(originals);
    // Nothing but the originals is left in the folder; the rest sits in the vault.
    std::vector<fs::path> expected;
    for (const auto& [path, o] : originals)
        expected.push_back(path);
    EXPECT_EQ(files_below(data_), expected);
    const bool new_files = param.args[1] != "inplace" && param.args[1] != "intermittent" &&
                           param.args[1] != "truncate";
    if (new_files) {
        EXPECT_EQ(attacker_files_in(vault_), originals.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AttackTest,
    ::testing::Values(
        AttackCase{"InPlace", {"--mode", "inplace"}, nullptr, false},
        AttackCase{"CopyDelete", {"--mode", "copy-delete"}, nullptr, false},
        AttackCase{"Rename", {"--mode", "rename"}, nullptr, false},
        AttackCase{"Intermittent", {"--mode", "intermittent"}, nullptr, false},
        AttackCase{"Truncating", {"--mode", "truncate"}, nullptr, false},
        AttackCase{"TruncatingOpenPerm", {"--mode", "truncate"}, "open-perm", false},
        AttackCase{"FourWorkers", {"--mode", "copy-delete", "--workers", "4"}, nullptr, false},
        AttackCase{"OpenPermFallback", {"--mode", "rename"}, "open-perm", false},
        AttackCase{"AfterRestart", {"--mode", "inplace"}, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreservationTest, AFileChangedAfterTheAttackIsSetAsideNotOverwritten) {
    auto originals = fill(4);
    auto p = start();
    ASSERT_TRUE(p);
    const std::int64_t since = now_ns();
    const auto pids = attack({"--mode", "inplace"}, data_);
    const fs::path later = originals.begin()->first;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(run_shell("echo 'written after' > '" + later.string() + "'"), 0);

    // The attack's end need not be known: the attacker's own last touch of
    // each file tells a later change apart.
    const auto report = p->restore(AttackScope{pids, since, 0, {}});
    EXPECT_EQ(report.set_aside, 1u);
    EXPECT_EQ(read_file(later), "written after\n");
    const fs::path aside = later.parent_path() / (later.filename().string() + " (restaurado)");
    EXPECT_TRUE(read_file(aside) == originals[later].content);
    originals.erase(later);
    expect_restored(originals);
}

// A kept file edited later by the user is kept again before the attacker
// touches it: the restore gives back the edit, not the older copy.
TEST_P(SilenceTest, AnEditAfterTheFileWasKeptIsWhatTheRestoreGivesBack) {
    struct Edit {
        const char* name;
        const char* command;  // %s: the file
    };
    const Edit edits[] = {
        {"a.txt", "printf ' edited in place' >> '%s'"},
        {"b.txt", "sed -i 's/original/replaced/' '%s'"},
    };
    for (const auto& e : edits)
        write_file(data_ / e.name, "original " + std::string(e.name) + random_bytes(3000, 7));
    auto p = start_as_set();
    ASSERT_TRUE(p);
    for (const auto& e : edits)
        ASSERT_EQ(run_shell("cat '" + (data_ / e.name).string() + "' > /dev/null"), 0);
    ASSERT_EQ(p->health().copied + p->health().cloned, 2u);

    std::map<fs::path, std::string> edited;
    for (const auto& e : edits) {
        const fs::path file = data_ / e.name;
        char command[512];
        std::snprintf(command, sizeof command, e.command, file.c_str());
        ASSERT_EQ(run_shell(command), 0) << command;
        edited[file] = read_file(file);
    }
    // The in-place edit ends the file's silence, and so does the replacement's
    // rename (the replaced one is a new file): once the guard has read those
    // events, the next touch keeps each edited version.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (p->health().copied + p->health().cloned < 4 && Clock::now() < deadline) {
        for (const auto& e : edits)
            ASSERT_EQ(run_shell("cat '" + (data_ / e.name).string() + "' > /dev/null"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(p->health().copied + p->health().cloned, 4u);
    ASSERT_GE(p->health().rearmed, 1u);

    const std::int64_t since = now_ns();
    const auto pids = attack({"--mode", "inplace"}, data_);
    for (const auto& [file, content] : edited)
        ASSERT_NE(read_file(file), content) << file;
    const auto report = p->restore(AttackScope{pids, since, 0, {}});
    EXPECT_EQ(report.restored, edited.size());
    EXPECT_TRUE(report.failed.empty());
    for (const auto& [file, content] : edited)
        EXPECT_TRUE(read_file(file) == content) << file << " is not the edited version";
}

TEST_F(PreservationTest, ARestoreWithoutKnownProcessesStaysInItsFolderAndWindow) {
    const auto originals = fill(6);
    const fs::path outside = tmp_ / "other";
    fs::create_directories(outside);
    auto p = start();
    ASSERT_TRUE(p);
    const std::int64_t since = now_ns();
    attack({"--mode", "copy-delete"}, data_ / "sub");
    attack({"--mode", "copy-delete"}, data_);
    const auto report = p->restore(AttackScope{{}, since, now_ns(), data_ / "sub"});
    EXPECT_EQ(report.restored, 2u);  // doc0 and doc3 live in sub/
    for (const auto& [path, o] : originals) {
        if (path.parent_path() == data_ / "sub") {
            EXPECT_TRUE(read_file(path) == o.content);
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
    }
}

TEST_F(PreservationTest, ExpiredEntriesLeaveTheVaultAndTheFileIsKeptAgain) {
    const fs::path file = data_ / "a.txt";
    write_file(file, "first");
    settings_.retention_seconds = 60;
    auto p = start();
    ASSERT_TRUE(p);
    ASSERT_EQ(run_shell("cat '" + file.string() + "' > /dev/null"), 0);
    EXPECT_EQ(p->health().copied + p->health().cloned, 1u);
    p->expire(now_ns() + std::int64_t{120} * 1'000'000'000);
    EXPECT_EQ(p->health().vault_bytes, 0u);
    ASSERT_EQ(run_shell("cat '" + file.string() + "' > /dev/null"), 0);
    EXPECT_EQ(p->health().copied + p->health().cloned, 2u);
    // Small files share pack files; one whose entries are all gone is
    // removed, by the latest when the guard starts again.
    p->expire(now_ns() + std::int64_t{120} * 1'000'000'000);
    p.reset();
    p = start();
    ASSERT_TRUE(p);
    for (const auto& f : fs::directory_iterator(vault_))
        EXPECT_NE(f.path().filename().string().rfind("pack-", 0), 0u) << f.path();
    ASSERT_EQ(run_shell("cat '" + file.string() + "' > /dev/null"), 0);
    EXPECT_EQ(p->health().copied + p->health().cloned, 1u);
}

// A full vault makes room by letting its oldest entries go, in the order
// they were kept (at a first touch, or ahead of it), and keeps every new
// first touch.
TEST_F(PreservationTest, AFullVaultLetsItsOldestEntriesGoFirst) {
    { ASSERT_TRUE(start()); }  // makes the vault and its index
    // 600 copies of 1 KiB kept an hour ago, a millisecond apart.
    constexpr int kOld = 600;
    write_file(tmp_ / "old.py",
               "import os, sqlite3, sys, time\n"
               "vault = sys.argv[1]\n"
               "db = sqlite3.connect(os.path.join(vault, 'index.db'))\n"
               "start = time.time_ns() - 3600 * 10**9\n"
               "for i in range(int(sys.argv[2])):\n"
               "    open(os.path.join(vault, 'old-%d' % i), 'wb').write(b'k' * 1024)\n"
               "    db.execute('INSERT INTO entries (kind, stored, path, ino, size, mode, uid,"
               " gid, atime_ns, mtime_ns, at_ns, pid, exe) VALUES (0, ?, ?, ?, 1024, 420, 0, 0,"
               " 1, 1, ?, 1, \\'/bin/cat\\')', ('old-%d' % i, '/gone/%d' % i, 10**6 + i,"
               " start + i * 10**6))\n"
               "db.commit()\n");
    ASSERT_EQ(run_shell("python3 '" + (tmp_ / "old.py").string() + "' '" + vault_.string() + "' " +
                        std::to_string(kOld)),
              0);
    for (int i = 0; i < 20; ++i)
        write_file(data_ / ("new" + std::to_string(i) + ".txt"), std::string(1024, 'n'));
    settings_.vault_cap = kOld * 1024;
    auto p = start();
    ASSERT_TRUE(p);
    ASSERT_GT(p->health().vault_bytes, settings_.vault_cap / 2);
    // Room is made ahead of the next first touches, in the background.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (p->health().vault_bytes > settings_.vault_cap / 16 * 15 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(p->health().vault_bytes, settings_.vault_cap / 16 * 15);
    ASSERT_EQ(run_shell("cat '" + data_.string() + "'/* > /dev/null"), 0);
    EXPECT_EQ(p->health().copied + p->health().cloned, 20u);
    EXPECT_EQ(p->health().skipped_full, 0u);
    EXPECT_LE(p->health().vault_bytes, settings_.vault_cap);
    int gone = 0;
    while (gone < kOld && !fs::exists(vault_ / ("old-" + std::to_string(gone))))
        ++gone;
    EXPECT_GE(gone, 20);
    for (int i = gone; i < kOld; ++i)
        ASSERT_TRUE(fs::exists(vault_ / ("old-" + std::to_string(i)))) << "not oldest first: " << i;
}

// A vault kept by an earlier version of the guard (each copy a file of its
// own, an index without pack offsets) still counts, and takes new entries.
TEST_F(PreservationTest, AVaultOfTheEarlierLayoutOpensAndTakesNewEntries) {
    fs::create_directories(vault_);
    ::chmod(vault_.c_str(), 0700);
    write_file(vault_ / "1-1", "kept before");
    write_file(tmp_ / "old.py",
               "import sqlite3, sys\n"
               "db = sqlite3.connect(sys.argv[1])\n"
               "db.executescript('''CREATE TABLE entries (id INTEGER PRIMARY KEY AUTOINCREMENT,"
               " kind INTEGER NOT NULL, stored TEXT NOT NULL, path TEXT NOT NULL,"
               " ino INTEGER NOT NULL, size INTEGER NOT NULL, mode INTEGER NOT NULL,"
               " uid INTEGER NOT NULL, gid INTEGER NOT NULL, atime_ns INTEGER NOT NULL,"
               " mtime_ns INTEGER NOT NULL, at_ns INTEGER NOT NULL, pid INTEGER NOT NULL,"
               " exe TEXT NOT NULL);"
               " INSERT INTO entries VALUES (1, 0, '1-1', '/gone/a.txt', 1, 11, 420, 0, 0,"
               " 1, 1, 1, 1, '/bin/cat');''')\n");
    ASSERT_EQ(run_shell("python3 '" + (tmp_ / "old.py").string() + "' '" +
                        (vault_ / "index.db").string() + "'"),
              0);
    write_file(data_ / "a.txt", "new");
    {
        auto p = start();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->health().vault_bytes, 11u);
        ASSERT_EQ(run_shell("cat '" + (data_ / "a.txt").string() + "' > /dev/null"), 0);
        EXPECT_EQ(p->health().vault_bytes, 14u);
    }
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->health().vault_bytes, 14u);
    EXPECT_EQ(read_file(vault_ / "1-1"), "kept before");
}

// On a filesystem that shares extents, the vault keeps clones, not copies.
struct CloningFilesystem {
    const char* name;
    const char* make;  // makes the image at $1
    friend void PrintTo(const CloningFilesystem& f, std::ostream* os) { *os << f.name; }
};

class CloneTest : public PreservationTest,
                  public ::testing::WithParamInterface<CloningFilesystem> {};

TEST_P(CloneTest, TheVaultClones) {
    const fs::path image = tmp_ / "fs.img";
    const fs::path mnt = tmp_ / "mnt";
    fs::create_directories(mnt);
    if (run_shell("set -- '" + image.string() + "' && " + GetParam().make +
                  " >/dev/null 2>&1 && mount -o loop \"$1\" '" + mnt.string() + "'") != 0)
        GTEST_SKIP() << "no " << GetParam().name << " loop mount here";
    {
        data_ = mnt / "data";
        fs::create_directories(data_);
        settings_.vault_folders = {mnt / "vault"};
        write_file(data_ / "a.bin", random_bytes(300000, 7));
        auto p = start();
        ASSERT_TRUE(p);
        const auto pids = attack({"--mode", "inplace"}, data_);
        EXPECT_EQ(p->health().cloned, 1u);
        const auto report = p->restore(AttackScope{pids, 0, 0, {}});
        EXPECT_EQ(report.restored, 1u);
        EXPECT_TRUE(read_file(data_ / "a.bin") == random_bytes(300000, 7));
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(
    Filesystems, CloneTest,
    ::testing::Values(CloningFilesystem{"btrfs", "truncate -s 200M \"$1\" && mkfs.btrfs -q \"$1\""},
                      // xfs images are at least 300 MiB.
                      CloningFilesystem{
                          "xfs", "truncate -s 320M \"$1\" && mkfs.xfs -q -m reflink=1 \"$1\""}),
    [](const auto& info) { return std::string(info.param.name); });

class NullApp final : public AppHandle {
  public:
    void emit(std::string_view, const std::string&) override {}
};

// The whole path a user takes: protection on, an attack the rules catch, the
// health report's mode, then "Restaurar archivos" on the threat's row.
TEST_F(PreservationTest, TheRestoreCommandUndoesTheAttackBehindAThreat) {
    const auto originals = fill(6);
    testing::IsolatedHome home;
    AppConfig config;
    config.monitored_paths = {data_.string()};
    config.preservation_vault_folders = {vault_.string()};
    SharedState state{make_app_state(config, std::chrono::system_clock::now())};
    NullApp app;
    CommandContext ctx{state, app};
    const auto run = [&](std::string_view name, const std::string& args = "{}") {
        return dispatch_command(ctx, name, Json::parse(args));
    };
    ASSERT_TRUE(run("cmd_start_protection").ok);
    auto health = Json::parse(run("cmd_get_health").body);
    EXPECT_EQ(health["preservation"]["mode"], "pre-content");

    // The watcher names the attacker: it is killed at the first Critical
    // threat and what it did comes back before the record goes out.
    // Paced, so that a slow build (sanitizers) still stops it before its end.
    attack({"--mode", "copy-delete", "--delay", "0.3"}, data_, true);
    std::string threat_id;
    std::string description;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (threat_id.empty() && Clock::now() < deadline) {
        for (const auto& e : Json::parse(run("cmd_get_events").body)) {
            if (e["action_taken"] != "ProcessKilled") continue;
            threat_id = e["id"].get<std::string>();
            description = e["description"].get<std::string>();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(threat_id.empty()) << "no attacker stopped";
    EXPECT_NE(description.find("archivos restaurados"), std::string::npos) << description;
    expect_restored(originals);

    // Asked again from the threat's row, nothing is left to do and nothing fails.
    const auto reply = run("cmd_restore_files", R"({"threat_id":")" + threat_id + R"("})");
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(Json::parse(reply.body)["failed"], Json::array());
    expect_restored(originals);

    const auto unknown = run("cmd_restore_files", R"({"threat_id":"nope"})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.body, "Amenaza no encontrada: nope");
    EXPECT_FALSE(run("cmd_restore_files", R"({"threat_id":3})").ok);
}

// What the engine does once containment has stopped the attacker.
TEST_F(PreservationTest, TheRestoreAfterAnAttackNotesTheCountInTheThreat) {
    const auto originals = fill(5);
    testing::IsolatedHome home;
    AppConfig config;
    config.monitored_paths = {data_.string()};
    config.preservation_vault_folders = {vault_.string()};
    // Trusted, the attacker runs to its end; the restore is asked for here.
    config.trusted_programs = {testing::python_executable()};
    SharedState state{make_app_state(config, std::chrono::system_clock::now())};
    NullApp app;
    ProtectionEngine engine(state, app, [](const ThreatEvent&, const AppConfig&) {});
    ASSERT_TRUE(engine.start_protection());
    const std::int64_t since = now_ns();
    const auto pids = attack({"--mode", "rename"}, data_);
    ThreatEvent threat;
    threat.description = "Extensión de ransomware";
    engine.restore_after_attack(threat, pids, since);
    EXPECT_EQ(threat.description, "Extensión de ransomware — 5 archivos restaurados");
    expect_restored(originals);
}

TEST_F(PreservationTest, TheHealthReportSaysWhenRecoveryIsUnavailable) {
    testing::ScopedEnv off("BRENIX_PRESERVE_MODE", "off");
    testing::IsolatedHome home;
    AppConfig config;
    config.monitored_paths = {data_.string()};
    SharedState state{make_app_state(config, std::chrono::system_clock::now())};
    NullApp app;
    CommandContext ctx{state, app};
    ASSERT_TRUE(dispatch_command(ctx, "cmd_start_protection", Json::object()).ok);
    const auto health = Json::parse(dispatch_command(ctx, "cmd_get_health", Json::object()).body);
    EXPECT_TRUE(health["preservation"]["mode"].get<std::string>().starts_with(
        "recuperación no disponible"));
    const auto reply =
        dispatch_command(ctx, "cmd_restore_files", Json::parse(R"({"threat_id":"x"})"));
    EXPECT_FALSE(reply.ok);
}

}  // namespace
}  // namespace brenix::preservation_tests
