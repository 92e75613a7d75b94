/*
 * Reads the system's real-time and monotonic clocks as single 64-bit nanosecond counts, and asks
 * localtime_r for the zone offset.
 */
#include "platform/clock.hpp"

#include <time.h>

namespace kavex::platform {

std::int64_t wall_clock_ns() noexcept {
    struct timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Widened before multiplying: 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t monotonic_ns() noexcept {
    struct timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int local_offset_seconds(std::int64_t unix_seconds) noexcept {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm{};
    // A time localtime_r cannot break down counts as UTC.
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace kavex::platform
