/*
 * Checks how a Retry-After value becomes a whole number of seconds to wait, and how RFC 2822 dates
 * become instants. The table hands the parser its own current time in each row, so no result
 * depends on the real clock. The second test calls the date parser directly for cases where the
 * resulting instant, not a distance from now, is what matters.
 */
#include <gtest/gtest.h>

#include "api/retry_after.hpp"

using namespace kavex;
using namespace std::chrono_literals;

namespace {

// Wed, 21 Oct 2015 07:28:00 GMT
const SystemTime kNow = make_utc_time(2015, 10, 21, 7, 28, 0);

TEST(RetryAfter, Table) {
    struct Row {
        const char* value;
        SystemTime now;
        // Empty means the value could not be read, which differs from 0, the answer for a date at
        // or before now.
        std::optional<std::uint64_t> seconds;
    };
    // Zones are applied before subtracting: 09:30 +0200 and 03:30 EDT (UTC-4) are both 07:30 UTC,
    // 120 s after kNow.
    const Row rows[] = {
        // Seconds.
        {"0", kNow, 0},
        {"120", kNow, 120},
        {"999999", kNow, 999999},
        {"+5", kNow, 5},
        {" 7 \t", kNow, 7},
        {"\xE3\x80\x80"
         "9",
         kNow, 9},  // Unicode white space is trimmed too
        {"18446744073709551615", kNow, 18446744073709551615ull},
        {"18446744073709551616", kNow, std::nullopt},  // overflow
        {"-5", kNow, std::nullopt},
        {"1.5", kNow, std::nullopt},
        {"++5", kNow, std::nullopt},
        {"+", kNow, std::nullopt},
        {"", kNow, std::nullopt},
        {"soon", kNow, std::nullopt},
        {"5 s", kNow, std::nullopt},
        // Dates, counted from now and rounded up to whole seconds.
        {"Wed, 21 Oct 2015 07:28:02 GMT", kNow + 500ms, 2},   // 1.5 s ahead
        {"Wed, 21 Oct 2015 07:28:02 GMT", kNow + 1999ms, 1},  // 1 ms ahead
        {"Wed, 21 Oct 2015 07:29:00 GMT", kNow, 60},
        {"Wed, 21 Oct 2015 07:28:00 GMT", kNow, 0},
        {"Wed, 21 Oct 2015 07:27:00 GMT", kNow, 0},  // past
        {"21 Oct 2015 07:30:00 +0000", kNow, 120},   // no day name
        {"Wed, 21 Oct 2015 09:30:00 +0200", kNow, 120},
        {"Wed, 21 Oct 2015 03:30 EDT", kNow, 120},  // no seconds, named zone
        {"wed, 21 oct 2015 07:30:00 gmt", kNow, 120},
        {"Wed, 21 Oct 15 07:30:00 GMT", kNow, 120},  // obsolete two-digit year
        {"  Wed, 21 Oct 2015 07:30:00 GMT (UTC)", kNow, 120},
        {"Thu, 21 Oct 2015 07:30:00 GMT", kNow, std::nullopt},  // wrong day name
        {"Wed, 32 Oct 2015 07:30:00 GMT", kNow, std::nullopt},
        {"Wed, 21 Oct 2015 24:00:00 GMT", kNow, std::nullopt},
        {"Wed, 21 Oct 2015 07:30:00", kNow, std::nullopt},  // no zone
        {"Wed, 21 Oct 2015 07:30:00 XYZ", kNow, std::nullopt},
        {"Wednesday, 21-Oct-15 07:30:00 GMT", kNow, std::nullopt},  // RFC 850
        {"Wed Oct 21 07:30:00 2015", kNow, std::nullopt},           // asctime
        {"2015-10-21T07:30:00Z", kNow, std::nullopt},
    };
    for (const auto& row : rows) {
        // The quotes in the failure text make leading and trailing white space visible.
        EXPECT_EQ(api::parse_retry_after(row.value, row.now), row.seconds) << "'" << row.value << "'";
    }
}

TEST(RetryAfter, LeapSecondAndZonesLandOnTheRightInstant) {
    // Second 60 rolls over into the next minute, here also into the next year.
    EXPECT_EQ(api::parse_rfc2822_date("Wed, 31 Dec 2008 23:59:60 GMT"), make_utc_time(2009, 1, 1));
    // A negative offset is added to reach UTC: 23:00 plus 8:30 is 07:30 on the following day.
    EXPECT_EQ(api::parse_rfc2822_date("Tue, 20 Oct 2015 23:00:00 -0830"), make_utc_time(2015, 10, 21, 7, 30));
    EXPECT_EQ(api::parse_rfc2822_date("Thu, 29 Feb 2024 00:00:00 Z"), make_utc_time(2024, 2, 29));
    EXPECT_FALSE(api::parse_rfc2822_date("Thu, 29 Feb 2023 00:00:00 GMT"));
    // A closed comment after the zone is accepted in the table above, but bare text or an unclosed
    // comment is not.
    EXPECT_FALSE(api::parse_rfc2822_date("Wed, 21 Oct 2015 07:30:00 GMT trailing"));
    EXPECT_FALSE(api::parse_rfc2822_date("Wed, 21 Oct 2015 07:30:00 (open comment"));
}

}  // namespace
