// Small JSON text writer: string escaping, shortest round-trip numbers and
// UTF-8 repair. The records of the program are written with it so that key
// order and number forms are exact and a stray invalid byte can never make a
// writer fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenix::json_text {

// Appends `text` as a JSON string (with quotes). Quotation mark, backslash and
// control characters are escaped; everything else is copied as UTF-8, with
// invalid sequences replaced by U+FFFD.
void append_string(std::string& out, std::string_view text);

// Appends a double in shortest round-trip form; integral values keep a ".0"
// (0.0 is written "0.0"); a value that is not finite is written as null.
void append_double(std::string& out, double value);

void append_uint(std::string& out, std::uint64_t value);

std::string quoted(std::string_view text);

// Returns `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Length of the valid UTF-8 sequence that starts at byte `i` of `text`, or 0
// when the bytes there form none (overlong forms, surrogates and values past
// U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

}  // namespace brenix::json_text
