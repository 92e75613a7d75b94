#pragma once
// The TOML forms of scalars: reading the bare ones (numbers, booleans, dates and
// times) and writing fresh strings, keys and floats.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/toml/document.hpp"

namespace kavex::toml::detail {

[[nodiscard]] constexpr bool is_bare_key_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A bare token: what a number, boolean, date or time is made of.
[[nodiscard]] constexpr bool is_bare_value_char(char c) noexcept {
    return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
}

struct Scalar {
    ValueType type = ValueType::Integer;
    std::int64_t integer = 0;
    double floating = 0;
    bool boolean = false;
    std::string datetime;  // the normal form of a date or time
};

// Reads a bare token; on failure returns the reason and leaves `out` undefined.
const char* read_bare_scalar(std::string_view token, Scalar& out);

// Whether the date-time tail starting at `rest` (after "YYYY-MM-DD") is " HH:"
// so that the space belongs to the value.
[[nodiscard]] bool space_starts_time(std::string_view rest) noexcept;

std::string basic_string_repr(std::string_view text);
std::string float_repr(double v);

}  // namespace kavex::toml::detail
