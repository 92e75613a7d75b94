// The YAML value model: core-schema scalars, equality, JSON conversions, the
// reader's refusals and the block emitter read back by our reader and yaml-cpp.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <cmath>
#include <random>

#include "core/json/reader.hpp"
#include "core/yaml/document.hpp"
#include "core/yaml/emit.hpp"
#include "core/yaml/value.hpp"

namespace kavex::yaml {
namespace {

using Kind = Value::Kind;

// One table serves every kind because each value is turned into a string before comparison. A null
// leaves that string empty, so the kind check is what tells a null from an empty string.
TEST(YamlScalars, CoreSchemaResolution) {
    struct Case {
        const char* text;
        Kind kind;
        const char* shown;  // how the value prints below
    };
    // The integer rows sit on both ends of the range: 18446744073709551615 is 2^64 - 1 and stays
    // an integer, and one more becomes a float, as does one below -2^63. A leading zero does not
    // mean octal, so 0777 is 777, while 0o17 is 8 + 7 = 15. A prefix or exponent without digits
    // after it, as in 0x and 1e, leaves a string.
    const Case cases[] = {
        {"", Kind::Null, ""},         {"~", Kind::Null, ""},          {"NULL", Kind::Null, ""},
        {"nULL", Kind::String, "nULL"}, {"true", Kind::Bool, "1"},   {"False", Kind::Bool, "0"},
        {"yes", Kind::String, "yes"}, {"on", Kind::String, "on"},     {"0", Kind::Int, "0"},
        {"-0", Kind::Int, "0"},       {"+12", Kind::Int, "12"},       {"0777", Kind::Int, "777"},
        {"0o17", Kind::Int, "15"},    {"0x1F", Kind::Int, "31"},      {"0x", Kind::String, "0x"},
        {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
        {"18446744073709551615", Kind::Int, "18446744073709551615"},
        {"18446744073709551616", Kind::Float, "1.8446744073709552e+19"},
        {"-9223372036854775809", Kind::Float, "-9.223372036854776e+18"},
        {"1.5", Kind::Float, "1.5"},  {".5", Kind::Float, "0.5"},     {"1.", Kind::Float, "1"},
        {"1e3", Kind::Float, "1000"}, {"-.inf", Kind::Float, "-inf"}, {".NaN", Kind::Float, "nan"},
        {".", Kind::String, "."},     {"1_000", Kind::String, "1_000"}, {"2001-12-14", Kind::String, "2001-12-14"},
        {"1e", Kind::String, "1e"},   {"- x", Kind::String, "- x"},
    };
    for (const auto& c : cases) {
        Value v = resolve_plain_scalar(c.text);
        EXPECT_EQ(v.kind(), c.kind) << c.text;
        std::string shown;
        switch (v.kind()) {
            case Kind::Bool: shown = v.as_bool() ? "1" : "0"; break;
            // Integers span the signed and the unsigned 64-bit range, so the sign picks the
            // accessor: 18446744073709551615 fits only as_u64, a negative value only as_i64.
            case Kind::Int: shown = v.negative() ? std::to_string(v.as_i64()) : std::to_string(v.as_u64()); break;
            // NaN is named by hand because fmt prints one whose sign bit is set as "-nan".
            case Kind::Float: shown = std::isnan(v.as_double()) ? "nan" : fmt::format("{}", v.as_double()); break;
            case Kind::String: shown = v.text(); break;
            default: break;
        }
        EXPECT_EQ(shown, c.shown) << c.text;
    }
    EXPECT_TRUE(resolve_scalar("12", false, "").is_string());  // quoted
    // An explicit tag outranks the quoting in both directions: !!str keeps a plain 12 as text, and
    // !!int on the next line makes a quoted 12 an integer.
    EXPECT_TRUE(resolve_scalar("12", true, "!!str").is_string());
    EXPECT_EQ(resolve_scalar("12", false, "!!int").kind(), Kind::Int);
}

TEST(YamlValues, EqualityAndTags) {
    auto read = [](std::string_view t) { return read_value(t).value(); };
    EXPECT_EQ(read("{a: 1, b: [x, y]}"), read("b:\n  - x\n  - y\na: 1\n"));  // order of keys does not count
    EXPECT_FALSE(read("[x, y]") == read("[y, x]"));
    EXPECT_FALSE(read("a: 1") == read("a: 1.0"));                               // an integer is no float
    // Value equality departs from IEEE here, where NaN differs from itself. The round-trip test
    // below relies on it, since its generated values include NaN.
    EXPECT_EQ(read("a: .nan"), read("a: .NaN"));
    EXPECT_FALSE(read("a: !x 1") == read("a: 1"));
    EXPECT_EQ(read("a: !!str 1").find("a")->untagged(), Value::string("1"));
    // On a tagged node text() gives the tag, not the scalar under it; untagged() reaches the
    // scalar, as in the check before.
    EXPECT_EQ(read("a: !!js x").find("a")->text(), "!!js");
    EXPECT_EQ(read("a: !<tag:example.com,1:x> 1").find("a")->text(), "!<tag:example.com,1:x>");
    EXPECT_EQ(read("? [1, 2]\n: x\n").entries().front().key, read("[1, 2]"));
}

TEST(YamlValues, ReaderRefusalsNameTheLine) {
    struct Case {
        const char* text;
        std::uint64_t line;
    };
    const Case cases[] = {
        {"a: 1\nb: [\n", 3},                       // unclosed flow sequence
        {"a: 1\nb: 2\na: 3\n", 3},                 // a repeated key
        {"a: 1\n'a': 2\n", 2},                     // the same string, quoted
        {"x: {1: a, 1: b}\n", 1},                  // repeated integer keys
        {"a: 1\n---\nb: 2\n", 2},                  // two documents
        {"a: *nothing\n", 1},                      // an alias without anchor
        {"a: &x [*x]\n", 1},                       // an alias inside its own anchor, expanded
    };
    for (const auto& c : cases) {
        // Every row runs with aliases expanded, so this table says nothing about the default mode,
        // in which an alias stays a node of its own.
        auto v = read_value(c.text, ReadOptions{.expand_aliases = true});
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        // This must be an ASSERT, because the next check dereferences the pointer. A failure here
        // leaves the whole test, so later rows are then not tried.
        ASSERT_NE(v.error().param("line"), nullptr) << c.text;
        EXPECT_EQ(v.error().param("line")->as_u64(), c.line) << c.text << " " << v.error().message();
    }
    // These two checks only bracket the nesting limit: 200 levels are accepted and 300 refused. A
    // limit moved within that span passes unnoticed.
    std::string deep(300, '[');
    EXPECT_FALSE(read_value(deep + std::string(300, ']')).has_value());
    EXPECT_TRUE(read_value(std::string(200, '[') + std::string(200, ']')).has_value());
}

TEST(YamlValues, AliasesKeptOrExpandedWithinABudget) {
    auto kept = read_value("a: &x {k: 1}\nb: *x\n").value();
    EXPECT_EQ(kept.find("b")->kind(), Kind::Alias);
    EXPECT_EQ(kept.find("b")->text(), "x");
    auto expanded = read_value("a: &x {k: 1}\nb: *x\n", {.expand_aliases = true}).value();
    EXPECT_EQ(*expanded.find("b"), *expanded.find("a"));

    // Each level doubles the one before: 2^30 nodes if nothing stopped it.
    std::string laughs = "l0: &l0 [x, x]\n";
    for (int i = 1; i < 30; ++i) laughs += fmt::format("l{}: &l{} [*l{}, *l{}]\n", i, i, i - 1, i - 1);
    // Counting each sequence and scalar as a node, l0 has 3, l1 has 7 and l13 already 32767, so
    // the budget of 20000 runs out long before l29 is reached.
    auto refused = read_value(laughs, {.expand_aliases = true, .max_expanded_nodes = 20'000});
    ASSERT_FALSE(refused.has_value());
    // The wording is checked so that a refusal for some other reason, such as a syntax error in
    // the generated text, does not pass for the budget at work.
    EXPECT_NE(refused.error().message().find("too many"), std::string::npos);
    EXPECT_TRUE(read_value(laughs).has_value());  // kept as aliases: nothing is copied
}

TEST(YamlValues, JsonConversions) {
    auto v = read_value("n: ~\nb: true\nu: 18446744073709551615\ni: -3\nf: 2.5\nnan: .nan\ninf: -.inf\ns: '1'\n"
                        "l: [1, x]\nm: {k: v}\n")
                 .value();
    auto j = to_json(v);
    ASSERT_TRUE(j.has_value());
    // JSON has no form for NaN or infinity, so both turn into null, while the quoted '1' stays a
    // string.
    EXPECT_EQ(*j, json::parse_json_value(R"({"n":null,"b":true,"u":18446744073709551615,"i":-3,"f":2.5,"nan":null,"inf":null,)"
                              R"("s":"1","l":[1,"x"],"m":{"k":"v"}})")
                      .value());
    EXPECT_TRUE(j->get("f")->if_f64());
    EXPECT_TRUE(j->get("i")->if_i64());
    // Each text holds something JSON cannot carry: a tagged value, a tag inside a list, an integer
    // key, or an alias that the default options kept. The conversion fails as a whole instead of
    // dropping that part.
    for (const char* bad : {"a: !x 1", "a: [!!str x]", "1: x", "a: &y 1\nb: *y"})
        EXPECT_FALSE(to_json(read_value(bad).value()).has_value()) << bad;
    EXPECT_TRUE(to_json(read_value("!!str a: x").value()).has_value());  // a tag on a string key is looked through

    json::Value back = json::parse_json_value(R"({"a":[1,-2,0.5,null,true,"x",{}],"b":{"c":"d"}})").value();
    Value y = from_json(back);
    EXPECT_EQ(to_json(y).value(), back);
    EXPECT_EQ(y.find("a")->items()[1], Value::integer(-2));
}

// Values of every kind with strings that look like other things.
Value random_value(std::mt19937& rng, int depth) {
    // Many of these change meaning if written without quotes: "1" would come back as an integer,
    // "~" and the empty string as null, and "a #b" would lose its end as a comment.
    static const char* strings[] = {"plain", "", " lead", "trail ", "1", "0x1F", "true", "yes", "No", "null", "~",
                                    "a: b", "a #b", "#c", "- x", "[x]", "{x}", "*a", "&a", "!t", "|", ">", "'q'",
                                    "\"dq\"", "two\nlines", "tab\there", "é名", "\u2028", "\xc2\x85", "%x", "@x",
                                    "`x", "x:", "key:value", "<<", ".inf", "1.5", "2001-12-14", "\x01", "=", "?", ":"};
    // n must be at least 1, since n - 1 is the upper bound and would wrap around for 0.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // Below depth 3 the draw covers only cases 0 to 5, the scalars, which ends the recursion.
    // Higher up it covers 0 to 8, where 8 falls to the default and makes a mapping.
    switch (pick(depth > 3 ? 6 : 9)) {
        case 0: return Value::null();
        case 1: return Value::boolean(pick(2) == 1);
        case 2: return Value::integer(static_cast<std::int64_t>(pick(2000)) - 1000);
        case 3: {
            // 3.0, -0.0 and 1e16 are whole numbers that must still read back as floats: an integer
            // in their place would compare unequal.
            static const double floats[] = {0.5, -0.0, 1e300, 3.0, -2.5e-7, 1e16, HUGE_VAL, NAN};
            return Value::floating(floats[pick(std::size(floats))]);
        }
        case 4:
        case 5: return Value::string(strings[pick(std::size(strings))]);
        case 6: {
            Value s = Value::sequence();
            for (std::size_t n = pick(4); n; --n) s.items().push_back(random_value(rng, depth + 1));
            return s;
        }
        case 7: {
            Value inner = random_value(rng, depth + 1);
            if (inner.kind() == Kind::Tagged) return inner;  // one tag per node
            return Value::tagged("!local", std::move(inner));
        }
        default: {
            Value m = Value::mapping();
            for (std::size_t n = pick(4); n; --n) {
                Value k = pick(5) == 0 ? Value::integer(static_cast<std::int64_t>(pick(100))) : Value::string(strings[pick(std::size(strings))]);
                // The reader refuses repeated keys, so a key drawn twice is skipped and the
                // mapping may end up smaller than n. Keys are only integers and strings because
                // the emitter refuses a sequence as a key.
                bool repeated = false;
                for (const auto& e : m.entries()) repeated = repeated || e.key == k;
                if (!repeated) m.entries().push_back(Entry{k, random_value(rng, depth + 1)});
            }
            return m;
        }
    }
}

TEST(YamlEmitter, GeneratedValuesReadBackHereAndInYamlCpp) {
    // The fixed seed makes a failure repeatable with the same standard library; the results of
    // uniform_int_distribution may differ between libraries.
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        Value v = random_value(rng, 0);
        auto text = emit_document(v);
        ASSERT_TRUE(text.has_value()) << text.error().message();
        EXPECT_EQ(text->back(), '\n');
        auto back = read_value(*text);
        ASSERT_TRUE(back.has_value()) << *text << back.error().message();
        EXPECT_EQ(*back, v) << *text;
        // yaml-cpp only has to accept the text. What it reads is not compared, as equality is
        // checked with our own reader above.
        EXPECT_NO_THROW(YAML::Load(*text)) << *text;
        // Within a document at some indentation, as the editor writes entries.
        Value m = Value::mapping();
        m.set("outer", Value::mapping());
        m.find("outer")->set("k", v);
        auto nested = emit_document(m);
        ASSERT_TRUE(nested.has_value());
        EXPECT_EQ(read_value(*nested).value(), m) << *nested;
    }
    // Flow style in the input is not preserved: filled collections come out as blocks, a mapping
    // inside a list starts on the line of its dash, and an empty mapping stays {}.
    EXPECT_EQ(emit_document(read_value("a: 1\nb: [x, {c: d}]\ne: {}\n").value()).value(),
              "a: 1\nb:\n  - x\n  - c: d\ne: {}\n");
    EXPECT_FALSE(emit_document(Value::alias("x")).has_value());
    Value complex_key = Value::mapping();
    // The entry is pushed directly so that the key can be a sequence, which the emitter must
    // refuse.
    complex_key.entries().push_back(Entry{read_value("[1]").value(), Value::null()});
    EXPECT_FALSE(emit_document(complex_key).has_value());
}

}  // namespace
}  // namespace kavex::yaml
