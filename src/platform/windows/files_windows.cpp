// File access on Windows. Reads share the file with every other user of it
// (read, write and delete), so that measuring a file never gets in the way of
// the program that writes it.
#include <algorithm>
#include <system_error>

#include "platform/files.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/windows/win32.h"

namespace brenix::platform {
namespace {

using win32::UniqueHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Largest single WriteFile/ReadFile request.
constexpr std::size_t kMaxChunk = 1u << 30;

Failure os_failure(const std::filesystem::path& path, DWORD code) {
    return Failure{path_text(path) + ": " + win32::system_message(code)};
}

ReadFailure read_failure(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return {ReadProblem::Gone, win32::system_message(code)};
        case ERROR_CANT_ACCESS_FILE:
        case ERROR_CANT_RESOLVE_FILENAME:
            return {ReadProblem::NotRegularFile, win32::system_message(code)};
        case ERROR_ACCESS_DENIED:
            return {ReadProblem::Denied, win32::system_message(code)};
        default:
            return {ReadProblem::Other, win32::system_message(code)};
    }
}

ReadFailure not_regular() {
    return {ReadProblem::NotRegularFile, "not a regular file"};
}

// Opens a file for reading without following a reparse point (a link or a
// junction) at the path, and only when what opened is a plain file on disk.
ReadResult<UniqueHandle> open_for_reading(const std::filesystem::path& path) {
    // A folder does not open without backup semantics and would read as
    // "access denied": told apart here.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return not_regular();
    }
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return read_failure(::GetLastError());
    // Devices and pipes are not files; the attributes are checked again on
    // what was opened.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return not_regular();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return read_failure(::GetLastError());
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return not_regular();
    return file;
}

bool is_single_component(const std::filesystem::path& name) {
    const std::wstring& text = name.native();
    return !text.empty() && text != L"." && text != L".." &&
           text.find_first_of(L"/\\:") == std::wstring::npos;
}

bool write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = static_cast<DWORD>(std::min(bytes.size(), kMaxChunk));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), n, &written, nullptr)) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    // Folders do not open without backup semantics; devices are not files.
    if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
    std::string out;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
        static_cast<unsigned long long>(size.QuadPart) < kMaxChunk) {
        out.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return std::nullopt;
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

ReadResult<std::size_t> read_file_head(const std::filesystem::path& path,
                                       std::span<std::uint8_t> buffer) {
    auto file = open_for_reading(path);
    if (!file) return file.failure();
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min(buffer.size(), kMaxChunk));
    if (!::ReadFile(file->get(), buffer.data(), want, &n, nullptr))
        return read_failure(::GetLastError());
    return static_cast<std::size_t>(n);
}

bool open_for_writing(const std::filesystem::path& path) {
    // Refused as a sharing violation while any handle can write the file.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return !file && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

ReadResult<FileSamples> read_file_samples(const std::filesystem::path& path,
                                          std::span<std::uint8_t> buffer, std::size_t head) {
    auto file = open_for_reading(path);
    if (!file) return file.failure();
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file->get(), &size)) return read_failure(::GetLastError());
    FileSamples out;
    out.file_size = size.QuadPart > 0 ? static_cast<std::uint64_t>(size.QuadPart) : 0;
    const std::size_t budget = std::min(buffer.size(), kMaxChunk);
    if (out.file_size <= budget || head >= budget) {
        out.count = 1;
        out.lengths[0] = budget;
    } else {
        const std::size_t piece = (budget - head) / 2;
        out.count = 3;
        out.lengths[0] = head;
        out.lengths[1] = piece;
        out.lengths[2] = piece;
        out.offsets[1] = out.file_size / 2 - piece / 2;
        out.offsets[2] = out.file_size - piece;
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < out.count; ++i) {
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(out.offsets[i] & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(out.offsets[i] >> 32);
        DWORD n = 0;
        if (!::ReadFile(file->get(), buffer.data() + at, static_cast<DWORD>(out.lengths[i]), &n,
                        &where)) {
            const DWORD error = ::GetLastError();
            // Reading at or past the end of the file is no error: nothing there.
            if (error != ERROR_HANDLE_EOF) return read_failure(error);
            n = 0;
        }
        out.lengths[i] = n;
        at += n;
    }
    return out;
}

ReadResult<SmallFile> read_small_file_in(const std::filesystem::path& folder,
                                         const std::filesystem::path& name, std::size_t limit) {
    if (!is_single_component(name)) return ReadFailure{ReadProblem::Other, "invalid name"};
    auto file = open_for_reading(folder / name);
    if (!file) return file.failure();
    SmallFile out;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file->get(), &size)) return read_failure(::GetLastError());
    if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > limit) {
        out.too_large = true;
        return out;
    }
    out.bytes.reserve(static_cast<std::size_t>(size.QuadPart) + 1);
    char buf[65536];
    // Up to one byte past the limit: a file that grew meanwhile is not taken
    // for complete.
    while (out.bytes.size() <= limit) {
        const auto want = static_cast<DWORD>(std::min(sizeof buf, limit + 1 - out.bytes.size()));
        DWORD n = 0;
        if (!::ReadFile(file->get(), buf, want, &n, nullptr)) return read_failure(::GetLastError());
        if (n == 0) return out;
        out.bytes.append(buf, n);
    }
    return SmallFile{{}, true};
}

Result<bool> create_new_file_in(const std::filesystem::path& folder,
                                const std::filesystem::path& name, std::string_view bytes) {
    const std::filesystem::path path = folder / name;
    if (!is_single_component(name)) return Failure{path_text(path) + ": invalid name"};
    // CREATE_NEW fails on anything already there; with
    // FILE_FLAG_OPEN_REPARSE_POINT a link there is never followed.
    UniqueHandle file(::CreateFileW(
        path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
        CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr));
    if (!file) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
        return os_failure(path, err);
    }
    if (write_all(file.get(), bytes)) return true;
    const DWORD err = ::GetLastError();
    // Deleted through the handle: whatever the name leads to by now is not touched.
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &dispose, sizeof dispose);
    return os_failure(path, err);
}

Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
    // A file the user made read-only is respected: replacing it by a move
    // would silently drop that protection.
    const DWORD old = ::GetFileAttributesW(path.c_str());
    if (old != INVALID_FILE_ATTRIBUTES) {
        if (old & FILE_ATTRIBUTE_READONLY) return os_failure(path, ERROR_ACCESS_DENIED);
        if (old & FILE_ATTRIBUTE_DIRECTORY) return os_failure(path, ERROR_DIRECTORY);
    }
    std::uint8_t suffix_bytes[6];
    random_bytes(suffix_bytes);
    std::wstring tmp = path.native() + L".tmp-";
    for (const auto b : suffix_bytes)
        tmp += L"0123456789abcdef"[b & 0xF];

    {
        UniqueHandle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return os_failure(path, ::GetLastError());
        if (!write_all(file.get(), bytes) || !::FlushFileBuffers(file.get())) {
            const DWORD err = ::GetLastError();
            file.reset();
            ::DeleteFileW(tmp.c_str());
            return os_failure(path, err);
        }
    }
    // Hidden, system and the like stay as the user had them.
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (old != INVALID_FILE_ATTRIBUTES && (old & kKept) != 0) {
        ::SetFileAttributesW(tmp.c_str(), old & kKept);
    }
    if (!::MoveFileExW(tmp.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        ::SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(tmp.c_str());
        return os_failure(path, err);
    }
    return Status::success();
}

Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
    // OPEN_ALWAYS and an explicit truncation rather than CREATE_ALWAYS, which
    // refuses an existing hidden or system file.
    const UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return os_failure(path, ::GetLastError());
    if (!::SetEndOfFile(file.get()) || !write_all(file.get(), bytes)) {
        return os_failure(path, ::GetLastError());
    }
    return Status::success();
}

Status create_folders(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Failure{path_text(path) + ": " + ec.message()};
    return Status::success();
}

bool path_exists(const std::filesystem::path& path) {
    // Opening for attributes only follows links and conflicts with no sharing.
    const UniqueHandle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h) return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
        return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    return false;
}

}  // namespace brenix::platform
