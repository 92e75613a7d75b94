/*
 * Checks the reading side of the JSONC code at each layer: tokens, values, decoded names and whole
 * documents. The fixture files must come through tokenizing, parsing and rendering without losing
 * a byte, while tables of short inputs pin what is accepted and what is refused. Reader results
 * are compared as compact JSON, with "ERR" for a refusal, and refused documents must all give the
 * same error. The last test covers the nesting limit, both for parsed text and for values an edit
 * puts in.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/jsonc/document.hpp"
#include "support/build_tree.hpp"

using namespace kavex;
using namespace kavex::jsonc;

namespace {

const std::filesystem::path kDataDir = kavex::test::in_source(KAVEX_JSONC_DATA_DIR);

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compact JSON keeps integers and floats apart, so 5. shows as 5.0 and +1 as 1. It cannot tell
// infinities, NaN and null from one another, as all of them are written as null.
std::string read_outcome(std::string_view text) {
    auto v = parse_json5_value(text);
    if (!v) return "ERR";
    return json::compact_text(*v);
}

// Compares the message as literal text, so changing the wording in the code breaks these tests on
// purpose or not.
void expect_refusal(const KavexError& e) {
    EXPECT_EQ(e.code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(e.message(), "JSONC 配置无效或无法保留原结构，已停止写入。");
    EXPECT_TRUE(e.params().empty());
}

// The object itself is one level, so nested(n) is n + 1 levels deep.
std::string nested(std::size_t arrays) {
    return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

}  // namespace

TEST(JsoncSyntax, CorpusRendersBackByteForByte) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kDataDir)) {
        if (entry.path().filename().string().starts_with(".")) continue;
        SCOPED_TRACE(entry.path().filename().string());
        const std::string text = read_file(entry.path());
        // read_file gives an empty string for a file it cannot open, and that must not pass as a
        // fixture that renders back correctly.
        ASSERT_FALSE(text.empty());
        ++files;

        auto tokens = tokenize_json5(text);
        ASSERT_TRUE(tokens.has_value());
        std::size_t at = 0;
        for (const Token& t : *tokens) {
            // Tokens have to cover the text without gap or overlap, blanks and comments included:
            // each starts where the one before ended and the last ends at the text's size.
            // Rendering byte for byte relies on nothing being skipped.
            EXPECT_EQ(t.start, at);
            at = t.end;
        }
        EXPECT_EQ(at, text.size());
        EXPECT_EQ(tokens->back().kind, TokenKind::End);

        auto doc = parse_jsonc(text);
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ(render_jsonc_tree(doc->tree), text);
        auto checked = render_jsonc_checked(*doc);
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(*checked, text);
        // An edit to an equal value must report no change and leave the tree as it was, which the
        // second render confirms.
        auto same = edit_jsonc_in_place(*doc, json::Value(doc->current));
        ASSERT_TRUE(same.has_value());
        EXPECT_FALSE(*same);
        EXPECT_EQ(render_jsonc_tree(doc->tree), text);
    }
    // Without a count, a directory with no fixtures in it would let the loop pass without checking
    // anything.
    EXPECT_GE(files, 8u);
}

TEST(JsoncSyntax, CorpusValues) {
    auto showcase = parse_jsonc(read_file(kDataDir / "json5_showcase.json5"));
    ASSERT_TRUE(showcase.has_value());
    // The result has to be exact in number kind as well as value: negative zero is a float,
    // because an integer cannot hold its sign, and a number above the 64-bit range becomes a
    // double. Keywords such as null and NaN are ordinary names when they stand before a colon.
    EXPECT_EQ(json::compact_text(showcase->current),
              R"({"unquoted":"and you can quote me on that","singleQuotes":"I can use \"double quotes\" here",)"
              R"("lineBreaks":"Look, Mom! No \\n's!","hexadecimal":912559,"upperHex":12648430,"negativeHex":-31,)"
              R"("leadingDecimalPoint":0.8675309,"andTrailing":8675309.0,"positiveSign":1,"negativeZero":-0.0,)"
              R"("exponent":6.02e23,"small":1e-7,"plain":12.5,"infinities":[null,null,null],"notANumber":null,)"
              R"("big":1.8446744073709552e19,"backwardsCompatible":"with JSON",)"
              R"("escapes":"Aé\u0000\u000b'\"/q 😀","$dollar_and_under":null,"_x":true,"abc":false,)"
              R"("true":"keywords name members too","null":1,"NaN":2,"trailing":[1,2,3],)"
              R"("nested":{"a":{"b":{"c":[[],{},[{}]]}}}})");

    auto tabs = parse_jsonc(read_file(kDataDir / "crlf_tabs.jsonc"));
    ASSERT_TRUE(tabs.has_value());
    EXPECT_EQ(json::compact_text(tabs->current),
              R"({"provider":{"relay":{"baseURL":"https://relay.example/v1","models":["gpt-5","gpt-5-mini"]}},)"
              R"("model":"relay/gpt-5","limits":{"rpm":60,"ratio":0.5,"cap":null,"floor":null,"odd":null}})");

    auto unicode = parse_jsonc(read_file(kDataDir / "bom_unicode.jsonc"));
    ASSERT_TRUE(unicode.has_value());
    // The value begins with "name" as usual, so a byte order mark is not taken into the first
    // name. U+2028 is written raw, not as an escape.
    EXPECT_EQ(json::compact_text(unicode->current),
              "{\"name\":\"中转服务\",\"sep\":\"line\u2028separator\",\"emoji\":\"\U0001F600\",\"ws\":1}");
}

TEST(JsoncSyntax, Json5Reader) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"{a:1}", R"({"a":1})"},
        {"{'a':\"b\", \"c\":'d'}", R"({"a":"b","c":"d"})"},
        {"[0x10, -0x10, 0XfF, +0x1]", "[16,-16,255,1]"},
        {"[.5, 5., +1, -0, +0, 1e2, 1.0, -.5e-1, 1.e1]", "[0.5,5.0,1,-0.0,0,100.0,1.0,-0.05,10.0]"},
        {"[Infinity, -Infinity, NaN, +NaN, 1e400, -1e400]", "[null,null,null,null,null,null]"},
        {"[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
         "[18446744073709551615,1.8446744073709552e19,-9223372036854775808,-9.223372036854776e18]"},
        {"[0xFFFFFFFFFFFFFFFF, 0x10000000000000000, -0x8000000000000000]",
         "[18446744073709551615,1.8446744073709552e19,-9223372036854775808]"},
        {"['\\x41\\u00e9', 'a\\\nb', 'a\\\r\nb', '\\0', \"\\uD83D\\uDE00\", '\\q\\/']", R"(["Aé","ab","ab","\u0000","😀","q/"])"},
        {"\"a\tb\u2028c\"", "\"a\\tb\u2028c\""},
        {"{a:1,b:2,a:3}", R"({"a":3,"b":2})"},
        {"{true:1, null:2, Infinity:3, NaN:4, false:5}", R"({"true":1,"null":2,"Infinity":3,"NaN":4,"false":5})"},
        {"{\\u0061b:1, $:2, _a1:3, 名前:4}", R"({"ab":1,"$":2,"_a1":3,"名前":4})"},
        {"\xEF\xBB\xBF\v\f\u00a0\u3000{}\u2028\u2029", "{}"},
        {"/* a */ // b\n{} // c", "{}"},
        // Refusals.
        {"", "ERR"},
        {"  // only a comment", "ERR"},
        {"{", "ERR"},
        {"{a}", "ERR"},
        {"{a:}", "ERR"},
        {"{,}", "ERR"},
        {"[,]", "ERR"},
        {"[1,,2]", "ERR"},
        {"[1 2]", "ERR"},
        {"{a:1 b:2}", "ERR"},
        {"{a:1,,}", "ERR"},
        {"01", "ERR"},
        {"1a", "ERR"},
        {"0x", "ERR"},
        {"0xg", "ERR"},
        {".", "ERR"},
        {"1.e", "ERR"},
        {"1e+", "ERR"},
        {"- 1", "ERR"},
        {"-/**/1", "ERR"},
        {"--1", "ERR"},
        {"+'a'", "ERR"},
        {"-null", "ERR"},
        {"+[1]", "ERR"},
        {"'\\1'", "ERR"},
        {"'\\01'", "ERR"},
        {"'\\x4'", "ERR"},
        {"'\\u12'", "ERR"},
        {"'\\uD83D'", "ERR"},
        {"'\\uD83Dx'", "ERR"},
        {"'\\uDE00'", "ERR"},
        {"'a\nb'", "ERR"},
        {"'a\rb'", "ERR"},
        {"'unterminated", "ERR"},
        {"'trailing backslash\\", "ERR"},
        {"/* open {}", "ERR"},
        {"/ {}", "ERR"},
        {"{a:b}", "ERR"},
        {"{1:2}", "ERR"},
        {"{\\u0031:1}", "ERR"},
        {"{a\\u0020b:1}", "ERR"},
        {"{\\uD800:1}", "ERR"},
        {"{a\\x41:1}", "ERR"},
        {"{} /* \xff */", "ERR"},
        {"{\"\xc3\":1}", "ERR"},
        {"{} x", "ERR"},
        {"{} {}", "ERR"},
        {"undefined", "ERR"},
        {"#{}", "ERR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(read_outcome(c.input), c.expected);
    }
}

TEST(JsoncSyntax, TokenKinds) {
    // Writes the kinds as numbers in one string, so a mismatch shows the whole sequence. `code`
    // builds the expected string from the same enum, so renumbering the kinds does not break the
    // test.
    auto kinds = [](std::string_view text) {
        auto tokens = tokenize_json5(text);
        if (!tokens) return std::string("ERR");
        std::string out;
        for (const auto& t : *tokens) {
            if (!out.empty()) out += ' ';
            out += std::to_string(static_cast<int>(t.kind));
        }
        return out;
    };
    using K = TokenKind;
    auto code = [](std::initializer_list<K> ks) {
        std::string out;
        for (K k : ks) {
            if (!out.empty()) out += ' ';
            out += std::to_string(static_cast<int>(k));
        }
        return out;
    };
    // A sign is a token of its own, so -Infinity gives Minus and then Infinity. Numbers are split
    // by spelling: 1, 1.5, 1e3 and 0x1 are four different kinds.
    EXPECT_EQ(kinds("{a:'b',\"c\":[1,1.5,1e3,0x1,-Infinity,+NaN,true,false,null]}"),
              code({K::LeftBrace, K::Identifier, K::Colon, K::SingleString, K::Comma, K::DoubleString, K::Colon,
                    K::LeftBracket, K::Integer, K::Comma, K::Float, K::Comma, K::Exponent, K::Comma, K::Hex, K::Comma,
                    K::Minus, K::Infinity, K::Comma, K::Plus, K::NaN, K::Comma, K::True, K::Comma, K::False, K::Comma,
                    K::Null, K::RightBracket, K::RightBrace, K::End}));
    // U+2028 ends a line comment but is not part of it; it becomes the whitespace token before z.
    EXPECT_EQ(kinds(" \t/* x */\r\n// y\u2028z"),
              code({K::Whitespace, K::BlockComment, K::Whitespace, K::LineComment, K::Whitespace, K::Identifier,
                    K::End}));
    // A block comment ends at the first "*/"; what follows it is text again.
    EXPECT_EQ(kinds("/* a */ */"), "ERR");
    EXPECT_EQ(kinds("/**/"), code({K::BlockComment, K::End}));
    // The star of the opening mark cannot also serve the closing one, so this comment never ends.
    EXPECT_EQ(kinds("/*/"), "ERR");
    EXPECT_EQ(kinds("\xE2\x80"), "ERR");  // cut UTF-8
    EXPECT_EQ(kinds("truex \\u0074rue"), code({K::Identifier, K::Whitespace, K::Identifier, K::End}));

    // Multi-byte characters at the end of a line comment and inside tokens stay whole.
    const std::string text = "{\"名\": '値' // 注释\u2028}";
    auto tokens = tokenize_json5(text);
    ASSERT_TRUE(tokens.has_value());
    // Offsets count bytes, so a token boundary inside a multi-byte character would leave a piece
    // that is not valid UTF-8.
    for (const auto& t : *tokens) EXPECT_TRUE(json::valid_utf8(std::string_view(text).substr(t.start, t.end - t.start)));
}

TEST(JsoncSyntax, DecodeKey) {
    struct Case {
        std::string_view token;
        std::string_view decoded;  // "ERR" for a refusal
    };
    // The text must be exactly one name token and nothing more: even a space after "a" is refused.
    // Keywords are accepted, numbers are not, and a quoted empty name is valid while empty text is
    // not.
    const Case cases[] = {
        {"abc", "abc"},           {"\"a\\u0062\"", "ab"}, {"'it\\'s'", "it's"}, {"\\u0061", "a"},
        {"'\"'", "\""},           {"null", "null"},       {"NaN", "NaN"},       {"\"\"", ""},
        {"1", "ERR"},             {"\"a\" ", "ERR"},      {"a b", "ERR"},       {"", "ERR"},
        {"\"x", "ERR"},           {"{", "ERR"},           {"a:1,b", "ERR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.token));
        auto d = decode_jsonc_key(c.token);
        EXPECT_EQ(d ? *d : std::string("ERR"), c.decoded);
    }
}

TEST(JsoncSyntax, ParseRefusesWhatIsNoObject) {
    // Some of these are valid values whose top is not an object, others cannot be read at all;
    // both end in the same refusal.
    for (std::string_view text : {"", "   ", "[]", "[{}]", "\"text\"", "1", "null", "// c\n", "{\"a\":1", "{} []"}) {
        SCOPED_TRACE(std::string(text));
        auto doc = parse_jsonc(text);
        ASSERT_FALSE(doc.has_value());
        expect_refusal(doc.error());
    }
}

TEST(JsoncSyntax, NestingIsCappedAt256Levels) {
    // The top object is the first level.
    EXPECT_TRUE(parse_jsonc(nested(255)).has_value());
    auto deep = parse_jsonc(nested(256));
    ASSERT_FALSE(deep.has_value());
    expect_refusal(deep.error());
    // Far beyond the cap the refusal comes before the stack could run out.
    EXPECT_FALSE(parse_jsonc(nested(1'000'000)).has_value());
    EXPECT_FALSE(parse_json5_value(std::string(1'000'000, '[')).has_value());

    // A value added by an edit counts its depth from where it lands.
    auto doc = parse_jsonc(R"({"o": {}})");
    ASSERT_TRUE(doc.has_value());
    // The empty array is the first level and the loop adds levels - 1 around it.
    auto wrap = [](std::size_t levels) {
        json::Value v = json::Value::array();
        for (std::size_t i = 1; i < levels; ++i) v = json::Value(json::Array{std::move(v)});
        return v;
    };
    json::Value fits = doc->current;
    // The top object is level 1, "o" level 2 and "x" starts at 3, so 254 arrays end exactly at
    // 256.
    fits.as_object_mut()["o"].as_object_mut()["x"] = wrap(254);  // levels 3 to 256
    ASSERT_TRUE(edit_jsonc_in_place(*doc, fits).has_value());
    ASSERT_TRUE(render_jsonc_checked(*doc).has_value());

    auto doc2 = parse_jsonc(R"({"o": {}})");
    json::Value too_deep = doc2->current;
    // One array more reaches level 257. The edit itself must refuse, as its result could not be
    // parsed again.
    too_deep.as_object_mut()["o"].as_object_mut()["x"] = wrap(255);
    auto refused = edit_jsonc_in_place(*doc2, too_deep);
    ASSERT_FALSE(refused.has_value());
    expect_refusal(refused.error());
}
