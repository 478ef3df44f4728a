// Known compressed and media formats: a signature at the start and a cheap
// check of the structure that ciphertext would break (an end record, a
// trailer, a length that matches the file's size).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brenix {

// What a sampled read shows of a file: its first bytes and its last bytes
// (the same bytes for a file read whole) and its size.
struct FileView {
    std::span<const std::uint8_t> head;
    std::span<const std::uint8_t> tail;
    std::uint64_t size = 0;
};

// The name of the format ("zip", "png", …) when the file carries one's
// signature and its structure checks out; nothing otherwise.
std::optional<std::string_view> known_format(const FileView& file);

// Whether a file named so is expected to hold a known compressed or media
// format, or plain data (text, tables, uncompressed images); nothing for
// names that say neither. A name whose last extension says nothing is taken
// by the one before ("report.docx.tmp", "notes.txt.qwerty").
enum class ExpectedContent : std::uint8_t { Plain, Format };
std::optional<ExpectedContent> expected_content(std::string_view file_name);

}  // namespace brenix
