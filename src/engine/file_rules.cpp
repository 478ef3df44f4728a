#include "engine/file_rules.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <iterator>

#include "model/log.h"
#include "platform/files.h"
#include "platform/text.h"

namespace brenix {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Reads of file content, for tests that prove a change cost none.
std::atomic<std::uint64_t> g_content_reads{0};

// The entropy of the file's head; nothing inside when the read was too short.
platform::ReadResult<std::optional<double>> sample_entropy(const std::filesystem::path& path) {
    g_content_reads.fetch_add(1, std::memory_order_relaxed);
    thread_local std::array<std::uint8_t, kEntropySampleSize> buffer;
    const auto n = platform::read_file_head(path, buffer);
    if (!n) return n.failure();
    if (*n < kEntropyMinimumSample) return std::optional<double>();
    return std::optional<double>(shannon_entropy(std::span<const std::uint8_t>(buffer.data(), *n)));
}

// The monitored folder that holds the path (the deepest one), or else the
// path's own folder.
std::string monitored_folder_of(const AppState& state, const std::filesystem::path& path) {
    const std::filesystem::path normal = path.lexically_normal();
    std::string best;
    std::size_t best_depth = 0;
    for (const auto& folder : state.config.monitored_paths) {
        const auto root = platform::path_from_text(folder).lexically_normal();
        const auto rel = normal.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") continue;
        const auto depth = static_cast<std::size_t>(std::distance(root.begin(), root.end()));
        if (best.empty() || depth > best_depth) {
            best = folder;
            best_depth = depth;
        }
    }
    return best.empty() ? platform::path_text(path.parent_path()) : best;
}

void count_unreadable(AppState& state, const std::filesystem::path& path,
                      const platform::ReadFailure& failure) {
    // Gone and not-a-file are the everyday life of a busy folder: files
    // deleted right after they were written, folders, FIFOs.
    if (failure.problem == platform::ReadProblem::Gone ||
        failure.problem == platform::ReadProblem::NotRegularFile) {
        return;
    }
    ++state.unreadable_files;
    if (state.unreadable_logged.insert(monitored_folder_of(state, path)).second) {
        log().warn("Archivo ilegible: {} ({})", platform::path_text(path), failure.detail);
    }
}

}  // namespace

std::uint64_t content_reads() {
    return g_content_reads.load(std::memory_order_relaxed);
}

std::optional<double> file_entropy(const std::filesystem::path& path) {
    auto sample = sample_entropy(path);
    if (!sample) return std::nullopt;
    return *sample;
}

std::optional<std::filesystem::path> final_component(const std::filesystem::path& path) {
    std::optional<std::filesystem::path> last;
    for (const auto& element : path.relative_path()) {
        if (element.empty() || element == ".") continue;
        last = element;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

std::optional<std::string> name_extension(std::string_view name) {
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

std::optional<ThreatEvent> ransomware_extension_rule(const std::filesystem::path& path) {
    const auto name = final_component(path);
    if (!name) return std::nullopt;
    const auto ext = name_extension(platform::path_text(*name));
    if (!ext) return std::nullopt;
    const std::string dotted = "." + platform::to_lower_unicode(*ext);
    for (const auto candidate : RANSOMWARE_EXTENSIONS) {
        if (!equals_ignoring_ascii_case(dotted, candidate)) continue;
        return new_threat_event(
            ThreatType::RansomwareExtension, Severity::Critical, platform::path_text(path),
            std::nullopt, std::nullopt, ActionTaken::Alerted,
            "🚨 EXTENSIÓN RANSOMWARE detectada: " + dotted + " → archivo cifrado por ransomware");
    }
    return std::nullopt;
}

std::optional<ThreatEvent> entropy_rules(AppState& state, const std::filesystem::path& path,
                                         std::uint64_t now) {
    const auto sample = sample_entropy(path);
    if (!sample) {
        count_unreadable(state, path, sample.failure());
        return std::nullopt;
    }
    const std::optional<double> e = *sample;
    if (!e || *e <= kMassEncryptionEntryThreshold) return std::nullopt;

    const std::string folder = platform::path_text(path.parent_path());
    auto& window = state.activity_times[folder];
    window.push_back(now);
    std::erase_if(window, [now](std::uint64_t t) {
        return t > now || now - t > kMassEncryptionWindowSeconds - 1;
    });
    const std::size_t n = window.size();

    if (n >= kMassEncryptionBurst) {
        return new_threat_event(
            ThreatType::MassEncryption, Severity::Critical, platform::path_text(path), std::nullopt,
            *e, ActionTaken::ProcessKilled,
            "🚨 CIFRADO MASIVO: " + std::to_string(n) + " archivos cifrados en " +
                std::to_string(kMassEncryptionWindowSeconds) + "s en '" + folder + "'");
    }
    if (*e > kHighEntropyThreshold) {
        // to_chars, unlike printf, ignores the process locale (GTK sets one).
        char rounded[32];
        const auto res =
            std::to_chars(rounded, rounded + sizeof rounded, *e, std::chars_format::fixed, 2);
        *res.ptr = '\0';
        return new_threat_event(ThreatType::HighEntropyFile, Severity::Medium,
                                platform::path_text(path), std::nullopt, *e, ActionTaken::Logged,
                                std::string("⚠️ Archivo de alta entropía (") + rounded +
                                    " bits): posible cifrado");
    }
    return std::nullopt;
}

}  // namespace brenix
