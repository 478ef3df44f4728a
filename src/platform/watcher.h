// Recursive file-system change watching.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/change.h"
#include "base/result.h"

namespace brenix::platform {

// Something the watcher could not observe: a queue overflow, a folder that
// could not be watched. Changes may have been missed.
struct WatchFailure {
    std::string message;
};

using WatchEvent = std::variant<ChangeRecord, WatchFailure>;

// What became of one folder given to watch().
enum class RootState : std::uint8_t {
    Watched,  // it and every folder below it are watched
    Missing,  // nothing is at its path (yet); looked for again until it is
    Refused,  // the OS refused to watch it
    Partial,  // it is watched, but the OS refused to watch folders below it
};

struct RootHealth {
    std::filesystem::path path;
    RootState state = RootState::Missing;
    // Why it is not (completely) watched; empty when it is.
    std::string reason;
};

struct WatcherHealth {
    // The OS facility behind the watcher, e.g. "inotify".
    std::string backend;
    // Why the preferred facility is not the one in use; empty when it is.
    std::string fallback_reason;
    std::vector<RootHealth> roots;
    // Folders the OS refused to watch since the start (limits reached).
    std::uint64_t watches_refused = 0;
    // Times the OS dropped changes because its queue was full.
    std::uint64_t queue_overflows = 0;
};

// Reports changes below the watched folders, at any depth, including folders
// created or moved in later. A written file is reported once its writer has
// finished with it (closed it, or left it alone for a moment): as `Create`
// when the file is new, as `Modify` when it existed. A rename is two `Modify`
// records, old path first; a deletion is `Remove`. Each record has one path.
class FileWatcher {
  public:
    // Called on the watcher's own delivery thread, one event at a time; it may
    // block (the watcher keeps reading the OS meanwhile).
    using Callback = std::function<void(WatchEvent&&)>;

    virtual ~FileWatcher() = default;

    // Watches `root` and everything below it. Symbolic links below the root
    // are not followed. The root is remembered even when it cannot be watched
    // now: a root that does not exist yet (or goes away) is looked for again
    // and watched, with the files it holds reported, once it is there. Fails,
    // with the reason, when the root is not watched at the moment.
    virtual Status watch(const std::filesystem::path& root) = 0;

    // The state of every root given to watch(), and the counts since start.
    virtual WatcherHealth health() = 0;
};

Result<std::unique_ptr<FileWatcher>> create_file_watcher(FileWatcher::Callback callback);

}  // namespace brenix::platform
