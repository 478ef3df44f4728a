/*
 * Names the platform through a literal that outlives every caller.
 */
#include "platform/os.h"

namespace brenix::platform {

std::string_view os_name() {
    return "linux";
}

}  // namespace brenix::platform
