// Recursive file-system change watching.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "model/change.h"
#include "model/result.h"

namespace brenix::platform {

// Something the watcher could not observe: a queue overflow, a folder that
// could not be watched. Changes may have been missed.
struct WatchFailure {
    std::string message;
};

using WatchEvent = std::variant<ChangeRecord, WatchFailure>;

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
    // are not followed.
    virtual Status watch(const std::filesystem::path& root) = 0;
};

Result<std::unique_ptr<FileWatcher>> create_file_watcher(FileWatcher::Callback callback);

}  // namespace brenix::platform
