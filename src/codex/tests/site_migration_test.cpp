// The switch of Codex between the site's relay provider and the official
// provider: what counts as official or as a relay, the routing checks, and the
// three planners on small config.toml texts (layout and comments kept).
#include <gtest/gtest.h>

#include "codex/site_migration.hpp"

using namespace kavex;
using namespace kavex::codex;

namespace {

// A valid input for the planner, with a closing slash on the relay address. Refusal tests change
// one field of it at a time, so each refusal has a single cause.
binding::ClientWriteInput site_input() {
    binding::ClientWriteInput in;
    in.provider_id = "morvane";
    in.provider_name = "Morvane";
    in.relay_base_url = "https://relay.morvane.example/";
    in.api_key = "sk-site-key";
    in.model = "gpt-5";
    return in;
}

std::string blocked(std::string_view name) {
    return "Codex migration is blocked by an incompatible " + std::string(name) + " override";
}

// The fatal assertion needs a void function and returns from this helper alone, so the calling
// test goes on with its next check.
template <class R>
void expect_refused(const R& r, ErrorCode code, std::string_view message) {
    ASSERT_FALSE(r) << "expected: " << message;
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
}

TEST(SiteMigrationRules, OfficialEndpointsAndRelayOrigins) {
    struct Case {
        const char* url;
        bool chatgpt, official;
    };
    // The flag picks which service a URL is tested against. For the API, an explicit :443 is the
    // default port and passes, while :8443, a query, user info, plain http or a missing /v1 does
    // not. For ChatGPT the bare host and /backend-api pass, but a deeper path does not.
    const Case cases[] = {
        {"https://api.openai.com/v1/", false, true},   {"https://api.openai.com:443/v1", false, true},
        {"https://eu.api.openai.com/v1", false, true}, {"https://api.openai.com", false, false},
        {"https://api.openai.com:8443/v1", false, false}, {"https://api.openai.com/v1?x=1", false, false},
        {"https://u@api.openai.com/v1", false, false}, {"http://api.openai.com/v1", false, false},
        {"https://x.api.openai.com/v1", false, false}, {"https://chatgpt.com/backend-api/", true, true},
        {"https://chatgpt.com", true, true},           {"https://chatgpt.com/backend-api/codex", true, false},
        {"not a url", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_official_openai_url(c.url, c.chatgpt), c.official) << c.url;

    const std::vector<url::Origin> relays{url::parse("https://relay.morvane.example")->origin()};
    auto item = [](const char* text) { return kavex::toml::Item(kavex::toml::Value::string(text)); };
    const kavex::toml::Item wss = item("wss://relay.morvane.example/v1/realtime");
    // The last argument decides whether a wss address is matched against an https origin; without
    // it the scheme makes the two differ.
    EXPECT_TRUE(points_at_relay_origin(&wss, relays, true));
    EXPECT_FALSE(points_at_relay_origin(&wss, relays, false));
    // An origin includes the port, so the same host at 8443 is a different place.
    const kavex::toml::Item other_port = item("https://relay.morvane.example:8443/v1");
    EXPECT_FALSE(points_at_relay_origin(&other_port, relays, false));
    // User info, path and query are not part of an origin. The relay match is therefore looser
    // than the official endpoint test, which refuses such extras.
    const kavex::toml::Item with_path = item("https://user@relay.morvane.example/any/path?q=1");
    EXPECT_TRUE(points_at_relay_origin(&with_path, relays, false));
    const kavex::toml::Item number(kavex::toml::Value::integer(3));
    // An item that is not a string points nowhere; this is a plain false and not an error.
    EXPECT_FALSE(points_at_relay_origin(&number, relays, false));
}

TEST(SiteMigrationRules, ProfilesEnvironmentAndTheOfficialEntry) {
    struct ProfileCase {
        const char* text;
        std::optional<std::string> active;
        const char* refusal;
    };
    // Names are matched exactly: "w " does not find the table w. A blank name or a number is
    // refused as not naming a profile, while no profile key at all is a valid result with no
    // active profile.
    const ProfileCase profiles[] = {
        {"model = \"x\"\n", std::nullopt, nullptr},
        {"profile = \"w\"\n[profiles.w]\nmodel = \"m\"\n", std::string("w"), nullptr},
        {"profile = \"w \"\n[profiles.w]\n", std::nullopt, "Codex active profile is missing or external; migrate its configuration first"},
        {"profile = \"  \"\n", std::nullopt, "Codex profile must name an existing configuration profile"},
        {"profile = 3\n", std::nullopt, "Codex profile must name an existing configuration profile"},
        {"profile = \"w\"\n[profiles.w]\nprofile = \"v\"\n", std::nullopt, "Codex active profile contains unsupported routing overrides"},
    };
    for (const auto& c : profiles) {
        auto resolved = resolve_active_profile(*kavex::toml::parse_document(c.text));
        if (c.refusal) expect_refused(resolved, ErrorCode::CONFIG_AMBIGUOUS, c.refusal);
        else EXPECT_EQ(*resolved, c.active) << c.text;
    }

    using Env = std::vector<std::pair<std::string, std::string>>;
    // The variable name is matched without regard to case, and the message gives it in upper case.
    expect_refused(read_codex_env_overrides(true, Env{{"openai_api_key", "sk-x"}}),
                   ErrorCode::OFFICIAL_AUTH_FALLBACK_REFUSED, blocked("OPENAI_API_KEY"));
    // A value of spaces alone counts as unset.
    EXPECT_TRUE(read_codex_env_overrides(true, Env{{"OPENAI_API_KEY", "   "}}));
    // The same variables are no obstacle when the switch is not towards the official provider.
    EXPECT_TRUE(read_codex_env_overrides(false, Env{{"OPENAI_API_KEY", "sk-x"}, {"OPENAI_BASE_URL", "https://x"}}));
    // Unlike the key and address variables, this one is refused in both directions.
    for (bool official : {true, false})
        expect_refused(read_codex_env_overrides(official, Env{{"CODEX_PROFILE", "w"}}),
                       ErrorCode::OFFICIAL_AUTH_FALLBACK_REFUSED, blocked("CODEX_PROFILE"));
    // A variable that already holds an official address changes nothing and passes.
    EXPECT_TRUE(read_codex_env_overrides(true, Env{{"CHATGPT_BASE_URL", "https://chatgpt.com/backend-api"}}));

    auto entry = [](const char* body) {
        return check_official_provider_entry(*kavex::toml::parse_document(std::string("[model_providers.openai]\n") + body));
    };
    EXPECT_TRUE(entry("requires_openai_auth = true\nwire_api = \"responses\"\n"));
    // A separate key source is refused even though the entry also asks for OpenAI auth, so the
    // good setting does not outweigh the bad one.
    expect_refused(entry("requires_openai_auth = true\nenv_key = \"K\"\n"), ErrorCode::OFFICIAL_AUTH_FALLBACK_REFUSED,
                   blocked("model_providers.openai.env_key"));
    expect_refused(entry("base_url = \"https://relay.example/v1\"\n"), ErrorCode::OFFICIAL_AUTH_FALLBACK_REFUSED,
                   blocked("model_providers.openai.base_url"));
    // A section of the wrong kind is reported as an ambiguous configuration, not as a refused
    // login fallback.
    expect_refused(check_official_provider_entry(*kavex::toml::parse_document("model_providers = 1\n")),
                   ErrorCode::CONFIG_AMBIGUOUS, "Codex model_providers is not a table");
}

// The existing model line changes in place with its comment, and the new root keys come before the
// first table header, where TOML requires them. The relay address ending in a slash becomes
// ".../v1" without a doubled slash.
TEST(SiteMigrationPlan, TowardsTheSiteWritesItsProviderAndKeepsTheLayout) {
    auto planned = plan_codex_site_migration("# mine\nmodel = \"old\" # chosen\n", site_input());
    ASSERT_TRUE(planned) << planned.error().message();
    EXPECT_EQ(*planned,
              "# mine\nmodel = \"gpt-5\" # chosen\nmodel_provider = \"morvane\"\npreferred_auth_method = \"apikey\"\n\n"
              "[model_providers.morvane]\nname = \"Morvane\"\nbase_url = \"https://relay.morvane.example/v1\"\n"
              "wire_api = \"responses\"\nsupports_websockets = true\nexperimental_bearer_token = \"sk-site-key\"\n"
              "requires_openai_auth = false\n");

    // The active profile moves too; its other model keys and a forced login go.
    auto with_profile = plan_codex_site_migration(
        "profile = \"w\"\nforced_login_method = \"chatgpt\"\n[profiles.w]\nmodel = \"a\"\nreview_model = \"b\"\n"
        "forced_login_method = \"chatgpt\"\n[model_providers.morvane]\nenv_key = \"K\"\nbase_url = \"x\" # kept\n",
        site_input());
    ASSERT_TRUE(with_profile) << with_profile.error().message();
    // The key stood at the root and in the profile, so one search of the whole text proves both
    // copies gone.
    EXPECT_EQ(with_profile->find("forced_login_method"), std::string::npos);
    EXPECT_EQ(with_profile->find("review_model"), std::string::npos);
    // The provider table already existed with another key source. That key is dropped, while
    // base_url in the same table is overwritten in place and keeps its comment.
    EXPECT_EQ(with_profile->find("env_key"), std::string::npos);
    EXPECT_NE(with_profile->find("[profiles.w]\nmodel = \"gpt-5\"\nmodel_provider = \"morvane\""), std::string::npos);
    EXPECT_NE(with_profile->find("base_url = \"https://relay.morvane.example/v1\" # kept"), std::string::npos);
    auto inline_providers = plan_codex_site_migration("model_providers = { other = { name = \"o\" } }\n", site_input());
    ASSERT_TRUE(inline_providers);
    // TOML does not let a table header extend an inline table, so the new provider has to be added
    // inside the braces.
    EXPECT_NE(inline_providers->find("morvane = { name = \"Morvane\""), std::string::npos) << *inline_providers;

    auto input = site_input();
    // A closing slash alone is accepted, as in the plans above, but a real path means the address
    // is more than an origin.
    input.relay_base_url = "https://relay.morvane.example/path";
    expect_refused(plan_codex_site_migration("", input), ErrorCode::CONFIG_AMBIGUOUS, "Codex site relay must be an HTTPS origin");
    // Starts from a valid input again, so the refusal is due to the provider id and not to the
    // address changed before.
    input = site_input();
    input.provider_id = "openai";
    expect_refused(plan_codex_site_migration("", input), ErrorCode::CONFIG_AMBIGUOUS,
                   "Codex site migration requires a non-built-in provider, verified key, and model");
    // A leftover ChatGPT address blocks the plan towards the site, while the OpenAI address in the
    // next check does not.
    expect_refused(plan_codex_site_migration("chatgpt_base_url = \"https://relay.example\"\n", site_input()),
                   ErrorCode::OFFICIAL_AUTH_FALLBACK_REFUSED, blocked("chatgpt_base_url"));
    EXPECT_TRUE(plan_codex_site_migration("openai_base_url = \"https://relay.example/v1\"\n", site_input()));
    expect_refused(plan_codex_site_migration("x = [", site_input()), ErrorCode::CONFIG_AMBIGUOUS,
                   "Codex config.toml is invalid TOML; no changes were made");
}

// Covers both ways an entry can belong to the site: by the provider id and by an address on a
// relay origin. What matches neither has to survive.
TEST(SiteMigrationPlan, AwayFromTheSiteEverythingPointingAtItGoes) {
    const std::vector<std::string> relays{"https://relay.morvane.example", "https://relay.morvane.example/"};
    // The table morvane goes by its id and copy by its address, although its path differs. The
    // table local stays because port 8443 makes it another origin. Profile site uses the site's
    // provider, while mine has only one address pointing at the relay.
    const std::string config =
        "model_provider = \"morvane\"\nmodel = \"gpt-5\"\nopenai_base_url = \"https://relay.morvane.example/v1\"\n"
        "[features]\nother = 1\n"
        "[profiles.site]\nmodel_provider = \"morvane\"\nmodel = \"x\"\n"
        "[profiles.mine]\nmodel_provider = \"local\"\nchatgpt_base_url = \"https://relay.morvane.example/x\"\n"
        "[model_providers.morvane]\nbase_url = \"https://relay.morvane.example/v1\"\n"
        "[model_providers.copy]\nbase_url = \"https://relay.morvane.example/other\"\n"
        "[model_providers.local]\nbase_url = \"https://relay.morvane.example:8443/v1\"\n";
    auto cleaned = check_codex_site_cleanup(config, "morvane", relays);
    ASSERT_TRUE(cleaned) << cleaned.error().message();
    // The model line that followed the provider is gone, so the two routing keys now stand
    // together at the top.
    EXPECT_TRUE(cleaned->starts_with("model_provider = \"openai\"\npreferred_auth_method = \"chatgpt\"\n")) << *cleaned;
    for (auto gone : {"openai_base_url", "[model_providers.morvane]", "[model_providers.copy]", "chatgpt_base_url"})
        EXPECT_EQ(cleaned->find(gone), std::string::npos) << gone;
    EXPECT_NE(cleaned->find("[model_providers.local]"), std::string::npos);
    // The features table exists, so the proxy setting is added after the user's own key.
    EXPECT_NE(cleaned->find("[features]\nother = 1\nrespect_system_proxy = true\n"), std::string::npos) << *cleaned;
    // This profile had no features table, so it gets an inline one, which keeps the setting inside
    // the profile. Its model line is removed as well.
    EXPECT_NE(cleaned->find("[profiles.site]\nmodel_provider = \"openai\"\npreferred_auth_method = \"chatgpt\"\n"
                            "features = { respect_system_proxy = true }"),
              std::string::npos)
        << *cleaned;
    // Only the relay address leaves this profile; its choice of the local provider is kept.
    EXPECT_NE(cleaned->find("[profiles.mine]\nmodel_provider = \"local\"\n"), std::string::npos);

    // Port 8443 is not an official endpoint by is_official_openai_url, yet an address on that host
    // is still refused as a relay. Otherwise cleanup could remove entries that belong to the
    // official service.
    expect_refused(check_codex_site_cleanup("", "morvane", {"https://api.openai.com:8443"}), ErrorCode::CONFIG_AMBIGUOUS,
                   "Codex cleanup relay must be a non-official HTTPS origin");
    // Cleanup removes the provider table by id, so a built-in id must not be accepted.
    expect_refused(check_codex_site_cleanup("", "openai", {}), ErrorCode::CONFIG_AMBIGUOUS,
                   "Codex cleanup requires a non-built-in site provider id");
    expect_refused(check_codex_site_cleanup("", "morvane", {"::"}), ErrorCode::CONFIG_AMBIGUOUS,
                   "Codex cleanup relay must be an HTTPS origin");
    expect_refused(inspect_codex_openai_provider("features = 3\n"), ErrorCode::CONFIG_AMBIGUOUS,
                   "Codex features is not a table; no changes were made");
    // A wrongly typed value is refused instead of being overwritten with true.
    expect_refused(inspect_codex_openai_provider("[features]\nrespect_system_proxy = \"yes\"\n"),
                   ErrorCode::CONFIG_AMBIGUOUS,
                   "Codex features.respect_system_proxy must be a boolean; no changes were made");
    auto official = inspect_codex_openai_provider("model = \"x\"\n");
    // By default the model line is dropped and the three official settings are written, the proxy
    // one inline because no features table exists.
    EXPECT_EQ(*official, "model_provider = \"openai\"\npreferred_auth_method = \"chatgpt\"\n"
                         "features = { respect_system_proxy = true }\n");
}

// The user's own model lines stay when the program never wrote them; the
// settings the switch decides are listed before and after, profile included.
TEST(CodexOfficialSwitch, KeepsTheUsersOwnModelLinesAndSaysWhatItDecides) {
    const std::string config =
        "model = \"o3\"  # mine\nmodel_reasoning_effort = \"high\"\nmodel_provider = \"own\"\nprofile = \"work\"\n\n"
        "[profiles.work]\nmodel = \"o4-mini\"\nmodel_provider = \"own\"\n";
    // With Kept, the model lines stay in the root and in the active profile, spacing and comment
    // included, while the provider changes in both scopes.
    auto kept = inspect_codex_openai_provider(config, OfficialModelLines::Kept);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_NE(kept->find("model = \"o3\"  # mine\nmodel_reasoning_effort = \"high\"\nmodel_provider = \"openai\"\n"),
              std::string::npos)
        << *kept;
    EXPECT_NE(kept->find("[profiles.work]\nmodel = \"o4-mini\"\nmodel_provider = \"openai\"\n"), std::string::npos) << *kept;
    auto removed = inspect_codex_openai_provider(config);
    ASSERT_TRUE(removed);
    // The space after "model" matters: the search finds a model line in either scope, but not
    // model_provider or model_reasoning_effort.
    EXPECT_EQ(removed->find("model = "), std::string::npos) << *removed;

    // Each setting is flattened to one line, with a dash for a side where the key is absent, so
    // order and content are compared at once.
    std::vector<std::string> shown;
    for (const RouteSetting& s : official_switch_settings(config, *kept))
        shown.push_back(s.key + ": " + s.before.value_or("-") + " -> " + s.after.value_or("-"));
    // Root settings come first, then the same ones under the profile's prefix. Values are TOML
    // text, so strings keep their quotes while the comment after "o3" is left out. Unchanged model
    // lines are listed too, but a key absent on both sides, such as the profile's reasoning
    // effort, gets no row.
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "model_provider: \"own\" -> \"openai\"",
                         "preferred_auth_method: - -> \"chatgpt\"",
                         "features.respect_system_proxy: - -> true",
                         "model: \"o3\" -> \"o3\"",
                         "model_reasoning_effort: \"high\" -> \"high\"",
                         "profiles.work.model_provider: \"own\" -> \"openai\"",
                         "profiles.work.preferred_auth_method: - -> \"chatgpt\"",
                         "profiles.work.features.respect_system_proxy: - -> true",
                         "profiles.work.model: \"o4-mini\" -> \"o4-mini\"",
                     }));
    // Text that does not parse gives an empty list rather than an error, so an empty list does not
    // prove that nothing would change.
    EXPECT_TRUE(official_switch_settings("not toml [", *kept).empty());
}

}  // namespace
