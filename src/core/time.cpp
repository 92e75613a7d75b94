/*
 * Converts between nanosecond timestamps, calendar fields and RFC 3339 text, and reads the
 * platform's clocks. Formatting splits a timestamp into seconds and nanoseconds, turns these into
 * a CivilTime and appends the digits and a zone suffix. Both parsing functions go through
 * parse_fields, which counts in whole seconds: parse_rfc3339 narrows the result to what a
 * SystemTime can hold, while rfc3339_in_utc goes straight back to text and so avoids that limit.
 */
#include "core/time.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace kavex {

namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Splits into whole seconds (floor) and the nanoseconds within the second.
void split(SystemTime t, std::int64_t& secs, std::uint32_t& nanos) {
    std::int64_t ns = t.time_since_epoch().count();
    secs = ns / kNanosPerSecond;
    // Division truncates towards zero, so times before 1970 need the correction: -1 ns gives 0 and
    // -1 at first, then second -1 with 999999999 ns.
    std::int64_t rem = ns % kNanosPerSecond;
    if (rem < 0) {
        rem += kNanosPerSecond;
        --secs;
    }
    nanos = static_cast<std::uint32_t>(rem);
}

// Writes `value` as exactly `width` decimal digits, zero-padded.
char* put_digits(char* at, std::uint32_t value, int width) {
    // Filled from the right, so digits beyond the width are lost: 123 at width 2 gives 23. Callers
    // must check the range first.
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

// Milliseconds, microseconds or nanoseconds, whichever is exact; nothing for
// a whole second.
void append_fraction(std::string& out, std::uint32_t nanos) {
    if (nanos == 0) return;
    char buf[10] = {'.'};
    // Trailing zeros within the chosen unit stay: half a second is ".500", and 1500 ns needs all
    // nine digits, ".000001500".
    char* end = nanos % 1'000'000 == 0 ? put_digits(buf + 1, nanos / 1'000'000, 3)
                : nanos % 1'000 == 0   ? put_digits(buf + 1, nanos / 1'000, 6)
                                       : put_digits(buf + 1, nanos, 9);
    out.append(buf, end);
}

void append_civil(std::string& out, const CivilTime& c) {
    // Written digit by digit: usage rows stamp every request with it.
    char buf[40];
    char* end;
    // put_digits would cut larger values and cannot write a sign, so anything outside these widths
    // goes to snprintf instead.
    if (c.year >= 0 && c.year <= 9999 && c.month <= 99 && c.day <= 99 && c.hour <= 99 && c.minute <= 99 &&
        c.second <= 99) {
        end = put_digits(buf, static_cast<std::uint32_t>(c.year), 4);
        *end++ = '-';
        end = put_digits(end, c.month, 2);
        *end++ = '-';
        end = put_digits(end, c.day, 2);
        *end++ = 'T';
        end = put_digits(end, c.hour, 2);
        *end++ = ':';
        end = put_digits(end, c.minute, 2);
        *end++ = ':';
        end = put_digits(end, c.second, 2);
    } else {
        int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour,
                              c.minute, c.second);
        // snprintf returns the length it wanted to write, which can exceed the buffer; the minimum
        // keeps end inside it.
        end = buf + std::min<int>(n, sizeof buf - 1);
    }
    out.append(buf, end);
    append_fraction(out, c.nanos);
}

void append_utc_civil(std::string& out, const CivilTime& c, UtcStyle style) {
    append_civil(out, c);
    out += style == UtcStyle::zulu ? std::string_view("Z") : std::string_view("+00:00");
}

std::string format_offset(int offset_seconds) {
    // The sign is taken before the division, so that -1800 gives "-00:30", where the hours alone
    // would be 0 and lose it.
    char sign = offset_seconds < 0 ? '-' : '+';
    int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, (a / 60) % 60);
    return buf;
}

// Reads exactly n decimal digits.
bool digits(std::string_view s, std::size_t& i, std::size_t n, unsigned& out) {
    if (i + n > s.size()) return false;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    out = v;
    return true;
}

bool expect(std::string_view s, std::size_t& i, char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
}

// The wall time `secs` seconds (already moved by the offset) after the epoch.
CivilTime civil_of(std::int64_t secs, std::uint32_t nanos, int offset_seconds) {
    std::int64_t days = secs / 86400;
    std::int64_t in_day = secs % 86400;
    // The same floor as in split, for days: second -1 becomes day -1 and second 86399 of it, which
    // is 1969-12-31T23:59:59.
    if (in_day < 0) {
        in_day += 86400;
        --days;
    }
    year_month_day ymd{sys_days{std::chrono::days{days}}};
    CivilTime c;
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<unsigned>(ymd.month());
    c.day = static_cast<unsigned>(ymd.day());
    c.hour = static_cast<unsigned>(in_day / 3600);
    c.minute = static_cast<unsigned>((in_day / 60) % 60);
    c.second = static_cast<unsigned>(in_day % 60);
    c.nanos = nanos;
    // Only recorded; the caller has already added it to secs, and adding it here would move the
    // time twice.
    c.offset_seconds = offset_seconds;
    return c;
}

// An RFC 3339 text as whole UTC seconds since the epoch and the nanoseconds
// within that second; counted in seconds so that every four-digit year fits.
struct Rfc3339Fields {
    std::int64_t utc_seconds = 0;
    std::uint32_t nanos = 0;
    // The offset as written in the text, kept for the caller; utc_seconds already has it taken
    // off.
    int offset_seconds = 0;
};

std::optional<Rfc3339Fields> parse_fields(std::string_view s);

}  // namespace

CivilTime civil_time(SystemTime t, int offset_seconds) {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
    split(t, secs, nanos);
    return civil_of(secs + offset_seconds, nanos, offset_seconds);
}

void append_rfc3339_utc(std::string& out, SystemTime t, UtcStyle style) { append_utc_civil(out, civil_time(t, 0), style); }

std::string format_rfc3339_utc(SystemTime t, UtcStyle style) {
    std::string out;
    out.reserve(40);
    append_rfc3339_utc(out, t, style);
    return out;
}

std::string format_rfc3339_offset(SystemTime t, int offset_seconds) {
    std::string out;
    out.reserve(40);
    append_civil(out, civil_time(t, offset_seconds));
    out += format_offset(offset_seconds);
    return out;
}

SystemTime make_utc_time(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t nanos) {
    // The type is written std::chrono::day because the variable being declared hides the short
    // name. The date is not checked: a day past the end of its month runs on into the next one.
    sys_days day{year{y} / month{mo} / std::chrono::day{d}};
    return SystemTime(duration_cast<nanoseconds>(day.time_since_epoch()) + hours{h} + minutes{mi} + seconds{s} +
                      nanoseconds{nanos});
}

namespace {

std::optional<Rfc3339Fields> parse_fields(std::string_view s) {
    std::size_t i = 0;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!digits(s, i, 4, y) || !expect(s, i, '-') || !digits(s, i, 2, mo) || !expect(s, i, '-') ||
        !digits(s, i, 2, d))
        return std::nullopt;
    if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
    ++i;
    if (!digits(s, i, 2, h) || !expect(s, i, ':') || !digits(s, i, 2, mi) || !expect(s, i, ':') ||
        !digits(s, i, 2, sec))
        return std::nullopt;
    std::uint32_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        // After nine digits the scale reaches 0, so further digits are accepted but add nothing:
        // .1234567899 gives 123456789 ns, cut and not rounded.
        std::uint32_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    // The zone is required, so a text that ends after the seconds is refused.
    if (i >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        unsigned oh = 0, om = 0;
        if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = sign * static_cast<int>(oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    year_month_day ymd{year{static_cast<int>(y)}, month{mo}, day{d}};
    // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and simply
    // counts on: 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::int64_t local = sys_days(ymd).time_since_epoch().count() * std::int64_t{86400} + h * 3600 + mi * 60 + sec;
    // Local time is ahead of UTC by the offset, so it is subtracted: 12:00 at +02:00 is 10:00 UTC.
    return Rfc3339Fields{local - offset, nanos, offset};
}

}  // namespace

std::optional<ParsedTime> parse_rfc3339(std::string_view s) {
    auto f = parse_fields(s);
    if (!f) return std::nullopt;
    // Nanoseconds since 1970 in 64 bits reach only the years 1677 to 2262.
    constexpr std::int64_t kLastSecond = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
    // The bound is one second short of the largest whole second, so adding up to 999999999 ns
    // after the multiplication cannot overflow.
    if (f->utc_seconds < -kLastSecond || f->utc_seconds > kLastSecond) return std::nullopt;
    return ParsedTime{SystemTime(nanoseconds(f->utc_seconds * kNanosPerSecond + f->nanos)), f->offset_seconds};
}

std::optional<std::string> rfc3339_in_utc(std::string_view text, UtcStyle style) {
    auto f = parse_fields(text);
    if (!f) return std::nullopt;
    CivilTime c = civil_of(f->utc_seconds, f->nanos, 0);
    // Moving to UTC can leave the four-digit years at either end: 9999-12-31T23:30:00-01:00 falls
    // in the year 10000 and gives no result.
    if (c.year < 0 || c.year > 9999) return std::nullopt;
    std::string out;
    out.reserve(40);
    append_utc_civil(out, c, style);
    return out;
}


SystemTime SystemClock::now() const { return SystemTime(nanoseconds(platform::wall_clock_ns())); }

MonoTime SystemClock::monotonic() const { return MonoTime(platform::monotonic_ns()); }

int SystemClock::local_offset_seconds(SystemTime at) const {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
    // The platform call takes whole seconds. The instant is passed because a zone's offset can
    // change over the year.
    split(at, secs, nanos);
    return platform::local_offset_seconds(secs);
}

const Clock& real_clock() {
    // Created on the first call, which C++ makes safe between threads; each caller gets the same
    // object.
    static const SystemClock clock;
    return clock;
}

std::int64_t now_unix_seconds(const Clock& clock) {
    // floor, unlike duration_cast, rounds down before 1970 too: half a second before the epoch is
    // -1, not 0.
    return std::chrono::floor<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace kavex
