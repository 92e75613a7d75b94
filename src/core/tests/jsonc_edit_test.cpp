/*
 * Checks that editing JSONC text changes only the bytes it has to. A test parses text into a
 * document, copies its `current` value, changes the copy and passes it to edit_jsonc_in_place,
 * which brings the tree in line with it; render_jsonc_checked then gives the text to compare. The
 * document also keeps `initial`, the value as first parsed, which serves as the target for undoing
 * an edit. Later tests look at the parts below this: layout detection, fragments, name counting
 * and refusals.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// Binary mode matters: on Windows, text mode would turn CRLF into LF and the CRLF fixture would
// lose what it tests. A file that cannot be opened gives an empty string, with no error here.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Bad JSON marks the test as failed but does not stop it; the caller goes on with a null value.
json::Value J(std::string_view text) {
    auto v = json::parse_json_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

using Edit = std::function<void(json::Value&)>;

// The JSON text is parsed once, when the edit is built, and the lambda owns the result. The same
// edit can therefore run on several documents, as the EdgeCases loop does.
Edit set(std::string key, std::string_view json_text) {
    return [key, v = J(json_text)](json::Value& root) { root.as_object_mut().insert_or_assign(key, v); };
}
Edit set_in(std::string outer, std::string key, std::string_view json_text) {
    return [outer, key, v = J(json_text)](json::Value& root) {
        root.as_object_mut()[outer].as_object_mut().insert_or_assign(key, v);
    };
}
Edit drop(std::string key) {
    return [key](json::Value& root) { root.as_object_mut().shift_remove(key); };
}
// Edits run in list order on the same root, so a rename is a drop followed by a set. They are
// copied into a vector because the array behind an initializer_list does not outlive the call.
Edit all(std::initializer_list<Edit> edits) {
    return [list = std::vector<Edit>(edits)](json::Value& root) {
        for (const auto& e : list) e(root);
    };
}

// `changed` stays false on every error path, so a refusal fails both the text check and the
// changed check.
struct EditOutcome {
    std::string text;  // rendered text, or "ERR"
    bool changed = false;
};

// Each step that can refuse has its own text ("ERR parse", "ERR", "ERR render"), so a failed
// comparison shows where the run stopped. The wanted value starts as a copy of `current`, so the
// edit function accounts for every difference.
EditOutcome run_edit(std::string_view input, const Edit& edit) {
    auto doc = parse_jsonc(input);
    if (!doc) return {"ERR parse"};
    json::Value wanted = doc->current;
    edit(wanted);
    auto changed = edit_jsonc_in_place(*doc, wanted);
    if (!changed) return {"ERR"};
    auto text = render_jsonc_checked(*doc);
    if (!text) return {"ERR render"};
    return {*text, *changed};
}

}  // namespace

// Pins the spacing rules for adding, removing and replacing. A removed member takes its value and
// one comma with it, but the blanks and comments around it stay: dropping "b" from three lines
// leaves a line holding only the indent. A new last member goes right after the old last value,
// ahead of any comment that follows, which is why "// last" ends up behind "b". If the container
// had a trailing comma, the new member gets one too.
TEST(JsoncEdit, EdgeCases) {
    // `edit` runs twice for each row, once in run_edit and once in the round trip, so it must not
    // change its own state.
    struct Case {
        const char* what;
        std::string_view input;
        Edit edit;
        std::string_view expected;
    };
    // In "[1, 2, 3]" cut to "[1, 2]", the 3 and the comma before it go, but the space between them
    // stays, giving "[1, 2 ]". Adding on a single line puts in a comma and no space, so "[1, 2]"
    // becomes "[1, 2,3]". A new object or array that is not empty is spread over lines even in a
    // single-line parent, with two spaces more than the indent of the place it lands in.
    const Case cases[] = {
        {"value change keeps comma and comment", "{\n  \"a\": 1, // one\n  \"b\": true\n}", set("a", "2"),
         "{\n  \"a\": 2, // one\n  \"b\": true\n}"},
        {"append after last member with a line comment", "{\n  \"a\": 1 // last\n}", set("b", "2"),
         "{\n  \"a\": 1,\n  \"b\": 2 // last\n}"},
        {"append keeps a trailing comma", "{\n  \"a\": 1,\n}", set("b", "2"), "{\n  \"a\": 1,\n  \"b\": 2,\n}"},
        {"append to a single-line object", "{\"a\": 1}", set("b", "2"), "{\"a\": 1,\"b\": 2}"},
        {"append to {}", "{}", set("a", "1"), "{\"a\": 1}"},
        {"append to braces on two lines", "{\n}", set("a", "1"), "{\n  \"a\": 1\n}"},
        {"append to { }", "{ }", set("a", "1"), "{\"a\": 1 }"},
        {"CRLF in new line breaks", "{\r\n  \"a\": 1\r\n}", set("o", R"({"x": [1]})"),
         "{\r\n  \"a\": 1,\r\n  \"o\": {\r\n    \"x\": [\r\n      1\r\n    ]\r\n  }\r\n}"},
        {"LF file stays LF", "{\n  \"a\": 1\n}", set("o", R"({"x": 1})"), "{\n  \"a\": 1,\n  \"o\": {\n    \"x\": 1\n  }\n}"},
        {"remove the middle of three", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}", drop("b"),
         "{\n  \"a\": 1,\n  \n  \"c\": 3\n}"},
        {"remove the last without trailing comma", "{\n  \"a\": 1,\n  \"b\": 2\n}", drop("b"),
         "{\n  \"a\": 1\n  \n}"},
        {"remove the last with trailing comma", "{\n  \"a\": 1,\n  \"b\": 2,\n}", drop("b"),
         "{\n  \"a\": 1,\n  \n}"},
        {"remove the first", "{\n  \"a\": 1,\n  \"b\": 2\n}", drop("a"), "{\n  \n  \"b\": 2\n}"},
        {"remove the only member, single line", "{ \"a\": 1 }", drop("a"), "{  }"},
        {"remove the only member with trailing comma", "{\n  \"a\": 1,\n}", drop("a"), "{\n  \n}"},
        {"comments before and after a removed member stay", "{\n  // about a\n  \"a\": 1, // a's\n  \"b\": 2\n}",
         drop("a"), "{\n  // about a\n   // a's\n  \"b\": 2\n}"},
        {"shorten a single-line array", "{\"l\": [1, 2, 3]}", set("l", "[1, 2]"), "{\"l\": [1, 2 ]}"},
        {"lengthen a single-line array", "{\"l\": [1, 2]}", set("l", "[1, 2, 3]"), "{\"l\": [1, 2,3]}"},
        {"empty an array", "{\"l\": [1, 2]}", set("l", "[]"), "{\"l\": [ ]}"},
        {"fill an empty array", "{\n  \"l\": []\n}", set("l", "[1, 2]"), "{\n  \"l\": [1,2]\n}"},
        {"lengthen a multi-line array", "{\n  \"l\": [\n    \"x\",\n    \"y\"\n  ]\n}", set("l", R"(["x", "y", "z"])"),
         "{\n  \"l\": [\n    \"x\",\n    \"y\",\n    \"z\"\n  ]\n}"},
        {"change inside an array element", "{\"l\": [{\"a\": 1}, {\"a\": 2}]}", set("l", R"([{"a": 1}, {"a": 3}])"),
         "{\"l\": [{\"a\": 1}, {\"a\": 3}]}"},
        {"identifier and single-quoted names keep their quoting", "{a: 1, 'b': 2}",
         all({set("a", "3"), set("b", "4"), set("c", "5")}), "{a: 3, 'b': 4,\"c\": 5}"},
        {"new names are escaped", "{}", set("a\"b\\c", "1"), "{\"a\\\"b\\\\c\": 1}"},
        {"nested object under a tab", "{\n\t\"a\": 1\n}", set("o", R"({"x": 1})"),
         "{\n\t\"a\": 1,\n\t\"o\": {\n\t  \"x\": 1\n\t}\n}"},
        {"append in a nested tab-indented object", "{\n\t\"o\": {\n\t\t\"x\": 1\n\t}\n}", set_in("o", "y", "2"),
         "{\n\t\"o\": {\n\t\t\"x\": 1,\n\t\t\"y\": 2\n\t}\n}"},
        {"indent found after a comma", "{\"a\": 1,\n    \"b\": 2}", set("c", "3"), "{\"a\": 1,\n    \"b\": 2,\n    \"c\": 3}"},
        {"multi-line without found indent uses parent plus two", "{\"a\"\n: 1}", set("b", "2"),
         "{\"a\"\n: 1,\n  \"b\": 2}"},
        {"name given twice does not block other edits", "{\"a\": 1, \"a\": 2, \"b\": 3}", set("b", "4"),
         "{\"a\": 1, \"a\": 2, \"b\": 4}"},
        {"name given twice is removed twice", "{\"a\": 1, \"a\": 2, \"b\": 3}", drop("a"), "{  \"b\": 3}"},
        {"a renamed member moves to the end", "{\"a\": 1, \"c\": 2}", all({drop("a"), set("b", "3")}),
         "{ \"c\": 2,\"b\": 3}"},
        {"number replaced by an object lines up", "{\n  \"a\": 1,\n  \"b\": 2\n}", set("a", R"({"x": 1, "y": [true]})"),
         "{\n  \"a\": {\n    \"x\": 1,\n    \"y\": [\n      true\n    ]\n  },\n  \"b\": 2\n}"},
        {"comments inside a replaced value go", "{\n  \"a\": [1 /* c */, 2]\n}", set("a", "\"s\""),
         "{\n  \"a\": \"s\"\n}"},
        {"block comment before a member survives", "{\n  /* keep\n     me */ \"a\": 1\n}", set("a", "2"),
         "{\n  /* keep\n     me */ \"a\": 2\n}"},
        {"signed number replaced whole", "{\"a\": -1, \"b\": +0x10}", set("a", "1"), "{\"a\": 1, \"b\": +0x10}"},
        {"1 and 1.0 differ", "{\"a\": 1}", set("a", "1.0"), "{\"a\": 1.0}"},
        {"kind change array to object", "{\"a\": [1]}", set("a", R"({"k": []})"),
         "{\"a\": {\n    \"k\": []\n  }}"},
        {"gaps around a replaced node stay", "{\"a\" /* x */ : /* y */ 1 /* z */ }", set("a", "null"),
         "{\"a\" /* x */ : /* y */ null /* z */ }"},
        {"string with line separator stays raw", "{}", set("s", "\"a\u2028b\\n\""), "{\"s\": \"a\u2028b\\n\"}"},
    };
    // Each row is checked three ways: the edit alone, the edit and its inverse on one document,
    // and the inverse on a fresh parse of the expected text. SCOPED_TRACE adds the row's name to a
    // failure in any of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EditOutcome out = run_edit(c.input, c.edit);
        EXPECT_EQ(out.text, c.expected);
        EXPECT_TRUE(out.changed);

        // The edit and then its inverse on the same document give back the input bytes.
        auto doc = parse_jsonc(c.input);
        ASSERT_TRUE(doc.has_value());
        json::Value wanted = doc->current;
        c.edit(wanted);
        ASSERT_TRUE(edit_jsonc_in_place(*doc, wanted).has_value());
        // Undoing counts as a change, because the comparison is with `current`, which the first
        // edit moved. The result must match byte for byte: after "b" was dropped from the middle
        // of three, it has to return to the middle with its old line, not be appended at the end.
        auto back = edit_jsonc_in_place(*doc, doc->initial);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back);
        auto text = render_jsonc_checked(*doc);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.input);

        // The inverse on the written text reads back to the original value.
        auto written = parse_jsonc(c.expected);
        ASSERT_TRUE(written.has_value());
        ASSERT_TRUE(edit_jsonc_in_place(*written, J(json::compact_text(parse_jsonc(c.input)->current))).has_value());
        auto reverted = render_jsonc_checked(*written);
        ASSERT_TRUE(reverted.has_value());
        EXPECT_EQ(parse_jsonc(*reverted)->current, parse_jsonc(c.input)->current);
    }
}

// A fresh parse of the written text knows nothing of the first spelling. 'x' was replaced by "y"
// and so returns as "x"; .5 went through 7 and returns as 0.5. What neither edit touched keeps its
// bytes: the comment, the bare names, 0x2 and the trailing commas.
TEST(JsoncEdit, ScalarChangeAndBackOnTheWrittenTextRestoresTheBytes) {
    const std::string input = "{\n  // c\n  a: 'x', \"b\": [1, 0x2, {c: .5,},], d: null\n}";
    auto first = parse_jsonc(input);
    ASSERT_TRUE(first.has_value());
    json::Value changed = first->current;
    changed.as_object_mut()["a"] = "y";
    // Only a value inside the third array element differs, so the edit has to go down into the
    // array. Rewriting the whole array would turn 0x2 into 2 and drop the trailing commas.
    changed.as_object_mut()["b"].as_array_mut()[2].as_object_mut()["c"] = 7;
    ASSERT_TRUE(edit_jsonc_in_place(*first, changed).has_value());
    std::string written = *render_jsonc_checked(*first);
    EXPECT_EQ(written, "{\n  // c\n  a: \"y\", \"b\": [1, 0x2, {c: 7,},], d: null\n}");

    auto second = parse_jsonc(written);
    ASSERT_TRUE(second.has_value());
    // `initial` of the first document still holds the value as parsed, although that document has
    // been edited since.
    ASSERT_TRUE(edit_jsonc_in_place(*second, first->initial).has_value());
    // Replaced scalars come back in the writer's form, so only the quoting differs.
    EXPECT_EQ(*render_jsonc_checked(*second), "{\n  // c\n  a: \"x\", \"b\": [1, 0x2, {c: 0.5,},], d: null\n}");
}

// The expected text is the file with one stretch replaced, so any other byte the edit moved, such
// as a line break, a comment or a byte order mark, shows up as a difference.
TEST(JsoncEdit, DeepChangesInRealFilesTouchOnlyTheirBytes) {
    // `path` passes through objects only. To change something in an array, the row gives the whole
    // new array and `new_text` names the one part that may differ in the file.
    struct Case {
        const char* file;
        std::vector<std::string> path;
        std::string_view old_text;
        std::string_view new_json;
        std::string_view new_text;  // what replaces old_text
    };
    // In the args row just 8080 becomes 8081, though new_json repeats all three elements. A
    // replaced number takes the writer's form: 0x3C, which is 60, becomes the decimal 61. In the
    // last row a fourth element is appended, so "[{}]]" becomes "[{}],4]". Where a value alone
    // would not be unique, old_text includes the name, as in "enabled".
    const Case cases[] = {
        {"opencode.jsonc", {"provider", "relay", "options", "baseURL"}, "\"https://relay.example/v1\"",
         "\"https://relay2.example/v1\"", "\"https://relay2.example/v1\""},
        {"opencode.jsonc", {"mcp", "context7", "enabled"}, "\"enabled\": false", "true", "\"enabled\": true"},
        {"gemini_settings.json", {"mcpServers", "github", "timeout"}, "30000", "60000", "60000"},
        {"claude_desktop_config.json", {"mcpServers", "relay", "env", "RELAY_BASE_URL"}, "\"https://relay.example\"",
         "\"https://relay2.example\"", "\"https://relay2.example\""},
        {"crlf_tabs.jsonc", {"provider", "relay", "baseURL"}, "'https://relay.example/v1'", "\"https://r.example\"",
         "\"https://r.example\""},
        {"crlf_tabs.jsonc", {"limits", "rpm"}, "0x3C", "61", "61"},
        {"bom_unicode.jsonc", {"name"}, "\"中转服务\"", "\"新服务\"", "\"新服务\""},
        {"minified.json", {"mcpServers", "a", "args"}, "8080", "[\"a.js\",\"--port\",8081]", "8081"},
        {"json5_showcase.json5", {"nested", "a", "b", "c"}, "[{}]]", "[[], {}, [{}], 4]", "[{}],4]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.path.back());
        const std::string text = read_file(kDataDir / c.file);
        auto doc = parse_jsonc(text);
        ASSERT_TRUE(doc.has_value());
        json::Value wanted = doc->current;
        json::Value* at = &wanted;
        // The pointer moves down one object per key, so for {"limits", "rpm"} it ends on the rpm
        // value inside `wanted`, and the assignment below replaces just that.
        for (const auto& key : c.path) at = &at->as_object_mut()[key];
        *at = J(c.new_json);
        // value_or(false) turns a refusal into false, so this one check fails both when the edit
        // was refused and when it found nothing to change.
        ASSERT_TRUE(edit_jsonc_in_place(*doc, wanted).value_or(false));
        auto written = render_jsonc_checked(*doc);
        ASSERT_TRUE(written.has_value());

        std::string expected = text;
        auto pos = expected.find(c.old_text);
        ASSERT_NE(pos, std::string::npos);
        // old_text must occur exactly once, or the replacement could land in another place than
        // the edit did. Searching from pos + 1 also finds a second match that overlaps the first.
        ASSERT_EQ(expected.find(c.old_text, pos + 1), std::string::npos) << "ambiguous fixture";
        expected.replace(pos, c.old_text.size(), c.new_text);
        EXPECT_EQ(*written, expected);
    }
}

TEST(JsoncEdit, AddingAndRemovingInRealFiles) {
    // A new MCP server in the OpenCode file: its own lines, the file's indent, the trailing comma kept.
    const std::string text = read_file(kDataDir / "opencode.jsonc");
    auto doc = parse_jsonc(text);
    ASSERT_TRUE(doc.has_value());
    json::Value wanted = doc->current;
    wanted.as_object_mut()["mcp"].as_object_mut()["relay"] = J(R"({"type": "local", "command": ["relay-mcp"]})");
    // Adding and removing in the same object go through a single edit call, so the comma rules for
    // both apply at once.
    wanted.as_object_mut()["mcp"].as_object_mut().shift_remove("filesystem");
    ASSERT_TRUE(edit_jsonc_in_place(*doc, wanted).value_or(false));
    auto written = render_jsonc_checked(*doc);
    ASSERT_TRUE(written.has_value());
    // Everything ahead of the edited object must be unchanged. The two leading spaces belong to
    // the search text, so the compared part ends at the start of that line.
    const std::string_view before_mcp = std::string_view(text).substr(0, text.find("  \"mcp\""));
    EXPECT_TRUE(written->starts_with(before_mcp));
    // The line with only four spaces is what the removed first member leaves: the blanks before it
    // and the line break after its comma both stay.
    EXPECT_NE(written->find("  \"mcp\": {\n    \n    \"context7\": {"), std::string::npos) << *written;
    EXPECT_NE(written->find("      \"enabled\": false\n    },\n    \"relay\": {\n      \"type\": \"local\",\n"
                            "      \"command\": [\n        \"relay-mcp\"\n      ]\n    }\n  },\n"),
              std::string::npos)
        << *written;

    // The same on the CRLF file with tabs: new lines get CRLF and the tab indent.
    const std::string tabs = read_file(kDataDir / "crlf_tabs.jsonc");
    auto tdoc = parse_jsonc(tabs);
    ASSERT_TRUE(tdoc.has_value());
    json::Value twanted = tdoc->current;
    twanted.as_object_mut()["provider"].as_object_mut()["relay"].as_object_mut()["apiKey"] = "{env:KEY}";
    ASSERT_TRUE(edit_jsonc_in_place(*tdoc, twanted).value_or(false));
    auto twritten = render_jsonc_checked(*tdoc);
    ASSERT_TRUE(twritten.has_value());
    // The new member stands three tabs deep like its neighbours, and every new line break is CRLF.
    // The comma behind it follows the rule that a new last member keeps the container's trailing
    // comma.
    EXPECT_NE(twritten->find("\t\t\t],\r\n\t\t\t\"apiKey\": \"{env:KEY}\",\r\n\t\t},"), std::string::npos) << *twritten;
}

TEST(JsoncEdit, NoChangeAndOrderOnlyChanges) {
    const std::string input = "{\n  \"a\": 1, // x\n  \"b\": {\"c\": [1, 2]},\n}";
    auto doc = parse_jsonc(input);
    ASSERT_TRUE(doc.has_value());
    auto same = edit_jsonc_in_place(*doc, doc->current);
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE(*same);
    // Member order is not part of the comparison: the same members in another order count as no
    // change, and the text keeps its own order.
    auto reordered = edit_jsonc_in_place(*doc, J(R"({"b": {"c": [1, 2]}, "a": 1})"));
    ASSERT_TRUE(reordered.has_value());
    EXPECT_FALSE(*reordered);
    EXPECT_EQ(*render_jsonc_checked(*doc), input);

    // Several edits that cancel out give back the source itself.
    ASSERT_TRUE(edit_jsonc_in_place(*doc, J(R"({"a": 2})")).value_or(false));
    // The call above set "a" to 2 and dropped "b", since a member absent from the target is
    // removed. This one brings "b" back and adds "z"; the next resets "a" and removes "z". The
    // value then equals the first one, and the bytes must too, including the "// x" comment and
    // the trailing comma.
    ASSERT_TRUE(edit_jsonc_in_place(*doc, J(R"({"a": 2, "b": {"c": [1, 2]}, "z": 0})")).value_or(false));
    EXPECT_NE(*render_jsonc_checked(*doc), input);
    ASSERT_TRUE(edit_jsonc_in_place(*doc, J(R"({"a": 1, "b": {"c": [1, 2]}})")).value_or(false));
    EXPECT_EQ(*render_jsonc_checked(*doc), input);
}

TEST(JsoncEdit, Refusals) {
    // Every refusal carries the same code, the same fixed message and no parameters, so a caller
    // cannot tell from the error which rule was broken.
    auto refused = [](const Result<bool>& r) {
        return !r.has_value() && r.error().code() == ErrorCode::CONFIG_AMBIGUOUS &&
               r.error().message() == kJsoncInvalidMessage && r.error().params().empty();
    };

    // A new value that is no object leaves the document as it was.
    auto doc = parse_jsonc("{\"a\": 1}");
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(refused(edit_jsonc_in_place(*doc, J("[1]"))));
    EXPECT_TRUE(refused(edit_jsonc_in_place(*doc, J("\"x\""))));
    EXPECT_EQ(doc->current, J(R"({"a": 1})"));
    EXPECT_EQ(*render_jsonc_checked(*doc), "{\"a\": 1}");

    // Changing a name the text gives twice.
    auto twice = parse_jsonc("{\"a\": 1, a: 2}");
    ASSERT_TRUE(twice.has_value());
    // "a" and a are the same name once decoded, and `current` holds the later value, 2. Setting it
    // to 3 is refused because two places in the text could take the new value. Leaving both alone
    // or removing both is allowed, as the EdgeCases rows show.
    EXPECT_TRUE(refused(edit_jsonc_in_place(*twice, J(R"({"a": 3})"))));
    EXPECT_EQ(twice->current, J(R"({"a": 2})"));
    // A refusal after part of the tree changed: the tree stays whole but is not rendered.
    auto partly = parse_jsonc("{\"x\": 1, \"a\": 1, a: 2}");
    ASSERT_TRUE(partly.has_value());
    EXPECT_TRUE(refused(edit_jsonc_in_place(*partly, J(R"({"a": 3})"))));
    // By then "x" and its comma are gone and the first "a" already says 3, while the second still
    // says 2. render_jsonc_tree prints the tree as it stands without comparing it to anything, so
    // after a refused edit only render_jsonc_checked tells whether the text may be used.
    EXPECT_EQ(render_jsonc_tree(partly->tree), "{ \"a\": 3, a: 2}");
    EXPECT_FALSE(render_jsonc_checked(*partly).has_value());

    // Text that is not UTF-8 cannot be written.
    auto bytes = parse_jsonc("{}");
    ASSERT_TRUE(bytes.has_value());
    json::Value bad = json::Value::object();
    // The byte 0xFF never occurs in UTF-8, and the 0xC3 used below starts a two-byte character
    // that is cut off. Values and names are both checked.
    bad.as_object_mut()["k"] = std::string("\xff");
    EXPECT_TRUE(refused(edit_jsonc_in_place(*bytes, bad)));
    json::Value bad_name = json::Value::object();
    bad_name.as_object_mut()[std::string("\xc3")] = 1;
    EXPECT_TRUE(refused(edit_jsonc_in_place(*bytes, bad_name)));

    // A tree that no longer stands for `current` is not rendered.
    auto drift = parse_jsonc("{\"a\": 1}");
    ASSERT_TRUE(drift.has_value());
    // Writing to the tree directly goes past the edit, so `current` still says 1. The text {"a":
    // 2} is valid but has another value, while "2 x" below does not parse at all; both must be
    // refused.
    drift->tree.top.members[0].value.text = "2";
    auto r = render_jsonc_checked(*drift);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), jsonc_invalid_error());
    drift->tree.top.members[0].value.text = "2 x";
    EXPECT_FALSE(render_jsonc_checked(*drift).has_value());
}

TEST(JsoncEdit, CountKey) {
    auto doc = parse_jsonc("{\"providers\": {}, providers: 1, 'model': 2, \"m\\u006fdel\": 3, nested: {model: 4}}");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(count_jsonc_key(*doc, "providers").value_or(99), 2u);
    EXPECT_EQ(count_jsonc_key(*doc, "model").value_or(99), 2u);
    EXPECT_EQ(count_jsonc_key(*doc, "nested").value_or(99), 1u);
    EXPECT_EQ(count_jsonc_key(*doc, "absent").value_or(99), 0u);
    EXPECT_EQ(count_jsonc_key(*doc, "Model").value_or(99), 0u);
}

TEST(JsoncEdit, LayoutDetection) {
    // `parent_indent` matters only when the container shows no indent of its own; the fallback is
    // the parent's indent plus two spaces.
    struct Case {
        std::string_view container;
        std::string_view parent_indent;
        bool multiline;
        std::string_view indent;
    };
    // A container is multi-line if a line break stands in one of its own gaps, even inside a block
    // comment. Its indent is the first non-empty run of blanks that follows a line break and leads
    // to a member, so three spaces win over the later tab in the sixth row. A line break before
    // the closing bracket alone makes it multi-line but gives no indent, as in "[1, 2 // c\n]".
    const Case cases[] = {
        {"{}", "", false, "  "},
        {"{\"a\": 1, \"b\": 2}", "\t", false, "\t  "},
        {"{\n}", "", true, "  "},
        {"{\n    \"a\": 1}", "", true, "    "},
        {"{\n\t\t\"a\": 1}", "\t", true, "\t\t"},
        {"{ \"a\": 1,\n   \"b\": 2,\n\t\"c\": 3}", "", true, "   "},
        {"{\n\"a\": 1,\n    \"b\": 2}", "  ", true, "    "},  // the empty run found first still falls back
        {"{\"a\": {\n      \"x\": 1}}", "", false, "  "},    // nested gaps do not count
        {"{\"a\" /* \n */ : 1}", "", true, "  "},
        {"[\n  1,\n  2\n]", "", true, "  "},
        {"[1,\n 2]", "    ", true, " "},
        {"[1, 2 // c\n]", "", true, "  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.container));
        // parse_jsonc_tree accepts an array at the top, which parse_jsonc refuses, so both
        // detectors can be tested without a wrapping object.
        auto tree = parse_jsonc_tree(c.container);
        ASSERT_TRUE(tree.has_value());
        ContainerLayout layout = tree->top.is_object() ? detect_object_layout(tree->top, c.parent_indent)
                                                       : detect_array_layout(tree->top, c.parent_indent);
        EXPECT_EQ(layout.multiline, c.multiline);
        EXPECT_EQ(layout.indent, c.indent);
    }
}

// `indent` belongs to the line the fragment starts on, so the first line gets none, each inner
// level adds two spaces and the closing bracket returns to `indent`. With a tab, "a" stands at tab
// plus two, the 1 at tab plus four, "b" at tab plus six and the last brace at the tab. Empty
// containers stay on one line.
TEST(JsoncEdit, Fragments) {
    auto rendered = [](std::string_view json_text, std::string_view indent, std::string_view newline) {
        auto node = render_jsonc_fragment(J(json_text), indent, newline);
        if (!node) return std::string("ERR");
        std::string out;
        render_jsonc_node(*node, out);
        return out;
    };
    EXPECT_EQ(rendered("1", "  ", "\n"), "1");
    EXPECT_EQ(rendered("{}", "  ", "\n"), "{}");
    EXPECT_EQ(rendered("[]", "  ", "\n"), "[]");
    // The newline argument is used between lines only; an escaped line break inside a string stays
    // the two characters \n.
    EXPECT_EQ(rendered("\"a\\nb\"", "  ", "\r\n"), "\"a\\nb\"");
    EXPECT_EQ(rendered("{\"a\": [1, {\"b\": null}]}", "\t", "\r\n"),
              "{\r\n\t  \"a\": [\r\n\t    1,\r\n\t    {\r\n\t      \"b\": null\r\n\t    }\r\n\t  ]\r\n\t}");
    EXPECT_EQ(rendered("1e300", "", "\n"), "1e300");
    EXPECT_EQ(rendered("-0.0", "", "\n"), "-0.0");
}
