// Figures for one scan of the process list, beside `ps -e -o comm` (which
// reads the same /proc entries) measured in the same run.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "bench_timing.h"
#include "engine/process_monitor.h"
#include "platform/processes.h"

int main() {
    using brenix::bench::time_per_call;
    std::size_t processes = 0;
    const double scan = time_per_call(
        [&] {
            const auto list = brenix::platform::list_processes();
            processes = list ? list->size() : 0;
            volatile auto found = brenix::suspicious_processes(*list).size();
            (void)found;
        },
        1.0);
    const double ps = time_per_call(
        [] {
            const int rc = std::system("ps -e -o comm > /dev/null 2>&1");
            (void)rc;
        },
        1.0);
    const double interval = std::chrono::duration<double>(brenix::kProcessScanInterval).count();
    std::printf(
        "process scan: %.0f us per scan, %.2f us per process (%zu processes); "
        "ps -e -o comm %.0f us (ratio %.2fx); cost at one scan every %.0f s: %.3f%% of one "
        "core (goal < 1%%)\n",
        scan * 1e6, scan * 1e6 / static_cast<double>(processes ? processes : 1), processes,
        ps * 1e6, scan / ps, interval, 100.0 * scan / interval);
}
