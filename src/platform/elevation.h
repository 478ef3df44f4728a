// Whether the process holds the rights that machine-wide settings need.
#pragma once

namespace brenix::platform {

// True when the process runs elevated, with an administrator's full rights.
// Where the system has no such distinction the answer is true.
bool process_is_elevated();

}  // namespace brenix::platform
