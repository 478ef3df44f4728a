// Registration of the program to start with the user's session.
#pragma once

#include "base/result.h"

namespace brenix::platform {

// The name under which the program registers itself.
inline constexpr const char* kAutostartName = "BrenixDaveVezorizoro";

// Registers the running executable, without arguments, to start with the
// session (replacing an earlier registration), or removes the registration.
// Removing one that does not exist succeeds.
Status set_session_autostart(bool enable);

}  // namespace brenix::platform
