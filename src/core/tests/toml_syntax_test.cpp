// The TOML document reads all of TOML 1.0, gives back every byte it read, and
// refuses what is not TOML with the line and column of the fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/toml/document.hpp"
#include "toml_reference.hpp"
#include "support/build_tree.hpp"

namespace kavex {
namespace {

namespace fs = std::filesystem;

// Binary mode hands line endings over unchanged. With text-mode translation, the byte-for-byte
// comparison with render() would not be made against the real file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(TomlSyntax, CorpusRoundTripsByteForByteAndReadsLikeToml) {
    std::size_t files = 0;
    // The iterator gives the entries of this one folder in no set order, so the trace below names
    // the file a failure belongs to.
    for (const auto& entry : fs::directory_iterator(kavex::test::in_source(KAVEX_TOML_DATA_DIR))) {
        const std::string text = slurp(entry.path());
        SCOPED_TRACE(entry.path().filename().string());
        auto doc = toml::parse_document(text);
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_EQ(doc->render(), text);
        // The copy has to render the same bytes by its own means, so a copied document loses none
        // of the spacing or comments of its source.
        toml::Document copy = *doc;
        EXPECT_EQ(copy.render(), text);
        auto ref = toml_reference::parse(text);
        ASSERT_TRUE(ref);
        std::string why;
        // Rendering the right bytes does not prove the values were understood, so the tree is also
        // compared with what the reference parser read. On a mismatch, why says where they differ.
        EXPECT_TRUE(toml_reference::same_meaning(doc->root(), *ref, why)) << why;
        ++files;
    }
    // An empty folder would pass the loop without a single check. This lower bound makes that a
    // failure.
    EXPECT_GE(files, 10u);
}

TEST(TomlSyntax, RefusesWithLineAndColumn) {
    // Positions count from 1, and columns count characters, not bytes. In k = "名" x the stray x is
    // at column 9, though the three-byte character puts it at byte 11. A fault at the end of the
    // text is placed one past the last character: x = 'never closed has 17 characters and reports
    // column 18.
    struct Case {
        std::string text;
        std::string message;  // the end of the error text
    };
    const Case cases[] = {
        {"a = 1\na = 2\n", "line 2, column 1: duplicate key"},
        {"a = 1\n\"a\" = 2\n", "line 2, column 1: duplicate key"},
        {"[t]\nx = 1\n[t]\n", "line 3, column 1: this table is already defined"},
        {"[t.u]\n[t]\n[t]\n", "line 3, column 1: this table is already defined"},
        {"a.b = 1\n[a]\n", "line 2, column 1: this table is already defined"},
        {"[a]\nb.c = 1\n[a.b]\n", "line 3, column 1: this table is already defined"},
        {"[a.b]\n[a]\nb.c = 1\n", "line 3, column 1: dotted keys cannot add to a table defined elsewhere"},
        {"a = {}\n[a.b]\n", "line 2, column 1: a key on the way to this table already holds a value"},
        {"a = { b = 1 }\na.c = 2\n", "line 2, column 1: a key on the way already holds a value"},
        {"a = 1\n[[a]]\n", "line 2, column 1: this array of tables is already defined as something else"},
        {"[[a]]\n[a]\n", "line 2, column 1: this table is already defined"},
        {"a = [1]\n[[a]]\n", "line 2, column 1: this array of tables is already defined as something else"},
        {"x = \"\\q\"\n", "line 1, column 6: invalid escape in a string"},
        {"x = \"\\uD800\"\n", "line 1, column 6: invalid unicode escape"},
        {"x = \"open\n", "line 1, column 10: control character in a string"},
        {"x = 'never closed", "line 1, column 18: unterminated string"},
        {"x = 012\n", "line 1, column 5: leading zeros are not allowed"},
        {"x = 9223372036854775808\n", "line 1, column 5: integer out of range"},
        {"x = 1e2_3_4_5\n", "line 1, column 5: float out of range"},
        {"x = 1979-02-29\n", "line 1, column 5: invalid date or time"},
        {"x = 07:32\n", "line 1, column 5: invalid date or time"},
        {"x = 1 2\n", "line 1, column 7: expected the end of the line after a value"},
        {"x = { a = 1, }\n", "line 1, column 14: an inline table may not end with a comma"},
        {"x = { a = 1\n}\n", "line 1, column 12: expected \",\" or \"}\" in an inline table"},
        {"# bell \x07\n", "line 1, column 8: control character in a comment"},
        {"a = 1\rb = 2\n", "line 1, column 6: expected the end of the line"},
        {"名 = \"v\"\n", "line 1, column 1: expected a key"},
        {"k = \"名\" x\n", "line 1, column 9: expected the end of the line after a value"},
        {"k = \"ok\"\nbad = \xff\xfe\n", "line 2, column 7: the text is not UTF-8"},
        {"x = [1 2]\n", "line 1, column 8: expected \",\" or \"]\" in an array"},
        {"x = \"\"\"a\"\"\"\"\"\"\n", "line 1, column 9: too many quotes at the end of a string"},
        {"[a\n", "line 1, column 3: expected \"]\" after the key"},
        {"= 1\n", "line 1, column 1: expected a key"},
        {"x\n", "line 1, column 2: expected \"=\" after the key"},
        {"x = \n", "line 1, column 5: expected a value"},
    };
    for (const auto& c : cases) {
        auto doc = toml::parse_document(c.text);
        ASSERT_FALSE(doc) << c.text;
        // Every syntax fault carries the same code, so the message alone tells one from another.
        EXPECT_EQ(doc.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        const std::string& m = doc.error().message();
        // The two ends of the message are checked apart: the common prefix here, then the position
        // and reason of the row.
        EXPECT_TRUE(m.starts_with("TOML parse error at ")) << m;
        EXPECT_TRUE(m.ends_with(c.message)) << c.text << " gave " << m;
        // toml++ agrees that none of these is TOML.
        EXPECT_FALSE(toml_reference::parse(c.text)) << c.text;
    }
}

TEST(TomlSyntax, NestingIsCappedAndLongLinesAreLinear) {
    // Builds one value wrapped n times. With n = 2, brackets give x = [[1]] and braces give x = {
    // a = { a = 1 } }. Each brace level needs a key of its own, hence the longer opening piece.
    auto nested = [](int n, char open, char close, std::string_view inner) {
        std::string s = "x = ";
        for (int i = 0; i < n; ++i) s += open == '{' ? "{ a = " : std::string(1, open);
        s += inner;
        for (int i = 0; i < n; ++i) s += close == '}' ? " }" : std::string(1, close);
        return s + "\n";
    };
    // 200 levels must stay readable for both kinds, while 300 inline tables are already refused
    // below, so the cap for tables lies between the two.
    EXPECT_TRUE(toml::parse_document(nested(200, '[', ']', "1")));
    EXPECT_TRUE(toml::parse_document(nested(200, '{', '}', "1")));
    // The 100000-level array must come back as an ordinary error. A parser that recursed once per
    // level without a cap could run out of stack here instead.
    for (const std::string& deep : {nested(100000, '[', ']', "1"), nested(300, '{', '}', "1")}) {
        auto doc = toml::parse_document(deep);
        ASSERT_FALSE(doc);
        EXPECT_TRUE(doc.error().message().ends_with("values nested too deeply")) << doc.error().message();
    }
    // The finished key has 100001 parts. Dotted keys nest tables without any bracket, so they need
    // a cap of their own, both before an equals sign and in a table header.
    std::string dotted = "a";
    for (int i = 0; i < 100000; ++i) dotted += ".a";
    auto keys = toml::parse_document(dotted + " = 1\n");
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().message().ends_with("keys nested too deeply"));
    auto header = toml::parse_document("[" + dotted + "]\n");
    ASSERT_FALSE(header);

    // Four megabytes on one line: a string reads and renders back, garbage is refused at its column.
    std::string big = "blob = \"" + std::string(4 << 20, 'x') + "\"\n";
    auto doc = toml::parse_document(big);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->render(), big);
    // The reported column is where the value starts, not where the run of dashes ends. The reason
    // after the colon is left open.
    std::string garbage = "k = " + std::string(4 << 20, '-') + "\n";
    auto refused = toml::parse_document(garbage);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("TOML parse error at line 1, column 5:"));
}

TEST(TomlSyntax, PlainViewKeepsKindsAndOrder) {
    auto doc = toml::parse_document(
        "z = 1\na = 1.0\nm = [1, \"s\", { k = true }]\nd = 1979-05-27 07:32:00z\n[t]\ny = 2\nb.c = 3\n[[arr]]\nq = 'w'\n");
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::Value(toml::to_json(doc->root())["z"]), json::Value(1));
    EXPECT_EQ(toml::to_json(doc->root())["a"], json::Value(1.0));
    // 1.0 and 1 are equal as numbers but stay different kinds, so a float does not turn into an
    // integer in the plain view.
    EXPECT_FALSE(toml::to_json(doc->root())["a"] == json::Value(1));
    // The source has a space between date and time and a small z. The plain view writes the one
    // form with T and Z.
    EXPECT_EQ(toml::to_json(doc->root())["d"], json::Value("1979-05-27T07:32:00Z"));
    // Joins the keys of one object in their stored order, each followed by a comma. The value must
    // be an object, since the result of if_object() is used unchecked.
    auto keys = [](const json::Value& v) {
        std::string out;
        for (const auto& [k, _] : *v.if_object()) out += k + ",";
        return out;
    };
    // Default order is the order of first appearance, with tables and arrays of tables taking
    // their place among the plain keys.
    EXPECT_EQ(keys(toml::to_json(doc->root())), "z,a,m,d,t,arr,");
    EXPECT_EQ(keys(toml::to_json(doc->root(), toml::KeyOrder::Sorted)), "a,arr,d,m,t,z,");
    // Sorting reaches into nested tables: t is written as y, then b.c, and comes out as b, y.
    EXPECT_EQ(keys(toml::to_json(doc->root(), toml::KeyOrder::Sorted)["t"]), "b,y,");
    EXPECT_EQ(toml::to_json(*doc->root().get("arr")), json::Value(json::Array{json::Object{{"q", "w"}}}));
    EXPECT_EQ((*toml::to_json(doc->root())["m"].at(2))["k"], json::Value(true));

    struct Case {
        std::string a, b;
        bool equal;
    };
    // Equality goes by meaning, not spelling. Key order and the way a table is written do not
    // count, nor does the sign of nan, which here equals itself. Array order counts, so does
    // integer against float, and an extra key on one side makes two tables differ.
    const Case cases[] = {
        {"x = { b = 1, a = 2 }", "[x]\na = 2\nb = 1", true},
        {"x = 1", "x = 1.0", false},
        {"x = 0x10", "x = 16", true},
        {"x = 'text'", "x = \"\"\"text\"\"\"", true},
        {"x = [1, 2]", "x = [2, 1]", false},
        {"[[x]]\na = 1", "x = [{ a = 1 }]", true},
        {"x.y.z = nan", "[x.y]\nz = -nan", true},
        {"x = 1979-05-27T07:32:00Z", "x = 1979-05-27 07:32:00z", true},
        {"x = { a = 1 }", "x = { a = 1, b = 2 }", false},
    };
    for (const auto& c : cases) {
        auto a = toml::parse_document(c.a), b = toml::parse_document(c.b);
        // Both texts must parse before the next line reads x from each of them.
        ASSERT_TRUE(a && b) << c.a << " / " << c.b;
        EXPECT_EQ(toml::plain_equal(*a->root().get("x"), *b->root().get("x")), c.equal) << c.a << " / " << c.b;
    }
}

}  // namespace
}  // namespace kavex
