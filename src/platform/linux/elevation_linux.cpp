// Linux has no elevated and limited halves of one user's rights.
#include "platform/elevation.h"

namespace brenix::platform {

bool process_is_elevated() {
    return true;
}

}  // namespace brenix::platform
