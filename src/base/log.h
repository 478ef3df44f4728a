// The one process-wide logger (target "brenix_davevezorizoro", standard error).
#pragma once

#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace brenix {

inline constexpr const char* kLogTarget = "brenix_davevezorizoro";

// Level from BRENIX_LOG (error, warn, info, debug; errors only when unset or
// unknown), colours from BRENIX_LOG_STYLE (auto, always, never). Safe to call
// more than once; the first call wins.
void setup_logging();

// The logger; set up with the defaults if setup_logging() was not called.
// Every record's text passes through escape_log_text() before any sink sees
// it, sinks added later included; the sinks' own decoration (time, level,
// colours) is left alone.
spdlog::logger& log();

// A text as it appears in a log line. Names and paths come from outside and
// may hold anything: a line break in one would forge a record of its own and
// an escape sequence would reach the terminal. So \n, \r and \t are written
// as those two characters, the other C0 controls and DEL as \xNN, a C1
// control (U+0080..U+009F) as the \xNN of each byte of its UTF-8 form (U+009B
// is "\xc2\x9b"), and each byte that is not part of valid UTF-8 as \xNN.
// Other valid UTF-8 (ñ, emoji) and the backslash itself are kept as they are.
std::string escape_log_text(std::string_view text);

}  // namespace brenix
