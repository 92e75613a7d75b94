#pragma once
// Times as the system writes and reads them: RFC 3339 text in UTC or with the
// local offset, and the clocks behind "now" (injectable for tests).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavex {

// A wall-clock instant with nanosecond resolution.
using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// A reading of the monotonic clock; only differences mean anything.
using MonoTime = std::chrono::nanoseconds;

// How a zero UTC offset is written.
enum class UtcStyle : std::uint8_t {
    zulu,     // "Z"
    numeric,  // "+00:00"
};

// "2025-03-07T09:05:03.042Z": fraction with the fewest of 0, 3, 6 or 9 digits that hold it exactly.
std::string format_rfc3339_utc(SystemTime t, UtcStyle style = UtcStyle::zulu);
// The same text appended to `out`, for a writer that reuses one buffer.
void append_rfc3339_utc(std::string& out, SystemTime t, UtcStyle style = UtcStyle::zulu);
// The wall time at the given offset (seconds east of UTC), offset written "+hh:mm" or "-hh:mm".
std::string format_rfc3339_offset(SystemTime t, int offset_seconds);

struct ParsedTime {
    SystemTime instant;      // the moment, independent of the offset
    int offset_seconds = 0;  // the offset the text gave
};
// RFC 3339 date-time: date, "T", "t" or a space, time with optional fraction
// (any number of digits, nanoseconds kept), then "Z", "z" or "+hh:mm"/"-hh:mm".
// Nothing may precede or follow. Calendar ranges are checked; a leap second 60
// counts as the start of the next minute.
// None as well for an instant outside what SystemTime holds (about 1677 to 2262).
std::optional<ParsedTime> parse_rfc3339(std::string_view text);
// The same instant written in UTC as format_rfc3339_utc writes it, for every
// text parse_rfc3339 reads whatever its year; none when it does not parse or
// when the UTC date falls outside the years 0000 to 9999.
std::optional<std::string> rfc3339_in_utc(std::string_view text, UtcStyle style = UtcStyle::zulu);

// Broken-down wall time at some offset.
struct CivilTime {
    int year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
    unsigned hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    int offset_seconds = 0;
};
CivilTime civil_time(SystemTime t, int offset_seconds);

// The source of "now". Code that stamps or waits asks one of these so that
// tests can hold time still.
class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual SystemTime now() const = 0;
    [[nodiscard]] virtual MonoTime monotonic() const = 0;
    // Offset of the local zone from UTC, seconds east, at the given instant.
    [[nodiscard]] virtual int local_offset_seconds(SystemTime at) const = 0;

    [[nodiscard]] CivilTime local_now() const {
        SystemTime t = now();
        return civil_time(t, local_offset_seconds(t));
    }
    [[nodiscard]] std::string rfc3339_local_now() const {
        SystemTime t = now();
        return format_rfc3339_offset(t, local_offset_seconds(t));
    }
    [[nodiscard]] std::string rfc3339_utc_now(UtcStyle style = UtcStyle::zulu) const {
        return format_rfc3339_utc(now(), style);
    }
};

// The operating system's clocks and time zone.
class SystemClock final : public Clock {
public:
    [[nodiscard]] SystemTime now() const override;
    [[nodiscard]] MonoTime monotonic() const override;
    [[nodiscard]] int local_offset_seconds(SystemTime at) const override;
};
const Clock& real_clock();
// Whole seconds since 1970-01-01T00:00:00Z, rounded down.
std::int64_t now_unix_seconds(const Clock& clock = real_clock());

// A clock that moves only when told to; wall and monotonic time move together.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime start = SystemTime{}, int offset_seconds = 0)
        : wall_ns_(start.time_since_epoch().count()), offset_(offset_seconds) {}
    [[nodiscard]] SystemTime now() const override { return SystemTime(std::chrono::nanoseconds(wall_ns_.load())); }
    [[nodiscard]] MonoTime monotonic() const override { return MonoTime(mono_ns_.load()); }
    [[nodiscard]] int local_offset_seconds(SystemTime) const override { return offset_.load(); }

    void set(SystemTime t) { wall_ns_ = t.time_since_epoch().count(); }
    void advance(std::chrono::nanoseconds d) {
        wall_ns_ += d.count();
        mono_ns_ += d.count();
    }
    void set_offset(int offset_seconds) { offset_ = offset_seconds; }

private:
    std::atomic<std::int64_t> wall_ns_;
    std::atomic<std::int64_t> mono_ns_{0};
    std::atomic<int> offset_;
};

// Builds an instant from UTC calendar fields (for tests and fixed dates).
SystemTime make_utc_time(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                         unsigned second = 0, std::uint32_t nanos = 0);

}  // namespace kavex
