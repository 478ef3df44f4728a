// What only the Linux platform layer does: default folders from the XDG user
// folders, the token key file and its failures, files created only where
// nothing stood, special files in watched and decoy folders, and files that
// the guard has no right to read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <thread>

#include "base/base64.h"
#include "engine/decoys.h"
#include "engine/file_rules.h"
#include "model/config.h"
#include "platform/linux/new_file.h"
#include "platform/secret.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

using testing::IsolatedHome;
using testing::LogCapture;
using testing::read_file;
using testing::write_file;

TEST(Config, DefaultsUseTheUsersXdgFolders) {
    IsolatedHome home;
    const std::string h = home.home().string();
    AppConfig c = load_config();
    EXPECT_EQ(c.monitored_paths,
              (std::vector<std::string>{h + "/Documents", h + "/Desktop", h + "/Downloads",
                                        h + "/Pictures", h + "/Videos"}));
    EXPECT_EQ(c.honeypot_paths, (std::vector<std::string>{h + "/Documents", h + "/Desktop"}));
    EXPECT_FALSE(c.telegram_token);
    EXPECT_FALSE(c.protection_active);
    EXPECT_TRUE(c.auto_kill_process);
    EXPECT_FALSE(std::filesystem::exists(home.config_file()));

    // Localised folders from user-dirs.dirs win over the English fallbacks.
    write_file(home.home() / ".config/user-dirs.dirs",
               "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\nXDG_DESKTOP_DIR=\"/mnt/Escritorio\"\n");
    c = load_config();
    EXPECT_EQ(c.monitored_paths[0], h + "/Documentos");
    EXPECT_EQ(c.honeypot_paths[1], "/mnt/Escritorio");
    EXPECT_EQ(c.monitored_paths[2], h + "/Downloads");
    EXPECT_EQ(config_path(), home.config_file().string());
}

TEST(Config, TokenKeyLivesUnderTheDataFolderForTheOwnerOnly) {
    IsolatedHome home;
    AppConfig c = default_config();
    c.telegram_token = "123456:ABC-secret_token";
    ASSERT_TRUE(save_config(c));
    EXPECT_EQ(load_config(), c);
    struct stat st {};
    ASSERT_EQ(
        ::stat((home.home() / ".local/share/com.brenix.davevezorizoro/token.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;

std::size_t count_lines_with(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

std::filesystem::path key_file(const IsolatedHome& home) {
    return home.home() / ".local/share/com.brenix.davevezorizoro/token.key";
}

std::string stored_token(const IsolatedHome& home) {
    return Json::parse(read_file(home.config_file()))["telegram_token"];
}

AppConfig with_token(const char* token) {
    AppConfig c = default_config();
    c.telegram_token = token;
    return c;
}

TEST(TokenKey, KeyRemovedAfterSealingLeavesTheTokenRecoverable) {
    IsolatedHome home;
    AppConfig c = with_token("123456:ABC-secret_token");
    ASSERT_TRUE(save_config(c));
    const std::string sealed = stored_token(home);
    const std::string key = read_file(key_file(home));
    std::filesystem::remove(key_file(home));

    LogCapture log;
    AppConfig loaded = load_config();
    EXPECT_FALSE(loaded.telegram_token);
    EXPECT_TRUE(token_unreadable());
    EXPECT_NE(log.text().find("error Token de Telegram ilegible: no hay clave"), std::string::npos)
        << log.text();

    // Other settings change; the sealed text stays byte for byte and no new
    // key is made for it.
    loaded.telegram_chat_id = "-100999";
    ASSERT_TRUE(save_config(loaded));
    EXPECT_EQ(stored_token(home), sealed);
    EXPECT_FALSE(std::filesystem::exists(key_file(home)));

    // The key put back (as an editor would, with a line end) opens it again.
    write_file(key_file(home), key + "\n");
    loaded = load_config();
    EXPECT_EQ(loaded.telegram_token, "123456:ABC-secret_token");
    EXPECT_EQ(loaded.telegram_chat_id, "-100999");
    EXPECT_FALSE(token_unreadable());
}

// A key file that holds no key (empty, cut short or overwritten; an empty one
// is what a crash used to leave) is reported and left alone while a sealed
// token may depend on it; a new token then gets a new key in its place.
TEST(TokenKey, DamagedKeyFileIsReportedAndReplacedOnlyForANewToken) {
    for (const std::string damaged : {"", "c2hvcnQ=", "not base64 at all\n"}) {
        IsolatedHome home;
        ASSERT_TRUE(save_config(with_token("123456:ABC-secret_token")));
        const std::string sealed = stored_token(home);
        write_file(key_file(home), damaged);

        LogCapture log;
        AppConfig loaded = load_config();
        EXPECT_FALSE(loaded.telegram_token);
        EXPECT_TRUE(token_unreadable());
        EXPECT_NE(log.text().find("está dañada"), std::string::npos) << log.text();
        ASSERT_TRUE(save_config(loaded));
        EXPECT_EQ(stored_token(home), sealed);
        EXPECT_EQ(read_file(key_file(home)), damaged);

        loaded.telegram_token = "654321:NEW-token";
        ASSERT_TRUE(save_config(loaded));
        EXPECT_FALSE(token_unreadable());
        EXPECT_EQ(load_config().telegram_token, "654321:NEW-token");
        EXPECT_EQ(read_file(key_file(home)).size(), 44u);
    }
}

TEST(TokenKey, EmptyKeyFileWithoutATokenDoesNotBlockSealing) {
    IsolatedHome home;
    write_file(key_file(home), "");
    ASSERT_TRUE(save_config(with_token("123456:ABC-secret_token")));
    EXPECT_EQ(load_config().telegram_token, "123456:ABC-secret_token");
    struct stat st {};
    ASSERT_EQ(::stat(key_file(home).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Nothing planted at the key's name, a symbolic link included, is followed,
// replaced or written through: the save fails with the reason and the
// settings file stays as it was.
TEST(TokenKey, SymlinkAtTheKeyNameIsNeverFollowed) {
    IsolatedHome home;
    testing::TempDir elsewhere;
    write_file(elsewhere / "victim", "do not touch");
    std::filesystem::create_directories(key_file(home).parent_path());
    for (const char* target : {"victim", "absent"}) {
        std::filesystem::remove(key_file(home));
        std::filesystem::create_symlink(elsewhere / target, key_file(home));
        write_file(home.config_file(), "{}");
        const Status saved = save_config(with_token("123456:ABC-secret_token"));
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().find("token.key"), std::string::npos) << saved.error();
        EXPECT_TRUE(std::filesystem::is_symlink(key_file(home)));
        EXPECT_EQ(read_file(home.config_file()), "{}");
    }
    EXPECT_EQ(read_file(elsewhere / "victim"), "do not touch");
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "absent"));
}

// The settings file's temporary copy and the key's are made by
// write_new_file: a name already taken, by a symbolic link too, is refused.
TEST(TokenKey, NewFilesRefuseATakenNameAndDoNotFollowLinks) {
    testing::TempDir dir;
    write_file(dir / "victim", "do not touch");
    std::filesystem::create_symlink(dir / "victim", dir / "link");
    std::filesystem::create_symlink(dir / "absent", dir / "dangling");
    for (const char* name : {"link", "dangling", "victim"}) {
        const Status s = platform::write_new_file(dir / name, "planted", 0600);
        ASSERT_FALSE(s) << name;
        EXPECT_NE(s.error().find("File exists"), std::string::npos) << s.error();
    }
    EXPECT_EQ(read_file(dir / "victim"), "do not touch");
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    ASSERT_TRUE(platform::write_new_file(dir / "fresh", "new", 0640));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(read_file(dir / "fresh"), "new");
}

// Processes that need the key at the same moment end up with one key.
TEST(TokenKey, RacingProcessesShareOneKey) {
    IsolatedHome home;
    constexpr int kProcesses = 4;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(out[0]);
            const auto sealed = platform::protect_secret("token-" + std::to_string(i));
            const std::string line = sealed ? base64::encode(*sealed) + "\n" : "failed\n";
            const bool ok =
                ::write(out[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(out[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    std::set<std::string> opened;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        const auto sealed = base64::decode(line);
        ASSERT_TRUE(sealed) << line;
        const auto plain = platform::unprotect_secret(*sealed);
        ASSERT_TRUE(plain) << plain.error();
        opened.insert(*plain);
    }
    EXPECT_EQ(opened.size(), static_cast<std::size_t>(kProcesses));
}

TEST(Entropy, FifoDoesNotBlockTheReader) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(file_entropy(dir / "fifo"));
}

TEST(Entropy, FifoWithAWriterKeepsItsDataForItsReader) {
    TempDir dir;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string data = testing::random_bytes_string(4096, 3);
    ASSERT_EQ(::write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));

    EXPECT_FALSE(file_entropy(fifo));

    std::string got(8192, '\0');
    const ssize_t n = ::read(reader, got.data(), got.size());
    got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    EXPECT_EQ(got, data);
    ::close(writer);
    ::close(reader);
}

// Only a regular file is read, and a link is not followed.
TEST(Entropy, DevicesAndLinksAreNotRead) {
    TempDir dir;
    testing::write_file(dir / "random", testing::random_bytes_string(4096));
    fs::create_symlink(dir / "random", dir / "link");
    ASSERT_TRUE(file_entropy(dir / "random"));
    for (const fs::path& p : {fs::path("/dev/zero"), fs::path("/dev/urandom"), dir / "link"})
        EXPECT_FALSE(file_entropy(p)) << p;
}

struct PlantedDecoy {
    const char* name;
    // Puts something other than a file at `decoy`; `outside` is a folder
    // outside the decoy folder with a file "victim" in it.
    void (*plant)(const fs::path& decoy, const fs::path& outside);
    friend void PrintTo(const PlantedDecoy& c, std::ostream* os) { *os << c.name; }
};

class PlantedDecoys : public ::testing::TestWithParam<PlantedDecoy> {};

TEST_P(PlantedDecoys, AreLeftAloneNotCountedAndWarnedOnce) {
    LogCapture log;
    TempDir folder, outside;
    const std::string victim_text = "informe trimestral";
    testing::write_file(outside / "victim", victim_text);
    const fs::path decoy = folder / std::string(DECOY_FILE_NAME);
    GetParam().plant(decoy, outside.path());

    AppState state = make_app_state(AppConfig{}, std::chrono::system_clock::now());
    state.config.honeypot_paths = {folder.path().string()};
    deploy_decoys(state);
    deploy_decoys(state);
    EXPECT_EQ(state.stats.honeypots_active, 0u);
    EXPECT_TRUE(state.honeypot_hashes.empty());
    EXPECT_EQ(read_file(outside / "victim"), victim_text);
    EXPECT_FALSE(fs::exists(outside / "missing"));
    EXPECT_EQ(count_lines_with(log.text(), "warning Señuelo no desplegado: " + decoy.string()), 1u)
        << log.text();

    // The victim's owner edits it: no decoy of ours was touched.
    testing::write_file(outside / "victim", "informe revisado");
    EXPECT_FALSE(check_decoys(state));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedDecoys,
    ::testing::Values(
        PlantedDecoy{"LinkToAFile", [](const fs::path& d,
                                       const fs::path& o) { fs::create_symlink(o / "victim", d); }},
        PlantedDecoy{
            "DanglingLink",
            [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "missing", d); }},
        PlantedDecoy{
            "LinkToAFolder",
            [](const fs::path& d, const fs::path& o) { fs::create_directory_symlink(o, d); }},
        PlantedDecoy{"Fifo", [](const fs::path& d,
                                const fs::path&) { ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0); }},
        PlantedDecoy{"Folder",
                     [](const fs::path& d, const fs::path&) { fs::create_directory(d); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A decoy swapped for a link, even to the same bytes, is no longer the decoy.
TEST(DecoyLinks, ReplacedByALinkIsAnAlteration) {
    TempDir folder, outside;
    AppState state = make_app_state(AppConfig{}, std::chrono::system_clock::now());
    state.config.honeypot_paths = {folder.path().string()};
    deploy_decoys(state);
    ASSERT_EQ(state.stats.honeypots_active, 1u);
    const fs::path decoy = folder / std::string(DECOY_FILE_NAME);
    fs::copy_file(decoy, outside / "copy");
    fs::remove(decoy);
    fs::create_symlink(outside / "copy", decoy);
    const auto threat = check_decoys(state);
    ASSERT_TRUE(threat);
    EXPECT_EQ(threat->file_path, decoy.string());
}

// Root reads any file, so the reads are made from a thread that has given up
// root: on Linux the credentials belong to each thread, and the raw system
// call (unlike the C library's wrapper) changes only the calling one.
template <class F>
void as_nobody(F&& f) {
    std::thread t([&] {
        ASSERT_EQ(::syscall(SYS_setresgid, 65534, 65534, 65534), 0);
        ASSERT_EQ(::syscall(SYS_setresuid, 65534, 65534, 65534), 0);
        f();
    });
    t.join();
}

TEST(Unreadable, FilesAreCountedAndTheFirstOfEachMonitoredFolderLogged) {
    LogCapture log;
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::others_exec | fs::perms::group_read |
                                    fs::perms::others_read);
    const fs::path a = dir / "a";
    const fs::path b = dir / "b";
    fs::create_directories(a / "sub");
    fs::create_directories(b);
    std::vector<fs::path> locked;
    for (int i = 0; i < 8; ++i)
        locked.push_back((i % 2 ? a / "sub" : a) / ("cifrado" + std::to_string(i) + ".bin"));
    locked.push_back(b / "otro.bin");
    for (const auto& p : locked) {
        testing::write_file(p, testing::random_bytes_string(65536, 7));
        fs::permissions(p, fs::perms::none);
    }

    AppState state = make_app_state(AppConfig{}, std::chrono::system_clock::now());
    state.config.monitored_paths = {a.string(), b.string()};
    as_nobody([&] {
        for (const auto& p : locked)
            EXPECT_FALSE(entropy_rules(state, p, 100)) << p;
        // Gone and not-a-file are no reading trouble.
        EXPECT_FALSE(entropy_rules(state, a / "gone.bin", 100));
        EXPECT_FALSE(entropy_rules(state, a / "sub", 100));
    });
    EXPECT_EQ(state.unreadable_files, 9u);
    const std::string text = log.text();
    EXPECT_EQ(count_lines_with(text, "warning Archivo ilegible: "), 2u) << text;
    EXPECT_NE(
        text.find("warning Archivo ilegible: " + locked[0].string() + " (Permission denied)\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("warning Archivo ilegible: " + (b / "otro.bin").string()),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace brenix
