/*
 * Pins the exact bytes the JSON writer gives for numbers, quoted strings and whole values. Most
 * expectations are literal texts, while the spill test compares two writers fed the same value,
 * one holding everything and one handing text on as it grows. ValueBuilder takes a similar
 * sequence of calls but yields a Value, which is checked by writing it out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

using namespace kavex::json;

TEST(JsonWriter, FloatForms) {
    const std::pair<double, const char*> cases[] = {
        {60.0, "60.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.6, "0.6"},
        {0.25, "0.25"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {1.5e-7, "1.5e-7"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {-2.5e300, "-2.5e300"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (auto [v, text] : cases) {
        TextWriter w;
        w.f64(v);
        EXPECT_EQ(w.text(), text) << v;
    }
    // A Value made from NaN is null from the start, before it reaches a writer.
    EXPECT_TRUE(Value(std::nan("")).is_null());
}

TEST(JsonWriter, StringEscapes) {
    std::string out;
    append_quoted(out, std::string("\x1f/\x7f\xc3\xa9\b\t\n\f\r\"\\\x01", 13));
    EXPECT_EQ(out, "\"\\u001f/\x7f\xc3\xa9\\b\\t\\n\\f\\r\\\"\\\\\\u0001\"");
}

// The writer takes only the room the quoted text needs: escapes past it and
// text already in the string must still come out whole.
TEST(JsonWriter, QuotedTextAppendsToWhatIsThere) {
    std::string escapes;
    // Each \x01 grows from one byte to six, so 40 bytes of input need 240 plus the two quotes.
    for (int i = 0; i < 40; ++i) escapes += "\\u0001";
    const std::string long_prefix(100, 'p');
    const struct {
        std::string before, text, after;
    } cases[] = {
        {"", "", "\"\""},
        {"ab", "c", "ab\"c\""},
        {"x", std::string(40, '\x01'), "x\"" + escapes + "\""},
        {"", "ends in a quote\"", "\"ends in a quote\\\"\""},
        {long_prefix, "\xc3\xa9\n", long_prefix + "\"\xc3\xa9\\n\""},
        {"{", std::string(300, 'a'), "{\"" + std::string(300, 'a') + "\""},
    };
    for (const auto& c : cases) {
        std::string out = c.before;
        append_quoted(out, c.text);
        EXPECT_EQ(out, c.after) << c.before << c.text;
    }
}

TEST(JsonWriter, CompactAndPrettyForms) {
    auto v = parse_json_value(R"({"a":[1,{}],"b":{},"c":[],"d":{"e":-1,"f":"x"}})").value();
    EXPECT_EQ(compact_text(v), R"({"a":[1,{}],"b":{},"c":[],"d":{"e":-1,"f":"x"}})");
    EXPECT_EQ(pretty_text(v),
              "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": -1,\n    \"f\": \"x\"\n  }\n}");
    EXPECT_EQ(pretty_text(Value(Array{})), "[]");
    // The largest 64-bit unsigned value must be written as an integer, since a double would round
    // it to 18446744073709551616.
    EXPECT_EQ(pretty_text(Value(std::uint64_t{18446744073709551615ull})), "18446744073709551615");
}

TEST(JsonWriter, ValueBuilderMatchesText) {
    // Inside an object each value needs its key() first, every begin needs its end, and take()
    // comes last.
    ValueBuilder b;
    b.begin_object();
    b.key("list");
    b.begin_array();
    b.string("x");
    b.begin_object();
    b.end_object();
    b.end_array();
    b.key("n");
    b.i64(-3);
    b.end_object();
    EXPECT_EQ(compact_text(b.take()), R"({"list":["x",{}],"n":-3})");
}

TEST(JsonWriter, SpilledTextIsTheTextWrittenWhole) {
    // Long texts too, with and without an escape (those without go to the spill as they are).
    const std::string plain(5000, 'k'), escaped = std::string(3000, 'l') + "\\n\\u0001" + std::string(3000, 'm');
    const Value v = parse_json_value(R"({"a":[1,{},"x\ny"],"b":{"c":null,"d":true,"e":-2.5},"f":[[],[{"g":"h"}]],)"
                                     R"("i":"a longer text that crosses a spill or two","j":18446744073709551615,)"
                                     R"("k":")" + plain + R"(","l":[")" + escaped + R"(",")" + plain + R"("]})")
                        .value();
    std::size_t largest = 0;
    // The 8 is what the pretty form adds around a top-level member: two quotes, colon, space,
    // comma, line break and two spaces of indent.
    for (const auto& [key, member] : *v.if_object()) largest = std::max(largest, pretty_text(member).size() + key.size() + 8);
    for (const bool pretty : {false, true}) {
        for (const auto buffers : {Buffers::Plain, Buffers::Wiped}) {
            TextWriter whole(pretty, buffers);
            whole.value(v);
            // The 5000-byte text is longer than the largest of these limits, so it crosses every
            // one.
            for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}}) {
                TextWriter w(pretty, buffers);
                std::string spilled;
                w.spill_to([&](std::string_view text) { spilled += text; }, at);
                // Written call by call, as a record's writer does.
                w.begin_object();
                for (const auto& [key, member] : *v.if_object()) {
                    w.key(key);
                    w.value(member);
                }
                w.end_object();
                // The end of the text stays in the writer, so the spilled part alone is not the
                // whole.
                EXPECT_EQ(spilled + w.text(), whole.text()) << pretty << " " << at;
                EXPECT_LE(w.text().size(), at + largest) << "no more is held than the spill leaves and one member";
            }
        }
    }
}
