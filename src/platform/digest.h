// SHA-256 fingerprints of files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brenix::platform {

// SHA-256 of the file's whole content as 64 lowercase hexadecimal digits;
// nothing when the file cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits; nothing only when
// the system's hashing fails.
std::optional<std::string> sha256_hex(std::string_view bytes);

}  // namespace brenix::platform
