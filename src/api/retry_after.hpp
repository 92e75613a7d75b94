#pragma once
// The retry hint of an answer's Retry-After header.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/time.hpp"

namespace kavex::api {

// Seconds to wait: a decimal number of seconds (blanks around it, one leading
// "+" allowed, 0 included), or an RFC 2822 date counted from `now` in whole
// milliseconds, never below 0, rounded up to whole seconds. None for anything
// else (RFC 850 and asctime dates included). Callers apply their own bounds.
std::optional<std::uint64_t> parse_retry_after(std::string_view value, SystemTime now);
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// An RFC 2822 date and time with its zone ("Wed, 21 Oct 2015 07:28:00 GMT",
// obsolete two-digit years and named zones included); the day name, when
// given, must match the date.
std::optional<SystemTime> parse_rfc2822_date(std::string_view text);

}  // namespace kavex::api
