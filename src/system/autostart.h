// Start with the user's session: the registration that the settings flag
// `start_with_windows` stands for.
#pragma once

#include "base/result.h"

namespace brenix {

// Registers the running executable to start with the session (enable) or
// removes the registration. Fails with a readable reason when the
// registration could not be written or removed; a registration that is
// already absent is no failure.
Status set_autostart(bool enable);

}  // namespace brenix
