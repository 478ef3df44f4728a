// Protection end to end: the real brenix-headless watching real folders.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "platform/text.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace brenix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HeadlessProcess;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Clock = std::chrono::steady_clock;

constexpr const char* kDecoy = "!brenix_protected.docx";

// A path as the program writes it in its answers and takes it in its settings.
std::string text(const fs::path& p) {
    return platform::path_text(p);
}

class Protection : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(watched_);
        fs::create_directories(decoys_);
        auto env = testing::isolated_home_environment(home_.path());
        env["BRENIX_LOG"] = "info";
        p_ = std::make_unique<HeadlessProcess>(env);
        const json config = {{"telegram_token", nullptr},
                             {"telegram_chat_id", nullptr},
                             {"protection_active", false},
                             {"auto_kill_process", true},
                             {"monitored_paths", {text(watched_), text(home_ / "absent")}},
                             {"honeypot_paths", {text(decoys_)}},
                             {"start_with_windows", false}};
        ASSERT_EQ(p_->call("cmd_save_config", {{"config", config}})["ok"], nullptr);
    }

    void start() {
        ASSERT_EQ(p_->call("cmd_start_protection")["ok"], "Protección activada");
        testing::reveal_existing_folders(watched_);
    }

    json stats() { return p_->call("cmd_get_stats")["ok"]; }

    // Writes a marker that fires the extension rule and reads events up to
    // its own: every change made before it has been judged by then. Returns
    // the events that came before the marker.
    std::vector<json> events_until_marker(const std::string& name) {
        const std::string marker = text(watched_ / (name + ".locked"));
        write_file(marker, "marker");
        std::vector<json> before;
        while (auto e = p_->next_event(std::chrono::seconds(10))) {
            if ((*e)["payload"]["file_path"] == marker) return before;
            before.push_back(std::move(*e));
        }
        ADD_FAILURE() << "no event for marker " << marker;
        return before;
    }

    void expect_next_event_is_marker(const std::string& name) {
        EXPECT_TRUE(events_until_marker(name).empty());
    }

    // The event comes before the record is stored; a poll finds it shortly after.
    json events_when(std::size_t count) {
        json events;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        do {
            events = p_->call("cmd_get_events")["ok"];
        } while (events.size() < count && Clock::now() < deadline);
        return events;
    }

    void write_decoy(const fs::path& folder) {
        const char header[] = "PK\x03\x04\x14\x00\x00\x00\x08\x00";
        std::string bytes(header, 10);
        bytes += std::string("BrenixSecurity Protected Document\0", 34);
        bytes += std::string("Do not modify - Sistema de proteccion activo\0", 45);
        bytes += std::string("BRENIX_HONEYPOT_V1\0", 19);
        write_file(folder / kDecoy, bytes);
    }

    TempDir home_;
    fs::path watched_ = home_ / "Documentos";
    fs::path decoys_ = home_ / "Documentos" / u8"señuelos";
    std::unique_ptr<HeadlessProcess> p_;
};

TEST_F(Protection, RenameToLockedReachesTheConsoleAsOneRecordedThreat) {
    write_file(watched_ / "informe.docx", "hola");
    start();
    const auto before = stats();
    const auto start = Clock::now();
    fs::rename(watched_ / "informe.docx", watched_ / "informe.docx.locked");
    const auto event = p_->next_event(std::chrono::seconds(3));
    ASSERT_TRUE(event) << p_->stderr_text();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("rename to .locked -> threat_detected line in %lld ms\n",
                static_cast<long long>(ms.count()));
    EXPECT_EQ((*event)["event"], "threat_detected");
    const json& payload = (*event)["payload"];
    EXPECT_EQ(payload["threat_type"], "RansomwareExtension");
    EXPECT_EQ(payload["description"],
              "🚨 EXTENSIÓN RANSOMWARE detectada: .locked → archivo cifrado por ransomware");
    // The renaming process is this test, which started the guard: it is never
    // stopped. Under Wine the system names no holder of the file, and a
    // threat without a process still goes out, claiming no kill.
    EXPECT_EQ(payload["action_taken"], "Alerted");
    if (testing::running_under_wine()) {
        EXPECT_EQ(payload["process_name"], nullptr);
        EXPECT_EQ(payload["process_pid"], nullptr);
    }

    const json events = events_when(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], payload);
    const auto after = stats();
    EXPECT_EQ(after["threats_blocked"], before["threats_blocked"].get<int>() + 1);
    EXPECT_EQ(after["honeypots_active"], 1);
    EXPECT_NE(p_->stderr_text().find("Monitorizando: " + text(watched_)), std::string::npos);
}

TEST_F(Protection, DeletionsAndLaterFoldersAreJudged) {
    write_file(watched_ / "photo.jpg.encrypted", "x");
    start();
    fs::remove(watched_ / "photo.jpg.encrypted");
    auto e = p_->next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"]["file_path"], text(watched_ / "photo.jpg.encrypted"));

    const fs::path deep = watched_ / "nuevo" / "a" / "b";
    fs::create_directories(deep);
    write_file(deep / "c.wncry", "x");
    e = p_->next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"]["file_path"], text(deep / "c.wncry"));

    // Removed while still watched (see reveal_existing_folders); whatever the
    // removal fires comes before the marker.
    fs::remove_all(watched_ / "nuevo");
    events_until_marker("tree-removed");
}

TEST_F(Protection, TouchingADecoyFiresButCopyingItDoesNot) {
    // Placed beforehand (and kept by the start): a decoy that the start itself
    // writes is a change to that path, and repeats within two seconds are
    // dropped. Each step touches a path of its own for the same reason.
    for (const fs::path& folder : {decoys_, watched_ / "b", watched_ / "c"})
        write_decoy(folder);
    start();
    const fs::path decoy = decoys_ / kDecoy;
    ASSERT_EQ(read_file(decoy).size(), 108u);

    fs::create_directories(watched_ / "copia");
    fs::copy_file(decoy, watched_ / "copia" / kDecoy);
    expect_next_event_is_marker("after-copy");

    write_file(decoy, "cifrado");
    auto e = p_->next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"]["threat_type"], "HoneypotTriggered");
    EXPECT_EQ((*e)["payload"]["file_path"], text(decoy));

    fs::rename(watched_ / "b" / kDecoy, watched_ / "b/renamed.docx");
    e = p_->next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"]["file_path"], text(watched_ / "b" / kDecoy));

    fs::remove(watched_ / "c" / kDecoy);
    e = p_->next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"]["file_path"], text(watched_ / "c" / kDecoy));
    EXPECT_EQ((*e)["payload"]["description"],
              "🚨 HONEYPOT ACTIVADO: Un proceso ha intentado modificar un archivo señuelo. "
              "Ransomware detectado.");
}

TEST_F(Protection, PausedProtectionCountsNothingAndStartingTwiceJudgesOnce) {
    write_decoy(decoys_);
    start();
    EXPECT_EQ(p_->call("cmd_stop_protection")["ok"], "Protección pausada");
    EXPECT_EQ(stats()["status"], "paused");
    write_file(watched_ / "while-paused.locked", "x");
    // Long enough for a watcher that reports a file a moment after its last
    // write (there is no close to see on Windows) to have handed it over.
    EXPECT_FALSE(p_->next_event(std::chrono::seconds(2)));
    EXPECT_EQ(stats()["files_monitored"], 0);

    start();
    start();
    EXPECT_EQ(stats()["status"], "active");
    write_file(watched_ / "once.locked", "x");
    auto e = p_->next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"]["file_path"], text(watched_ / "once.locked"));
    expect_next_event_is_marker("second");
    EXPECT_EQ(stats()["files_monitored"], 2);
}

// Encrypts documents the way ransomware does: XOR with a random stream.
class Attacker {
  public:
    explicit Attacker(unsigned seed) : rng_(seed) {}

    std::string encrypt(const std::string& plain) {
        std::string out = plain;
        for (auto& c : out)
            c = static_cast<char>(c ^ static_cast<char>(rng_()));
        return out;
    }

    // Overwrites the file in place, 4 KiB at a time.
    void overwrite_in_chunks(const fs::path& p) {
        const std::string cipher = encrypt(read_file(p));
        std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
        for (std::size_t off = 0; off < cipher.size() && file; off += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, cipher.size() - off);
            file.write(cipher.data() + off, static_cast<std::streamsize>(n)).flush();
        }
    }

    void write_copy_and_delete(const fs::path& p) {
        write_file(fs::path(p) += ".bin", encrypt(read_file(p)));
        fs::remove(p);
    }

    void rename_with_extension(const fs::path& p) {
        write_file(p, encrypt(read_file(p)));
        fs::rename(p, fs::path(p) += ".lockbit");
    }

  private:
    std::mt19937_64 rng_;
};

std::string document(int i) {
    std::string s;
    while (s.size() < 16384)
        s += "Factura " + std::to_string(i) + ": importe pendiente de pago. ";
    return s;
}

TEST_F(Protection, SimulatedAttacksAreDetectedInEveryStyle) {
    struct Style {
        const char* name;
        int runs;
        void (Attacker::*attack)(const fs::path&);
    };
    const Style styles[] = {{"overwrite in 4 KiB chunks", 20, &Attacker::overwrite_in_chunks},
                            {"new file, original deleted", 1, &Attacker::write_copy_and_delete},
                            {"rename to a listed extension", 1, &Attacker::rename_with_extension}};
    // The victims' documents exist before protection starts, as real ones do
    // (a change to a path within two seconds of the last one is not judged).
    int folders = 0;
    for (const auto& style : styles) {
        for (int run = 0; run < style.runs; ++run, ++folders) {
            const fs::path folder = watched_ / ("victim" + std::to_string(folders));
            fs::create_directories(folder);
            for (int i = 0; i < 50; ++i) {
                write_file(folder / ("doc" + std::to_string(i) + ".txt"), document(i));
            }
        }
    }
    start();
    int run_id = 0;
    for (const auto& style : styles) {
        int detections = 0;
        for (int run = 0; run < style.runs; ++run, ++run_id) {
            const fs::path folder = watched_ / ("victim" + std::to_string(run_id));
            Attacker attacker(static_cast<unsigned>(run_id + 1));
            int written_before_alert = 0;
            for (int i = 0; i < 50; ++i) {
                (attacker.*style.attack)(folder / ("doc" + std::to_string(i) + ".txt"));
                if (written_before_alert == 0 && p_->next_event(std::chrono::milliseconds(0))) {
                    written_before_alert = i + 1;
                }
            }
            const auto rest = events_until_marker("done" + std::to_string(run_id));
            if (written_before_alert > 0 || !rest.empty()) ++detections;
            if (run == 0) {
                std::printf("%s: %zu threats; first seen after %d of 50 files written\n",
                            style.name, rest.size() + (written_before_alert > 0),
                            written_before_alert > 0 ? written_before_alert : 50);
            }
        }
        EXPECT_EQ(detections, style.runs) << style.name;
    }
}

TEST_F(Protection, StormOfChangesLeavesTheConsoleResponsive) {
    start();
    // Each file written under Wine costs far more than natively: a smaller
    // storm there keeps the run short and still floods the watcher.
    const int kFiles = testing::running_under_wine() ? 4000 : 20000;
    std::thread storm([&] {
        for (int d = 0; d < 20; ++d) {
            const fs::path folder = watched_ / ("storm" + std::to_string(d));
            fs::create_directories(folder);
            for (int i = 0; i < kFiles / 20; ++i)
                write_file(folder / ("f" + std::to_string(i)), "tiny");
        }
    });
    auto slowest = Clock::duration::zero();
    int calls = 0;
    std::uint64_t seen = 0;
    // Generous: the point is that every change is counted and every call
    // answered, not how fast a loaded machine writes them (within the test's
    // own 300 s limit).
    const auto deadline = Clock::now() + std::chrono::seconds(240);
    while (Clock::now() < deadline) {
        const auto t0 = Clock::now();
        seen = stats()["files_monitored"].get<std::uint64_t>();
        slowest = std::max(slowest, Clock::now() - t0);
        ++calls;
        if (seen >= static_cast<std::uint64_t>(kFiles + 20)) break;  // the files and their folders
    }
    storm.join();
    std::printf("storm: %llu changes judged; %d stats calls answered, slowest %lld ms\n",
                static_cast<unsigned long long>(seen), calls,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    EXPECT_EQ(seen, static_cast<std::uint64_t>(kFiles + 20));
}

// An attack right after a flood of attribute changes, far more than the
// kernel queues while the engine judges, is still seen: the changes lost in
// the overflow are found again by what the files look like now.
TEST_F(Protection, AttackRightAfterAFloodOfAttributeChangesIsReported) {
    if (testing::running_under_wine()) GTEST_SKIP() << "a flood of this size is for inotify";
    constexpr int kFolders = 20;
    constexpr int kFiles = 60000;
    constexpr int kAttacked = 20;
    std::vector<fs::path> files;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path folder = watched_ / ("carpeta" + std::to_string(i % kFolders));
        if (i < kFolders) fs::create_directories(folder);
        files.push_back(folder / ("doc" + std::to_string(i) + ".dat"));
        // 64 KiB each, without writing them out: the content reads as zeros.
        std::ofstream(files.back(), std::ios::binary).close();
        fs::resize_file(files.back(), 64 * 1024);
    }
    start();

    for (const auto& f : files)
        fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::set<std::string> attacked;
    for (int i = 0; i < kAttacked; ++i) {
        const fs::path& f = files[static_cast<std::size_t>(i) * (kFiles / kAttacked) + 7];
        fs::rename(f, f.string() + ".locked");
        attacked.insert(text(f.string() + ".locked"));
    }
    const auto flood_end = Clock::now();

    std::set<std::string> reported;
    const auto deadline = flood_end + std::chrono::seconds(60);
    while (reported.size() < attacked.size() && Clock::now() < deadline) {
        const auto e = p_->next_event(std::chrono::seconds(5));
        if (!e) continue;
        const std::string path = (*e)["payload"]["file_path"];
        EXPECT_TRUE(attacked.contains(path)) << path;
        reported.insert(path);
    }
    std::printf("flood of %d attribute changes then %d renames: %zu threats in %lld ms\n", kFiles,
                kAttacked, reported.size(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - flood_end)
                        .count()));
    EXPECT_EQ(reported, attacked);
}

}  // namespace
}  // namespace brenix
