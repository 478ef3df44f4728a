// Timing helper shared by the benchmark programs.
#pragma once

#include <chrono>
#include <cstddef>

namespace brenix::bench {

// Runs `fn` repeatedly for about `seconds` and returns seconds per call.
template <class Fn>
double time_per_call(Fn&& fn, double seconds = 0.4) {
    using Clock = std::chrono::steady_clock;
    std::size_t calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i)
            fn();
        calls += 16;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return elapsed / static_cast<double>(calls);
}

}  // namespace brenix::bench
