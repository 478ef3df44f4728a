// Strict JSON reading on top of nlohmann-json's SAX interface: the document
// must be valid UTF-8 without a byte-order mark, hold no key twice in any
// object, and carry nothing but whitespace after its value.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace brenix {

using Json = nlohmann::json;

// Deeper documents are refused outright rather than built in memory; no
// document this program writes or reads comes anywhere near it.
inline constexpr std::size_t kMaxJsonDepth = 512;

Result<Json> parse_json_strict(std::string_view text);

// Describes a value for reader messages: `string "abc"`, `integer 5`, `null`.
std::string describe_json_value(const Json& value);

}  // namespace brenix
