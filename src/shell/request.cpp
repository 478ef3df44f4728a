#include "shell/request.h"

#include <utility>

#include "base/json_text.h"

namespace brenix {

Request parse_request(std::string_view text) {
    Request request;
    if (text.empty()) {
        request.error = "la petición debe ser un objeto JSON";
        return request;
    }
    auto parsed = parse_json_strict(text);
    if (!parsed) {
        request.error = "la petición no es JSON válido: " + parsed.error();
        return request;
    }
    Json& message = *parsed;
    if (!message.is_object()) {
        request.error = "la petición debe ser un objeto JSON";
        return request;
    }
    if (const auto id = message.find("id"); id != message.end()) {
        request.id_json = id->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        request.error = "la petición no nombra ningún comando (\"cmd\" debe ser un texto)";
        return request;
    }
    request.cmd = std::move(cmd->get_ref<std::string&>());
    const auto args = message.find("args");
    if (args != message.end() && !args->is_null()) {
        if (!args->is_object()) {
            request.error = "\"args\" debe ser un objeto JSON";
            return request;
        }
        request.args = std::move(*args);
    }
    return request;
}

CommandReply answer_request(CommandContext& ctx, std::string_view text, std::string* id_json) {
    Request request = parse_request(text);
    if (id_json != nullptr) *id_json = std::move(request.id_json);
    if (!request.error.empty()) return CommandReply::error(std::move(request.error));
    return dispatch_command(ctx, request.cmd, request.args);
}

std::string error_line(std::string_view id_json, std::string_view text) {
    std::string out = "{\"id\":";
    out += id_json;
    out += ",\"error\":";
    json_text::append_string(out, text);
    out += '}';
    return out;
}

}  // namespace brenix
