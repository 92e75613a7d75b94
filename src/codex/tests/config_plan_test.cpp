// The config.toml planner: what it sets, what it keeps byte for byte, what it
// records for the restore, and what it refuses.
#include <gtest/gtest.h>

#include "codex/config_plan.hpp"
#include "codex/multi_agent.hpp"
#include "codex_test_support.hpp"
#include "core/json/writer.hpp"

namespace kavex::codex {
namespace {

using namespace kavex::codex::test;

// The input of the hand-layout test below, whose checks quote these lines exactly, spacing
// included. It mixes value forms on purpose: strings with and without a trailing comment, an
// integer, a single-quoted string, an array. Its kavex entry has the id that input() uses by
// default, so the planner meets an entry to replace, with other beside it to leave alone.
const char* kHandLayout = R"(# My Codex settings
model = "o3"   # the model I like
approval_policy = "on-request" # ask first
service_tier = 1
model_reasoning_effort = "high"
custom_key = 'kept'

[mcp_servers.docs]
# the docs server
command = "npx"
args = ["-y", "docs-mcp"]

[model_providers.kavex]
name = "Old"
base_url = "https://old.example/v1"
env_key = "OLD_KEY"
experimental_bearer_token = "sk-previous-SECRET-1234567890"   # pasted by hand

[model_providers.other]
name = "Other"
)";

// Compares the whole text, so the order of keys, the blank line before the section and the final
// newline are all part of what is pinned here. A change to any managed key or its place shows up
// in this test first.
TEST(CodexConfigPlan, FreshFileHoldsTheManagedKeysAndOneProviderSection) {
    auto plan = plan_codex_config(std::nullopt, input(), std::nullopt);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_TRUE(plan->created);
    // A missing file is passed as nullopt and told apart by created; before is then empty text,
    // not an absent value.
    EXPECT_EQ(plan->before, "");
    EXPECT_EQ(plan->after,
              "model = \"gpt-5.1-codex\"\n"
              "localeOverride = \"zh-CN\"\n"
              "model_provider = \"kavex\"\n"
              "preferred_auth_method = \"apikey\"\n"
              "\n"
              "[model_providers.kavex]\n"
              "name = \"Kavex\"\n"
              "base_url = \"https://relay.example/v1\"\n"
              "wire_api = \"responses\"\n"
              "supports_websockets = true\n"
              "experimental_bearer_token = \"sk-test-CODEX-0123456789abcdef\"\n"
              "requires_openai_auth = false\n");
    // A null prior value records that the key was not there before the write. The text above sets
    // four root keys and one provider section, yet nine entries are recorded: the record also
    // covers names that the new text does not hold.
    for (const auto& [key, value] : *plan->prior_values.if_object()) EXPECT_TRUE(value.is_null()) << key;
    EXPECT_EQ(plan->prior_values.if_object()->size(), 9u);
    auto ref = reference(plan->after);
    EXPECT_EQ(ref_string(ref, "model_providers.kavex.experimental_bearer_token"), kKey);
    // value<bool>() gives an empty optional for a missing key, so this check passes on an explicit
    // false and fails when the line is left out.
    EXPECT_EQ(ref.at_path("model_providers.kavex.requires_openai_auth").value<bool>(), false);
}

// The header stands directly above approval_policy, a key this plan removes. If the comment went
// away with the key below it, the user's header would be lost; it has to end up above the first
// key written instead.
TEST(CodexConfigPlan, TheFileHeaderSurvivesTheRemovalOfTheAccessKeys) {
    const std::string original =
        "# Codex settings, kept by hand\n# (second line)\n\napproval_policy = \"on-request\"\nsandbox_mode = "
        "\"workspace-write\"\n\n[projects.\"/src\"]\ntrust_level = \"trusted\"\n";
    auto plan = plan_codex_config(original, input(), std::nullopt);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_TRUE(plan->after.starts_with("# Codex settings, kept by hand\n# (second line)\n\nmodel = \"gpt-5.1-codex\"\n"))
        << plan->after;
    EXPECT_EQ(plan->after.find("approval_policy"), std::string::npos);
    // Called for its check alone: reference() fails the test when toml++ refuses the text.
    reference(plan->after);
}

// Full access turns approval_policy into "never" in place, where the test above, without it, sees
// the key removed. The windows setting has no table in the layout, so the planner has to add one.
TEST(CodexConfigPlan, HandLayoutSurvivesAndReplacedValuesAreRecorded) {
    auto in = input();
    in.full_access = true;
    in.windows_sandbox = "elevated";
    auto plan = plan_codex_config(std::string(kHandLayout), in, std::nullopt);
    ASSERT_TRUE(plan) << plan.error().message();
    const std::string& after = plan->after;
    EXPECT_NE(after.find("# My Codex settings\nmodel = \"gpt-5.1-codex\"   # the model I like\n"), std::string::npos)
        << after;
    // Every managed value keeps the hand comment of its line.
    EXPECT_NE(after.find("approval_policy = \"never\" # ask first\n"), std::string::npos) << after;
    EXPECT_NE(after.find("[mcp_servers.docs]\n# the docs server\ncommand = \"npx\"\nargs = [\"-y\", \"docs-mcp\"]\n"),
              std::string::npos);
    EXPECT_NE(after.find("custom_key = 'kept'\n"), std::string::npos);
    EXPECT_NE(after.find("experimental_bearer_token = \"sk-test-CODEX-0123456789abcdef\"   # pasted by hand\n"),
              std::string::npos)
        << after;
    // The old entry's env_key goes while its token line is rewritten in place with its comment:
    // the replaced entry must not name a second source for the credential.
    EXPECT_EQ(after.find("env_key"), std::string::npos);
    EXPECT_NE(after.find("[model_providers.other]\nname = \"Other\"\n"), std::string::npos);
    // The layout has sections such as [model_providers.kavex] but no header for their parent, and
    // the planner must not add an empty one while it edits below it.
    EXPECT_EQ(after.find("\n[model_providers]\n"), std::string::npos);

    const json::Value& prior = plan->prior_values;
    // A string in the plain form is its text; one with a comment keeps it, so
    // that a line the write removes comes back whole.
    EXPECT_EQ(json::compact_text(prior["model"]), R"({"__toml_item":" \"o3\"   # the model I like"})");
    EXPECT_EQ(json::compact_text(prior["approval_policy"]), R"({"__toml_item":" \"on-request\" # ask first"})");
    EXPECT_EQ(prior["model_reasoning_effort"], json::Value("high"));
    // This line has no comment, but its value is an integer. It is recorded as item text,
    // including the space after the equals sign, so that 1 comes back as a number and not as the
    // string "1".
    EXPECT_EQ(json::compact_text(prior["service_tier"]), R"({"__toml_item":" 1"})");
    EXPECT_TRUE(prior["localeOverride"].is_null());
    // A provider entry is recorded whole, as TOML text in one JSON string, which includes keys the
    // new entry drops, such as env_key.
    const auto* old_entry = prior["model_providers.kavex"].if_string();
    ASSERT_NE(old_entry, nullptr);
    EXPECT_NE(old_entry->find("env_key = \"OLD_KEY\""), std::string::npos);

    auto ref = reference(after);
    EXPECT_EQ(ref_string(ref, "model"), "gpt-5.1-codex");
    EXPECT_EQ(ref_string(ref, "sandbox_mode"), "danger-full-access");
    EXPECT_EQ(ref_string(ref, "windows.sandbox"), "elevated");
    // Both keys stood in the layout and are taken out: service_tier does not stay on a relay
    // connection, and the input names no model_reasoning_effort. The next test sets an effort and
    // finds it written.
    EXPECT_FALSE(ref.at_path("service_tier"));
    EXPECT_FALSE(ref.at_path("model_reasoning_effort"));
    EXPECT_EQ(ref_string(ref, "model_providers.kavex.base_url"), "https://relay.example/v1");
    EXPECT_EQ(ref_string(ref, "model_providers.other.name"), "Other");

    // Planning the result again changes nothing.
    auto again = plan_codex_config(after, in, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->after, after);
}

TEST(CodexConfigPlan, RelayUrlAndExistingWindowsSandbox) {
    auto in = input();
    in.relay_base_url = "https://relay.example/base//";
    in.windows_sandbox = "elevated";
    in.model_reasoning_effort = "medium";
    auto plan = plan_codex_config(std::string("[windows]\nsandbox = \"unelevated\"\n"), in, std::nullopt);
    ASSERT_TRUE(plan) << plan.error().message();
    auto ref = reference(plan->after);
    EXPECT_EQ(ref_string(ref, "model_providers.kavex.base_url"), "https://relay.example/base/v1");
    // A sandbox value already in the file wins over the one in the input; "elevated" is written in
    // the hand-layout test because no value stood there.
    EXPECT_EQ(ref_string(ref, "windows.sandbox"), "unelevated");
    EXPECT_EQ(ref_string(ref, "model_reasoning_effort"), "medium");
}

// Each case starts from a fresh input(), changes at most one thing in it and expects a refusal
// with a given code, message and reason.
TEST(CodexConfigPlan, Refusals) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(binding::ClientWriteInput&)> change;
        // Passed as the planner's third argument, the local endpoint's address. The
        // missing-profile case sets it because the planner updates the active profile's model for
        // such an endpoint.
        std::optional<std::string> base_url;
        ErrorCode code;
        std::string message;
        const char* reason = "";  // what the window's headline follows; "" for a file it cannot read
    };
    auto none = [](binding::ClientWriteInput&) {};
    std::vector<Case> cases{
        {"not TOML", "model = \n", none, std::nullopt, ErrorCode::CONFIG_AMBIGUOUS, "config.toml does not parse: "},
        {"inline provider entry", "[model_providers]\nkavex = { name = \"x\" }\n", none, std::nullopt,
         ErrorCode::CONFIG_AMBIGUOUS, "model provider kavex is not a table"},
        {"empty key", "", [](auto& in) { in.api_key = ""; }, std::nullopt, ErrorCode::CREDENTIAL_MISSING_IN_CONFIG,
         "provider table has no credential line"},
        {"windows not a table", "windows = 3\n", [](auto& in) { in.windows_sandbox = "elevated"; }, std::nullopt,
         ErrorCode::CONFIG_AMBIGUOUS, "windows config is not a table"},
        {"missing profile with a base URL", "profile = \"fast\"\n", none, std::string("http://127.0.0.1:1/v1"),
         ErrorCode::CONFIG_AMBIGUOUS, "active profile is missing or invalid"},
        {"multi-agent with zero threads", "",
         [](auto& in) {
             // The fault lies in the settings and not in the file, so this case expects a reason
             // of its own where the others expect an empty one.
             in.codex_multi_agent = settings::CodexMultiAgent{true, 0};
         },
         std::nullopt, ErrorCode::CONFIG_AMBIGUOUS, "子智能体数量必须是大于 0 的整数。", "input_invalid"},
        {"inline model_providers", "model_providers = { other = { name = \"o\" } }\n", none, std::nullopt,
         ErrorCode::CONFIG_AMBIGUOUS, "model_providers in config.toml is an inline table"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = input();
        c.change(in);
        auto plan = plan_codex_config(c.text, in, c.base_url);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().code(), c.code);
        // A prefix is compared because the parse error's own detail follows "does not parse: ".
        EXPECT_TRUE(plan.error().message().starts_with(c.message)) << plan.error().message();
        EXPECT_EQ(plan.error().reason(), c.reason);
        if (!*c.reason) {
            EXPECT_TRUE(plan.error().params().empty());
        }
    }
    // The official provider skips the credential check; a profile that is a number changes nothing.
    auto in = input("openai");
    in.api_key = "";
    EXPECT_TRUE(plan_codex_config(std::nullopt, in, std::nullopt));
    EXPECT_TRUE(plan_codex_config(std::string("profile = 3\n"), input(), std::string("http://127.0.0.1:1/v1")));
}

// The alias "custom" is recognised by its name, the legacy prefix followed by the provider's id.
// Its URL and key are brought up to date with the provider's while the name stays, or the alias
// would go on using the old relay and key.
TEST(CodexConfigPlan, LegacyRouteFollowsTheProvider) {
    std::string text =
        "[model_providers.custom]\nname = \"Kavex legacy route: kavex\"\nbase_url = \"https://old.example/v1\"\n"
        "experimental_bearer_token = \"sk-old-ALIAS-1234567890\"\n";
    auto plan = plan_codex_config(text, input(), std::nullopt);
    ASSERT_TRUE(plan) << plan.error().message();
    auto ref = reference(plan->after);
    EXPECT_EQ(ref_string(ref, "model_providers.custom.name"), "Kavex legacy route: kavex");
    EXPECT_EQ(ref_string(ref, "model_providers.custom.base_url"), "https://relay.example/v1");
    EXPECT_EQ(ref_string(ref, "model_providers.custom.experimental_bearer_token"), kKey);
    EXPECT_EQ(ref_string(ref, "model_providers.kavex.name"), "Kavex");
    ASSERT_TRUE(plan->prior_values["model_providers.custom"].is_string());

    // Another name, or the id "custom" itself: untouched and not recorded.
    std::string other = "[model_providers.custom]\nname = \"Mine\"\n";
    auto plan2 = plan_codex_config(other, input(), std::nullopt);
    ASSERT_TRUE(plan2);
    // The member must be absent, not null: a null would record that no such entry existed,
    // although the user has one.
    EXPECT_FALSE(plan2->prior_values.get("model_providers.custom"));
    EXPECT_NE(plan2->after.find("[model_providers.custom]\nname = \"Mine\"\n"), std::string::npos);
}

// With a base URL given, the planner leaves approval_policy and service_tier alone and sets
// neither sandbox_mode nor localeOverride, even though full access is asked for. The URL is used
// as it stands, with no second "/v1".
TEST(CodexConfigPlan, LocalEndpointKeepsTheUsersChoicesAndSetsTheProfileModel) {
    std::string text =
        "profile = \"fast\"\napproval_policy = \"on-request\"\nservice_tier = \"flex\"\n\n"
        "[profiles.fast]\nmodel = \"o4-mini\" # quick\n";
    auto in = input("kavex-local");
    in.full_access = true;
    auto plan = plan_codex_config(text, in, std::string("http://127.0.0.1:15721/v1"));
    ASSERT_TRUE(plan) << plan.error().message();
    auto ref = reference(plan->after);
    EXPECT_EQ(ref_string(ref, "approval_policy"), "on-request");
    EXPECT_EQ(ref_string(ref, "service_tier"), "flex");
    EXPECT_FALSE(ref.at_path("localeOverride"));
    EXPECT_FALSE(ref.at_path("sandbox_mode"));
    // Codex prefers the active profile's model to the root one, so setting the root key alone
    // would leave o4-mini in use.
    EXPECT_EQ(ref_string(ref, "profiles.fast.model"), "gpt-5.1-codex");
    EXPECT_EQ(ref_string(ref, "model_providers.kavex-local.base_url"), "http://127.0.0.1:15721/v1");
    EXPECT_NE(plan->after.find("model = \"gpt-5.1-codex\" # quick"), std::string::npos);
    // The profile's name is kept next to its old value, since the fixed member name does not tell
    // which profile was changed.
    EXPECT_EQ(json::compact_text(plan->prior_values["__local_profile_model"]),
              R"({"name":"fast","value":{"__toml_item":" \"o4-mini\" # quick"}})");
    // Recorded although the plan leaves the value as it was.
    EXPECT_EQ(plan->prior_values["approval_policy"], json::Value("on-request"));
}

// The receipt must be the first member of the record, so the check goes by position and not by
// name. An existing max_threads changes from 4 to 6 on its line and keeps its comment, while
// features.multi_agent is added.
TEST(CodexConfigPlan, MultiAgentReceiptIsRecordedFirst) {
    auto in = input();
    in.codex_multi_agent = settings::CodexMultiAgent{true, 6};
    auto plan = plan_codex_config(std::string("[agents]\nmax_threads = 4 # mine\n"), in, std::nullopt);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->prior_values.if_object()->at_index(0).first, kMultiAgentReceiptKey);
    auto ref = reference(plan->after);
    EXPECT_EQ(ref.at_path("agents.max_threads").value<std::int64_t>(), 6);
    EXPECT_EQ(ref.at_path("features.multi_agent").value<bool>(), true);
    EXPECT_NE(plan->after.find("max_threads = 6 # mine"), std::string::npos);
}

// Covers the way back from each recorded form: a plain string becomes a string value, a
// "__toml_item" object is parsed as TOML, and a provider's text becomes a table.
TEST(CodexConfigRestoreItems, PriorValuesReadBack) {
    auto s = prior_value_to_toml_item(json::Value("high"));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->as_value()->as_string(), "high");
    json::Object o;
    o.insert_or_assign("__toml_item", json::Value(" 1"));
    auto i = prior_value_to_toml_item(json::Value(o));
    ASSERT_TRUE(i);
    EXPECT_EQ(i->as_value()->as_integer(), 1);
    // An array cut short does not parse, and the result is empty instead of a guess; the
    // disconnect test in the writer's tests shows the key being removed in that case.
    o.insert_or_assign("__toml_item", json::Value(" [1,"));
    EXPECT_FALSE(prior_value_to_toml_item(json::Value(o)));
    EXPECT_FALSE(prior_value_to_toml_item(json::Value()));
    // A bare JSON number is not a recorded form: numbers are stored as item text, as with " 1"
    // above.
    EXPECT_FALSE(prior_value_to_toml_item(json::Value(3)));
    auto t = restore_item_from_prior(json::Value("name = \"Old\"\nbase_url = \"https://old.example/v1\"\n"));
    ASSERT_TRUE(t && t->is_table());
    EXPECT_EQ(*t->as_table()->get_value("name")->as_string(), "Old");
    EXPECT_FALSE(provider_text_to_table("= broken"));
}

}  // namespace
}  // namespace kavex::codex
