// The request envelope that both front ends take: {"id":…,"cmd":…,"args":…}.
// "cmd" names the command; "args" is an object, or null or missing for none;
// "id", any JSON value, is echoed back by the console and ignored by the
// window's page channel.
#pragma once

#include <string>
#include <string_view>

#include "model/json_reader.h"
#include "shell/commands.h"

namespace brenix {

struct Request {
    // JSON text of "id"; "null" when missing or when the text is no object.
    std::string id_json = "null";
    std::string cmd;
    // Always an object.
    Json args = Json::object();
    // Not empty: the request is refused with this text and runs nothing.
    std::string error;
};

// Reads the envelope. Empty text (what the page sends for a value with no
// JSON form) is not an object.
Request parse_request(std::string_view text);

// A request line longer than this is read to its end and refused.
inline constexpr const char* kRequestTooLarge = "la petición supera el tamaño máximo de 16 MiB";

// The answer line {"id":…,"error":"…"} for the request whose id is `id_json`.
std::string error_line(std::string_view id_json, std::string_view text);

// The reply to a request: its command's, or its refusal.
CommandReply answer_request(CommandContext& ctx, std::string_view text, std::string* id_json);

}  // namespace brenix
