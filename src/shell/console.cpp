#include "shell/console.h"

#include <iostream>

#include "base/json_text.h"
#include "base/log.h"
#include "model/app_state.h"
#include "shell/program_exit.h"
#include "shell/request.h"

namespace brenix {
namespace {

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

void LineOutput::write_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    out_ << line << '\n';
    out_.flush();
}

void ConsoleAppHandle::emit(std::string_view event, const std::string& payload_json) {
    std::string line = "{\"event\":";
    json_text::append_string(line, event);
    line += ",\"payload\":";
    line += payload_json;
    line += '}';
    out_.write_line(line);
}

std::string answer_request_line(CommandContext& ctx, std::string_view line) {
    std::string id;
    const CommandReply reply = answer_request(ctx, line, &id);
    if (!reply.ok) return error_line(id, reply.body);
    std::string out = "{\"id\":";
    out += id;
    out += ",\"ok\":";
    out += reply.body;
    out += '}';
    return out;
}

void run_console(std::istream& in, LineOutput& out, CommandContext& ctx) {
    std::streambuf* buf = in.rdbuf();
    std::string line;
    bool overlong = false;
    for (;;) {
        const int c = buf->sbumpc();
        if (c != std::char_traits<char>::eof() && c != '\n') {
            // Past the limit the rest of the line is read and dropped.
            if (line.size() < kMaxRequestLine) {
                line.push_back(static_cast<char>(c));
            } else {
                overlong = true;
            }
            continue;
        }
        if (overlong) {
            out.write_line(error_line("null", kRequestTooLarge));
        } else if (!is_blank(line)) {
            out.write_line(answer_request_line(ctx, line));
        }
        line.clear();
        overlong = false;
        if (c == std::char_traits<char>::eof()) break;
    }
}

void run_headless() {
    setup_logging();
    std::ios::sync_with_stdio(false);
    LineOutput output(std::cout);
    ConsoleAppHandle app(output);
    // Created as the window program creates it: settings loaded once, here.
    CommandContext ctx{shared_state(), app};
    run_console(std::cin, output, ctx);
    std::cout.flush();
    end_program(0);
}

}  // namespace brenix
