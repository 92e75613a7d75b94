#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

using namespace kavex::json;

namespace {

std::string outcome(std::string_view text) {
    auto v = parse_json_value(text);
    if (!v) return "ERR " + v.error().display();
    return compact_text(*v);
}

struct Case {
    std::string input;
    std::string expected;
};

}  // namespace

TEST(JsonReader, SyntaxFailuresCarryTheirTextAndPosition) {
    const Case cases[] = {
        {"", "ERR EOF while parsing a value at line 1 column 0"},
        {"   ", "ERR EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "ERR expected value at line 1 column 1"},
        {"{}\n  \t\r", "{}"},
        {"{} x", "ERR trailing characters at line 1 column 4"},
        {"{}x", "ERR trailing characters at line 1 column 3"},
        {"[1,]", "ERR trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "ERR trailing comma at line 1 column 8"},
        {"01", "ERR invalid number at line 1 column 2"},
        {"-", "ERR EOF while parsing a value at line 1 column 1"},
        {"-x", "ERR invalid number at line 1 column 2"},
        {"1.", "ERR EOF while parsing a value at line 1 column 2"},
        {"1.x", "ERR invalid number at line 1 column 3"},
        {"1e", "ERR EOF while parsing a value at line 1 column 2"},
        {"1e+x", "ERR invalid number at line 1 column 4"},
        {"1e400", "ERR number out of range at line 1 column 5"},
        {"-1e400", "ERR number out of range at line 1 column 6"},
        {"+1", "ERR expected value at line 1 column 1"},
        {".5", "ERR expected value at line 1 column 1"},
        {"NaN", "ERR expected value at line 1 column 1"},
        {"Infinity", "ERR expected value at line 1 column 1"},
        {"// c\n{}", "ERR expected value at line 1 column 1"},
        {"'a'", "ERR expected value at line 1 column 1"},
        {"tru", "ERR EOF while parsing a value at line 1 column 3"},
        {"trux", "ERR expected ident at line 1 column 4"},
        {"nul}", "ERR expected ident at line 1 column 4"},
        {"\"\\ud83d\"", "ERR unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud83d\\x\"", "ERR unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud83d\\u0041\"", "ERR lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ude00\"", "ERR lone leading surrogate in hex escape at line 1 column 7"},
        {"\"a\tb\"", "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "ERR invalid unicode code point at line 1 column 3"},
        {"\"\xed\xa0\x80\"", "ERR invalid unicode code point at line 1 column 5"},
        // UTF-8 is checked while the string is scanned, yet a broken sequence
        // is reported only once the string ends well: other faults come first.
        {"\"\xff\tb\"", "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xe4\xbd", "ERR EOF while parsing a string at line 1 column 3"},
        {"\"\xff\\x\"", "ERR invalid escape at line 1 column 4"},
        {"\"a\xe4\\n\xbd\xa0\"", "ERR invalid unicode code point at line 1 column 8"},
        {"\"\xc0\x80\"", "ERR invalid unicode code point at line 1 column 4"},
        {"\"\xc1\xbf\"", "ERR invalid unicode code point at line 1 column 4"},
        {"\"\xe4\xbd\x41\"", "ERR invalid unicode code point at line 1 column 5"},
        {"\"\xed\xbf\xbf\"", "ERR invalid unicode code point at line 1 column 5"},
        {"\"\xe0\x80\x80\"", "ERR invalid unicode code point at line 1 column 5"},
        {"\"\xf4\x90\x80\x80\"", "ERR invalid unicode code point at line 1 column 6"},
        {"\"\xf5\x80\x80\x80\"", "ERR invalid unicode code point at line 1 column 6"},
        {"\"" + std::string(15, 'a') + "\xc3\"", "ERR invalid unicode code point at line 1 column 18"},
        {"\"" + std::string(31, 'a') + "\x01" + std::string(20, 'b') + "\"",
         "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 33"},
        {"[\"" + std::string(40, 'a'), "ERR EOF while parsing a string at line 1 column 42"},
        {"\"abc", "ERR EOF while parsing a string at line 1 column 4"},
        {"\"\\", "ERR EOF while parsing a string at line 1 column 2"},
        {"\"\\x\"", "ERR invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "ERR invalid escape at line 1 column 6"},
        {"{\"a\" 1}", "ERR expected `:` at line 1 column 6"},
        {"{1:2}", "ERR key must be a string at line 1 column 2"},
        {"{,}", "ERR key must be a string at line 1 column 2"},
        {"[1 2]", "ERR expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "ERR expected `,` or `}` at line 1 column 8"},
        {"[", "ERR EOF while parsing a list at line 1 column 1"},
        {"{", "ERR EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "ERR EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "ERR EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "ERR EOF while parsing a value at line 1 column 7"},
        {"[1,", "ERR EOF while parsing a value at line 1 column 3"},
        {"{\n  \"a\": x\n}", "ERR expected value at line 2 column 8"},
        {"\r\n\r\n  }", "ERR expected value at line 3 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
}

TEST(JsonReader, ValuesKeepKindsOrderAndLastRepeatedValue) {
    const Case cases[] = {
        {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
        {"-0", "-0.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"1.50", "1.5"},
        {"1e3", "1000.0"},
        {"1e-400", "0.0"},
        // Short decimals and the edges of the exact range read as the full conversion does.
        {"[0.1,4.35,-12.5e+3,0.000001,1e22,1e23,9007199254740993.0,1.7976931348623157e308]",
         "[0.1,4.35,-12500.0,1e-6,1e22,1e23,9007199254740992.0,1.7976931348623157e308]"},
        {"\"\\ud83d\\ude00 \\u0000\\/\"", "\"\xF0\x9F\x98\x80 \\u0000/\""},
        {" [ true , false , null ] ", "[true,false,null]"},
        {"\"\x7f\xc3\xa9\"", "\"\x7f\xc3\xa9\""},
        // Runs between escapes of sixteen bytes and either side of it, the
        // last one close to the end of the text.
        {"\"" + std::string(16, 'a') + "\\n" + std::string(17, 'b') + "\\t" + std::string(15, 'c') + "\\\"dd\"",
         "\"" + std::string(16, 'a') + "\\n" + std::string(17, 'b') + "\\t" + std::string(15, 'c') + "\\\"dd\""},
        // The edges of the two- and three-byte forms.
        {"\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\"",
         "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\""},
        {"\"" + std::string(20, 'a') + "\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80" + std::string(20, 'b') + "\"",
         "\"" + std::string(20, 'a') + "\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80" + std::string(20, 'b') + "\""},
        {"[{\"a\":[1,{\"a\":1,\"a\":2}],\"b\":{},\"a\":[]},[],{}]", "[{\"a\":[],\"b\":{}},[],{}]"},
        // Keys on both sides of the inline length, and one key read three ways
        // (short, with an escape, close to the end of the text), are one key each.
        {R"({"abcdefghijklmn":1,"abcdefghijklmo":2,"abcdefghijklmn":3,"abcdefghijklmno":4,"abcdefghijklmno":5})",
         R"({"abcdefghijklmn":3,"abcdefghijklmo":2,"abcdefghijklmno":5})"},
        {R"({"ab":1,"a\u0062":2,"cd":3,"ab":4})", R"({"ab":4,"cd":3})"},
        {R"(["abcdefghijklmn","abcdefghijklmno","a\"b","",{"":0}])", R"(["abcdefghijklmn","abcdefghijklmno","a\"b","",{"":0}])"},
        // Whole numbers past what the one-pass read takes go to the full conversion.
        {"[-9999999999999999999,9999999999999999999,1e022,123456789012345.6,1234567890123456.7,-0.0e5]",
         "[-1e19,9999999999999999999,1e22,123456789012345.6,1234567890123456.8,-0.0]"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;

    auto v = parse_json_value("[-0, 5, -5, 5.0]").value();
    EXPECT_EQ(v.at(0)->kind(), Kind::F64);
    EXPECT_TRUE(std::signbit(*v.at(0)->if_f64()));
    EXPECT_EQ(v.at(1)->kind(), Kind::U64);
    EXPECT_EQ(v.at(2)->kind(), Kind::I64);
    EXPECT_EQ(v.at(3)->kind(), Kind::F64);
}

// Strings are checked a block of bytes at a time: every well-formed sequence
// and every broken one must be judged alike wherever it falls against the
// blocks, next to another sequence, an escape or the closing quote, and close
// to the end of the text or far from it.
TEST(JsonReader, Utf8IsJudgedAlikeWhereverItFalls) {
    const std::string pieces[] = {
        "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xe4\xbd\xa0", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf",
        "\xf0\x90\x80\x80", "\xf3\xbf\xbf\xbf", "\xf4\x8f\xbf\xbf",
        // broken: overlong, surrogate, past U+10FFFF, no lead, cut short
        "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80", "\xf8\x80", "\xff", "\x80", "\xbf\xbf", "\xe4\xbd", "\xf0\x9f\x98", "\xc3"};
    // A second sequence right behind, so that one of the two may straddle a block's end.
    const std::string seconds[] = {"", "\xc3\xa9", "\xe4\xbd\xa0", "\xf0\x9f\x98\x80", "\x80", "\xe4\xbd"};
    // What stands around them: the end of the string right behind, an escape
    // behind, more text behind; an escape before (then the text is decoded
    // onto the reader's scratch).
    const std::pair<std::string, std::string> around[] = {
        {"", ""}, {"", "\\n"}, {"", std::string(20, 'b')}, {"\\t", ""}, {"\\t", std::string(20, 'b')}};
    for (const auto& a : pieces) {
        for (const auto& b : seconds) {
            for (const auto& [head, tail] : around) {
                for (std::size_t lead = 0; lead < 16; ++lead) {
                    const std::string raw = head + std::string(lead, 'a') + a + b + tail;
                    std::string decoded = raw;
                    for (auto [escape, byte] : {std::pair{"\\t", "\t"}, std::pair{"\\n", "\n"}})
                        if (auto at = decoded.find(escape); at != std::string::npos) decoded.replace(at, 2, byte);
                    const bool valid = valid_utf8(decoded);
                    // Alone (its end near the text's end), and followed by more text.
                    for (const std::string& text : {"\"" + raw + "\"", "[\"" + raw + "\"," + std::string(20, '1') + "]"}) {
                        auto v = parse_json_value(text);
                        if (valid) {
                            ASSERT_TRUE(v.has_value()) << text;
                            const Value& s = v->is_array() ? *v->at(0) : *v;
                            EXPECT_EQ(s.as_str(), decoded) << text;
                        } else {
                            ASSERT_FALSE(v.has_value()) << text;
                            const std::size_t column = raw.size() + 2 + (text[0] == '[' ? 1 : 0);
                            EXPECT_EQ(v.error().display(),
                                      "invalid unicode code point at line 1 column " + std::to_string(column))
                                << text;
                        }
                    }
                }
            }
        }
    }
}

TEST(JsonReader, NestingBudgetAllows127Levels) {
    auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse_json_value(nest(127)).has_value());
    EXPECT_EQ(outcome(nest(128)), "ERR recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    objects += "1" + std::string(128, '}');
    EXPECT_EQ(outcome(objects), "ERR recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, SkippingIsIterativeAndChecksOnlyForm) {
    // Deep values are skipped without budget or recursion.
    std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    Reader r(deep);
    ASSERT_TRUE(r.skip_value().has_value());
    EXPECT_TRUE(r.finish().has_value());

    const Case cases[] = {
        {"[1e999, \"\xff\", \"\\ude00\", {\"a\": [{}]}]", "ok"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[}", "expected value at line 1 column 2"},
        {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
    };
    for (const auto& c : cases) {
        Reader rr(c.input);
        auto s = rr.skip_value();
        EXPECT_EQ(s ? std::string("ok") : s.error().display(), c.expected) << c.input;
    }
}

// A skip ends where the full reader ends, and fails where it fails, with
// the same text and position: on generated values (every kind, escapes,
// spaces, nesting) and on each of them with one byte dropped or changed.
TEST(JsonReader, SkippingAgreesWithReadingOnGeneratedAndDamagedValues) {
    std::mt19937 rng(71);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* spaces[] = {"", " ", "\n\t", "\r\n  "};
    // Short numbers: a changed byte must not make one out of range, which only
    // the full reader refuses.
    const char* numbers[] = {"0", "-0", "12", "-3.25", "1e9", "2E-3", "0.5e+2", "-0.000125", "-9"};
    const char* texts[] = {R"("")", R"("plain")", R"("a\"b")", R"("\\\/\b\f\n\r\t")", R"("\u0041z")",
                           R"("a long text that spans more than sixteen bytes")"};
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        const int kind = depth > 5 ? pick(4) : pick(7);
        std::string out = spaces[pick(4)];
        switch (kind) {
            case 0: out += numbers[pick(9)]; break;
            case 1: out += texts[pick(6)]; break;
            case 2: out += std::array{"true", "false", "null"}[pick(3)]; break;
            case 3: out += numbers[pick(9)]; break;
            case 4:
            case 5: {
                out += '[';
                const int n = pick(4);
                for (int i = 0; i < n; ++i) out += (i ? "," : "") + value(depth + 1);
                out += spaces[pick(4)];
                out += ']';
                break;
            }
            default: {
                out += '{';
                const int n = pick(4);
                for (int i = 0; i < n; ++i)
                    out += std::string(i ? "," : "") + spaces[pick(4)] + texts[pick(6)] + spaces[pick(4)] + ":" +
                           value(depth + 1);
                out += spaces[pick(4)];
                out += '}';
            }
        }
        return out + spaces[pick(4)];
    };
    auto agree = [](const std::string& text) {
        Reader skipping(text), reading(text);
        auto skipped = skipping.skip_value();
        auto read = reading.read_value();
        ASSERT_EQ(skipped.has_value(), read.has_value()) << text;
        if (read) EXPECT_EQ(skipping.index(), reading.index()) << text;
        else EXPECT_EQ(skipped.error().display(), read.error().display()) << text;
    };
    const std::string changes = "{}[],:\"\\ 0-.eE1tnfu";
    for (int round = 0; round < 200; ++round) {
        const std::string text = value(0) + std::array{"", " 1", ","}[pick(3)];
        agree(text);
        for (std::size_t at = 0; at < text.size(); ++at) {
            agree(text.substr(0, at) + text.substr(at + 1));
            std::string changed = text;
            changed[at] = changes[static_cast<std::size_t>(pick(static_cast<int>(changes.size())))];
            agree(changed);
        }
    }
}

TEST(JsonReader, ASkippedTextTellsWhetherItHoldsAUnicodeEscape) {
    const std::pair<std::string, std::string> cases[] = {
        {R"("plain")", "false"},         {R"("a\u0041")", "true"},  {R"("a\\u0041")", "false"},
        {R"("\n\t\"")", "false"},      {R"("\ud800")", "true"},   {"\"a\x01\"", "control"},
        {R"("\uZZZZ")", "invalid escape"},
    };
    for (const auto& [input, expected] : cases) {
        Reader r(input);
        auto got = r.skip_text();
        const std::string seen = got ? (*got ? "true" : "false") : got.error().message.substr(0, expected.size());
        EXPECT_EQ(seen, expected) << input;
        if (got) {
            EXPECT_TRUE(r.at_end()) << input;
        }
    }
}

// The short-text path gives exactly what read_str gives, and leaves the
// reader where read_str leaves it, wherever the text's end or first
// special byte falls against the blocks of sixteen bytes it looks at.
TEST(JsonReader, ShortTextsReadAsByTheFullReader) {
    const std::string ends[] = {"\"", "\\n\"", "\\u00e9\"", "\\x\"", "\t\"", "\xc3\xa9\"", "\xff\"", ""};
    for (std::size_t lead = 0; lead <= 82; ++lead)
        for (const auto& end : ends)
            for (const std::string& behind : {std::string(), ",\"" + std::string(20, 'z') + "\"",
                                              ",\"" + std::string(90, 'z') + "\""}) {
                const std::string text = "\"" + std::string(lead, 'a') + end + behind;
                Reader full(text), shortcut(text);
                auto a = full.read_str();
                auto b = shortcut.read_short_str();
                SCOPED_TRACE(text);
                ASSERT_EQ(a.has_value(), b.has_value());
                if (a) EXPECT_EQ(std::string(*a), std::string(*b));
                else EXPECT_EQ(a.error().display(), b.error().display());
                EXPECT_EQ(full.index(), shortcut.index());
            }
}

TEST(JsonReader, ObjectEntryRefusesOtherValues) {
    EXPECT_EQ(parse_json_object_from_text("[1]").error().display(),
              "invalid type: sequence, expected a map at line 1 column 0");
    EXPECT_EQ(parse_json_object_from_text("\"x\"").error().display(),
              "invalid type: string \"x\", expected a map at line 1 column 3");
    EXPECT_EQ(parse_json_object_from_text("{\"b\":1,\"a\":2}")->at_index(0).first, "b");
}

TEST(JsonValue, PointerAndAccessors) {
    auto v = parse_json_value(R"({"error":{"message":"m","list":[1,{"a/b":2,"c~d":3}]}})").value();
    EXPECT_EQ(pointer(v, "/error/message")->as_str(), "m");
    EXPECT_EQ(pointer(v, "/error/list/1/a~1b")->as_u64(), 2u);
    EXPECT_EQ(pointer(v, "/error/list/1/c~0d")->as_u64(), 3u);
    EXPECT_EQ(pointer(v, "/error/list/01"), nullptr);
    EXPECT_EQ(pointer(v, "/error/list/18446744073709551616"), nullptr);  // 2^64 would wrap to element 0
    EXPECT_EQ(pointer(v, "/nope"), nullptr);
    EXPECT_TRUE(v["missing"]["deeper"].is_null());
}

TEST(JsonValue, ObjectsAreEqualWhateverTheOrderOfTheirMembers) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {R"({"a":1,"b":[2],"c":{"d":3}})", R"({"a":1,"b":[2],"c":{"d":3}})", true},
        {R"({"a":1,"b":[2],"c":{"d":3}})", R"({"c":{"d":3},"a":1,"b":[2]})", true},
        {R"({"a":1,"b":2,"c":3})", R"({"a":1,"c":3,"b":2})", true},
        {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":4})", false},
        {R"({"a":1,"b":2,"c":3})", R"({"a":1,"c":2,"b":3})", false},
        {R"({"a":1,"b":2})", R"({"a":1,"x":2})", false},
        {R"({"a":1})", R"({"a":1,"b":2})", false},
    };
    for (const auto& c : cases) {
        const auto a = parse_json_value(c.a).value();
        const auto b = parse_json_value(c.b).value();
        EXPECT_EQ(a == b, c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(b == a, c.equal) << c.b << " / " << c.a;
    }
}

TEST(JsonReader, RepeatedKeysOfLargeObjectsKeepTheirFirstPlace) {
    // Past sixteen members repeats are found through a hash table: the same
    // outcome as among a few members, and the object's own index finds every key.
    std::string text = "{";
    std::string expected = "{";
    for (int i = 0; i < 40; ++i) {
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        expected += "\"k" + std::to_string(i) + "\":" + (i == 3 || i == 30 ? "\"again\"" : std::to_string(i)) + ",";
    }
    text += "\"k3\":\"again\",\"k30\":\"again\",\"k40\":40}";
    expected += "\"k40\":40}";
    auto v = parse_json_value(text).value();
    EXPECT_EQ(compact_text(v), expected);
    const Object& o = *v.if_object();
    ASSERT_EQ(o.size(), 41u);
    for (std::size_t i = 0; i < o.size(); ++i) EXPECT_EQ(o.find(o.at_index(i).first), &o.at_index(i).second);
}

TEST(JsonReader, WideContainersInsideWideContainersReadWhole) {
    // Members and elements gather on the reader's stacks, which grow while
    // outer containers still hold theirs there.
    std::string text = "{";
    for (int i = 0; i < 70; ++i) {
        text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":[";
        for (int j = 0; j < 70; ++j) {
            text += (j ? ",{\"k\":" : "{\"k\":") + std::to_string(j);
            text += ",\"text\":\"" + std::string(static_cast<std::size_t>(j % 20), 'x') + "\"}";
        }
        text += "]";
    }
    text += "}";
    auto v = parse_json_value(text);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(compact_text(*v), text);
}

TEST(JsonValue, LargeObjectsStayOrderedAndIndexed) {
    Object o;
    for (int i = 0; i < 1000; ++i) o.insert_or_assign("k" + std::to_string(i), Value(i));
    o.insert_or_assign("k500", Value("x"));
    EXPECT_EQ(o.size(), 1000u);
    EXPECT_EQ(o.at_index(500).second.as_str(), "x");
    EXPECT_TRUE(o.swap_remove("k0"));
    EXPECT_EQ(o.at_index(0).first, "k999");
    EXPECT_TRUE(o.shift_remove("k1"));
    EXPECT_EQ(o.at_index(1).first, "k2");
    EXPECT_EQ(o.find("k998")->as_u64(), 998u);
    EXPECT_EQ(o.find("k0"), nullptr);
}

TEST(JsonValue, ReadObjectsMoveGrowAndShrinkOutOfTheirBlock) {
    // A read object keeps its members in its own block: taking them out, growing
    // past the block and giving them back must leave every member intact.
    const std::string long_text(40, 'x');
    auto v = parse_json_value(R"({"a":")" + long_text + R"(","b":[1,{"c":2}],"d":{"e":"f"}})").value();
    Object taken = std::move(*v.if_object());
    v = Value();  // the source block is gone
    EXPECT_EQ(taken.find("a")->as_str(), long_text);
    for (int i = 0; i < 20; ++i) taken.insert_or_assign("k" + std::to_string(i), Value(i));
    EXPECT_TRUE(taken.shift_remove("b"));
    EXPECT_TRUE(taken.swap_remove("a"));
    EXPECT_EQ(compact_text(Value(taken)).substr(0, 24), R"({"k19":19,"d":{"e":"f"},)");

    // Assigning a read object into one that was read too, with room to spare.
    auto target = parse_json_value(R"({"p":1,"q":2,"r":3})").value();
    auto source = parse_json_value(R"({"s":")" + long_text + R"("})").value();
    *target.if_object() = std::move(*source.if_object());
    source = Value();
    EXPECT_EQ(compact_text(target), R"({"s":")" + long_text + R"("})");
    Object copy = *target.if_object();
    target = Value();
    EXPECT_EQ(copy.find("s")->as_str(), long_text);
}

TEST(JsonValue, ReadArraysMoveGrowAndShrinkOutOfTheirBlock) {
    // A read array keeps its elements in its own block, sized exactly: the
    // first push grows it out of the block, also when the pushed value is one
    // of its own elements.
    const std::string long_text(40, 'y');
    auto v = parse_json_value(R"([")" + long_text + R"(",[1,2],{"k":[true]},null])").value();
    Array* read = v.if_array();
    ASSERT_EQ(read->size(), read->capacity());
    read->push_back((*read)[0]);
    read->emplace_back(read->back());
    EXPECT_EQ(read->back().as_str(), long_text);

    Array taken = std::move(*v.if_array());
    v = Value();  // the source block is gone
    taken.insert(taken.begin() + 1, Value("in"));
    taken.erase(taken.begin() + 2, taken.begin() + 4);
    taken.insert(taken.end(), {Value(1), Value(2)});
    taken.resize(7);
    EXPECT_EQ(compact_text(Value(taken)),
              R"([")" + long_text + R"(","in",null,")" + long_text + R"(",")" + long_text + R"(",1,2])");
    taken.resize(2);
    taken.pop_back();
    EXPECT_EQ(taken, Array{Value(long_text)});

    // Assigning a read array into one that was read too, and copying it out.
    auto target = parse_json_value(R"([1,2,3])").value();
    auto source = parse_json_value(R"([")" + long_text + R"("])").value();
    *target.if_array() = std::move(*source.if_array());
    source = Value();
    Array copy = *target.if_array();
    target = Value();
    EXPECT_EQ(compact_text(Value(copy)), R"([")" + long_text + R"("])");
}

TEST(JsonValue, CopiesAreDeepAndGrowOutOfTheirBlock) {
    // A copy holds each container in one block of the exact size: short
    // strings, numbers and empty containers are copied as bytes, long strings
    // and large objects' indexes get their own.
    const std::string long_text(40, 'z');
    Value original = Value::object();
    auto& members = original.as_object_mut();
    for (int i = 0; i < 40; ++i) members.insert_or_assign("k" + std::to_string(i), Value(i));
    members.insert_or_assign("long " + long_text, Value(long_text));
    members.insert_or_assign("short", Value("s"));
    members.insert_or_assign("empty", Value::array());
    members.insert_or_assign("nested", Value(Array{Value(long_text), Value(Object{{"e", Value::object()}}), Value(-1)}));
    const std::string before = compact_text(original);

    Value copy = original;
    EXPECT_EQ(copy, original);
    auto& changed = copy.as_object_mut();
    EXPECT_EQ(changed.find("k39")->as_u64(), 39u);  // the copied index finds members
    EXPECT_EQ(changed.find("long " + long_text)->as_str(), long_text);
    for (int i = 40; i < 60; ++i) changed.insert_or_assign("k" + std::to_string(i), Value(i));
    EXPECT_TRUE(changed.shift_remove("k0"));
    changed["nested"].as_array_mut().push_back(Value(long_text));
    changed["empty"].as_array_mut().push_back(Value(1));
    changed["short"] = Value("t");
    EXPECT_EQ(changed.find("k59")->as_u64(), 59u);
    EXPECT_EQ(compact_text(original), before);

    original = Value();  // the copy owns all it holds
    EXPECT_EQ(changed.find("nested")->at(3)->as_str(), long_text);
    EXPECT_EQ(changed.size(), 63u);
}

TEST(JsonValue, ValuesTakenFromALargeDocumentOutliveIt) {
    // A large document keeps its strings and containers in shared chunks: the
    // parts taken out must stay whole when the rest goes, on another thread.
    std::string text = "[";
    for (int i = 0; i < 3000; ++i) {
        if (i) text += ',';
        text += R"({"name":"item number )" + std::to_string(i) +
                R"( with a long name","tags":["first tag text","second tag text"],"n":)" + std::to_string(i) + "}";
    }
    text += "]";
    ASSERT_GT(text.size(), std::size_t{128} * 1024);

    auto first = parse_json_value(text).value();
    auto second = parse_json_value(text).value();
    Value early = std::move((*first.if_array())[7]);
    Value late = std::move((*first.if_array())[2990]);
    String key_holder = (*second.if_array())[5].if_object()->at_index(0).first;  // a copy
    Object members = std::move(*(*second.if_array())[1500].if_object());
    std::thread a([doc = std::move(first)]() mutable { doc = Value(); });
    std::thread b([doc = std::move(second)]() mutable { doc = Value(); });
    a.join();
    b.join();

    EXPECT_EQ(early["name"].as_str(), "item number 7 with a long name");
    EXPECT_EQ(compact_text(late), R"({"name":"item number 2990 with a long name",)"
                                  R"("tags":["first tag text","second tag text"],"n":2990})");
    EXPECT_EQ(key_holder, "name");
    EXPECT_EQ(members.find("tags")->at(1)->as_str(), "second tag text");
    // Values that grow or are reassigned leave their blocks behind.
    early.as_object_mut().insert_or_assign("extra", Value("a value added after reading"));
    late.as_object_mut()["tags"].as_array_mut().push_back(Value("third tag text, added later"));
    members.insert_or_assign("name", Value("a new name that is long enough"));
    EXPECT_EQ(compact_text(early), R"({"name":"item number 7 with a long name","tags":["first tag text","second tag text"],)"
                                   R"("n":7,"extra":"a value added after reading"})");
    EXPECT_EQ(late["tags"].at(2)->as_str(), "third tag text, added later");
    EXPECT_EQ(members.find("name")->as_str(), "a new name that is long enough");
}
