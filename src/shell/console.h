// The line console: one JSON request per line in, one JSON answer or pushed
// event per line out.
#pragma once

#include <istream>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "alerting/app_handle.h"
#include "shell/commands.h"

namespace brenix {

// Serialises whole lines onto one output stream; the console's answers and
// events from engine threads share it.
class LineOutput {
  public:
    explicit LineOutput(std::ostream& out) : out_(out) {}
    void write_line(const std::string& line);

  private:
    std::mutex mutex_;
    std::ostream& out_;
};

// Prints events as {"event":NAME,"payload":PAYLOAD}.
class ConsoleAppHandle final : public AppHandle {
  public:
    explicit ConsoleAppHandle(LineOutput& out) : out_(out) {}
    void emit(std::string_view event, const std::string& payload_json) override;

  private:
    LineOutput& out_;
};

// Answers one request line: {"id":…,"ok":…} or {"id":…,"error":"…"}.
std::string answer_request_line(CommandContext& ctx, std::string_view line);

inline constexpr std::size_t kMaxRequestLine = 16 * 1024 * 1024;

// Reads requests until end of input, answering each in order.
void run_console(std::istream& in, LineOutput& out, CommandContext& ctx);

// brenix-headless: the console on the standard streams, then the program's
// end (see end_program).
[[noreturn]] void run_headless();

}  // namespace brenix
