// The Defender and Office hardening scripts and the runner that judges a
// script by the marker word in its output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brenix {

// Both scripts start with a line feed and end with a line feed and four spaces.
extern const std::string_view HARDENING_SCRIPT;
extern const std::string_view REVERT_SCRIPT;

// How long a script may run before PowerShell and all it started are ended.
inline constexpr std::chrono::milliseconds kScriptTimeLimit = std::chrono::minutes(5);

// Runs `script` with powershell -NoProfile -NonInteractive -Command and answers
// `success_text` when its standard output contains `marker`; otherwise
// `failure_prefix` followed by its standard error. A PowerShell that cannot be
// started gives the system's reason without the prefix.
Result<std::string> run_hardening_script(std::string_view script, std::string_view marker,
                                         std::string_view success_text,
                                         std::string_view failure_prefix,
                                         std::chrono::milliseconds time_limit = kScriptTimeLimit);

// The two commands' runs. Without administrator rights (a process that is not
// elevated) the script is not started and the answer is the failure prefix
// followed by "se necesitan permisos de administrador".
Result<std::string> apply_hardening(std::chrono::milliseconds time_limit = kScriptTimeLimit);
Result<std::string> revert_hardening(std::chrono::milliseconds time_limit = kScriptTimeLimit);

}  // namespace brenix
