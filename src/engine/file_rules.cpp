/*
 * Judges one changed file, first by its name against the list of ransomware extensions, then by
 * its content, and returns a threat event when a file that was intact now reads as scrambled. The
 * content side has two halves: content_facts() reads the file and finds its writer without
 * touching AppState, and entropy_rules() takes those facts through the wait for the writer's
 * close, the comparison with the earlier class and the counting windows. state.content links one
 * call to the next, holding the class last judged per path, the files still waiting and the turned
 * files per writer key.
 */
#include "engine/file_rules.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <iterator>
#include <vector>

#include "base/log.h"
#include "engine/containment.h"
#include "engine/formats.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace brenix {
namespace {

// Folds A to Z only, so the bytes of other UTF-8 characters must match exactly. The fold is needed
// on the list's side too, which holds ".HA3" and ".RYK".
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
    // One buffer per thread keeps 64 KiB off the stack and needs no lock. The next call on the
    // same thread overwrites it, so no view of it may leave the function.
    thread_local std::array<std::uint8_t, kEntropySampleSize> buffer;
    const auto n = platform::read_file_head(path, buffer);
    if (!n) return n.failure();
    // Too short is a success with nothing inside, not a failure, so a caller can tell it from an
    // unreadable file.
    if (*n < kEntropyMinimumSample) return std::optional<double>();
    return std::optional<double>(shannon_entropy(std::span<const std::uint8_t>(buffer.data(), *n)));
}

// The monitored folder that holds the path (the deepest one), or else the
// path's own folder.
std::string monitored_folder_of(const AppState& state, const std::filesystem::path& path) {
    // Purely lexical, so it also works for a path that no longer exists; links are not resolved.
    const std::filesystem::path normal = path.lexically_normal();
    std::string best;
    std::size_t best_depth = 0;
    for (const auto& folder : state.config.monitored_paths) {
        const auto root = platform::path_from_text(folder).lexically_normal();
        const auto rel = normal.lexically_relative(root);
        // For the root /a/b, the path /a/c/x gives "../c/x" and lies outside, while /a/b/x gives
        // "x". An empty result means that the two cannot be related, such as one absolute and one
        // relative path.
        if (rel.empty() || *rel.begin() == "..") continue;
        const auto depth = static_cast<std::size_t>(std::distance(root.begin(), root.end()));
        // With /home and /home/u/docs both monitored, a file in docs matches both; the depths are
        // 2 and 4, the root directory counting as one element, so the second wins.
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
    // insert() reports true only for a folder not yet in the set, so a whole unreadable tree gives
    // one log line while the counter above still rises for each file.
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
        // Skipping these makes "/a/b/" and "/a/b/." both give "b".
        if (element.empty() || element == ".") continue;
        last = element;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

std::optional<std::string> name_extension(std::string_view name) {
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    // ".bashrc" has its only dot at 0 and gives nothing; "a.tar.gz" gives "gz"; "a." gives an
    // empty string, which is not the same as nothing.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

std::optional<ThreatEvent> ransomware_extension_rule(const std::filesystem::path& path) {
    const auto name = final_component(path);
    if (!name) return std::nullopt;
    const auto ext = name_extension(platform::path_text(*name));
    if (!ext) return std::nullopt;
    // The list's entries start with the dot that name_extension() drops, so it is put back:
    // "Report.LOCKED" becomes ".locked" and matches. "Report.locked.bak" does not, as only the
    // last extension is looked at.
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

std::optional<ContentJudgement> judge_samples(
    std::span<const std::span<const std::uint8_t>> samples, std::uint64_t size) {
    if (samples.empty()) return std::nullopt;
    ByteHistogram histogram;
    BlockCounts blocks;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // All samples add to one histogram, so the entropy and the chi-square below describe them
        // together. Only the first sample starts the file, hence i == 0.
        const BlockCounts b = judge_blocks(samples[i], histogram, i == 0);
        blocks.blocks += b.blocks;
        blocks.dense += b.dense;
    }
    if (histogram.total < kEntropyMinimumSample) return std::nullopt;
    ContentJudgement out;
    out.entropy = shannon_entropy(histogram);
    out.format = known_format(FileView{samples.front(), samples.back(), size});
    // The format comes first because intact archives and images can be dense as well. Otherwise,
    // of 16 judged blocks, 0 dense is Plain, 3 is Partial, and 16 is left to the pooled
    // chi-square. The zero test must precede the comparison: with no block long enough to be
    // judged, 0 < 0 is false and the file would fall through to the last branch.
    if (out.format) {
        out.content = ContentClass::KnownFormat;
    } else if (blocks.dense == 0) {
        out.content = ContentClass::Plain;
    } else if (blocks.dense < blocks.blocks) {
        out.content = ContentClass::Partial;
    } else {
        out.content = chi_square(histogram) < kNearRandomChiSquare ? ContentClass::NearRandom
                                                                   : ContentClass::Dense;
    }
    return out;
}

platform::ReadResult<std::optional<ContentJudgement>> judge_file(
    const std::filesystem::path& path) {
    g_content_reads.fetch_add(1, std::memory_order_relaxed);
    thread_local std::array<std::uint8_t, kEntropySampleSize> buffer;
    const auto read = platform::read_file_samples(path, buffer, kHeadSampleSize);
    if (!read) return read.failure();
    const auto pieces = platform::pieces_of(*read, buffer);
    return judge_samples(pieces.view(), pieces.size);
}

namespace {

// Together with is_scrambled() this defines the turn that entropy_rules() reports: intact before,
// scrambled now.
bool was_intact(ContentClass c) {
    return c == ContentClass::Plain || c == ContentClass::KnownFormat;
}

bool is_scrambled(ContentClass c) {
    return c == ContentClass::Partial || c == ContentClass::NearRandom || c == ContentClass::Dense;
}

}  // namespace

bool looks_scrambled(std::span<const std::span<const std::uint8_t>> samples, std::uint64_t size) {
    const auto judged = judge_samples(samples, size);
    return judged && is_scrambled(judged->content);
}

namespace {

// What the file held before this change, as far as is known.
std::optional<ContentClass> class_before(const AppState& state, const std::filesystem::path& path) {
    if (auto c = state.content.classes.find(platform::path_text(path))) return c;
    const std::string name = platform::path_text(path.filename());
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        // Strips one suffix and looks in the same folder. The dot > 0 test keeps a name like
        // ".bashrc" from becoming an empty one.
        const auto source = path.parent_path() / platform::path_from_text(name.substr(0, dot));
        if (auto c = state.content.classes.find(platform::path_text(source))) return c;
    }
    const auto expected = expected_content(name);
    // With nothing known of the past, entropy_rules() raises no event but remembers the class,
    // which the next change is compared with.
    if (!expected) return std::nullopt;
    return *expected == ExpectedContent::Plain ? ContentClass::Plain : ContentClass::KnownFormat;
}

// A file read while someone still writes it (a program that closes its new
// file and opens it again to fill it, as image converters do) may be cut
// short: judged again at that writer's close, which every write ends with.
// Not for a writer with another such file waiting already: holding files
// open must not keep them from the rules.
bool await_close(AppState& state, const std::string& path, const std::string& key,
                 std::uint64_t now) {
    auto& waiting = state.content.awaiting_close;
    // The times are unsigned: the first test catches an entry later than `now`, for which the
    // subtraction would wrap around.
    std::erase_if(waiting, [&](const auto& w) {
        return w.second.second > now || now - w.second.second >= kAwaitCloseSeconds;
    });
    // A path already waiting is not counted against its own writer; only its time is renewed.
    if (waiting.count(path) == 0) {
        const auto others = std::count_if(waiting.begin(), waiting.end(),
                                          [&](const auto& w) { return w.second.first == key; });
        if (others >= static_cast<std::ptrdiff_t>(kMaxAwaitingClose)) return false;
        if (waiting.size() >= kMaxAwaitingCloseKept) waiting.clear();
    }
    waiting[path] = {key, now};
    return true;
}

std::string fixed2(double v) {
    // to_chars, unlike printf, ignores the process locale (GTK sets one).
    char rounded[32];
    // to_chars writes no terminating null, so the string is built up to res.ptr.
    const auto res =
        std::to_chars(rounded, rounded + sizeof rounded, v, std::chars_format::fixed, 2);
    return std::string(rounded, res.ptr);
}

}  // namespace

ContentFacts content_facts(const std::filesystem::path& path, std::optional<std::uint32_t> pid,
                           const ChangeWriter* seen) {
    ContentFacts facts{judge_file(path), {}};
    // Leaves before any process lookup when the read failed, was too short or shows an intact
    // file; writer_keys then stays empty.
    if (!facts.judged || !*facts.judged || !is_scrambled((*facts.judged)->content)) return facts;
    facts.being_written = platform::open_for_writing(path);
    if (!pid) return facts;
    // Counted per writer: a worker pool is one writer, and a program run
    // once per file (a shell loop) adds up under the process that runs it.
    std::uint32_t writer = eldest_same_program(*pid);
    auto about = platform::process_facts(writer);
    if ((!about || about->exe_path.empty()) && seen != nullptr && seen->pid == *pid &&
        seen->parent > 1 && !seen->exe_path.empty()) {
        // Ended before its file was judged (a worker done with its share, a
        // program run for one file): what the watcher saw of it stands in.
        about = platform::ProcessFacts{};
        about->pid = *pid;
        about->parent = seen->parent;
        about->exe_path = seen->exe_path;
        const auto parent = platform::process_facts(seen->parent);
        // The parent runs the same program, so the ended writer was a pool worker: worker 120 of
        // pool 100 is counted under the eldest process of that pool. If a shell 90 had started it
        // instead, "parent:90" below lets several such short runs add up.
        if (parent && parent->exe_path == seen->exe_path) {
            writer = eldest_same_program(seen->parent);
            about = platform::process_facts(writer);
        }
    }
    // Pushed first on purpose: entropy_rules() uses writer_keys[0] as the writer's identity while
    // a file waits for its close.
    facts.writer_keys.push_back("pid:" + std::to_string(writer));
    // Process 1 adopts orphans, so counting under it would lump unrelated programs together.
    if (about && !about->kernel_thread && !about->exe_path.empty() && about->parent > 1)
        facts.writer_keys.push_back("parent:" + std::to_string(about->parent));
    return facts;
}

// Reads the file and /proc within the call, so the state lock is held all that time; the overload
// that takes ContentFacts avoids this.
std::optional<ThreatEvent> entropy_rules(AppState& state, const std::filesystem::path& path,
                                         std::uint64_t now, std::optional<std::uint32_t> pid) {
    return entropy_rules(state, path, now, content_facts(path, pid));
}

std::optional<ThreatEvent> entropy_rules(AppState& state, const std::filesystem::path& path,
                                         std::uint64_t now, ContentFacts facts) {
    const auto& judged = facts.judged;
    if (!judged) {
        count_unreadable(state, path, judged.failure());
        return std::nullopt;
    }
    if (!*judged) return std::nullopt;
    const ContentJudgement& j = **judged;
    const std::string text = platform::path_text(path);
    // Returns before the class is remembered. Were the scrambled class stored now, the judgement
    // at the close would find a file already scrambled and report no turn.
    if (facts.being_written && is_scrambled(j.content) &&
        await_close(state, text,
                    facts.writer_keys.empty() ? "tree:" + monitored_folder_of(state, path)
                                              : facts.writer_keys[0],
                    now))
        return std::nullopt;
    state.content.awaiting_close.erase(text);
    // Must run before remember(), or the new class would be compared with itself.
    const auto before = class_before(state, path);
    state.content.classes.remember(text, j.content);
    if (!before || !was_intact(*before) || !is_scrambled(j.content)) return std::nullopt;

    const std::string tree = monitored_folder_of(state, path);
    // Without a known writer, counted per watched folder tree.
    std::vector<std::string> keys = std::move(facts.writer_keys);
    if (keys.empty()) keys.push_back("tree:" + tree);
    std::size_t within_burst = 0;
    std::size_t within_slow = 0;
    // The file is entered under each key and the largest count is kept. Adding the counts up would
    // count one file twice, once for the process and once for its parent.
    for (const std::string& key : keys) {
        auto& files = state.content.turned[key].files;
        // Dropping the file's own older entry keeps the files distinct: one file turned five times
        // still counts once.
        std::erase_if(files, [&](const auto& f) {
            return f.first == text || f.second > now || now - f.second >= kSlowAttackWindowSeconds;
        });
        files.emplace_back(text, now);
        within_burst = std::max(within_burst, static_cast<std::size_t>(std::count_if(
                                                  files.begin(), files.end(), [now](const auto& f) {
                                                      // Covers ten whole seconds including the current
                                                      // one: at 100, files from 91 to 100 count and one
                                                      // from 90 does not.
                                                      return now - f.second <=
                                                             kMassEncryptionWindowSeconds - 1;
                                                  })));
        // What is left in the list is already within the slow window, so its size is the count.
        // Five files turned two minutes apart give 5 here but only 1 in the burst.
        within_slow = std::max(within_slow, files.size());
    }

    auto mass = [&](std::size_t n, std::uint64_t window) {
        return new_threat_event(ThreatType::MassEncryption, Severity::Critical, text, std::nullopt,
                                j.entropy, ActionTaken::ProcessKilled,
                                "🚨 CIFRADO MASIVO: " + std::to_string(n) +
                                    " archivos cifrados en " + std::to_string(window) + "s en '" +
                                    tree + "'");
    };
    // The burst is tested first because five files within 10 s also satisfy the slow rule, and the
    // event should name the shorter window.
    if (within_burst >= kMassEncryptionBurst)
        return mass(within_burst, kMassEncryptionWindowSeconds);
    if (within_slow >= kSlowAttackFiles) return mass(within_slow, kSlowAttackWindowSeconds);
    return new_threat_event(
        ThreatType::HighEntropyFile, Severity::Medium, text, std::nullopt, j.entropy,
        ActionTaken::Logged,
        "⚠️ Archivo de alta entropía (" + fixed2(j.entropy) + " bits): posible cifrado");
}

// entropy_rules() trims only the keys of the file at hand, so the list of a writer that has
// stopped would otherwise stay. Lists left empty are removed with their key.
void prune_turned_files(AppState& state, std::uint64_t now) {
    for (auto it = state.content.turned.begin(); it != state.content.turned.end();) {
        auto& files = it->second.files;
        std::erase_if(files, [now](const auto& f) {
            return f.second > now || now - f.second >= kSlowAttackWindowSeconds;
        });
        it = files.empty() ? state.content.turned.erase(it) : std::next(it);
    }
}

}  // namespace brenix
