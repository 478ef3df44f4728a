// Acting as root inside folders that users own: opening by descriptor without
// following links or leaving the folder, and acting on files with the
// identity of the folder's owner, so that the kernel's own permission checks
// stop whatever a user planted there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/linux/unique_fd.h"

namespace brenix::platform {

// Opens `path` with `flags`, refusing a link at any step of the way (ELOOP):
// for folders a user may have replaced by a link.
UniqueFd open_without_links(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Opens `name` (a relative path) below the folder `dir`, never through a
// link and never outside it (EXDEV or ELOOP otherwise).
UniqueFd open_beneath(int dir, const std::filesystem::path& name, int flags, mode_t mode = 0);

// The folder at which the mount holding `inside` begins: the walk up stops
// where the mount changes, so a bind mount of a folder is its own (its
// device alone would lead up to the filesystem's root). Nothing when
// `inside` cannot be looked at.
std::optional<std::filesystem::path> mount_point_of(const std::filesystem::path& inside);

// While it lives, this thread acts on files as `uid`:`gid` (the file-system
// identity, with the capabilities that would bypass file permissions
// dropped by the kernel). Does nothing unless the process is root, or when
// `uid` is root.
class FileIdentity {
  public:
    FileIdentity(uid_t uid, gid_t gid);
    // The owner of the folder or file that `fd` refers to.
    static FileIdentity owner_of(int fd);
    ~FileIdentity();
    FileIdentity(const FileIdentity&) = delete;
    FileIdentity& operator=(const FileIdentity&) = delete;

  private:
    bool switched_ = false;
};

}  // namespace brenix::platform
