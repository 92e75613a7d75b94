#pragma once
// Table checks for records: every row is read through both roads (text with
// positions, parsed value without) and what each road gives is compared with
// the row: the record written back compact, or "ERR " and the failure.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace kavex::testing {

// The failure text without its " at line L column C" tail.
inline std::string without_position(std::string_view text) {
    auto at = text.rfind(" at line ");
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, at));
}

template <class T>
std::string read_text_road(std::string_view input) {
    auto r = json::parse_text<T>(input);
    if (!r) return "ERR " + r.error().display();
    auto out = json::to_compact(*r);
    if (!out) return "WRITE " + out.error().display();
    return *out;
}

// "BAD INPUT" when the text is not JSON at all (the value road never sees it).
template <class T>
std::string read_value_road(std::string_view input) {
    auto v = json::parse_json_value(input);
    if (!v) return "BAD INPUT";
    auto r = json::from_value<T>(*v);
    if (!r) return "ERR " + r.error().display();
    auto out = json::to_compact(*r);
    if (!out) return "WRITE " + out.error().display();
    return *out;
}

struct RecordCase {
    const char* input;
    const char* text;           // what the text road gives
    const char* value = nullptr;  // what the value road gives; nullptr: the text road's without position
};

// "SKIP" as the value expectation leaves the value road out (a repeated key,
// which a parsed value has already merged).
template <class T, std::size_t N>
void expect_cases(const RecordCase (&rows)[N]) {
    for (const auto& row : rows) {
        EXPECT_EQ(read_text_road<T>(row.input), row.text) << "text road: " << row.input;
        std::string value_expected = row.value ? row.value : without_position(row.text);
        if (value_expected == "SKIP") continue;
        EXPECT_EQ(read_value_road<T>(row.input), value_expected) << "value road: " << row.input;
    }
}

// Writes a record compact, pretty and as a value, checks the three agree, and
// reads each back to the same record.
template <class T>
void expect_round_trip(const T& rec) {
    auto compact = json::to_compact(rec);
    ASSERT_TRUE(compact.has_value()) << compact.error().display();
    auto pretty = json::to_pretty(rec).value();
    auto value = json::to_value(rec).value();
    EXPECT_EQ(json::compact_text(value), *compact);
    EXPECT_EQ(json::compact_text(json::parse_json_value(pretty).value()), *compact);
    auto a = json::parse_text<T>(*compact);
    ASSERT_TRUE(a.has_value()) << a.error().display();
    EXPECT_TRUE(*a == rec) << *compact;
    auto b = json::parse_text<T>(pretty);
    ASSERT_TRUE(b.has_value()) << b.error().display();
    EXPECT_TRUE(*b == rec) << pretty;
    auto c = json::from_value<T>(value);
    ASSERT_TRUE(c.has_value()) << c.error().display();
    EXPECT_TRUE(*c == rec) << *compact;
}

}  // namespace kavex::testing
