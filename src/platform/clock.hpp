#pragma once
// Wall and monotonic clock readings and the local time zone.

#include <cstdint>

namespace kavex::platform {

// Nanoseconds since 1970-01-01T00:00:00Z (negative before).
std::int64_t wall_clock_ns() noexcept;
// Nanoseconds of a clock that never goes back (CLOCK_MONOTONIC).
std::int64_t monotonic_ns() noexcept;
// The local zone's offset from UTC, in seconds east, at the given Unix second.
int local_offset_seconds(std::int64_t unix_seconds) noexcept;

}  // namespace kavex::platform
