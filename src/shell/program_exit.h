// How both programs end.
#pragma once

namespace brenix {

// Gives the Telegram alerts already queued up to kExitDrainTime to go out,
// flushes the standard streams and ends the process at once: engine,
// watcher, monitor and sender threads end with it, and no static destructor
// runs under their feet.
[[noreturn]] void end_program(int status);

}  // namespace brenix
