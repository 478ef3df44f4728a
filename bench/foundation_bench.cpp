// Figures for the entropy measure, the file read and the JSON writers, each
// printed beside a baseline measured in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "bench_timing.h"
#include "engine/file_rules.h"
#include "model/app_state.h"

namespace {

using brenix::bench::time_per_call;

volatile double g_sink;

// The obvious loop: one count table.
double plain_entropy(const std::uint8_t* p, std::size_t n) {
    std::uint32_t counts[256] = {};
    for (std::size_t i = 0; i < n; ++i)
        counts[p[i]]++;
    double h = 0;
    for (int v = 0; v < 256; ++v) {
        if (counts[v] == 0) continue;
        const double q = static_cast<double>(counts[v]) / static_cast<double>(n);
        h -= q * std::log2(q);
    }
    return h;
}

void entropy_in_memory() {
    constexpr std::size_t n = 65536;
    std::vector<std::uint8_t> random(n), repeated(n, 0x41);
    std::mt19937 rng(1);
    for (auto& b : random)
        b = static_cast<std::uint8_t>(rng());
    for (const auto& [name, buf] :
         {std::pair{"random bytes", &random}, std::pair{"one repeated byte", &repeated}}) {
        const double ours = time_per_call([&] { g_sink = brenix::shannon_entropy(*buf); });
        const double plain = time_per_call([&] { g_sink = plain_entropy(buf->data(), n); });
        std::printf(
            "entropy of 64 KiB, %-18s %7.2f GB/s   plain one-table loop %6.2f GB/s   ratio %.2fx\n",
            name, n / ours / 1e9, n / plain / 1e9, plain / ours);
    }
}

void file_entropy_vs_read() {
    const auto path = std::filesystem::temp_directory_path() / "brenix-bench-64k";
    {
        std::ofstream out(path, std::ios::binary);
        std::mt19937 rng(2);
        for (int i = 0; i < 65536; ++i)
            out.put(static_cast<char>(rng()));
    }
    std::vector<std::uint8_t> buf(65536);
    const double ours = time_per_call([&] { g_sink = *brenix::file_entropy(path); });
    const double read_only = time_per_call([&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        g_sink = static_cast<double>(::read(fd, buf.data(), buf.size()));
        ::close(fd);
    });
    const double entropy_only = time_per_call([&] { g_sink = brenix::shannon_entropy(buf); });
    std::printf(
        "file_entropy on a cached 64 KiB file %7.1f us   open+read+close %6.1f us + entropy %6.1f "
        "us"
        "   ratio %.2fx (target <= 1.5x)\n",
        ours * 1e6, read_only * 1e6, entropy_only * 1e6, ours / (read_only + entropy_only));
    std::filesystem::remove(path);
}

void events_json() {
    brenix::AppState state = brenix::make_app_state({}, std::chrono::system_clock::now());
    for (int i = 0; i < 500; ++i) {
        brenix::record_threat(
            state,
            brenix::new_threat_event(
                brenix::ThreatType::RansomwareExtension, brenix::Severity::Critical,
                "/home/ana/Documentos/proyecto/informe_" + std::to_string(i) + ".docx.locked",
                std::nullopt, std::nullopt, brenix::ActionTaken::Alerted,
                "🚨 EXTENSIÓN RANSOMWARE detectada: .locked → archivo cifrado por ransomware"));
    }
    const double record = time_per_call([&] {
        brenix::AppState s = brenix::make_app_state({}, std::chrono::system_clock::now());
        for (const auto& e : state.events)
            brenix::record_threat(s, e);
    });
    std::size_t size = 0;
    const double write = time_per_call([&] { size = brenix::to_json(state.events).size(); });
    const double copy = time_per_call([&] {
        std::vector<brenix::ThreatEvent> c = state.events;
        g_sink = static_cast<double>(c.size());
    });
    std::printf(
        "cmd_get_events: 500 events -> %zu bytes of JSON in %.1f us (target < 1000 us);"
        " copying the list %.1f us (ratio %.2fx); 500 x record_threat %.1f us\n",
        size, write * 1e6, copy * 1e6, write / copy, record * 1e6);
}

}  // namespace

int main() {
    entropy_in_memory();
    file_entropy_vs_read();
    events_json();
}
