// Fuzz target: the command console. The input is a stream of request lines
// for run_console, so every command runs with whatever arguments the fuzzer
// makes. The process lives in a private home, finds no "powershell" on its
// search path and sends nothing to the network, and every path that a request
// names is moved into a scratch folder before the line is answered.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "model/app_state.h"
#include "model/config.h"
#include "model/json_reader.h"
#include "shell/console.h"

namespace {

namespace fs = std::filesystem;
using brenix::Json;

fs::path g_home;
fs::path g_scratch;

// A path inside the scratch folder stays; any other becomes one entry of it.
std::string confined_path(const std::string& path) {
    const std::string prefix = g_scratch.string() + "/";
    if (path.starts_with(prefix) && path.find('\0') == std::string::npos &&
        path.find("..") == std::string::npos) {
        return path;
    }
    std::string name = path.substr(0, 120);
    for (char& c : name) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "_" + name;
    return (g_scratch / name).string();
}

std::string confine_request(std::string_view line) {
    auto parsed = brenix::parse_json_strict(line);
    if (!parsed || !parsed->is_object()) return std::string(line);
    const auto args = parsed->find("args");
    if (args == parsed->end() || !args->is_object()) return std::string(line);
    bool changed = false;
    const auto confine = [&changed](Json& value) {
        if (!value.is_string()) return;
        std::string confined = confined_path(value.get_ref<const std::string&>());
        if (confined == value.get_ref<const std::string&>()) return;
        value = std::move(confined);
        changed = true;
    };
    if (const auto path = args->find("filePath"); path != args->end()) confine(*path);
    if (const auto config = args->find("config"); config != args->end() && config->is_object()) {
        for (const char* key : {"monitored_paths", "honeypot_paths"}) {
            const auto list = config->find(key);
            if (list == config->end() || !list->is_array()) continue;
            for (Json& entry : *list)
                confine(entry);
        }
    }
    return changed ? parsed->dump() : std::string(line);
}

void write_bytes(const fs::path& path, std::size_t n, bool random) {
    std::string bytes(n, 'a');
    if (random) {
        std::uint32_t x = 2463534242u;
        for (char& c : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x & 0xFF);
        }
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The same starting point for every input: the default folders of the home,
// and a few entries for requests to name: files long and short, a folder and
// a FIFO.
void reset_disk() {
    std::error_code ec;
    fs::remove_all(g_home, ec);
    fs::remove_all(g_scratch, ec);
    fs::create_directories(g_home / "Documents");
    fs::create_directories(g_home / "Desktop");
    fs::create_directories(g_scratch / "dir/sub");
    write_bytes(g_scratch / "random.bin", 4096, true);
    write_bytes(g_scratch / "short.txt", 100, false);
    write_bytes(g_scratch / "dir/informe.docx", 600, false);
    ::mkfifo((g_scratch / "fifo").c_str(), 0600);
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == text.npos ? text.npos : end - start));
        if (end == text.npos) break;
        start = end + 1;
    }
    return lines;
}

Json expected_id(std::string_view request) {
    const auto parsed = brenix::parse_json_strict(request);
    if (!parsed || !parsed->is_object()) return nullptr;
    const auto id = parsed->find("id");
    return id == parsed->end() ? Json(nullptr) : *id;
}

void check_answer(std::string_view request, const std::string& answer) {
    const std::string detail = "request: " + std::string(request) + "\nanswer: " + answer;
    FUZZ_CHECK(answer.starts_with("{\"id\":"), detail);
    const auto parsed = brenix::parse_json_strict(answer);
    FUZZ_CHECK(parsed && parsed->is_object() && parsed->size() == 2, detail);
    FUZZ_CHECK(
        parsed->contains("ok") || (parsed->contains("error") && (*parsed)["error"].is_string()),
        detail);
    FUZZ_CHECK((*parsed)["id"] == expected_id(request), detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_home = brenix::fuzz::make_private_home();
    g_scratch = g_home.parent_path() / "scratch";
    const fs::path bin = g_home.parent_path() / "bin";
    fs::create_directories(bin);
    ::setenv("PATH", bin.c_str(), 1);
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::setenv(proxy, "http://127.0.0.1:9", 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reset_disk();
    std::vector<std::string> requests;
    std::string input;
    bool first = true;
    for (const std::string& line :
         split_lines(std::string_view(reinterpret_cast<const char*>(data), size))) {
        std::string confined = confine_request(line);
        if (!first) input += '\n';
        first = false;
        input += confined;
        if (!is_blank(confined)) requests.push_back(std::move(confined));
    }

    std::ostringstream sink;
    {
        brenix::SharedState state(
            brenix::make_app_state(brenix::default_config(), std::chrono::system_clock::now()));
        brenix::LineOutput output(sink);
        brenix::ConsoleAppHandle app(output);
        brenix::CommandContext ctx(state, app);
        std::istringstream in(input);
        brenix::run_console(in, output, ctx);
    }

    // One line per request, in order; events from the engine may come between.
    std::vector<std::string> answers;
    for (const std::string& line : split_lines(sink.str())) {
        if (line.empty()) continue;
        if (line.starts_with("{\"event\":")) {
            FUZZ_CHECK(brenix::parse_json_strict(line).ok(), line);
            continue;
        }
        answers.push_back(line);
    }
    std::size_t next = 0;
    for (const std::string& request : requests) {
        FUZZ_CHECK(next < answers.size(), "no answer for: " + request);
        check_answer(request, answers[next++]);
    }
    FUZZ_CHECK(next == answers.size(), "more answers than requests: " + sink.str());
    return 0;
}
