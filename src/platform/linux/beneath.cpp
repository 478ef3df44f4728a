#include "platform/linux/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace brenix::platform {
namespace {

UniqueFd open_resolved(int dir, const char* path, int flags, mode_t mode,
                       unsigned long long resolve) {
    ::open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    // The kernel refuses a mode without O_CREAT or O_TMPFILE.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = resolve;
    // EAGAIN: a rename elsewhere on the filesystem raced the walk below the
    // folder. Tried again a few times, not for ever: a user renaming in a
    // loop makes the open fail, never the guard spin.
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        if (errno != EINTR && (errno != EAGAIN || attempt >= 8)) return UniqueFd();
    }
}

std::optional<std::uint64_t> mount_id(const std::filesystem::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0 ||
        (stx.stx_mask & STATX_MNT_ID) == 0)
        return std::nullopt;
    return stx.stx_mnt_id;
}

}  // namespace

UniqueFd open_without_links(const std::filesystem::path& path, int flags, mode_t mode) {
    return open_resolved(AT_FDCWD, path.c_str(), flags, mode,
                         RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

UniqueFd open_beneath(int dir, const std::filesystem::path& name, int flags, mode_t mode) {
    return open_resolved(dir, name.c_str(), flags, mode,
                         RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

std::optional<std::filesystem::path> mount_point_of(const std::filesystem::path& inside) {
    std::filesystem::path at = inside.lexically_normal();
    const auto mount = mount_id(at);
    if (!mount) return std::nullopt;
    while (at.has_relative_path()) {
        const auto parent = at.parent_path();
        if (mount_id(parent) != mount) break;
        at = parent;
    }
    return at;
}

FileIdentity::FileIdentity(uid_t uid, gid_t gid) {
    if (::geteuid() != 0 || uid == 0) return;
    ::setfsgid(gid);
    ::setfsuid(uid);
    // Both calls answer the old value; the new one is read back to know.
    switched_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid;
    if (!switched_) {
        ::setfsuid(0);
        ::setfsgid(0);
    }
}

FileIdentity FileIdentity::owner_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return FileIdentity(0, 0);
    return FileIdentity(st.st_uid, st.st_gid);
}

FileIdentity::~FileIdentity() {
    if (!switched_) return;
    ::setfsuid(0);
    ::setfsgid(0);
}

}  // namespace brenix::platform
