// The format-preserving YAML editor: a generated corpus renders back byte for
// byte, edits change only what they touch and read back (here and in
// yaml-cpp) to the intended value, and what cannot be edited safely is refused
// with the file and line named.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <random>

#include "core/yaml/document.hpp"
#include "core/yaml/section.hpp"

namespace kavex::yaml {
namespace {

// Top-level sections in the forms users write: block and flow collections,
// anchors and aliases, tags, every scalar style, multi-line scalars, comments
// everywhere, CRLF lines, odd spacing and non-ASCII text.
const char* const kFragments[] = {
    "# leading comment\n\n",
    "name: plain value   # trailing comment\n",
    "quoted: 'single ''q'''\ndouble: \"d\\tq \\u00e9\"\n",
    "nested:\n  a: 1\n  # inside\n  b:\n    - x\n    - {y: 2, z: [3, 4]}\n",
    "indentless:\n- one\n-   two\n- three: 3\n  four: 4\n",
    "anchor: &base\n  k: v\n  n: 1\nref: *base\n",
    "literal: |\n  line one\n    indented\n\n  after blank\nfolded: >-\n  folded\n  text\n",
    "multi: this plain scalar\n  goes on\n  for lines\n",
    "flow: {a: 1, 'b': [x, y], c: {}}\nempty_seq: []\n",
    "tagged: !!str 123\nlocal: !custom {a: 1}\n",
    "名前: 値 # 注\nemoji: \"\xf0\x9f\x98\x80\"\n",
    "crlf: 1\r\ncrlf_list:\r\n  - a\r\n",
    "spaced   :    x\n\"quoted key\": y\n? complex\n: z\n",
    "nulls:\n  a:\n  b: ~\n  c: null\n",
    "deep:\n      far: indented\n      list:\n          - 1\n",
    "seq_of_seq:\n  - - a\n    - b\n  - - c\n",
};

std::string make_document(std::mt19937& rng) {
    std::vector<std::size_t> order(std::size(kFragments));
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::string out;
    std::size_t n = 1 + rng() % order.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The alias needs its anchor before it.
        if (std::string_view(kFragments[order[i]]).starts_with("anchor")) out += kFragments[order[i]];
        else if (!std::string_view(kFragments[order[i]]).starts_with("crlf") || rng() % 2) out += kFragments[order[i]];
        if (rng() % 4 == 0) out += "\n# between sections\n";
    }
    if (rng() % 3 == 0 && !out.empty()) out.pop_back();  // no final line feed
    return out;
}

void expect_yaml_cpp_reads(const std::string& text) { EXPECT_NO_THROW(YAML::Load(text)) << text; }

TEST(YamlDocument, GeneratedCorpusRendersBackByteForByte) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::string text = make_document(rng);
        auto doc = Document::parse(text);
        ASSERT_TRUE(doc.has_value()) << text << doc.error().message();
        EXPECT_EQ(doc->render(), text);
        auto value = read_value(text);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(doc->value(), *value);
        if (!value->is_mapping()) continue;

        // Each top-level entry replaced, then a new one appended: the rest of
        // the text stays where it was, and the result reads back.
        Value expected = *value;
        for (const auto& e : value->entries()) {
            if (!e.key.untagged().is_string()) continue;
            const std::string key = e.key.untagged().text();
            auto s = doc->set({}, key, Value::string("new " + key));
            if (!s) {
                // Only an anchored value that an alias still needs may refuse.
                EXPECT_EQ(key, "anchor") << s.error().message();
                continue;
            }
            expected.set(key, Value::string("new " + key));
        }
        ASSERT_TRUE(doc->set({}, "kavex", read_value("{a: [1, 2], b: {c: true}}").value()).has_value());
        expected.set("kavex", read_value("{a: [1, 2], b: {c: true}}").value());
        EXPECT_EQ(read_value(doc->render()).value(), expected) << doc->render();
        expect_yaml_cpp_reads(doc->render());
        if (text.find("# leading comment") != std::string::npos) {
            EXPECT_NE(doc->render().find("# leading comment"), std::string::npos);
        }
    }
}

TEST(YamlDocument, EditsKeepEveryUntouchedByte) {
    const std::string text =
        "# MiniMax settings\n"
        "defaultModel: custom_provider:other/m1   # keep me\n"
        "custom_provider:\n"
        "  other:    # the user's own\n"
        "    name: Other\n"
        "    options: {baseURL: 'https://o.example'}\n"
        "\n"
        "shared: &opts\n"
        "  retries: 3\n"
        "uses: *opts\n";
    auto doc = Document::parse(text, "config.yaml").value();

    Value entry = Value::mapping();
    entry.set("name", Value::string("Kavex"));
    entry.set("enabled", Value::boolean(true));
    ASSERT_TRUE(doc.set({"custom_provider"}, "kavex_desktop", entry).has_value());
    EXPECT_EQ(doc.render(),
              "# MiniMax settings\n"
              "defaultModel: custom_provider:other/m1   # keep me\n"
              "custom_provider:\n"
              "  other:    # the user's own\n"
              "    name: Other\n"
              "    options: {baseURL: 'https://o.example'}\n"
              "  kavex_desktop:\n"
              "    name: Kavex\n"
              "    enabled: true\n"
              "\n"
              "shared: &opts\n"
              "  retries: 3\n"
              "uses: *opts\n");

    // A scalar replaced in place keeps the comment after it.
    ASSERT_TRUE(doc.set({}, "defaultModel", Value::string("custom_provider:kavex_desktop/m2")).has_value());
    EXPECT_NE(doc.render().find("defaultModel: custom_provider:kavex_desktop/m2   # keep me\n"), std::string::npos);

    // Replacing an entry with another mapping, then taking it out again.
    entry.set("name", Value::string("1.5"));  // a string that would read as a number unquoted
    ASSERT_TRUE(doc.set({"custom_provider"}, "kavex_desktop", entry).has_value());
    EXPECT_NE(doc.render().find("    name: \"1.5\"\n"), std::string::npos);
    ASSERT_TRUE(doc.remove({"custom_provider"}, "kavex_desktop").value());
    ASSERT_TRUE(doc.set({}, "defaultModel", Value::string("custom_provider:other/m1")).has_value());
    EXPECT_EQ(doc.render(), text);
    EXPECT_FALSE(doc.remove({"custom_provider"}, "absent").value());
    expect_yaml_cpp_reads(doc.render());
}

TEST(YamlDocument, EmptyCollectionsGrowIntoBlocksAndShrinkBack) {
    struct Case {
        const char* text;
        Path path;
        const char* grown;
    };
    const Case cases[] = {
        {"{}\n", {}, "k:\n  v: 1\n"},
        {"refs: {}\nother: x\n", {"refs"}, "refs:\n  k:\n    v: 1\nother: x\n"},
        {"list:\n  - {}\n", {"list", std::size_t{0}}, "list:\n  - k:\n      v: 1\n"},
    };
    Value inner = Value::mapping();
    inner.set("v", Value::integer(1));
    for (const auto& c : cases) {
        auto doc = Document::parse(c.text).value();
        ASSERT_TRUE(doc.set(c.path, "k", inner).has_value()) << c.text;
        EXPECT_EQ(doc.render(), c.grown);
        ASSERT_TRUE(doc.remove(c.path, "k").value());
        EXPECT_EQ(doc.render(), c.text);
    }

    auto doc = Document::parse("creds:\n  tokens: []   \nz: 1\n").value();
    ASSERT_TRUE(doc.append({"creds", "tokens"}, Value::string("a")).has_value());
    ASSERT_TRUE(doc.append({"creds", "tokens"}, Value::string("b")).has_value());
    EXPECT_EQ(doc.render(), "creds:\n  tokens:\n    - a\n    - b\nz: 1\n");
    ASSERT_TRUE(doc.remove_item({"creds", "tokens"}, 0).has_value());
    EXPECT_EQ(doc.render(), "creds:\n  tokens:\n    - b\nz: 1\n");
    ASSERT_TRUE(doc.remove_item({"creds", "tokens"}, 0).has_value());
    EXPECT_EQ(doc.render(), "creds:\n  tokens: []\nz: 1\n");

    auto seq = Document::parse("- - a\n  - b\n- c\n").value();
    ASSERT_TRUE(seq.remove_item({std::size_t{0}}, 0).has_value());
    EXPECT_EQ(seq.render(), "- - b\n- c\n");
    ASSERT_TRUE(seq.append({}, read_value("{x: 1, list: [2]}").value()).has_value());
    EXPECT_EQ(seq.render(), "- - b\n- c\n- x: 1\n  list:\n    - 2\n");

    auto items = Document::parse("- name: a\n  config: 1\n- name: b\n").value();
    ASSERT_TRUE(items.remove({std::size_t{0}}, "name").value());
    EXPECT_EQ(items.render(), "- config: 1\n- name: b\n");

    auto empty = Document::parse("# only a comment").value();
    ASSERT_TRUE(empty.set({}, "a", Value::string("b")).has_value());
    EXPECT_EQ(empty.render(), "# only a comment\na: b\n");
}

TEST(YamlDocument, RefusesWhatItCannotEditSafely) {
    struct Case {
        const char* text;
        Path path;
        std::uint64_t line;
    };
    const Case cases[] = {
        {"a: 1\nm: {x: 1}\n", {"m"}, 2},               // a non-empty flow mapping
        {"base: &b {x: 1}\nm:\n  <<: *b\n  y: 2\n", {"m"}, 3},  // a merge key in the edited mapping
        {"base: &b\n  x: 1\nm: *b\n", {"m"}, 3},       // the path goes through an alias
        {"a: 1\nm: &a {}\n", {"m"}, 2},                // an anchored empty collection
        {"m: {}  # keep\n", {"m"}, 1},                 // a comment after "{}"
        {"m: 1\n", {"m"}, 1},                          // not a mapping
        {"a: 1\n", {"missing"}, 1},
    };
    for (const auto& c : cases) {
        auto doc = Document::parse(c.text, "/home/u/.minimax/config.yaml");
        ASSERT_TRUE(doc.has_value()) << c.text;
        auto s = doc->set(c.path, "k", Value::string("v"));
        ASSERT_FALSE(s.has_value()) << c.text;
        EXPECT_EQ(s.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        EXPECT_NE(s.error().message().find("/home/u/.minimax/config.yaml line "), std::string::npos) << s.error().message();
        EXPECT_EQ(s.error().param("line")->as_u64(), c.line) << c.text << ": " << s.error().message();
        EXPECT_EQ(doc->render(), c.text);
    }
    auto two = Document::parse("a: 1\n---\nb: 2\n", "f.yaml");
    ASSERT_FALSE(two.has_value());
    EXPECT_NE(two.error().message().find("f.yaml line 2"), std::string::npos);

    // Removing an anchored value that an alias still uses would break the alias.
    auto anchored = Document::parse("a: &x 1\nb: *x\n").value();
    EXPECT_FALSE(anchored.remove({}, "a").has_value());
    EXPECT_FALSE(anchored.set({}, "a", Value::string("2")).has_value());
    EXPECT_EQ(anchored.render(), "a: &x 1\nb: *x\n");
}

TEST(YamlSection, FindsAndReplacesOneTopLevelSection) {
    const std::string msg = "refused";
    const std::string text =
        "# models\nother: {x: 1}   # flow kept\nanchor: &a 1\nproviders:\n  - id: old\n    url: u\n- stray\nafter: *a\n";
    auto range = find_yaml_section(text, "providers", SectionMode::Write, msg).value();
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(text.substr(range->start, range->end - range->start), "providers:\n  - id: old\n    url: u\n- stray\n");

    const std::string clean = "# models\nother: {x: 1}   # flow kept\nproviders:\n  - id: old\nlast: 2";
    Value want = read_yaml_document(clean, msg).value();
    want.set("providers", read_value("[{id: new, num: 1}]").value());
    EXPECT_EQ(replace_yaml_section(clean, "providers", want, SectionMode::Write, msg).value(),
              "# models\nother: {x: 1}   # flow kept\nproviders:\n  - id: new\n    num: 1\nlast: 2");
    Value added = read_yaml_document(clean, msg).value();
    added.set("added", Value::string("x"));
    EXPECT_EQ(replace_yaml_section(clean, "added", added, SectionMode::Write, msg).value().substr(clean.size()),
              "\nadded: x\n");
    EXPECT_EQ(replace_yaml_section("", "p", read_value("p: [1]").value(), SectionMode::Write, msg).value(), "p:\n  - 1\n");

    struct Refusal {
        const char* text;
        SectionMode mode;
    };
    const Refusal refusals[] = {
        {"p:\n  - a # note\n", SectionMode::Write},      // a comment in the section
        {"p:\n  - &x a\n", SectionMode::Write},          // an anchor
        {"p:\n  - '{}'\n", SectionMode::Write},          // even quoted
        {"p: []\n", SectionMode::Write},                 // a value on the key's line
        {"p:\n# c\n", SectionMode::Write},               // a comment line right after belongs to it
        {"p:\n  - a\nq: 1\np :\n  - b\n", SectionMode::Restore}, // "p " is no other key: read back fails
        {"q: 1\n", SectionMode::Restore},                // no section to restore
        {"x: 1\n\tp: 2\n", SectionMode::Write},          // a tab
        {"---\np:\n  - a\n", SectionMode::Write},        // a document marker
        {"\"p\":\n  - a\n", SectionMode::Write},         // a quoted key is not found; the appended one repeats it
    };
    for (const auto& r : refusals) {
        Result<std::string> result = std::unexpected(new_error(ErrorCode::INTERNAL, "unset"));
        auto read = r.mode == SectionMode::Write ? read_yaml_document(r.text, msg)
                                                 : read_recorded_yaml(std::string(r.text), msg);
        if (!read) {
            result = std::unexpected(read.error());
        } else {
            read->set("p", read_value("[z]").value());
            result = replace_yaml_section(r.text, "p", *read, r.mode, msg);
        }
        ASSERT_FALSE(result.has_value()) << r.text;
        EXPECT_EQ(result.error().message(), msg);
    }
    // In restore mode a document without the key takes the section out.
    EXPECT_EQ(replace_yaml_section("a: 1\np:\n  - x\nb: 2\n", "p", read_value("{a: 1, b: 2}").value(),
                                   SectionMode::Restore, msg)
                  .value(),
              "a: 1\nb: 2\n");
}

}  // namespace
}  // namespace kavex::yaml
