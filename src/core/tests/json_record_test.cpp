/*
 * Tests that C++ structs described by a json_record function read from and write to JSON with
 * exact results and exact error messages. Sample carries the field kinds under test, and the
 * table-driven tests send each input down two paths: straight from text with parse_text, or
 * through a json::Value with parse_json_value and from_value. A successful Sample read is written
 * back as compact JSON, so one string comparison covers the full record. Later tests compare the
 * writers with each other and check path encoding, nesting depth and enumerations. The tests share
 * no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/codec.hpp"

using namespace kavex;

namespace {

enum class Color { Red, DarkBlue };

// Strict record: an unknown key such as "Port" beside "port" is an error, so key matching is also
// case-sensitive. A missing port is filled by the defaulted callback with 8080, not by the member
// initializer 0.
struct Inner {
    std::string name;
    std::uint16_t port = 0;
    static auto json_record() {
        return json::record<Inner>("Inner", json::strict, json::field("name", &Inner::name),
                                   json::field("port", &Inner::port).defaulted([] { return std::uint16_t{8080}; }));
    }
    // Needed by Sample's defaulted comparison, which compares inner and by_name member by member.
    friend bool operator==(const Inner&, const Inner&) = default;
};

// One field of every presence kind.
struct Sample {
    std::string id;                                // required
    std::optional<std::string> note;               // optional
    // The required() call in json_record makes the key mandatory although the type is optional:
    // null is accepted, but leaving the key out gives "missing field `expires`". Compare note,
    // which may be absent.
    std::optional<std::int64_t> expires;           // required key, may be null
    bool enabled = false;                          // defaulted
    std::uint32_t count = 0;                       // defaulted with a value
    // When empty, the key is not written at all, whereas an empty note is written as null. It has
    // no default, which matters in list form: the array must reach this position.
    std::optional<Inner> inner;                    // optional record, left out when none
    std::vector<std::string> tags;                 // defaulted list
    std::map<std::string, Inner> by_name;          // defaulted map
    std::set<std::string> flags;                   // defaulted set
    std::optional<Color> color;                    // optional enumeration
    json::Value extra;                             // defaulted any value
    double ratio = 0;                              // defaulted float

    // The order of the fields here is part of the format. It sets the key order in the output and
    // the position of each element in list form, so moving a field changes the expected strings
    // and lengths below. The record is lenient, so unknown keys are skipped in object form.
    static auto json_record() {
        return json::record<Sample>(
            "Sample", json::lenient, json::field("id", &Sample::id), json::field("note", &Sample::note),
            json::field("expires", &Sample::expires).required(), json::field("enabled", &Sample::enabled).defaulted(),
            json::field("count", &Sample::count).defaulted([] { return std::uint32_t{7}; }),
            json::field("inner", &Sample::inner).omit_when_none(), json::field("tags", &Sample::tags).defaulted(),
            json::field("by_name", &Sample::by_name).defaulted(), json::field("flags", &Sample::flags).defaulted(),
            json::field("color", &Sample::color).defaulted(), json::field("extra", &Sample::extra).defaulted(),
            json::field("ratio", &Sample::ratio).defaulted());
    }
    friend bool operator==(const Sample&, const Sample&) = default;
};

// A single-field record, used to check the singular wording of messages: "with 1 element", and one
// expected name without "or".
struct One {
    std::string only;
    static auto json_record() { return json::record<One>("One", json::strict, json::field("only", &One::only)); }
};

struct PathHolder {
    std::optional<std::filesystem::path> path;
    static auto json_record() {
        return json::record<PathHolder>("PathHolder", json::lenient, json::field("path", &PathHolder::path));
    }
};

struct RequiredPath {
    std::filesystem::path home;
    static auto json_record() {
        return json::record<RequiredPath>("RequiredPath", json::lenient, json::field("home", &RequiredPath::home));
    }
};

}  // namespace

// The specialization has to sit outside the unnamed namespace, since it belongs to a template in
// kavex::json, and it must come before any use that would instantiate EnumNames<Color>.
template <>
struct kavex::json::EnumNames<Color> {
    // Names are listed in enumerator order: Red is 0 and pairs with "red", DarkBlue is 1 and pairs
    // with "dark_blue". A new enumerator needs a name at the same position and a larger array
    // size.
    static constexpr std::array<std::string_view, 2> names{"red", "dark_blue"};
};

namespace {

// Reads straight from text, so errors carry a line and column. On success the record is written
// again, which makes filled-in defaults visible to the caller's comparison.
std::string read_text(std::string_view text) {
    auto r = json::parse_text<Sample>(text);
    if (!r) return "ERR " + r.error().display();
    return json::to_compact(*r).value();
}

// Reads in two stages. Text that is not acceptable JSON stops at the first stage with "BAD INPUT",
// even where read_text would report an earlier field error. Errors from the second stage have no
// position, because the value is no longer tied to the text.
std::string read_value(std::string_view text) {
    auto v = json::parse_json_value(text);
    if (!v) return "BAD INPUT";
    auto r = json::from_value<Sample>(*v);
    if (!r) return "ERR " + r.error().display();
    return json::to_compact(*r).value();
}

// Expected output when only id and expires are given. The count is 7 from its callback rather than
// 0 from the member initializer, inner is absent because it is empty, and ratio keeps its fraction
// as 0.0.
constexpr const char* kDefaults =
    R"({"id":"a","note":null,"expires":null,"enabled":false,"count":7,"tags":[],"by_name":{},"flags":[],"color":null,"extra":null,"ratio":0.0})";

}  // namespace

TEST(JsonRecord, ObjectFormPresenceKinds) {
    struct Row {
        const char* input;
        const char* text;   // via text, with position
        const char* value;  // via a parsed value; nullptr: same message without position
    };
    // Several rows pin down which error wins. A repeated key is reported as soon as the key is
    // read, at column 14 for the second "id", before its value or even a missing colon is looked
    // at. Port 70000 is rejected before the broken syntax after it. Numbers are tested just past
    // the limits: 4294967296 is one above the u32 maximum, and 8.0 is refused for an integer
    // although it is whole. An unknown key holding 1e999 passes from text, since skipping does not
    // convert the number, but fails as a value.
    const Row rows[] = {
        {R"({"id":"a","expires":null})", kDefaults, nullptr},
        {R"({"expires":null,"id":"a","unknown":[1,{"x":1e999}]})", kDefaults, "BAD INPUT"},
        {R"({"id":"a"})", "ERR missing field `expires` at line 1 column 10", "ERR missing field `expires`"},
        {R"({"expires":1})", "ERR missing field `id` at line 1 column 13", "ERR missing field `id`"},
        {R"({"id":null,"expires":null})", "ERR invalid type: null, expected a string at line 1 column 10",
         "ERR invalid type: null, expected a string"},
        {R"({"id":"a","expires":null,"enabled":null})",
         "ERR invalid type: null, expected a boolean at line 1 column 39", "ERR invalid type: null, expected a boolean"},
        {R"({"id":"a","id":"b","expires":null})", "ERR duplicate field `id` at line 1 column 14", "SKIP"},
        {R"({"id":"a","expires":null,"id" })", "ERR duplicate field `id` at line 1 column 31", "SKIP"},
        {R"({"id":"a","expires":null,"count":8.0})",
         "ERR invalid type: floating point `8.0`, expected u32 at line 1 column 36",
         "ERR invalid type: floating point `8.0`, expected u32"},
        {R"({"id":"a","expires":null,"count":-1})", "ERR invalid value: integer `-1`, expected u32 at line 1 column 35",
         "ERR invalid value: integer `-1`, expected u32"},
        {R"({"id":"a","expires":null,"count":4294967296})",
         "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 43",
         "ERR invalid value: integer `4294967296`, expected u32"},
        {R"({"id":"a","expires":null,"count":"8"})",
         "ERR invalid type: string \"8\", expected u32 at line 1 column 36",
         "ERR invalid type: string \"8\", expected u32"},
        {R"({"id":"a","expires":9223372036854775808})",
         "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39",
         "ERR invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":"a","expires":-9223372036854775809})",
         "ERR invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 40",
         "ERR invalid type: floating point `-9.223372036854776e18`, expected i64"},
        {R"({"id":"a","expires":null,"inner":{"name":"n","port":1,"Port":2}})",
         "ERR unknown field `Port`, expected `name` or `port` at line 1 column 60",
         "ERR unknown field `Port`, expected `name` or `port`"},
        {R"({"id":"a","expires":null,"inner":{"port":70000,"bad"}})",
         "ERR invalid value: integer `70000`, expected u16 at line 1 column 46",
         "BAD INPUT"},
        {R"({"id":"a","expires":null,"color":"blue"})",
         "ERR unknown variant `blue`, expected `red` or `dark_blue` at line 1 column 39",
         "ERR unknown variant `blue`, expected `red` or `dark_blue`"},
        {R"({"id":"a","expires":null,"tags":"x"})",
         "ERR invalid type: string \"x\", expected a sequence at line 1 column 35",
         "ERR invalid type: string \"x\", expected a sequence"},
        {R"({"id":"a","expires":null,"by_name":[]})", "ERR invalid type: sequence, expected a map at line 1 column 35",
         "ERR invalid type: sequence, expected a map"},
        {R"("x")", "ERR invalid type: string \"x\", expected struct Sample at line 1 column 3",
         "ERR invalid type: string \"x\", expected struct Sample"},
        {R"(null)", "ERR invalid type: null, expected struct Sample at line 1 column 4",
         "ERR invalid type: null, expected struct Sample"},
        {R"({"id":"a","expires":null,"note":nul})", "ERR expected ident at line 1 column 36", "BAD INPUT"},
        {R"({"id":"a","expires":null,"x":[1,}])", "ERR expected value at line 1 column 33", "BAD INPUT"},
        {R"({"id":"a","expires":null,})", "ERR trailing comma at line 1 column 26", "BAD INPUT"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(read_text(row.input), row.text) << row.input;
        // A null third column reuses the text expectation unchanged, so it suits rows whose result
        // has no position, such as the first one.
        std::string value_expected = row.value ? row.value : row.text;
        // SKIP leaves the value path unchecked for this row; the text path has already been
        // compared above.
        if (value_expected == "SKIP") continue;
        EXPECT_EQ(read_value(row.input), value_expected) << row.input;
    }
}

TEST(JsonRecord, ListForm) {
    struct Row {
        const char* input;
        const char* text;
        const char* value;
    };
    // In list form only defaulted fields may be missing from the end. Six elements reach inner,
    // and the remaining fields take defaults. With three elements, enabled and count are filled
    // in, then inner at index 5 has no default, so the message says length 5, not 3. With one
    // element, reading stops at note, index 1, though object form lets note be absent. A
    // thirteenth element fails on both paths with different messages.
    const Row rows[] = {
        {R"(["a",null,null,false,7,null])", kDefaults, kDefaults},
        {R"(["a",null,null])", "ERR invalid length 5, expected struct Sample with 12 elements at line 1 column 15",
         "ERR invalid length 5, expected struct Sample with 12 elements"},
        {R"(["a",null])", "ERR invalid length 2, expected struct Sample with 12 elements at line 1 column 10",
         "ERR invalid length 2, expected struct Sample with 12 elements"},
        {R"(["a"])", "ERR invalid length 1, expected struct Sample with 12 elements at line 1 column 5",
         "ERR invalid length 1, expected struct Sample with 12 elements"},
        {R"(["a",null,null,true,1,null,[],{},[],null,null,0,"extra"])",
         "ERR trailing characters at line 1 column 49", "ERR invalid length 13, expected fewer elements in array"},
        {R"(["a",null,null,])", "ERR trailing comma at line 1 column 16", "BAD INPUT"},
        {R"(["a",null,null,true,1,null,[],{},[],null,null,0,])", "ERR trailing comma at line 1 column 49",
         "BAD INPUT"},
        {R"(["a",null,null,true,1,null,[],{},[],null,null,0)", "ERR EOF while parsing a list at line 1 column 47",
         "BAD INPUT"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(read_text(row.input), row.text) << row.input;
        EXPECT_EQ(read_value(row.input), row.value) << row.input;
    }
    EXPECT_EQ(json::parse_text<One>("[]").error().display(),
              "invalid length 0, expected struct One with 1 element at line 1 column 2");
    // Column 4 is the closing quote of the key: a strict record rejects the name before reading
    // its value.
    EXPECT_EQ(json::parse_text<One>(R"({"x":1})").error().display(),
              "unknown field `x`, expected `only` at line 1 column 4");
}

// Fills every field with a non-default value, so a field lost by a writer or a reader shows up as
// a difference.
TEST(JsonRecord, WritersAgreeAndReadBack) {
    Sample s;
    s.id = "id\x1f";
    s.note = "n";
    s.expires = -5;
    s.enabled = true;
    s.count = 3;
    s.inner = Inner{"i", 1};
    s.tags = {"b", "", "a"};
    // Written in std::map order, which compares bytes: "Alpha" comes before "alpha" because
    // uppercase letters sort lower, and "beta" is last. The set of flags is sorted likewise, while
    // tags keep their given order.
    s.by_name = {{"beta", {"b", 2}}, {"Alpha", {"A", 3}}, {"alpha", {"a", 4}}};
    s.flags = {"z", "y"};
    s.color = Color::DarkBlue;
    // The key z stands before a on purpose: the expected output keeps that order, showing that a
    // json::Value does not sort its keys.
    s.extra = json::parse_json_value(R"({"z":1,"a":[true]})").value();
    s.ratio = 60.0;

    auto compact = json::to_compact(s).value();
    EXPECT_EQ(compact,
              R"({"id":"id\u001f","note":"n","expires":-5,"enabled":true,"count":3,"inner":{"name":"i","port":1},)"
              R"("tags":["b","","a"],"by_name":{"Alpha":{"name":"A","port":3},"alpha":{"name":"a","port":4},)"
              R"("beta":{"name":"b","port":2}},"flags":["y","z"],"color":"dark_blue","extra":{"z":1,"a":[true]},)"
              R"("ratio":60.0})");
    auto value = json::to_value(s).value();
    // Equal text here means the value form preserves field order and the difference between 60.0
    // and 60.
    EXPECT_EQ(json::compact_text(value), compact);
    auto pretty = json::to_pretty(s).value();
    // Reparsing the pretty output and printing it compactly removes the whitespace, leaving only
    // content and order to compare.
    EXPECT_EQ(json::compact_text(json::parse_json_value(pretty).value()), compact);

    EXPECT_EQ(json::parse_text<Sample>(compact).value(), s);
    EXPECT_EQ(json::parse_text<Sample>(pretty).value(), s);
    EXPECT_EQ(json::from_value<Sample>(value).value(), s);
}

TEST(JsonRecord, PathThatIsNotUnicodeFailsTheWrite) {
    // The byte 0xff can never occur in valid UTF-8, so this path has no JSON string form. Both
    // writers must return an error instead of altered text.
    PathHolder p{std::filesystem::path(std::string("/tmp/\xff"))};
    EXPECT_EQ(json::to_compact(p).error().message, "path contains invalid UTF-8 characters");
    EXPECT_EQ(json::to_value(p).error().message, "path contains invalid UTF-8 characters");
    p.path = "/tmp/ok";
    EXPECT_EQ(json::to_compact(p).value(), R"({"path":"/tmp/ok"})");
}

TEST(JsonRecord, RequiredPathField) {
    EXPECT_EQ(json::parse_text<RequiredPath>(R"({"home":"/h"})").value().home, std::filesystem::path("/h"));
    // A path that is not optional has no fallback, so an empty object fails at its closing brace,
    // column 2.
    EXPECT_EQ(json::parse_text<RequiredPath>("{}").error().display(), "missing field `home` at line 1 column 2");
}

TEST(JsonRecord, UnknownKeysSkipWithoutBudget) {
    // The key x is unknown to Sample, so its 200000 nested arrays are skipped without counting
    // towards the recursion limit.
    std::string deep = R"({"id":"a","expires":null,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_TRUE(json::parse_text<Sample>(deep).has_value());
    // The key extra is a real field, so its arrays are parsed and counted. Together with the
    // enclosing object, 127 arrays make 128 levels and fail, while the 126 below make 127 and
    // pass.
    std::string over = R"({"id":"a","expires":null,"extra":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_EQ(json::parse_text<Sample>(over).error().message, "recursion limit exceeded");
    std::string fits = R"({"id":"a","expires":null,"extra":)" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(json::parse_text<Sample>(fits).has_value());
}

TEST(JsonRecord, EnumerationsReadAsNameOrSingleKeyMap) {
    struct Row {
        const char* input;
        const char* text;
        const char* value;
    };
    // An enumeration may be a plain string or a map with one key whose value is null. The two
    // paths word some failures differently: for a map with two keys, text stops after the first
    // entry, at column 11, while the value path reports that a single key was expected. Inputs
    // here must be well-formed JSON, because the loop takes the parsed value without checking it.
    const Row rows[] = {
        {R"("red")", "red", "red"},
        {R"({"dark_blue":null})", "dark_blue", "dark_blue"},
        {R"( { "red" : null } )", "red", "red"},
        {R"("Red")", "ERR unknown variant `Red`, expected `red` or `dark_blue` at line 1 column 5",
         "ERR unknown variant `Red`, expected `red` or `dark_blue`"},
        {R"(1)", "ERR expected value at line 1 column 1", "ERR invalid type: integer `1`, expected string or map"},
        {R"({})", "ERR expected value at line 1 column 2",
         "ERR invalid value: map, expected map with a single key"},
        {R"({"red":1})", "ERR invalid type: integer `1`, expected unit at line 1 column 8",
         "ERR invalid type: integer `1`, expected unit"},
        {R"({"red":null,"dark_blue":null})", "ERR expected value at line 1 column 11",
         "ERR invalid value: map, expected map with a single key"},
    };
    // Turns either outcome into a string, so successes and errors can share one column of the
    // table.
    auto show = [](const json::Expected<Color>& c) {
        if (!c) return "ERR " + c.error().display();
        return std::string(json::enum_name(*c));
    };
    for (const auto& row : rows) {
        EXPECT_EQ(show(json::parse_text<Color>(row.input)), row.text) << row.input;
        EXPECT_EQ(show(json::from_value<Color>(json::parse_json_value(row.input).value())), row.value) << row.input;
    }
}
