#pragma once
// Runs one table of reading cases through both roads: JSON text (with
// positions) and a parsed JSON value (without).

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace kavex::settings::testing {

// "OK " and the compact text of what was read, or "ERR " and the failure.
template <class T>
std::string read_text(std::string_view input) {
    auto r = json::parse_text<T>(input);
    if (!r) return "ERR " + r.error().display();
    return "OK " + json::to_compact(*r).value();
}

// The same through a parsed value; "BAD INPUT" when the text is no JSON at all.
template <class T>
std::string read_value(std::string_view input) {
    auto v = json::parse_json_value(input);
    if (!v) return "BAD INPUT";
    auto r = json::from_value<T>(*v);
    if (!r) return "ERR " + r.error().display();
    return "OK " + json::to_compact(*r).value();
}

inline std::string without_position(const std::string& s) {
    static const std::regex at(" at line [0-9]+ column [0-9]+$");
    return std::regex_replace(s, at, "");
}

struct Case {
    std::string input;
    std::string text;   // the result from text
    std::string value;  // from a value: empty means the text result without its position; "-" not applicable
};

inline constexpr const char* kNotOnValueRoad = "-";

template <class T>
void run_table(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(read_text<T>(c.input), c.text) << "text road: " << c.input;
        if (c.value == kNotOnValueRoad) continue;
        std::string expected = c.value.empty() ? without_position(c.text) : c.value;
        EXPECT_EQ(read_value<T>(c.input), expected) << "value road: " << c.input;
    }
}

}  // namespace kavex::settings::testing
