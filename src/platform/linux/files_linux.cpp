#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.h"
#include "platform/linux/new_file.h"
#include "platform/linux/unique_fd.h"
#include "platform/random.h"

namespace brenix::platform {
namespace {

using Fd = UniqueFd;

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

Failure os_failure(const std::string& what, int err) {
    return Failure{what + ": " + errno_text(err)};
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

std::optional<std::size_t> read_file_head(const std::filesystem::path& path,
                                          std::span<std::uint8_t> buffer) {
    // O_NONBLOCK: a FIFO or device in a watched folder must never stall the reader.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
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

void set_hidden_system_attributes(const std::filesystem::path&) {}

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
