// What the inspection reports of config.toml and auth.json, and the
// projection's normal form.
#include <gtest/gtest.h>

#include "codex/auth_json.hpp"
#include "codex/inspection.hpp"
#include "codex_test_support.hpp"
#include "core/json/codec.hpp"

namespace kavex::codex {
namespace {

using namespace kavex::codex::test;

TEST(CodexInspection, ReportsFromTheFiles) {
    CodexHome home;
    auto missing = inspect_codex_connection("kavex", "https://relay.example");
    ASSERT_TRUE(missing);
    // A home without files is a successful inspection that equals the default state, not an error.
    EXPECT_EQ(*missing, ConfigState{});
    // The JSON form pins member names and order, and that empty optionals are written as null
    // instead of being left out.
    EXPECT_EQ(*json::to_compact(*missing),
              R"({"exists":false,"model_provider":null,"model":null,"provider_base_url":null,"provider_has_bearer":false,)"
              R"("provider_requires_openai_auth":false,"installer_provisioned":false,"chatgpt_leak_risk":false,)"
              R"("credential_missing":false,"parse_error":null})");

    // Text that does not parse still gives a successful result: exists is true and parse_error is
    // set, which tells a broken file from an absent one.
    write_file(home.config(), "model = = 1\n");
    auto broken = inspect_codex_connection("kavex", "https://relay.example");
    ASSERT_TRUE(broken);
    EXPECT_TRUE(broken->exists);
    EXPECT_TRUE(broken->parse_error);
    EXPECT_FALSE(broken->model_provider);

    write_file(home.config(),
               "model = \"m\"\nmodel_provider = \"kavex\"\n[model_providers.kavex]\nbase_url = \"https://relay.example/v1/\"\n"
               "experimental_bearer_token = \"sk-1234567890\"\n");
    auto ok = inspect_codex_connection("kavex", "https://relay.example/");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->installer_provisioned);
    EXPECT_FALSE(ok->credential_missing);
    EXPECT_EQ(ok->model, "m");

    // The entry carries no bearer token and asks for OpenAI auth while pointing at the relay, so a
    // ChatGPT login in auth.json would be used against the relay.
    write_file(home.config(),
               "model_provider = \"kavex\"\n[model_providers.kavex]\nbase_url = \"https://relay.example\"\n"
               "requires_openai_auth = true\n");
    write_file(home.auth(), R"({"auth_mode":"chatgpt","tokens":{}})");
    auto leak = inspect_codex_connection("kavex", "https://relay.example");
    ASSERT_TRUE(leak);
    EXPECT_TRUE(leak->chatgpt_leak_risk);
    EXPECT_FALSE(leak->installer_provisioned);
    EXPECT_FALSE(leak->credential_missing);
    // Config.toml stays as it was. Changing auth.json alone clears the flag, so the risk is judged
    // from both files together.
    write_file(home.auth(), R"({"auth_mode":"apikey"})");
    EXPECT_FALSE(inspect_codex_connection("kavex", "https://relay.example")->chatgpt_leak_risk);
}

// Works on text passed in, without files. With no model_provider key the openai entry is the one
// examined: its token is reported while model_provider itself stays empty.
TEST(CodexInspection, OpenAiIsTheDefaultProvider) {
    auto st = codex_config_state(std::string("[model_providers.openai]\nexperimental_bearer_token = \"k\"\n"), "kavex",
                                 "https://relay.example", std::nullopt);
    EXPECT_FALSE(st.model_provider);
    EXPECT_TRUE(st.provider_has_bearer);
    EXPECT_FALSE(st.installer_provisioned);
    EXPECT_FALSE(st.credential_missing);
    // Here the provider is named but has no table, so there is nowhere to find a credential.
    auto missing = codex_config_state(std::string("model_provider = \"kavex\"\n"), "kavex", "https://r", std::nullopt);
    EXPECT_TRUE(missing.credential_missing);
}

// The two texts differ in comments, table and key order, quote style, token and unrelated keys,
// yet must project to equal text.
TEST(CodexInspection, ProjectionIsANormalFormWithoutSecrets) {
    const std::string a =
        "# mine\nmodel = \"m\" # c\nmodel_provider = \"kavex\"\nservice_tier = 1.5\ncustom = 3\n"
        "[model_providers.kavex]\nname = \"K\"\nexperimental_bearer_token = \"sk-secret-1234567890\"\n"
        "base_url = \"https://r/v1\"\nwire_api = \"responses\"\n[windows]\nsandbox = \"elevated\"\n"
        "[agents]\nmax_threads = 4\n[mcp_servers.x]\ncommand = \"y\"\n";
    const std::string b =
        "[agents]\nmax_threads = 4\n[windows]\nsandbox = 'elevated'\n[model_providers.kavex]\nwire_api = \"responses\"\n"
        "base_url = \"https://r/v1\"\nname = \"K\"\nexperimental_bearer_token = \"sk-other-1234567890\"\n";
    auto pa = codex_connection_projection(a, "kavex");
    // The root keys go in front of b because b ends inside [model_providers.kavex]; appended, they
    // would become members of that table.
    auto pb = codex_connection_projection("model_provider = \"kavex\"\nmodel = \"m\"\n" + b, "kavex");
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(*pa, *pb);
    EXPECT_EQ(pa->find("sk-"), std::string::npos);
    EXPECT_EQ(pa->find("service_tier"), std::string::npos);
    EXPECT_EQ(pa->find("custom"), std::string::npos);
    auto ref = reference(*pa);
    EXPECT_EQ(ref_string(ref, "model_providers.kavex.base_url"), "https://r/v1");
    EXPECT_EQ(ref.at_path("agents.max_threads").value<std::int64_t>(), 4);
    std::string moved = a;
    // The replaced address is 12 characters long. Changing it alone must change the projection, or
    // a moved endpoint would pass for the same connection.
    moved.replace(moved.find("https://r/v1"), 12, "https://q/v1");
    EXPECT_NE(codex_connection_projection(moved, "kavex"), pa);
    EXPECT_FALSE(codex_connection_projection("x = = 1", "kavex"));
    // A profile name without a matching table fails the projection just as unparsable text does.
    EXPECT_FALSE(codex_connection_projection("profile = \"gone\"\n", "kavex"));
}

TEST(CodexAuthJson, StateOfTheFile) {
    struct Case {
        std::optional<std::string> bytes;
        AuthJsonState state;
    };
    // Null and blank keys both count as no key, and a numeric auth_mode reads as absent. An empty
    // tokens object counts as present, but null does not. Absent bytes stand for a file that does
    // not exist.
    std::vector<Case> cases{
        {std::nullopt, {}},
        {"[1]", {true, false, std::nullopt, false, "auth.json is not a JSON object"}},
        {R"({"OPENAI_API_KEY":null,"tokens":{"a":1}})", {true, false, std::nullopt, true, std::nullopt}},
        {R"({"OPENAI_API_KEY":"  ","auth_mode":3,"tokens":null})", {true, false, std::nullopt, false, std::nullopt}},
        {R"({"OPENAI_API_KEY":"k","auth_mode":"apikey","tokens":{}})", {true, true, "apikey", true, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(auth_json_state(c.bytes), c.state) << c.bytes.value_or("<none>");
    auto bad = auth_json_state(std::string("{oops"));
    EXPECT_TRUE(bad.exists);
    // Just the prefix is compared, since the rest of the message carries the parser's own wording.
    EXPECT_TRUE(bad.parse_error->starts_with("auth.json is invalid JSON: "));
}

}  // namespace
}  // namespace kavex::codex
