#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.h"
#include "platform/linux/beneath.h"
#include "platform/linux/file_samples.h"
#include "platform/linux/new_file.h"
#include "platform/linux/read_lease.h"
#include "platform/linux/unique_fd.h"
#include "platform/random.h"
#include "platform/text.h"

namespace brenix::platform {
namespace {

using Fd = UniqueFd;

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

Failure os_failure(const std::string& what, int err) {
    return Failure{what + ": " + errno_text(err)};
}

ReadFailure read_failure(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return {ReadProblem::Gone, errno_text(err)};
        case ELOOP:  // a link, with O_NOFOLLOW
        case ENXIO:  // a socket
        case EISDIR:
            return {ReadProblem::NotRegularFile, errno_text(err)};
        case EACCES:
        case EPERM:
            return {ReadProblem::Denied, errno_text(err)};
        case EAGAIN:  // a write lease, which this open broke: a later try may do
            return {ReadProblem::Held, errno_text(err)};
        default:
            return {ReadProblem::Other, errno_text(err)};
    }
}

ReadFailure not_regular() {
    return {ReadProblem::NotRegularFile, "not a regular file"};
}

bool is_single_component(const std::filesystem::path& name) {
    const std::string& text = name.native();
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The work of write_new_file; 0 or the errno of the step that failed.
int create_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // O_EXCL refuses any name that is taken, a symbolic link included;
    // O_NOFOLLOW says so once more.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno;
    int err = 0;
    if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0)
        err = errno;
    if (::close(fd.release()) != 0 && err == 0) err = errno;
    if (err != 0) ::unlink(path.c_str());
    return err;
}

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    std::string out;
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

ReadResult<std::size_t> read_file_head(const std::filesystem::path& path,
                                       std::span<std::uint8_t> buffer) {
    // Looked at first so that a device is not even opened; checked again on
    // the open descriptor, which is what is read.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return read_failure(errno);
    if (!S_ISREG(st.st_mode)) return not_regular();
    // O_NONBLOCK and O_NOFOLLOW: something swapped in meanwhile must neither
    // stall the reader nor lead it elsewhere.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return read_failure(errno);
    if (::fstat(fd.get(), &st) != 0) return read_failure(errno);
    if (!S_ISREG(st.st_mode)) return not_regular();
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return read_failure(errno);
    return static_cast<std::size_t>(n);
}

bool open_for_writing(const std::filesystem::path& path) {
    // A read lease is refused while anyone has the file open for writing;
    // one taken is given back at once.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return false;
    if (take_read_lease(file.get())) {
        give_lease_back(file.get());
        return false;
    }
    return errno == EAGAIN;
}

ReadResult<FileSamples> read_file_samples(const std::filesystem::path& path,
                                          std::span<std::uint8_t> buffer, std::size_t head) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return read_failure(errno);
    if (!S_ISREG(st.st_mode)) return not_regular();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return read_failure(errno);
    return read_samples_of(fd.get(), buffer, head);
}

ReadResult<FileSamples> read_samples_of(int fd, std::span<std::uint8_t> buffer, std::size_t head) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return read_failure(errno);
    if (!S_ISREG(st.st_mode)) return not_regular();
    FileSamples out;
    out.file_size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (out.file_size <= buffer.size() || head >= buffer.size()) {
        out.count = 1;
        out.lengths[0] = buffer.size();
    } else {
        const std::size_t piece = (buffer.size() - head) / 2;
        out.count = 3;
        out.lengths[0] = head;
        out.lengths[1] = piece;
        out.lengths[2] = piece;
        out.offsets[1] = out.file_size / 2 - piece / 2;
        out.offsets[2] = out.file_size - piece;
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < out.count; ++i) {
        ssize_t n;
        do {
            n = ::pread(fd, buffer.data() + at, out.lengths[i], static_cast<off_t>(out.offsets[i]));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return read_failure(errno);
        out.lengths[i] = static_cast<std::size_t>(n);
        at += out.lengths[i];
    }
    return out;
}

ReadResult<SmallFile> read_small_file_in(const std::filesystem::path& folder,
                                         const std::filesystem::path& name, std::size_t limit) {
    if (!is_single_component(name)) return ReadFailure{ReadProblem::Other, "invalid name"};
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return read_failure(errno);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return read_failure(errno);
    }
    if (!S_ISREG(st.st_mode)) return not_regular();
    const Fd fd(::openat(dir.get(), name.c_str(),
                         O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return read_failure(errno);
    if (::fstat(fd.get(), &st) != 0) return read_failure(errno);
    if (!S_ISREG(st.st_mode)) return not_regular();
    SmallFile out;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) {
        out.too_large = true;
        return out;
    }
    // Up to one byte past the limit, whatever the size seen: a file that grew
    // meanwhile is not taken for complete.
    out.bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buf[65536];
    while (out.bytes.size() <= limit) {
        const std::size_t want = std::min(sizeof buf, limit + 1 - out.bytes.size());
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return read_failure(errno);
        }
        if (n == 0) return out;
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return SmallFile{{}, true};
}

Result<bool> create_new_file_in(const std::filesystem::path& folder,
                                const std::filesystem::path& name, std::string_view bytes) {
    if (!is_single_component(name)) return Failure{path_text(folder / name) + ": invalid name"};
    // As root, the folder is reached through no link (a user may have put one
    // where a folder of theirs was, leading to a folder of root's), and the
    // file is made as the folder's owner: the kernel checks that owner's
    // rights, and the file is theirs.
    const bool root = ::geteuid() == 0;
    const Fd dir = root ? open_without_links(folder, O_RDONLY | O_DIRECTORY)
                        : Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return os_failure(path_text(folder), errno);
    const auto as_owner = FileIdentity::owner_of(dir.get());
    // O_EXCL with O_CREAT fails on anything already there, links included.
    Fd fd(::openat(dir.get(), name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd) {
        if (errno == EEXIST) return false;
        return os_failure(path_text(folder / name), errno);
    }
    if (write_all(fd.get(), bytes) && ::close(fd.release()) == 0) return true;
    const int err = errno;
    // Removed only while the name still leads to the file made here.
    struct stat made {};
    struct stat now {};
    if (fd && ::fstat(fd.get(), &made) == 0 &&
        ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == now.st_dev && made.st_ino == now.st_ino) {
        ::unlinkat(dir.get(), name.c_str(), 0);
    } else if (!fd) {
        // The close failed: the descriptor is gone, the name is checked for a
        // regular file alone.
        if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(now.st_mode)) {
            ::unlinkat(dir.get(), name.c_str(), 0);
        }
    }
    return os_failure(path_text(folder / name), err);
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    if (const int err = create_new_file(path, bytes, mode); err != 0)
        return os_failure(path.string(), err);
    return Status::success();
}

std::filesystem::path temporary_name_beside(const std::filesystem::path& path) {
    std::uint8_t suffix_bytes[6];
    random_bytes(suffix_bytes);
    std::string tmp = path.string() + ".tmp-";
    for (const auto b : suffix_bytes) {
        tmp += "0123456789abcdef"[b >> 4];
        tmp += "0123456789abcdef"[b & 0xF];
    }
    return tmp;
}

void sync_folder_of(const std::filesystem::path& path) {
    const auto parent =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
    // Respect a file the user made read-only: a rename would silently replace
    // it. The mode bits are checked as well because root passes access().
    mode_t mode = 0600;
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) {
        if ((old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return os_failure(path.string(), EACCES);
        if (::access(path.c_str(), W_OK) != 0) return os_failure(path.string(), errno);
        mode = old.st_mode & 07777;
    }
    const auto tmp = temporary_name_beside(path);
    if (const int err = create_new_file(tmp, bytes, mode); err != 0)
        return os_failure(path.string(), err);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return os_failure(path.string(), err);
    }
    sync_folder_of(path);
    return Status::success();
}

Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd) return os_failure(path.string(), errno);
    if (!write_all(fd.get(), bytes)) return os_failure(path.string(), errno);
    if (::close(fd.release()) != 0) return os_failure(path.string(), errno);
    return Status::success();
}

Status create_folders(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Failure{path.string() + ": " + ec.message()};
    return Status::success();
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace brenix::platform
