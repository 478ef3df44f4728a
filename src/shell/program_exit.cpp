#include "shell/program_exit.h"

#include <cstdio>
#include <cstdlib>

#include "alerting/dispatch.h"

namespace brenix {

void end_program(int status) {
    std::fflush(nullptr);
    (void)TelegramSenderPool::drain_process_pool(kExitDrainTime);
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace brenix
