/*
 * Checks the RFC 3339 reading and writing of core/time.hpp, and its manual and real clocks. Tables
 * pair an input with the exact text expected, and a null text marks an input that must be refused.
 * Instants go from make_utc_time through the format and append functions, while parse_rfc3339
 * gives back an instant with the offset it was written in. rfc3339_in_utc goes from text to text,
 * so it also covers years that SystemTime can't hold.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/time.hpp"

using namespace kavex;
using namespace std::chrono;

TEST(Time, FormatsWithFewestFractionDigits) {
    struct Row {
        std::uint32_t nanos;
        const char* utc;
    };
    // The fraction takes no digits, three, six or nine, whichever is the fewest that loses
    // nothing. 42'100'000 ns is 42.1 ms, not a whole millisecond, so it needs six digits and reads
    // .042100, not .0421.
    const Row rows[] = {
        {0, "2025-03-07T09:05:03Z"},
        {42'000'000, "2025-03-07T09:05:03.042Z"},
        {42'100'000, "2025-03-07T09:05:03.042100Z"},
        {42'100'001, "2025-03-07T09:05:03.042100001Z"},
        {1'000, "2025-03-07T09:05:03.000001Z"},
        {1, "2025-03-07T09:05:03.000000001Z"},
    };
    // The appending form writes the same text after what the buffer held,
    // whatever room it had.
    std::string appended = "x";
    for (const auto& row : rows) {
        auto t = make_utc_time(2025, 3, 7, 9, 5, 3, row.nanos);
        EXPECT_EQ(format_rfc3339_utc(t), row.utc);
        // Cuts back to the single x but normally keeps the room grown by earlier rows, so later
        // rows append into a buffer that needn't grow.
        appended.resize(1);
        append_rfc3339_utc(appended, t);
        EXPECT_EQ(appended, std::string("x") + row.utc);
    }
    std::string numeric;
    // Both calls append to the same string without clearing it, so the second text must follow the
    // first directly.
    append_rfc3339_utc(numeric, SystemTime(nanoseconds(-1)), UtcStyle::numeric);
    append_rfc3339_utc(numeric, make_utc_time(2025, 3, 7, 9, 5, 3, 250'000'000), UtcStyle::numeric);
    EXPECT_EQ(numeric, "1969-12-31T23:59:59.999999999+00:00" "2025-03-07T09:05:03.250+00:00");
    auto t = make_utc_time(2025, 3, 7, 9, 5, 3, 250'000'000);
    EXPECT_EQ(format_rfc3339_utc(t, UtcStyle::numeric), "2025-03-07T09:05:03.250+00:00");
    EXPECT_EQ(format_rfc3339_offset(t, 0), "2025-03-07T09:05:03.250+00:00");
    EXPECT_EQ(format_rfc3339_offset(t, 8 * 3600), "2025-03-07T17:05:03.250+08:00");
    // 09:05:03 less nine and a half hours falls on the day before, so the date has to move along
    // with the hour.
    EXPECT_EQ(format_rfc3339_offset(t, -(9 * 3600 + 30 * 60)), "2025-03-06T23:35:03.250-09:30");
    // Before 1970 the fraction still counts forward from the whole second.
    EXPECT_EQ(format_rfc3339_utc(SystemTime(nanoseconds(-1))), "1969-12-31T23:59:59.999999999Z");
}

TEST(Time, ParsesRfc3339) {
    struct Row {
        const char* text;
        const char* utc;  // nullptr: refused
        int offset;
    };
    // The offset is subtracted to reach UTC: 09:05:03.5 at +08:00 is 01:05:03.500. Fraction digits
    // past the ninth are dropped, and second 60 rolls over into the next day.
    const Row rows[] = {
        {"2025-03-07T09:05:03Z", "2025-03-07T09:05:03Z", 0},
        {"2025-03-07t09:05:03z", "2025-03-07T09:05:03Z", 0},
        {"2025-03-07 09:05:03.5+08:00", "2025-03-07T01:05:03.500Z", 8 * 3600},
        {"2025-03-07T09:05:03.123456789123-01:30", "2025-03-07T10:35:03.123456789Z", -5400},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 0},
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z", 0},
        {"2025-02-29T00:00:00Z", nullptr, 0},
        {"2025-13-01T00:00:00Z", nullptr, 0},
        {"2025-03-07T24:00:00Z", nullptr, 0},
        {"2025-03-07T09:05:03", nullptr, 0},
        {"2025-03-07T09:05:03.Z", nullptr, 0},
        {"2025-03-07T09:05:03+0800", nullptr, 0},
        {"2025-03-07T09:05:03+24:00", nullptr, 0},
        {" 2025-03-07T09:05:03Z", nullptr, 0},
        {"2025-03-07T09:05:03Z ", nullptr, 0},
        {"2025-3-07T09:05:03Z", nullptr, 0},
        {"2025-03-07_09:05:03Z", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& row : rows) {
        auto p = parse_rfc3339(row.text);
        if (!row.utc) {
            EXPECT_FALSE(p) << row.text;
            continue;
        }
        ASSERT_TRUE(p) << row.text;
        EXPECT_EQ(format_rfc3339_utc(p->instant), row.utc) << row.text;
        EXPECT_EQ(p->offset_seconds, row.offset) << row.text;
        // The text-to-text route must agree with parsing and formatting on each accepted row.
        EXPECT_EQ(rfc3339_in_utc(row.text), row.utc) << row.text;
    }
}

TEST(Time, FourDigitYearsBeyondWhatSystemTimeHolds) {
    struct Row {
        const char* text;
        const char* utc;  // nullptr: refused
    };
    // The year is judged after the offset is applied: 0000-01-01T00:00:00-00:01 moves forward to
    // 00:01 and stays in year 0000, while +00:01 moves back out of it.
    const Row rows[] = {
        {"2300-01-01T00:00:00Z", "2300-01-01T00:00:00Z"},
        {"1600-06-01T00:00:00.25+01:00", "1600-05-31T23:00:00.250Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
        {"0000-01-01T00:00:00-00:01", "0000-01-01T00:01:00Z"},
        {"0000-01-01T00:00:00+00:01", nullptr},  // the year before 0000 in UTC
        {"9999-12-31T23:59:59-00:01", nullptr},  // the year 10000 in UTC
    };
    for (const auto& row : rows) {
        // Out of SystemTime's range: refused rather than wrapped into another instant.
        EXPECT_FALSE(parse_rfc3339(row.text)) << row.text;
        auto utc = rfc3339_in_utc(row.text);
        if (!row.utc) {
            EXPECT_FALSE(utc) << row.text;
            continue;
        }
        EXPECT_EQ(utc, row.utc) << row.text;
        // The numeric style differs in its ending alone, so the expected text is the UTC one with
        // its Z cut off and +00:00 put on.
        EXPECT_EQ(rfc3339_in_utc(row.text, UtcStyle::numeric),
                  std::string(row.utc).substr(0, std::strlen(row.utc) - 1) + "+00:00")
            << row.text;
    }
    // The edges SystemTime still holds are read as before.
    EXPECT_EQ(format_rfc3339_utc(parse_rfc3339("2262-04-11T23:47:15Z").value().instant), "2262-04-11T23:47:15Z");
    // A signed 64-bit count of nanoseconds from 1970 begins at about 00:12:43.145 on this day, so
    // this second lies just inside the range.
    EXPECT_EQ(format_rfc3339_utc(parse_rfc3339("1677-09-21T00:12:45Z").value().instant), "1677-09-21T00:12:45Z");
}

TEST(Time, ManualClockMovesOnlyWhenTold) {
    ManualClock clock(make_utc_time(2025, 3, 7, 9, 5, 3, 42'000'000), 3600);
    EXPECT_EQ(clock.rfc3339_local_now(), "2025-03-07T10:05:03.042+01:00");
    EXPECT_EQ(clock.rfc3339_utc_now(), "2025-03-07T09:05:03.042Z");
    auto mono = clock.monotonic();
    // One step moves both the monotonic and the civil time: 3.042 s plus 1.5 s gives second 4 and
    // 542'000'000 ns below.
    clock.advance(milliseconds(1500));
    EXPECT_EQ(clock.monotonic() - mono, milliseconds(1500));
    CivilTime c = clock.local_now();
    EXPECT_EQ(c.hour, 10u);
    EXPECT_EQ(c.second, 4u);
    EXPECT_EQ(c.nanos, 542'000'000u);
}

TEST(Time, SystemClockAgreesWithTheLocalZone) {
    const Clock& clock = real_clock();
    auto a = clock.monotonic();
    auto b = clock.monotonic();
    EXPECT_LE(a, b);
    // The local form and the UTC form name the same instant.
    SystemTime now = clock.now();
    // The offset is asked for at the very instant that is formatted, since a zone's offset can
    // change over the year. Up to nine fraction digits are written, so the instant comes back
    // exactly.
    auto local = parse_rfc3339(format_rfc3339_offset(now, clock.local_offset_seconds(now)));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->instant, now);
}
