#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace kavex;

TEST(Text, TakeCharsNeverSplitsACharacter) {
    const std::string five = "a\xc3\xa9" "bcd";  // the second character is two bytes
    EXPECT_EQ(take_chars(five, 2), "a\xc3\xa9");
    EXPECT_EQ(take_chars(five, 9), five);
    EXPECT_EQ(take_chars(five, 0), "");
    EXPECT_EQ(take_chars("\xe4\xb8\xad\xf0\x9f\x98\x80x", 2), "\xe4\xb8\xad\xf0\x9f\x98\x80");
    EXPECT_EQ(utf8_length("\xe4\xb8\xad\xf0\x9f\x98\x80x"), 3u);
}

TEST(Text, SplitContainsTrimmed) {
    struct Row {
        const char* list;
        const char* value;
        bool found;
    };
    const Row rows[] = {
        {"a, b ,c", "b", true},
        {"a, b ,c", "B", false},
        {"a,,c", "", true},
        {"", "", true},
        {"a,", "", true},
        {"a,b", "", false},
        {"gpt-4o,\xe3\x80\x80gpt-5\xc2\xa0", "gpt-5", true},  // ideographic and no-break spaces
        {"\xe2\x80\x8bgpt-5", "gpt-5", false},                 // a zero-width space is no white space
        {"a b", "a b", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(split_contains_trimmed(row.list, ',', row.value), row.found) << row.list << " / " << row.value;
}

// The byte order is fixed whatever the machine's, and what the text held
// before is kept.
TEST(Text, AppendLe64PutsTheLeastSignificantByteFirst) {
    std::string out = "x";
    append_le64(out, 0x0102030405060708ull);
    append_le64(out, 0);
    append_le64(out, ~0ull);
    EXPECT_EQ(out, std::string("x\x08\x07\x06\x05\x04\x03\x02\x01", 9) + std::string(8, '\0') +
                       std::string(8, '\xff'));
}

TEST(Text, ConcatMapStringsInKeyOrder) {
    EXPECT_EQ(concat_map_strings({}), "");
    EXPECT_EQ(concat_map_strings({{"b", "2"}, {"a", "1"}, {"B", "0"}}), "012");
}

TEST(Text, FullLowercaseKeepsContextRules) {
    EXPECT_EQ(*kavex::unicode_lowercase("/Home/ΟΔΟΣ/ÄB.JSON"), "/home/οδος/äb.json");
    EXPECT_EQ(*kavex::unicode_lowercase("İ"), "i\xCC\x87");
    EXPECT_EQ(*kavex::unicode_lowercase(""), "");
    EXPECT_EQ(kavex::unicode_lowercase("\xFF"), std::nullopt);
}

TEST(Text, AsciiIequalsFoldsOnlyAsciiLetters) {
    // Every length from 0 to 20 (the short, four-to-seven and word paths, and
    // a word's overlapping rest), a difference at each position in turn, and
    // the pairs that differ by the case bit without being letters of ASCII.
    struct Pair {
        char a, b;
        bool equal;
    } pairs[] = {
        {'a', 'A', true},     {'z', 'Z', true},      {'m', 'm', true},      {'@', '`', false},
        {'[', '{', false},    {'^', '~', false},     {'_', '\x7f', false},  {'\xc1', '\xe1', false},
        {'\xda', '\xfa', false}, {'a', 'b', false},  {'0', '0', true},      {'\x00', ' ', false},
    };
    for (std::size_t n = 0; n <= 20; ++n) {
        std::string base;
        for (std::size_t i = 0; i < n; ++i) base += static_cast<char>('a' + i % 26);
        EXPECT_TRUE(ascii_iequals(base, base)) << n;
        EXPECT_FALSE(ascii_iequals(base, base + "x")) << n;
        for (std::size_t at = 0; at < n; ++at)
            for (const auto& p : pairs) {
                std::string a = base, b = base;
                a[at] = p.a;
                b[at] = p.b;
                EXPECT_EQ(ascii_iequals(a, b), p.equal) << n << " at " << at << " " << int(p.a) << "/" << int(p.b);
                EXPECT_EQ(ascii_iequals(b, a), p.equal) << n << " at " << at;
            }
    }
    EXPECT_TRUE(ascii_iequals("Content-Length", "content-length"));
    EXPECT_TRUE(ascii_iequals("X-GOOG-API-KEY", "x-goog-api-key"));
    EXPECT_FALSE(ascii_iequals("Content-Lengt[", "content-lengt{"));
}
