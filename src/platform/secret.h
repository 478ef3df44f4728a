// Per-user protection of secrets stored on disk (the bot token).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace brenix::platform {

// Seals `plain` so that only the current user can recover it, or says why the
// protection service refused.
Result<std::string> protect_secret(std::string_view plain);

// Recovers a text sealed by protect_secret, or says why it cannot (the key is
// missing or damaged, or the text was sealed under another key or altered).
Result<std::string> unprotect_secret(std::string_view sealed);

// Whether `bytes` have the layout of a text sealed by protect_secret, whether
// or not it can be opened here. A token kept in the clear never has it.
bool looks_sealed(std::string_view bytes);

}  // namespace brenix::platform
