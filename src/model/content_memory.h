// What the content rules remember between changes: the last class each path
// was judged to hold, and the files lately turned near-random per process or
// per watched folder tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brenix {

// What a file's content looks like.
enum class ContentClass : std::uint8_t {
    // No near-random stretch: text, code, tables, most uncompressed formats.
    Plain,
    // A known compressed or media format whose structure checks out.
    KnownFormat,
    // Some stretches near-random, others not: partly encrypted, or a format
    // of mixed content that is not known.
    Partial,
    // Dense throughout but told from ciphertext by its byte counts: compressed
    // data of a kind not known.
    Dense,
    // Near-random throughout: ciphertext, or compressed data of no known kind.
    NearRandom,
};

// The last judged class of up to `capacity` paths; the path judged longest
// ago is forgotten first.
class PathClassMemory {
  public:
    explicit PathClassMemory(std::size_t capacity = 100'000) : capacity_(capacity) {}

    std::optional<ContentClass> find(const std::string& path) const;
    // Stores the class and makes the path the most recent one.
    void remember(const std::string& path, ContentClass value);
    std::size_t size() const { return index_.size(); }

  private:
    using Entry = std::pair<std::string, ContentClass>;
    std::size_t capacity_;
    std::list<Entry> order_;  // most recent first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Files turned near-random, with when each last was, per counting key (a
// process, or a watched folder tree). Each file is listed once.
struct TurnedFiles {
    std::vector<std::pair<std::string, std::uint64_t>> files;
};

struct ContentMemory {
    PathClassMemory classes;
    std::unordered_map<std::string, TurnedFiles> turned;
    // Files that looked scrambled while someone still wrote them, judged
    // again at their writer's close: path, its counting key and since when.
    std::unordered_map<std::string, std::pair<std::string, std::uint64_t>> awaiting_close;
};

}  // namespace brenix
