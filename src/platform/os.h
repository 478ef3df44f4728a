// Which operating system this build runs on, for front ends that word
// things differently per system.
#pragma once

#include <string_view>

namespace brenix::platform {

// "linux" or "windows".
std::string_view os_name();

}  // namespace brenix::platform
