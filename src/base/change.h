// The kinds of file-system change the watcher reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenix {

enum class ChangeKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };

// Keeps a process identifiable after its id could have been reused (a pidfd
// on Linux). The OS layer derives from it; the core only passes it along.
class ProcessPin {
  public:
    virtual ~ProcessPin() = default;
};

// The process that made a change, when the watcher (or a look at the
// system's process table at detection) knows it.
struct ChangeWriter {
    std::uint32_t pid = 0;
    // Absolute path of its executable; empty when it could not be read.
    std::string exe_path;
    std::uint32_t uid = 0;
    // Its parent when the change was seen; 0 when unknown.
    std::uint32_t parent = 0;
    // Null when the OS gave no pin.
    std::shared_ptr<const ProcessPin> pin;
};

struct ChangeRecord {
    ChangeKind kind = ChangeKind::Any;
    std::vector<std::filesystem::path> paths;
    // False when the watcher knows the content is as it was (only the
    // attributes changed): the rules that read the file are skipped.
    bool content_changed = true;
    std::optional<ChangeWriter> writer{};
};

}  // namespace brenix
