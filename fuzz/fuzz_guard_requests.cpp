// Fuzz target: the system service's socket as a local user without rights
// sees it. Each input is a stream of request lines that the guard answers
// for a caller outside its administrators: every answer is one JSON object
// with the request's id, and any command but the three open to everyone is
// refused ("Acceso denegado") before it does anything.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "model/app_state.h"
#include "model/json_reader.h"
#include "platform/local_socket.h"
#include "service/guard_server.h"

namespace {

using brenix::Json;

brenix::GuardServer* g_server = nullptr;

// An ordinary user's connection, as SO_PEERCRED reports it.
const brenix::platform::PeerIdentity kUser{4242, 4242, 4242, false};

void check_answer(std::string_view request, const std::string& answer) {
    const std::string detail = "request: " + std::string(request) + "\nanswer: " + answer;
    const auto parsed = brenix::parse_json_strict(answer);
    FUZZ_CHECK(parsed && parsed->is_object() && parsed->contains("id"), detail);
    FUZZ_CHECK(parsed->contains("ok") != parsed->contains("error"), detail);
    const auto request_json = brenix::parse_json_strict(request);
    if (!request_json || !request_json->is_object()) return;
    const auto cmd = request_json->find("cmd");
    if (cmd == request_json->end() || !cmd->is_string()) return;
    const auto name = cmd->get<std::string>();
    if (!name.empty() && !brenix::open_to_everyone(name))
        FUZZ_CHECK((*parsed)["error"] == brenix::kAccessDenied, detail);
    if (name == "cmd_get_health" && parsed->contains("ok"))
        FUZZ_CHECK((*parsed)["ok"][brenix::kCanConfigureKey] == false, detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    brenix::fuzz::make_private_home();
    static brenix::SharedState state(
        brenix::make_app_state(brenix::AppConfig{}, std::chrono::system_clock::now()));
    static brenix::GuardServer server(state, nullptr);
    g_server = &server;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos)
            check_answer(line, g_server->answer(kUser, line));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return 0;
}
