// Multi-agent keys: apply with its receipt, verify, undo of only what nobody
// changed since, and the copy into a projection.
#include <gtest/gtest.h>

#include "codex/multi_agent.hpp"
#include "codex_test_support.hpp"
#include "core/json/writer.hpp"

namespace kavex::codex {
namespace {

using namespace kavex::codex::test;
using settings::CodexMultiAgent;

// A parse failure is recorded and an empty document returned, so the calling test can go on
// without dereferencing an error. The streamed message is evaluated just when the expectation
// fails.
toml::Document parse(const std::string& text) {
    auto d = toml::parse_document(text);
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : toml::Document();
}

// Applies, then writes and reads the text again as a disconnect would see it.
struct Applied {
    std::string text;
    json::Value receipt;
};
// Applies to a fresh document and keeps the rendered text rather than the document, so later
// checks and undo depend on what was written out.
Applied apply(const std::string& text, CodexMultiAgent request) {
    auto doc = parse(text);
    auto receipt = apply_codex_multi_agent(doc, request);
    EXPECT_TRUE(receipt) << receipt.error().message();
    EXPECT_TRUE(*receipt);
    // The result wraps an optional: the outer layer tells success from failure, the inner one
    // whether a receipt was made. If either is empty the test gets a null JSON value.
    Applied a{doc.render(), receipt && *receipt ? **receipt : json::Value()};
    reference(a.text);
    EXPECT_TRUE(verify_codex_multi_agent(a.text, request));
    return a;
}

// Parses the text anew before undoing, so the receipt has to match values read back from text and
// not state left in memory by apply.
std::string undo(const std::string& text, const json::Value& receipt) {
    auto doc = parse(text);
    auto st = undo_codex_multi_agent(doc, &receipt);
    EXPECT_TRUE(st) << st.error().message();
    return doc.render();
}

// Applying {true, 8} edits two scopes, the root tables and those of the active profile "team".
// Undo then has to return both to where they were.
TEST(CodexMultiAgent, ApplyAndUndoRoundTripKeepsLayoutAndComments) {
    const std::string original =
        "profile = \"team\"\n# agents\n[agents]\nmax_threads = 4 # mine\nmax_concurrent_threads_per_session = 2\n\n"
        "[profiles.team]\nmodel = \"o3\"\n";
    auto a = apply(original, {true, 8});
    auto ref = reference(a.text);
    EXPECT_EQ(ref.at_path("agents.max_threads").value<std::int64_t>(), 8);
    // Apply also removes this second limit key; its old value 2 survives in the receipt alone.
    EXPECT_FALSE(ref.at_path("agents.max_concurrent_threads_per_session"));
    EXPECT_EQ(ref.at_path("features.multi_agent").value<bool>(), true);
    EXPECT_EQ(ref.at_path("profiles.team.agents.max_threads").value<std::int64_t>(), 8);
    EXPECT_EQ(ref.at_path("profiles.team.features.multi_agent").value<bool>(), true);
    // The value is replaced in place, so the comment after it stays on the line.
    EXPECT_NE(a.text.find("max_threads = 8 # mine"), std::string::npos) << a.text;

    auto r = json::from_value<Receipt>(a.receipt);
    ASSERT_TRUE(r);
    // Scope 0 is the root and has no profile name; scope 1 is the active profile.
    ASSERT_EQ(r->scopes.size(), 2u);
    EXPECT_FALSE(r->scopes[0].profile);
    EXPECT_EQ(r->scopes[1].profile, "team");
    // A field records the raw text after the equals sign, with its leading space and comment: " 4
    // # mine" before and " 8 # mine" after. This lets undo restore the comment as well as the
    // number.
    EXPECT_EQ(r->scopes[0].fields[2].before, " 4 # mine");
    EXPECT_EQ(r->scopes[0].fields[2].after, " 8 # mine");
    // An empty after means apply left the key absent, here because it removed
    // max_concurrent_threads_per_session.
    EXPECT_EQ(r->scopes[0].fields[3].after, std::nullopt);
    // The root scope stores an explicit null for the profile instead of omitting the member.
    EXPECT_TRUE(a.receipt["scopes"].at(0)->get("profile")->is_null());

    // The written file read back gives the same renderings: undo restores all.
    std::string back = undo(a.text, a.receipt);
    auto bref = reference(back);
    EXPECT_EQ(bref.at_path("agents.max_threads").value<std::int64_t>(), 4);
    EXPECT_EQ(bref.at_path("agents.max_concurrent_threads_per_session").value<std::int64_t>(), 2);
    // Keys that had no before value are deleted by undo, in the root and in the profile alike.
    EXPECT_FALSE(bref.at_path("features.multi_agent"));
    EXPECT_FALSE(bref.at_path("profiles.team.agents.max_threads"));
    EXPECT_NE(back.find("max_threads = 4 # mine"), std::string::npos) << back;
}

// Undo touches a field only while its current text still equals the recorded after text; a field
// edited since is left as the user has it.
TEST(CodexMultiAgent, UndoLeavesWhatTheUserChanged) {
    auto a = apply("", {true, 8});
    // The user changed max_threads and commented multi_agent.
    std::string edited = a.text;
    // Starting from empty text there is no profile, so the key occurs once and the first match is
    // the right one. The replaced text is 15 characters long, the next one 18.
    edited.replace(edited.find("max_threads = 8"), 15, "max_threads = 3");
    // The value stays true and only a comment is added. That already changes the raw text, so undo
    // treats the key as edited and keeps it.
    edited.replace(edited.find("multi_agent = true"), 18, "multi_agent = true # keep");
    auto ref = reference(undo(edited, a.receipt));
    EXPECT_EQ(ref.at_path("agents.max_threads").value<std::int64_t>(), 3);
    EXPECT_EQ(ref.at_path("features.multi_agent").value<bool>(), true);
    // This key was not edited, so undo removes it, which shows that the decision is made per field
    // and not for the whole receipt.
    EXPECT_FALSE(ref.at_path("agents.enabled"));
}

TEST(CodexMultiAgent, DisabledRemovesAndAbsentRequestTouchesNothing) {
    // With false as the first member the limit 8 is not written. The managed keys go, while the
    // unrelated key in the same table stays.
    auto a = apply("[agents]\nenabled = true\nmax_threads = 2\nother = 1\n", {false, 8});
    EXPECT_EQ(a.text, "[agents]\nother = 1\n");
    // A second disable finds nothing to remove but still yields a receipt, whose fields are empty
    // both before and after.
    auto again = apply(a.text, {false, 8});
    auto second = json::from_value<Receipt>(again.receipt);
    ASSERT_TRUE(second);
    for (const auto& f : second->scopes[0].fields) {
        EXPECT_FALSE(f.before);
        EXPECT_FALSE(f.after);
    }
    auto doc = parse("x = 1 # c\n");
    // No request is different from a disabled one: the call succeeds without a receipt and the
    // document renders unchanged.
    auto none = apply_codex_multi_agent(doc, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(doc.render(), "x = 1 # c\n");
    // Without a request there is nothing to verify, so even text that is not TOML passes.
    EXPECT_TRUE(verify_codex_multi_agent("not toml = = =", std::nullopt));
}

TEST(CodexMultiAgent, VerifyRefusesWhatDiffers) {
    auto a = apply("", {true, 8});
    EXPECT_FALSE(verify_codex_multi_agent(a.text, CodexMultiAgent{false, 8}));
    // The limit is the string "8" here. Verification compares kind as well as content, so it does
    // not pass for the integer 8.
    EXPECT_FALSE(verify_codex_multi_agent("[features]\nmulti_agent = true\n[agents]\nenabled = true\nmax_threads = \"8\"\n",
                                          CodexMultiAgent{true, 8}));
    auto bad = verify_codex_multi_agent("a = = 1", CodexMultiAgent{true, 8});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Codex config.toml is invalid TOML");
}

TEST(CodexMultiAgent, Refusals) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A blank profile name is refused like one of the wrong type. A name without a table in this
    // file counts as external, and a profile inside a profile is not followed.
    std::vector<Case> cases{
        {"profile = 3\n", "Codex profile must name an existing inline configuration profile"},
        {"profile = \"  \"\n", "Codex profile must name an existing inline configuration profile"},
        {"profile = \"x\"\n",
         "Codex active profile is missing or external; its multi-agent settings cannot be changed safely"},
        {"profile = \"x\"\n[profiles.x]\nprofile = \"y\"\n", "Codex active profile contains an unsupported nested profile"},
        {"agents = 3\n", "Codex multi-agent configuration contains a non-table section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = parse(c.text);
        auto r = apply_codex_multi_agent(doc, CodexMultiAgent{true, 2});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        // A refused apply must leave the document as it was. If one table were written before the
        // other was checked, the partial edit would show up here.
        EXPECT_EQ(doc.render(), c.text);
    }
    auto doc = parse("");
    json::Value bad = json::Value("receipt");
    EXPECT_EQ(undo_codex_multi_agent(doc, &bad).error().message(), "Codex multi-agent undo receipt is invalid");
    // The receipt is well formed, but features.other is not a key that apply manages. Refusing it
    // keeps a stored receipt from steering undo to unrelated settings.
    auto unmanaged = json::parse_json_value(
        R"({"scopes":[{"fields":[{"table":"features","key":"other","before":null,"after":null}]}]})");
    EXPECT_EQ(undo_codex_multi_agent(doc, &*unmanaged).error().message(),
              "Codex multi-agent undo receipt contains an unmanaged field");
}

// The receipt covers the root and profile "p", but the text given to undo has no such profile.
// That scope is skipped without failing the root scope.
TEST(CodexMultiAgent, UndoRecreatesRemovedValuesAndSkipsAGoneProfile) {
    auto a = apply("profile = \"p\"\n[profiles.p]\n[agents]\nmax_concurrent_threads_per_session = 5\n", {true, 2});
    // Written by hand to equal what apply left in the root tables, spacing included, because undo
    // compares raw text: " 2" has to match " 2".
    std::string without_profile = "[features]\nmulti_agent = true\n\n[agents]\nenabled = true\nmax_threads = 2\n";
    auto ref = reference(undo(without_profile, a.receipt));
    // The key is absent now, as apply left it, so undo may create it again with the recorded 5.
    EXPECT_EQ(ref.at_path("agents.max_concurrent_threads_per_session").value<std::int64_t>(), 5);
    EXPECT_FALSE(ref.at_path("agents.max_threads"));
}

TEST(CodexMultiAgent, CopyTakesValuesOfTheirKindOnly) {
    // The limit is a string and so of the wrong kind, which makes the copy skip it. The profile
    // holds its setting in an inline table, which has to be read like a normal one.
    auto src = parse(
        "profile = \"p\"\n[agents]\nmax_threads = \"4\"\nenabled = true # c\n[profiles.p]\nfeatures = { multi_agent = false }\n");
    toml::Document target;
    ASSERT_TRUE(copy_codex_multi_agent(src, target));
    auto ref = reference(target.render());
    EXPECT_EQ(ref.at_path("agents.enabled").value<bool>(), true);
    EXPECT_FALSE(ref.at_path("agents.max_threads"));
    EXPECT_EQ(ref.at_path("profiles.p.features.multi_agent").value<bool>(), false);
    EXPECT_EQ(ref_string(ref, "profile"), "p");
    // Values are copied without the comments attached to them in the source.
    EXPECT_EQ(target.render().find("# c"), std::string::npos);

    auto empty_profile = parse("profile = \"p\"\n[profiles.p]\nmodel = \"x\"\n");
    toml::Document t2;
    ASSERT_TRUE(copy_codex_multi_agent(empty_profile, t2));
    // A profile without multi-agent keys adds nothing, not even the profile line that the first
    // copy carried over.
    EXPECT_EQ(t2.render(), "");
}

}  // namespace
}  // namespace kavex::codex

namespace kavex::codex {
namespace {

// Receipts stored by earlier versions come as objects or as arrays of exactly
// the members in order; anything else fails the whole receipt.
TEST(CodexMultiAgent, ReceiptsReadInObjectAndArrayForm) {
    // Objects are read by name: unknown members are ignored, and a missing profile or before reads
    // as null. Arrays are read by position, so ["p"] is too short and ["p",[],1] too long. A valid
    // first scope does not save a receipt whose second scope has a number as its profile.
    struct Row {
        const char* text;
        const char* read;  // the receipt written back, or nullptr when refused
    } rows[] = {
        {R"({"scopes":[["p",[]]]})", R"({"scopes":[{"profile":"p","fields":[]}]})"},
        {R"([[[null,[["features","multi_agent",null,"true"]]]]])",
         R"({"scopes":[{"profile":null,"fields":[{"table":"features","key":"multi_agent","before":null,"after":"true"}]}]})"},
        {R"({"scopes":[{"fields":[{"key":"k","table":"t","after":"a","x":1}],"extra":[]}],"v":2})",
         R"({"scopes":[{"profile":null,"fields":[{"table":"t","key":"k","before":null,"after":"a"}]}]})"},
        {R"({"scopes":[["p"]]})", nullptr},
        {R"({"scopes":[["p",[],1]]})", nullptr},
        {R"({"scopes":[[null,[["t","k","b"]]]]})", nullptr},
        {R"({"scopes":[[null,[["t","k","b","a",1]]]]})", nullptr},
        {R"([])", nullptr},
        {R"({"scopes":[[null,[["t","k",1,"a"]]]]})", nullptr},
        {R"({"scopes":[[null,[["t","k","b","a"]]],[1,[]]]})", nullptr},
        {R"({"scopes":[{"profile":"p","fields":{}}]})", nullptr},
        {R"({"scopes":[{"profile":"p","fields":[{"table":null,"key":"k"}]}]})", nullptr},
        {R"("receipt")", nullptr},
    };
    for (const auto& r : rows) {
        // Each row is valid JSON, so a refusal comes from reading the receipt and not from the
        // JSON parser.
        auto got = json::from_value<Receipt>(json::parse_json_value(r.text).value());
        if (!r.read) {
            EXPECT_FALSE(got) << r.text;
            continue;
        }
        ASSERT_TRUE(got) << r.text << " -> " << got.error().display();
        // Whichever form was read, the receipt is written back as objects with nulls spelled out.
        EXPECT_EQ(json::to_compact(*got).value(), r.read) << r.text;
    }
}

}  // namespace
}  // namespace kavex::codex
