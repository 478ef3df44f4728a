// The two Linux watchers; create_file_watcher() picks one.
#pragma once

#include <memory>

#include "platform/watcher.h"

namespace brenix::platform {

// Needs CAP_SYS_ADMIN and a kernel with FAN_REPORT_DFID_NAME, FAN_REPORT_PIDFD
// and FAN_RENAME (5.17); fails with the reason otherwise.
Result<std::unique_ptr<FileWatcher>> create_fanotify_watcher(FileWatcher::Callback callback);
Result<std::unique_ptr<FileWatcher>> create_inotify_watcher(FileWatcher::Callback callback);

}  // namespace brenix::platform
