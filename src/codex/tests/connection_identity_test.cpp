// Identity strings stay put under comments, order and quoting and move with
// the route; the routing check; the provider id the system manages.
#include <gtest/gtest.h>

#include "codex/connection_identity.hpp"
#include "codex_test_support.hpp"

namespace kavex::codex {
namespace {

const std::string kRouted =
    "model = \"a\"\nmodel_provider = \"kavex\"\n\n[model_providers.kavex]\nname = \"K\"\n"
    "base_url = \"https://relay.example/v1\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"sk-key-1234567890\"\n";
// The same connection: comments, order, quoting, spacing, another model and an unrelated table.
const std::string kSameRoute =
    "# hand comment\n[model_providers.kavex]\nexperimental_bearer_token = 'sk-key-1234567890' # key\n"
    "wire_api   = \"responses\"\nbase_url = \"https://relay.example/v1\"\n\n[model_providers]\n\n[mcp_servers.x]\n"
    "command = \"y\"\n";

std::string with_top(const std::string& extra) { return extra + kRouted; }

TEST(CodexIdentity, StableUnderFormattingAndChangingWithTheRoute) {
    std::string same = "model_provider = \"kavex\"\nmodel = \"other\"\n" + kSameRoute;
    auto a = codex_config_identity(kRouted);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->starts_with("codex-config-v2:"));
    EXPECT_EQ(a->size(), 16u + 64u);
    EXPECT_EQ(codex_config_identity(same), a);
    // The earlier form counts `model`.
    EXPECT_NE(codex_config_digest_v1(same), codex_config_digest_v1(kRouted));

    std::string other_url = kRouted;
    other_url.replace(other_url.find("relay.example"), 13, "elsewhere.example");
    std::string other_key = kRouted;
    other_key.replace(other_key.find("sk-key"), 6, "sk-KEY");
    for (const auto& changed : {other_url, other_key, with_top("preferred_auth_method = \"chatgpt\"\n")})
        EXPECT_NE(codex_config_identity(changed), a) << changed;

    EXPECT_FALSE(codex_config_identity("model_provider = 3\n"));
    EXPECT_TRUE(codex_config_digest_v1("model_provider = 3\n"));
    EXPECT_FALSE(codex_config_identity(with_top("profile = \"missing\"\n")));
    EXPECT_TRUE(codex_config_digest_v1(with_top("profile = \"missing\"\n")));
    EXPECT_FALSE(codex_config_identity("[model_providers]\nopenai = 1\n"));
    EXPECT_FALSE(codex_config_identity("a = \xff\n"));
}

TEST(CodexIdentity, LoginIdentities) {
    const auto scoped = codex_auth_identity(std::nullopt);
    ASSERT_TRUE(scoped);
    for (std::string_view bytes : {R"({})", R"({"OPENAI_API_KEY":null})", R"({"OPENAI_API_KEY":"  "})"})
        EXPECT_EQ(codex_auth_identity(bytes), scoped) << bytes;
    EXPECT_FALSE(codex_auth_identity(std::string_view("[1]")));
    EXPECT_FALSE(codex_connection_fingerprint(kRouted, std::string_view("[1]")));

    auto k1 = codex_auth_identity(std::string_view(R"({"OPENAI_API_KEY":"k","tokens":{"a":1,"b":2}})"));
    auto k2 = codex_auth_identity(std::string_view(R"({"tokens":{"b":2,"a":1},"auth_mode":"apikey","OPENAI_API_KEY":"k"})"));
    EXPECT_EQ(k1, k2);
    EXPECT_NE(codex_auth_digest_v1(R"({"OPENAI_API_KEY":"k","tokens":{"a":1,"b":2}})"),
              codex_auth_digest_v1(R"({"OPENAI_API_KEY":"k","tokens":{"b":2,"a":1}})"));
    auto fp = codex_connection_fingerprint(kRouted, std::nullopt);
    ASSERT_TRUE(fp);
    EXPECT_TRUE(fp->starts_with("codex-connection-v2:"));
    EXPECT_TRUE(codex_connection_fingerprint_v1(kRouted, "{}")->starts_with("codex-connection-v1:"));
}

TEST(CodexIdentity, RoutingCheck) {
    const std::string key = "sk-key-1234567890";
    EXPECT_TRUE(codex_config_uses_relay(kRouted, std::nullopt, "kavex", "https://relay.example//", key));
    EXPECT_TRUE(codex_config_uses_relay(kRouted + "env_key = \"\"\n", std::nullopt, "kavex", "https://relay.example", key));
    EXPECT_FALSE(codex_config_uses_relay(kRouted + "env_key = \"X\"\n", std::nullopt, "kavex", "https://relay.example", key));
    EXPECT_FALSE(codex_config_uses_relay(kRouted + "requires_openai_auth = true\n", std::nullopt, "kavex",
                                         "https://relay.example", key));
    EXPECT_FALSE(codex_config_uses_relay(kRouted, std::nullopt, "kavex", "https://relay.example", key + " "));
    EXPECT_FALSE(codex_config_uses_relay(with_top("profile = \"gone\"\n"), std::nullopt, "kavex",
                                         "https://relay.example", key));
    EXPECT_FALSE(codex_config_uses_relay(with_top("forced_login_method = \"chatgpt\"\n"), std::nullopt, "kavex",
                                         "https://relay.example", key));

    const std::string through_auth =
        "model_provider = \"kavex\"\n[model_providers.kavex]\nbase_url = \"https://relay.example/v1/\"\n"
        "wire_api = \"responses\"\nrequires_openai_auth = true\n";
    const std::string auth = R"({"OPENAI_API_KEY":"sk-key-1234567890","tokens":null})";
    const std::string chatgpt = R"({"OPENAI_API_KEY":"sk-key-1234567890","tokens":{"id":"x"}})";
    EXPECT_TRUE(codex_config_uses_relay(through_auth, std::string_view(auth), "kavex", "https://relay.example", key));
    EXPECT_FALSE(codex_config_uses_relay(through_auth, std::string_view(chatgpt), "kavex", "https://relay.example", key));
    EXPECT_FALSE(codex_config_uses_relay(through_auth, std::nullopt, "kavex", "https://relay.example", key));

    // The login keys are read from the active profile first, then from the top level.
    struct Row {
        std::string config;
        std::string auth;
        bool routed;
    };
    const std::string profile_of = "profile = \"p\"\n";
    const Row rows[] = {
        {profile_of + "preferred_auth_method = \"chatgpt\"\n" + through_auth +
             "[profiles.p]\npreferred_auth_method = \"apikey\"\n",
         auth, true},
        {profile_of + "forced_login_method = \"api\"\n" + through_auth + "[profiles.p]\nforced_login_method = \"chatgpt\"\n",
         auth, false},
        {"preferred_auth_method = \"ApiKey\"\n" + through_auth, auth, false},
        {"cli_auth_credentials_store = \"file\"\n" + through_auth, auth, true},
        {"cli_auth_credentials_store = \"keyring\"\n" + through_auth, auth, false},
        {profile_of + through_auth + "[profiles.p]\ncli_auth_credentials_store = \"auto\"\n", auth, false},
        {through_auth, R"({"OPENAI_API_KEY":"sk-key-1234567890","auth_mode":null})", true},
        {through_auth, R"({"OPENAI_API_KEY":"sk-key-1234567890","auth_mode":"apikey"})", true},
        {through_auth, R"({"OPENAI_API_KEY":"sk-key-1234567890","auth_mode":"chatgpt"})", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(codex_config_uses_relay(r.config, std::string_view(r.auth), "kavex", "https://relay.example", key), r.routed)
            << r.config << r.auth;
}

TEST(CodexIdentity, SameBaseUrl) {
    EXPECT_TRUE(same_base_url("https://Relay.Example:443/v1/", "https://relay.example/v1"));
    EXPECT_TRUE(same_base_url("https://relay.example", "https://relay.example/"));
    EXPECT_FALSE(same_base_url("https://u:p@relay.example/v1", "https://u:p@relay.example/v1"));
    EXPECT_FALSE(same_base_url("https://relay.example/v1?x=1", "https://relay.example/v1?x=1"));
    EXPECT_FALSE(same_base_url("relay", "relay"));
    EXPECT_FALSE(same_base_url("https://relay.example/v2", "https://relay.example/v1"));
}

TEST(CodexIdentity, ManagedProviderId) {
    clients::Manifest m;
    auto& rec = clients::upsert_managed_file(m, "codex_config", "/x/config.toml");
    json::Object prior;
    prior.insert_or_assign("model", json::Value());
    prior.insert_or_assign("model_providers.mine", json::Value());
    rec.prior_values = json::Value(prior);
    settings::AgentState bound;
    bound.applied_binding.emplace();
    bound.applied_binding->codex_provider_id = "from-binding";
    EXPECT_EQ(resolve_codex_provider_id(bound, m, "compiled", "record"), "from-binding");
    EXPECT_EQ(resolve_codex_provider_id(std::nullopt, m, "compiled", "record"), "mine");
    prior.insert_or_assign("model_providers.custom", json::Value());
    m.files["codex_config"].prior_values = json::Value(prior);
    EXPECT_EQ(resolve_codex_provider_id(std::nullopt, m, "compiled", "record"), "record");
    settings::AgentState connected;
    connected.connected = true;
    EXPECT_EQ(resolve_codex_provider_id(connected, m, "compiled", "record"), "compiled");
}

}  // namespace
}  // namespace kavex::codex
