// File access that the rules and the settings store need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/result.h"

namespace brenix::platform {

// Reads the whole file. Nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Opens the file letting others read, write and delete it meanwhile, issues
// exactly one read of up to `buffer.size()` bytes from its start and closes it.
// Returns the number of bytes that read returned, or nothing on failure.
// Never blocks on special files (FIFOs and the like).
std::optional<std::size_t> read_file_head(const std::filesystem::path& path,
                                          std::span<std::uint8_t> buffer);

// Replaces the file's content with `bytes`: written to a temporary file in the
// same folder, flushed to disk and renamed over the old one. A file that the
// user made read-only is left alone and the write fails.
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` as the whole content of the file, creating or truncating it
// in place (no temporary file: watchers see the file itself being written).
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Marks a file hidden and system where the OS has such attributes; elsewhere
// (a leading "." or "!" in the name is all there is) it does nothing.
void set_hidden_system_attributes(const std::filesystem::path& path);

// Creates the folder and its missing parents.
Status create_folders(const std::filesystem::path& path);

// Whether metadata can be read for the path, links followed.
bool path_exists(const std::filesystem::path& path);

}  // namespace brenix::platform
