// How well the guard tells an attack from ordinary work: the real
// brenix-headless watching a folder of real documents, attacked by the
// emulated attacker (tests/tools/attacker.py, a separate process with a real
// cipher) and put to ordinary work with real tools. Printed, not asserted.
// Damaged files are those the attacker reports done that no longer hold what
// they held, counted before an alert when the attacker's line saying so was
// written before the alert's (both go into one pipe). The documents are read before the guard
// starts (documents at rest); one attack runs on documents read again under the guard, which keeps
// them and lets later accesses to their content pass unseen (only the attacker's opens can be
// held). `brenix_bench_efficacy --full` runs a larger corpus, with decoys on and off, and a longer
// slow attack; without it, a short run for CI. With BRENIX_BENCH_SHOW_UNNAMED set it lists the
// damaged files no alert named; with BRENIX_BENCH_TRACE, each attack's timeline of files and
// threats; BRENIX_BENCH_ONLY=text runs only the attacks whose name holds the text.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_timing.h"
#include "engine/file_rules.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using brenix::testing::HeadlessProcess;
using brenix::testing::TempDir;

bool g_full = false;

int sh(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (const char c : p.string()) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string words(std::mt19937& rng, std::size_t size) {
    static const char* w[] = {"factura", "importe", "cliente",   "pedido", "total", "fecha",
                              "entrega", "almacén", "proveedor", "pago",   "IVA",   "euros"};
    std::string s;
    while (s.size() < size) {
        s += w[rng() % 12];
        s += rng() % 9 == 0 ? ".\n" : " ";
    }
    s.resize(size);
    return s;
}

// A one-page PDF showing `text`, each object's offset in the table.
std::string pdf_page(const std::string& text) {
    std::string stream = "BT /F1 10 Tf 40 800 Td 12 TL\n";
    for (std::size_t i = 0; i < text.size(); i += 90)
        stream += "(" + text.substr(i, 90) + ") '\n";
    stream += "ET\n";
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R"
        " /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Images and documents made once with the real tools, copied into each corpus.
struct Templates {
    fs::path dir;
    explicit Templates(const fs::path& d) : dir(d) {
        fs::create_directories(dir);
        sh("cd " + quoted(dir) +
           " && convert -size 320x240 plasma:fractal photo.jpg 2>/dev/null"
           " && convert -size 200x150 gradient:blue-yellow chart.png 2>/dev/null");
        std::mt19937 rng(7);
        // Debian's ImageMagick policy refuses to write PDF, so the page is
        // written here: a text page with a correct cross-reference table.
        write(dir / "page.pdf", pdf_page(words(rng, 6000)));
        write(dir / "office" / "[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
        write(dir / "office" / "word" / "document.xml",
              "<w:document>" + words(rng, 30000) + "</w:document>");
        sh("cd " + quoted(dir / "office") +
           " && zip -qr ../report.docx . && cd .. && cp report.docx"
           " sheet.xlsx");
    }
};

// Documents of the kinds an office keeps, in nested folders.
void make_corpus(const fs::path& root, const Templates& t, int files) {
    std::mt19937 rng(11);
    const char* kinds[] = {"txt", "csv", "docx", "pdf", "jpg", "png", "xlsx", "txt"};
    for (int i = 0; i < files; ++i) {
        const fs::path folder =
            root / ("area" + std::to_string(i % 3)) / ("sub" + std::to_string(i % 2));
        fs::create_directories(folder);
        const std::string kind = kinds[i % 8];
        const fs::path p = folder / ("doc" + std::to_string(i) + "." + kind);
        if (kind == "txt") {
            write(p, words(rng, 4000 + rng() % 60000));
        } else if (kind == "csv") {
            std::string s = "fecha;cliente;importe\n";
            while (s.size() < 20000)
                s += std::to_string(rng() % 31) + "/05/2024;cliente " +
                     std::to_string(rng() % 500) + ";" + std::to_string(rng() % 100000) + "\n";
            write(p, s);
        } else {
            const char* from = kind == "docx"   ? "report.docx"
                               : kind == "xlsx" ? "sheet.xlsx"
                               : kind == "pdf"  ? "page.pdf"
                               : kind == "jpg"  ? "photo.jpg"
                                                : "chart.png";
            fs::copy_file(t.dir / from, p, fs::copy_options::overwrite_existing);
        }
    }
}

// A file the attacker reported done.
struct Done {
    std::string path;
    Clock::time_point at;
    std::size_t seq = 0;
};

// The guard's threats and the attacker's lines, in the order they were
// written: both write into the guard's output pipe, so that a line's place
// among the others is the order of the writes, whatever either reader's
// delay (each `seq` is that place).
struct Seen {
    std::vector<json> threats;  // in arrival order
    std::vector<Clock::time_point> at;
    std::vector<std::size_t> seq;
    std::vector<Done> done;
    bool finished = false;
    std::size_t lines = 0;

    void take(const json& e) {
        if (e.contains("line")) {
            const std::string line = e["line"].get<std::string>();
            if (line.starts_with("done ")) done.push_back({line.substr(5), Clock::now(), lines++});
            if (line == "finished") finished = true;
            return;
        }
        threats.push_back(e["payload"]);
        at.push_back(Clock::now());
        seq.push_back(lines++);
    }
};

class Guard {
  public:
    Guard(const fs::path& home, const fs::path& watched, bool decoys) : watched_(watched) {
        auto env = brenix::testing::isolated_home_environment(home);
        p_ = std::make_unique<HeadlessProcess>(env, true);
        json honeypots = json::array();
        if (decoys) honeypots.push_back(watched.string());
        const json config = {{"telegram_token", nullptr},
                             {"telegram_chat_id", nullptr},
                             {"protection_active", false},
                             {"auto_kill_process", false},
                             {"monitored_paths", {watched.string()}},
                             {"honeypot_paths", honeypots},
                             {"start_with_windows", false},
                             // Detection is measured here: the attacker is
                             // trusted so that no threat stops it.
                             {"trusted_programs", {brenix::testing::python_executable()}}};
        p_->call("cmd_save_config", {{"config", config}});
        p_->call("cmd_start_protection");
    }
    // Collects threats until the marker's own: everything before is judged.
    Seen until_marker(Seen seen = {}) {
        const fs::path marker = watched_ / ("zz-marker-" + std::to_string(++markers_) + ".locked");
        write(marker, "marker");
        while (auto e = p_->next_event(std::chrono::seconds(30))) {
            if (e->contains("payload") && (*e)["payload"]["file_path"] == marker.string()) {
                fs::remove(marker);
                return seen;
            }
            seen.take(*e);
        }
        std::printf("  (no event for the marker)\n");
        return seen;
    }
    // Accesses held until the file their process had just written was
    // judged (with preservation running).
    std::uint64_t judge_waits() {
        const json health = p_->call("cmd_get_health")["ok"];
        const auto& p = health["preservation"];
        return p.contains("judge_waits") ? p["judge_waits"].get<std::uint64_t>() : 0;
    }
    void poll(Seen& seen) {
        while (auto e = p_->next_event(std::chrono::milliseconds(20)))
            seen.take(*e);
    }
    // Where another process writes lines for `seen` to take.
    int output_writer() const { return p_->output_writer(); }

  private:
    fs::path watched_;
    std::unique_ptr<HeadlessProcess> p_;
    int markers_ = 0;
};

struct Attack {
    const char* name;
    std::string args;
    // The documents were read once under the guard before the attack: kept,
    // and silenced until their entries expire.
    bool read_before = false;
};

void run_attack(const Attack& a, const Templates& t, bool decoys, int files) {
    TempDir home;
    const fs::path watched = home / "Documentos";
    make_corpus(watched, t, files);
    // What each file held before the attack, read before the guard starts:
    // documents at rest, not touched since the guard kept them (a read under
    // the guard would keep them and let later accesses pass unseen).
    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(watched))
        if (e.is_regular_file()) before[e.path().string()] = read(e.path());
    Guard guard(home.path(), watched, decoys);
    // The guard has judged everything before the attack starts: its start
    // (decoys placed, folders marked) is not counted against it.
    (void)guard.until_marker();
    // The decoys it placed, and for some attacks every document again.
    for (const auto& e : fs::recursive_directory_iterator(watched))
        if (e.is_regular_file() && (a.read_before || !before.contains(e.path().string())))
            before[e.path().string()] = read(e.path());

    // The attacker writes its lines ("done" after each file) into the
    // guard's output.
    const std::string command =
        "exec python3 " + quoted(fs::path(BRENIX_SOURCE_DIR) / "tests" / "tools" / "attacker.py") +
        " " + a.args + " " + quoted(watched) + " 2>/dev/null";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, guard.output_writer(), 1);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t attacker = -1;
    const int spawned = ::posix_spawn(&attacker, "/bin/sh", &actions, nullptr,
                                      const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    Seen seen;
    bool exited = spawned != 0;
    while (!seen.finished && !exited) {
        guard.poll(seen);
        exited = ::waitpid(attacker, nullptr, WNOHANG) == attacker;
    }
    if (!exited) ::waitpid(attacker, nullptr, 0);
    seen = guard.until_marker(std::move(seen));
    std::vector<Done>& done = seen.done;
    // A file reported done but left as it was (one no longer than the header
    // that the attacker keeps) is not damaged: it is neither counted nor
    // expected to be named.
    const auto intact = std::erase_if(done, [&](const Done& d) {
        const auto it = before.find(d.path);
        return it != before.end() && read(d.path) == it->second;
    });

    auto damaged_before = [&](auto pred) -> std::string {
        for (std::size_t i = 0; i < seen.threats.size(); ++i) {
            if (!pred(seen.threats[i])) continue;
            const auto n = std::count_if(done.begin(), done.end(),
                                         [&](const Done& d) { return d.seq < seen.seq[i]; });
            return std::to_string(std::max<long>(n, 1));
        }
        return "never";
    };
    // Which damaged file, in the attacker's order, the first alert (of those
    // `pred` takes) names: the judgement's own figure, whatever the guard's
    // delay on a busy machine and the attacker's files done meanwhile.
    auto named_on = [&](auto pred) -> std::string {
        for (const auto& th : seen.threats) {
            if (!pred(th)) continue;
            const auto path = th["file_path"].get<std::string>();
            for (std::size_t i = 0; i < done.size(); ++i) {
                if (done[i].path == path ||
                    fs::path(done[i].path).replace_extension().string() == path)
                    return std::to_string(i + 1);
            }
            return "?";
        }
        return "-";
    };
    if (std::getenv("BRENIX_BENCH_TRACE")) {
        // The attack's timeline: files as the attacker completed them and
        // threats as they arrived, in milliseconds from the first file.
        std::vector<std::pair<Clock::time_point, std::string>> lines;
        for (const Done& d : done)
            lines.emplace_back(d.at, "done    " + d.path);
        for (std::size_t i = 0; i < seen.threats.size(); ++i)
            lines.emplace_back(seen.at[i],
                               "threat  " + seen.threats[i]["severity"].get<std::string>() + " " +
                                   seen.threats[i]["file_path"].get<std::string>());
        std::sort(lines.begin(), lines.end());
        for (const auto& [when, what] : lines)
            std::printf(
                "  %8.1f %s\n",
                std::chrono::duration<double, std::milli>(when - lines.front().first).count(),
                what.c_str());
    }
    std::set<std::string> named;
    for (const auto& th : seen.threats)
        named.insert(th["file_path"].get<std::string>());
    int unnamed = 0;
    for (const Done& d : done) {
        const std::string& path = d.path;
        // A copy names the damaged original too ("x.txt" for "x.txt.ext").
        const std::string original = fs::path(path).replace_extension().string();
        if (!named.contains(path) && !named.contains(original)) {
            ++unnamed;
            if (std::getenv("BRENIX_BENCH_SHOW_UNNAMED"))
                std::printf("  unnamed: %s\n", path.c_str());
        }
    }
    int critical = 0;
    for (const auto& th : seen.threats)
        critical += th["severity"] == "Critical";
    // How fast the attacker went, and how long each of its files took to be
    // named: "after N" is the race between the two.
    std::vector<double> latency;
    for (std::size_t i = 0; i < seen.threats.size(); ++i) {
        const auto path = seen.threats[i]["file_path"].get<std::string>();
        for (const Done& d : done) {
            if (d.path != path && fs::path(d.path).replace_extension().string() != path) continue;
            latency.push_back(std::chrono::duration<double, std::milli>(seen.at[i] - d.at).count());
            break;
        }
    }
    std::sort(latency.begin(), latency.end());
    const double span =
        done.size() > 1 ? std::chrono::duration<double>(done.back().at - done.front().at).count()
                        : 0.0;
    const auto any = [](const json&) { return true; };
    const auto is_critical = [](const json& th) { return th["severity"] == "Critical"; };
    std::printf(
        "%-22s decoys %-3s damaged %3zu  first alert after %5s (names file %2s)  first Critical"
        " after %5s (names file %2s)  unnamed %3d  threats %3zu (%d Critical)  left intact %zu"
        "  attacker %.1f files/s  named after p50 %.1f ms, max %.1f ms  held for a judgement %llu"
        " times\n",
        a.name, decoys ? "on" : "off", done.size(), damaged_before(any).c_str(),
        named_on(any).c_str(), damaged_before(is_critical).c_str(), named_on(is_critical).c_str(),
        unnamed, seen.threats.size(), critical, intact,
        span > 0 ? static_cast<double>(done.size() - 1) / span : 0.0,
        latency.empty() ? 0.0 : latency[latency.size() / 2], latency.empty() ? 0.0 : latency.back(),
        static_cast<unsigned long long>(guard.judge_waits()));
    std::fflush(stdout);
}

struct Workload {
    const char* name;
    // Runs in the watched folder (and a scratch folder outside it).
    std::string (*command)(const fs::path& watched, const fs::path& scratch);
};

std::string photo_import(const fs::path& w, const fs::path&) {
    std::string c = "mkdir -p " + quoted(w / "Fotos") + " && cd " + quoted(w / "Fotos");
    for (int i = 0; i < 12; ++i) {
        c += " && convert -size 400x300 plasma:fractal IMG_" + std::to_string(i) +
             (i % 3 == 0 ? ".png" : ".jpg") + " 2>/dev/null";
    }
    return c;
}

std::string compressed_copies(const fs::path& w, const fs::path&) {
    // Some of each kind that Debian's packages install.
    return "mkdir -p " + quoted(w / "paquetes") +
           " && for kind in gz jar woff2 woff xz; do find /usr/share -type f -name \"*.$kind\""
           " -size +2k 2>/dev/null | head -n " +
           std::string(g_full ? "40" : "12") + "; done | while read f; do cp \"$f\" " +
           quoted(w / "paquetes") + "/$(echo \"$f\" | md5sum | cut -c1-8)-$(basename \"$f\"); done";
}

std::string unzip_archive(const fs::path& w, const fs::path& s) {
    return "cd " + quoted(s) +
           " && mkdir -p src && cp -r /usr/share/doc/git src/ 2>/dev/null;"
           " zip -qr a.zip src && cd " +
           quoted(w) + " && unzip -qo " + quoted(s / "a.zip");
}

std::string backups(const fs::path& w, const fs::path&) {
    return "tar czf " + quoted(w / "copia.tar.gz") +
           " -C /usr/share/doc git 2>/dev/null; tar cJf " + quoted(w / "copia.tar.xz") +
           " -C /usr/share/doc git 2>/dev/null; true";
}

std::string office_saves(const fs::path& w, const fs::path& s) {
    std::string c = "mkdir -p " + quoted(s / "o/word") + " " + quoted(w / "Oficina") + " && cd " +
                    quoted(s / "o");
    for (int i = 0; i < 20; ++i) {
        const std::string doc =
            quoted(w / "Oficina" / ("informe" + std::to_string(i % 5) + ".docx"));
        c += " && head -c " + std::to_string(20000 + 997 * i) +
             " /usr/share/common-licenses/GPL-3 > word/document.xml && zip -qr " +
             quoted(w / "Oficina" / ".~tmp.docx") + " . && mv " +
             quoted(w / "Oficina" / ".~tmp.docx") + " " + doc;
    }
    return c;
}

std::string git_commits(const fs::path& w, const fs::path&) {
    return "mkdir -p " + quoted(w / "repo") + " && cd " + quoted(w / "repo") +
           " && git init -q && cp /usr/share/common-licenses/* . && git add . && git -c "
           "user.name=a -c user.email=a@b commit -qm uno && echo x >> GPL-3 && git -c user.name=a"
           " -c user.email=a@b commit -qam dos";
}

std::string vault_saves(const fs::path& w, const fs::path&) {
    std::string c = "true";
    for (int i = 0; i < (g_full ? 6 : 3); ++i) {
        c += " && head -c 40000 /dev/urandom > " + quoted(w / "claves.kdbx.tmp") + " && mv " +
             quoted(w / "claves.kdbx.tmp") + " " + quoted(w / "claves.kdbx") + " && sleep 2";
    }
    return c;
}

std::string compiler_build(const fs::path& w, const fs::path&) {
    std::string c = "mkdir -p " + quoted(w / "proyecto") + " && cd " + quoted(w / "proyecto");
    for (int i = 0; i < 8; ++i) {
        c += " && printf 'int f" + std::to_string(i) + "(int x){return x*" + std::to_string(i) +
             ";}\\n' > f" + std::to_string(i) + ".c";
    }
    c += " && printf 'int main(void){return 0;}\\n' > main.c && for f in *.c; do gcc -O2 -c $f;"
         " done && gcc -o programa *.o && ar rcs libf.a f*.o";
    return c;
}

std::string download(const fs::path& w, const fs::path&) {
    return "f=$(find /usr/share -type f -name '*.gz' -size +100k 2>/dev/null | head -n 1); "
           "dd if=\"$f\" of=" +
           quoted(w / "descarga.tar.gz.part") + " bs=16k status=none && mv " +
           quoted(w / "descarga.tar.gz.part") + " " + quoted(w / "descarga.tar.gz");
}

void run_workload(const Workload& wl, bool decoys) {
    TempDir home;
    TempDir scratch;
    const fs::path watched = home / "Documentos";
    fs::create_directories(watched);
    Guard guard(home.path(), watched, decoys);
    const auto start = Clock::now();
    const int rc = sh(wl.command(watched, scratch.path()));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const Seen seen = guard.until_marker();
    int critical = 0, medium = 0;
    std::string first;
    for (const auto& th : seen.threats) {
        critical += th["severity"] == "Critical";
        medium += th["severity"] == "Medium";
        if (first.empty())
            first = th["description"].get<std::string>() + " " + th["file_path"].get<std::string>();
    }
    std::printf(
        "%-22s decoys %-3s threats %3zu  Critical %3d  Medium %3d  (%.1f s%s, held for a "
        "judgement %llu times)%s%s\n",
        wl.name, decoys ? "on" : "off", seen.threats.size(), critical, medium, secs,
        rc == 0 ? "" : ", tool failed", static_cast<unsigned long long>(guard.judge_waits()),
        first.empty() ? "" : "  first: ", first.c_str());
    std::fflush(stdout);
}

// Judging cost per file: the sampled judgement beside the old single read
// and Shannon entropy.
void judging_cost(const Templates& t) {
    TempDir dir;
    make_corpus(dir.path(), t, 16);
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file()) files.push_back(e.path());
    std::size_t i = 0;
    const double old_path = brenix::bench::time_per_call(
        [&] { (void)brenix::file_entropy(files[i++ % files.size()]); });
    i = 0;
    const double new_path =
        brenix::bench::time_per_call([&] { (void)brenix::judge_file(files[i++ % files.size()]); });
    std::printf(
        "judging cost per file: %.1f us sampled (old single read + Shannon: %.1f us), "
        "%.2fx\n",
        new_path * 1e6, old_path * 1e6, new_path / old_path);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--full") g_full = true;
    TempDir templates_dir;
    const Templates templates(templates_dir.path());
    const int files = g_full ? 80 : 24;
    const std::string slow_limit = g_full ? "20" : "6";
    const char* only = std::getenv("BRENIX_BENCH_ONLY");

    judging_cost(templates);
    std::printf("== attacks (%d documents; damaged files counted as the attacker completes them)\n",
                files);
    const Attack attacks[] = {
        {"in place", "--mode inplace"},
        {"copy + delete", "--mode copy-delete --ext .dat1"},
        {"random extension", "--mode random-ext"},
        {"known extension", "--mode copy-delete --ext .locked"},
        {"first 4 KiB", "--mode head4k"},
        {"intermittent", "--mode intermittent"},
        {"header kept", "--mode keep-header"},
        {"rename then encrypt", "--mode rename --ext .q7w"},
        {"4 workers", "--mode inplace --workers 4"},
        {"in place, read before", "--mode inplace", true},
        {"slow (1 file / 3 s)", "--mode inplace --delay 3 --limit " + slow_limit},
    };
    for (const bool decoys : g_full ? std::vector<bool>{true, false} : std::vector<bool>{true}) {
        for (const auto& a : attacks)
            if (only == nullptr || std::string_view(a.name).find(only) != std::string_view::npos)
                run_attack(a, templates, decoys, files);
    }
    std::printf("== ordinary work\n");
    const Workload workloads[] = {
        {"photo import", photo_import},
        {"compressed copies", compressed_copies},
        {"unzip", unzip_archive},
        {"tar.gz + xz backups", backups},
        {"office saves", office_saves},
        {"git commits", git_commits},
        {"vault re-saved / 2 s", vault_saves},
        {"compiler build", compiler_build},
        {".part download", download},
    };
    for (const auto& wl : workloads)
        if (only == nullptr) run_workload(wl, true);
    return 0;
}
