// Conversions between file-system paths and text, and Unicode case mapping.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brenix::platform {

// The path as UTF-8 text, every invalid sequence replaced by U+FFFD. Never fails.
std::string path_text(const std::filesystem::path& path);

// The path that a UTF-8 text names (as the settings store paths).
std::filesystem::path path_from_text(std::string_view text);

// Full Unicode lower-case mapping of UTF-8 text (invalid input is repaired first).
std::string to_lower_unicode(std::string_view text);

}  // namespace brenix::platform
