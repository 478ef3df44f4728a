// What a process waiting in an open asked for.
#pragma once

#include <cstdint>

namespace brenix::platform {

// Asked while `pid` waits on an open's permission event (its descriptor not
// made yet): whether one of its threads sits in an open that asks for
// writing (write access, O_TRUNC, or creat). False when none is seen in an
// open or /proc cannot tell.
bool opening_for_writing(std::uint32_t pid);

}  // namespace brenix::platform
