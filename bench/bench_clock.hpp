#pragma once
// The clocks the benchmarks read around each measured step, in seconds, and
// the stop of a benchmark whose setup failed (its figures would mean nothing).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace kavex::bench {

inline double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

}  // namespace kavex::bench
