// The one process-wide logger (target "brenix_davevezorizoro", standard error).
#pragma once

#include <spdlog/spdlog.h>

namespace brenix {

inline constexpr const char* kLogTarget = "brenix_davevezorizoro";

// Level from BRENIX_LOG (error, warn, info, debug; errors only when unset or
// unknown), colours from BRENIX_LOG_STYLE (auto, always, never). Safe to call
// more than once; the first call wins.
void setup_logging();

// The logger; set up with the defaults if setup_logging() was not called.
spdlog::logger& log();

}  // namespace brenix
