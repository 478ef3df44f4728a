// Per-user protection of secrets stored on disk (the bot token).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brenix::platform {

// Seals `plain` so that only the current user can recover it. Nothing when the
// protection service refuses; the caller then stores no secret at all.
std::optional<std::string> protect_secret(std::string_view plain);

// Recovers a text sealed by protect_secret. Nothing when it cannot.
std::optional<std::string> unprotect_secret(std::string_view sealed);

}  // namespace brenix::platform
