// The configuration check of the legacy repair: which config.toml and
// auth.json show Codex connected as the assistant verified it, the "custom"
// entry it writes (read back by toml++), and the user's own entries it
// refuses to touch.
#include <gtest/gtest.h>

#include "legacy_home.hpp"
#include "repair/legacy_config.hpp"
#include "toml_reference.hpp"

namespace kavex::repair {
namespace {

using namespace test;

const std::string kEntry = "[model_providers.morvane]\n";

// connected_config() with one line of the provider's entry replaced (or, with
// an empty `from`, `extra` added to the file).
std::string config_with(std::string_view from, std::string_view to) {
    std::string text = connected_config();
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

std::string refusal(const Result<std::string>& r) { return r ? "<planned>" : r.error().message(); }

TEST(LegacyConfig, RefusalsShowCodexNotConnectedAsVerified) {
    struct Case {
        const char* name;
        std::string config;
        std::optional<std::string> auth;
        std::string_view expected;
        std::function<void(LegacyRepairContext&)> context = {};
    };
    const std::string key = "experimental_bearer_token = \"" + kRelayKey + "\"\n";
    const std::string legacy_auth = "requires_openai_auth = true\n";
    const std::vector<Case> cases{
        {"no key", connected_config(), std::nullopt, kLegacyNotConnected, [](auto& c) { c.api_key = SecretString(); }},
        {"reserved provider", connected_config(), std::nullopt, kLegacyNotConnected, [](auto& c) { c.provider = "OpenAI"; }},
        {"not UTF-8", connected_config("# \xFF\n"), std::nullopt, kLegacyConfigNotUtf8},
        {"not TOML", connected_config("[model_providers.morvane\n"), std::nullopt, kLegacyConfigNotToml},
        {"provider in other case", config_with("model_provider = \"morvane\"", "model_provider = \"Morvane\""),
         std::nullopt, kLegacyProviderDiffers},
        {"entry missing", config_with(kEntry, "[model_providers.other]\n"), std::nullopt, kLegacyProviderMissing},
        {"wire api in other case", config_with("\"responses\"", "\"Responses\""), std::nullopt, kLegacyNotResponses},
        {"no base url", config_with("base_url = \"https://www.morvane.example/v1\"\n", ""), std::nullopt,
         kLegacyBaseUrlMissing},
        {"not a URL", config_with("https://www.morvane.example/v1", "www.morvane.example"), std::nullopt,
         kLegacyEndpointInvalid},
        {"plain http", config_with("https://www.morvane.example/v1", "http://www.morvane.example/v1"), std::nullopt,
         kLegacyEndpointNotRelay},
        {"user information", config_with("https://www.morvane.example/v1", "https://me@www.morvane.example/v1"),
         std::nullopt, kLegacyEndpointNotRelay},
        {"query", config_with("https://www.morvane.example/v1", "https://www.morvane.example/v1?x=1"), std::nullopt,
         kLegacyEndpointNotRelay},
        {"fragment", config_with("https://www.morvane.example/v1", "https://www.morvane.example/v1#f"), std::nullopt,
         kLegacyEndpointNotRelay},
        {"official host", config_with("https://www.morvane.example/v1", "https://api.openai.com/v1"), std::nullopt,
         kLegacyEndpointNotRelay},
        {"other port", config_with("https://www.morvane.example/v1", "https://www.morvane.example:8443/v1"),
         std::nullopt, kLegacyEndpointDiffers},
        {"empty env_key", connected_config().insert(connected_config().find("name ="), "env_key = \"\"\n"), std::nullopt,
         kLegacyOtherAuth},
        {"other key", config_with(kRelayKey, "sk-other"), std::nullopt, kLegacyAuthDiffers},
        {"token without requires_openai_auth", config_with("requires_openai_auth = false\n", ""), std::nullopt,
         kLegacyAuthDiffers},
        {"token with requires_openai_auth", config_with("requires_openai_auth = false", "requires_openai_auth = true"),
         std::nullopt, kLegacyAuthDiffers},
        {"neither token nor auth.json", config_with(key + "requires_openai_auth = false\n", legacy_auth), std::nullopt,
         kLegacyAuthMissing},
        {"auth.json not JSON", config_with(key + "requires_openai_auth = false\n", legacy_auth), "{", kLegacyAuthUnreadable},
        {"ChatGPT login", config_with(key + "requires_openai_auth = false\n", legacy_auth),
         R"({"auth_mode":"chatgpt","OPENAI_API_KEY":")" + kRelayKey + "\"}", kLegacyAuthFileDiffers},
        {"tokens beside the key", config_with(key + "requires_openai_auth = false\n", legacy_auth),
         R"({"tokens":{},"OPENAI_API_KEY":")" + kRelayKey + "\"}", kLegacyAuthFileDiffers},
        {"users custom entry",
         connected_config("\n[model_providers.custom]\nname = \"mine\"\nbase_url = \"https://mine.example/v1\"\n"),
         std::nullopt, kLegacyCustomIsUsers},
        {"default custom with another key",
         connected_config("\n[model_providers.custom]\nbase_url = \"https://api.openai.com/v1/\"\n"
                          "experimental_bearer_token = \"sk-mine\"\n"),
         std::nullopt, kLegacyCustomOtherKey},
    };
    for (const auto& c : cases) {
        LegacyRepairContext context = legacy_context();
        if (c.context) c.context(context);
        EXPECT_EQ(refusal(plan_legacy_config(c.config, c.auth, context)), c.expected) << c.name;
    }
}

// The planned text, which toml++ must read with "custom" a copy of the
// provider's entry named with the route name.
std::string planned(const std::string& config, const std::optional<std::string>& auth = std::nullopt) {
    auto text = plan_legacy_config(config, auth, legacy_context());
    EXPECT_TRUE(text) << (text ? "" : text.error().message());
    if (!text) return "";
    std::string why;
    auto parsed = toml_reference::parse(*text, &why);
    EXPECT_TRUE(parsed) << why << "\n" << *text;
    if (!parsed) return *text;
    const auto* providers = (*parsed)["model_providers"].as_table();
    EXPECT_TRUE(providers && providers->contains("custom")) << *text;
    if (providers && providers->contains("custom")) {
        ::toml::table expected = *(*providers)["morvane"].as_table();
        expected.insert_or_assign("name", "Kavex legacy route: morvane");
        EXPECT_EQ(*(*providers)["custom"].as_table(), expected) << *text;
    }
    return *text;
}

TEST(LegacyConfig, TheCustomEntryIsACopyOfTheVerifiedProvider) {
    // Added after the provider's section, the rest of the file as it was.
    EXPECT_EQ(planned(connected_config()),
              connected_config() + "\n[model_providers.custom]\nname = \"Kavex legacy route: morvane\"\n"
                                   "base_url = \"https://www.morvane.example/v1\"\nwire_api = \"responses\"\n"
                                   "experimental_bearer_token = \"" + kRelayKey + "\"\nrequires_openai_auth = false\n");
    // An entry of ours, an empty one, one at the official API (with its
    // slash) without a key of its own: replaced whole.
    for (const char* custom : {"name = \"Kavex legacy route: morvane\"\nbase_url = \"https://old.example/v1\"\n"
                               "experimental_bearer_token = \"sk-old\"\n",
                               "name = \"x\"\n", "base_url = \"/\"\n", "base_url = \"https://api.openai.com/v1/\"\n"}) {
        const std::string text = planned(connected_config("\n[model_providers.custom]\n" + std::string(custom)));
        EXPECT_EQ(text.find("old.example"), std::string::npos) << text;
        EXPECT_EQ(text.find("api.openai.com"), std::string::npos) << text;
    }
    // A sub-table of the old entry goes with it.
    EXPECT_EQ(planned(connected_config("\n[model_providers.custom]\nname = \"Kavex legacy route: morvane\"\n"
                                       "[model_providers.custom.env_http_headers]\nX = \"Y\"\n"))
                  .find("env_http_headers"),
              std::string::npos);
    // An inline entry stays inline; the endpoint's "/v1/" equals a bare origin.
    const std::string inline_entry =
        "model_provider = \"morvane\"\nmodel_providers = { morvane = { base_url = \"https://www.morvane.example/v1/\", "
        "wire_api = \"responses\", experimental_bearer_token = \"" +
        kRelayKey + "\", requires_openai_auth = false } }\n";
    EXPECT_NE(planned(inline_entry).find("custom = {"), std::string::npos);
    // The older form: the key in auth.json.
    const std::string legacy_auth =
        config_with("experimental_bearer_token = \"" + kRelayKey + "\"\nrequires_openai_auth = false\n",
                    "requires_openai_auth = true\n");
    planned(legacy_auth, R"({"auth_mode":"apikey","tokens":null,"OPENAI_API_KEY":")" + kRelayKey + "\"}");
    planned(legacy_auth, R"({"OPENAI_API_KEY":")" + kRelayKey + "\"}");
}

TEST(LegacyConfig, ACurrentEntryKeepsTheFileByteForByte) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string once = planned(bom + bom + connected_config());
    EXPECT_FALSE(once.starts_with(bom)) << "a written file carries no byte order mark";
    // Written again: nothing to change, so the exact bytes, marks and layout included.
    const std::string again = bom + "# mine\n" + once + "\n\n";
    EXPECT_EQ(plan_legacy_config(again, std::nullopt, legacy_context()).value(), again);
    EXPECT_TRUE(has_legacy_route_marker(again, legacy_context()).value());
    EXPECT_FALSE(has_legacy_route_marker(connected_config(), legacy_context()).value());
}

TEST(LegacyConfig, EndpointsAreNormalisedToTheirV1Base) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://Relay.Example", "https://relay.example/v1"},
        {"https://relay.example:443/", "https://relay.example/v1"},
        {"https://relay.example/v1/", "https://relay.example/v1"},
        {"https://relay.example/api//", "https://relay.example/api/v1"},
        {"https://relay.example:8443/v1", "https://relay.example:8443/v1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_relay_endpoint(in).value(), out) << in;
}

}  // namespace
}  // namespace kavex::repair
