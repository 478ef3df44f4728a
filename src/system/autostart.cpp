// The portable start-with-session switch over the platform registration.
#include "system/autostart.h"

#include "platform/autostart.h"

namespace brenix {

Status set_autostart(bool enable) {
    return platform::set_session_autostart(enable);
}

}  // namespace brenix
