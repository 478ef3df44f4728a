// The kinds of file-system change the watcher reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace brenix {

enum class ChangeKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };

struct ChangeRecord {
    ChangeKind kind = ChangeKind::Any;
    std::vector<std::filesystem::path> paths;
    // False when the watcher knows the content is as it was (only the
    // attributes changed): the rules that read the file are skipped.
    bool content_changed = true;
};

}  // namespace brenix
