// File access that the rules and the settings store need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"

namespace brenix::platform {

// Why a file was not read.
enum class ReadProblem {
    Gone,            // nothing there (any more), or a folder on the way is missing
    NotRegularFile,  // a folder, link, FIFO, device or socket: never read
    Denied,          // the permissions keep this process out
    Held,            // another process holds it from this read for now (a lease)
    Other,
};

struct ReadFailure {
    ReadProblem problem = ReadProblem::Other;
    std::string detail;  // the system's own words, e.g. "Permission denied"
};

// What a read gives: the value, or why there is none.
template <class T>
class ReadResult {
  public:
    ReadResult(T value) : data_(std::move(value)) {}                // NOLINT: implicit by design
    ReadResult(ReadFailure failure) : data_(std::move(failure)) {}  // NOLINT

    explicit operator bool() const { return data_.index() == 0; }
    T& operator*() { return std::get<0>(data_); }
    const T& operator*() const { return std::get<0>(data_); }
    T* operator->() { return &std::get<0>(data_); }
    const T* operator->() const { return &std::get<0>(data_); }
    const ReadFailure& failure() const { return std::get<1>(data_); }

  private:
    std::variant<T, ReadFailure> data_;
};

// Reads the whole file. Nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Opens the file letting others read, write and delete it meanwhile, issues
// exactly one read of up to `buffer.size()` bytes from its start and closes it.
// Returns the number of bytes that read returned. Only a regular file is read:
// a link at the path is not followed, and FIFOs, devices and the like are
// refused without a byte taken from them (nor a wait on them).
ReadResult<std::size_t> read_file_head(const std::filesystem::path& path,
                                       std::span<std::uint8_t> buffer);

// Where the pieces of a sampled read came from. Piece i lies in the buffer
// right after piece i - 1.
struct FileSamples {
    std::uint64_t file_size = 0;
    std::size_t count = 0;
    std::uint64_t offsets[3] = {};
    std::size_t lengths[3] = {};
};

// The pieces of a sampled read as views into its buffer, and the file's size
// as far as the read tells (a file read whole is as large as what was read,
// whatever its size said).
struct SamplePieces {
    std::array<std::span<const std::uint8_t>, 3> pieces;
    std::size_t count = 0;
    std::uint64_t size = 0;
    std::span<const std::span<const std::uint8_t>> view() const {
        return std::span(pieces.data(), count);
    }
};

inline SamplePieces pieces_of(const FileSamples& read, std::span<const std::uint8_t> buffer) {
    SamplePieces out;
    out.count = read.count;
    std::size_t at = 0;
    for (std::size_t i = 0; i < read.count; ++i) {
        out.pieces[i] = buffer.subspan(at, read.lengths[i]);
        at += read.lengths[i];
    }
    out.size = read.count == 1 ? at : read.file_size;
    return out;
}

// Opens the file as read_file_head does. A file of at most `buffer.size()`
// bytes is read with one read from its start (one piece); a larger one as
// three pieces: its first `head` bytes, then as much again from its middle
// and from its end as the rest of the buffer holds, split in two. A piece
// may come back shorter than asked when the file shrank meanwhile.
ReadResult<FileSamples> read_file_samples(const std::filesystem::path& path,
                                          std::span<std::uint8_t> buffer, std::size_t head);

// Whether some process holds the regular file at `path` open for writing
// right now; false when that cannot be told (no such file, no right to ask).
bool open_for_writing(const std::filesystem::path& path);

// The content of a small file, when it holds at most the limit asked for.
struct SmallFile {
    std::string bytes;       // the whole content; empty when too_large
    bool too_large = false;  // more than the limit: nothing (or nothing more) read
};

// Reads the regular file `name` (one path component) in `folder`, without
// following a link at `name`, when it holds at most `limit` bytes; a larger
// one is not read. At most `limit` + 1 bytes are ever read, so that a file
// growing meanwhile is seen as too large too.
ReadResult<SmallFile> read_small_file_in(const std::filesystem::path& folder,
                                         const std::filesystem::path& name, std::size_t limit);

// Creates the regular file `name` (one path component) in `folder` holding
// `bytes`, marked hidden and system where the OS has such attributes. Whatever
// is already at `name`, a link (even a dangling one) included, is left alone:
// the result is then false. A file whose write fails is removed again.
Result<bool> create_new_file_in(const std::filesystem::path& folder,
                                const std::filesystem::path& name, std::string_view bytes);

// Replaces the file's content with `bytes`: written to a temporary file in the
// same folder, flushed to disk and renamed over the old one. A file that the
// user made read-only is left alone and the write fails.
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` as the whole content of the file, creating or truncating it
// in place (no temporary file: watchers see the file itself being written).
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder and its missing parents.
Status create_folders(const std::filesystem::path& path);

// Whether metadata can be read for the path, links followed.
bool path_exists(const std::filesystem::path& path);

}  // namespace brenix::platform
