#pragma once
// Golden-table helpers: JSON text in, exact compact text (or the refusal) out.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "dialect/dialect.hpp"

namespace kavex::dialect::testing {

inline json::Value parse(std::string_view text) {
    auto v = json::parse_json_value(text);
    if (!v) ADD_FAILURE() << "fixture does not parse: " << v.error().display() << "\n" << text;
    return v ? std::move(*v) : json::Value();
}

// Invented identifiers and the clock's seconds vary from run to run.
inline std::string normalised(std::string text) {
    static const std::regex id(R"re("(chatcmpl|call|resp|msg|fc)_[0-9]+_[0-9]+")re");
    static const std::regex created(R"re("created_at":[0-9]+)re");
    text = std::regex_replace(text, id, "\"$1_ID\"");
    return std::regex_replace(text, created, "\"created_at\":0");
}

// The expected text: a compact JSON text, or "REFUSED" for the conversion refusal.
inline void expect_result(const Result<json::Value>& got, std::string_view expected, std::string_view label) {
    if (expected == "REFUSED") {
        ASSERT_FALSE(got.has_value()) << label << " gave " << json::compact_text(*got);
        EXPECT_EQ(got.error(), unsupported_conversion_error()) << label;
        return;
    }
    ASSERT_TRUE(got.has_value()) << label << " refused: " << got.error().message();
    EXPECT_EQ(normalised(json::compact_text(*got)), normalised(std::string(expected))) << label;
}

}  // namespace kavex::dialect::testing
