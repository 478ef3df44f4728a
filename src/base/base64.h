// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brenix::base64 {

std::string encode(std::string_view bytes);

// Strict: only the standard alphabet, length a multiple of four, padding only
// at the end. Nothing for anything else.
std::optional<std::string> decode(std::string_view text);

}  // namespace brenix::base64
