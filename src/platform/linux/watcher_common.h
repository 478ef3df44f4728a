// Small helpers both Linux watchers use on paths and file status.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file_index.h"

namespace brenix::platform::watcher_common {

inline std::string errno_text(int err) {
    return std::generic_category().message(err);
}

inline std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

inline FileStamp stamp_of(const struct stat& st) {
    return FileStamp{st.st_ino, static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim),
                     nanoseconds(st.st_ctim)};
}

// The folder and the name of a path below a root.
inline std::pair<std::string, std::string> split(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

inline bool is_under(const std::string& path, const std::string& prefix) {
    return path == prefix ||
           (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

// Records what the file at `path` is now. True unless the index already held
// it with this size and modification time (then only attributes or the name
// changed since).
inline bool index_file(FileIndex& index, const std::string& path) {
    const auto [folder, name] = split(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        index.erase(folder, name);
        return true;
    }
    const FileStamp now = stamp_of(st);
    const auto was = index.get(folder, name);
    index.set(folder, name, now);
    return !was || !was->same_content(now);
}

inline void unindex(FileIndex& index, const std::string& path, bool is_dir) {
    if (is_dir) {
        index.erase_tree(path);
    } else {
        const auto [folder, name] = split(path);
        index.erase(folder, name);
    }
}

}  // namespace brenix::platform::watcher_common
