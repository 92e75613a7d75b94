#pragma once
// The bindings and the user's files the Codex writer tests start from, shared
// with the helper program those tests kill.

#include <string>

#include "binding/client_write_input.hpp"

namespace kavex::codex::test {

inline constexpr const char* kKey = "sk-test-CODEX-0123456789abcdef";

inline binding::ClientWriteInput input(std::string provider = "kavex") {
    binding::ClientWriteInput in;
    in.provider_id = std::move(provider);
    in.provider_name = "Kavex";
    in.relay_base_url = "https://relay.example/";
    in.api_key = kKey;
    in.model = "gpt-5.1-codex";
    in.claude_models = {in.model, in.model, in.model, in.model};
    return in;
}

// The first connection of the writer tests: input() with full access.
inline binding::ClientWriteInput first_input() {
    binding::ClientWriteInput in = input();
    in.full_access = true;
    return in;
}

// A binding that differs from input() in everything a later apply may change:
// the key, the model, the relay line, the access mode and the multi-agent settings.
inline binding::ClientWriteInput other_input(std::string provider = "kavex") {
    binding::ClientWriteInput in = input(std::move(provider));
    in.api_key = "sk-test-SECOND-fedcba9876543210";
    in.model = "gpt-5.2";
    in.relay_base_url = "https://line-two.example/";
    in.full_access = false;
    in.codex_multi_agent = settings::CodexMultiAgent{true, 6};
    return in;
}

inline constexpr const char* kPriorSecret = "sk-previous-SECRET-77777777777";

// A user's config.toml: comments everywhere, a provider entry of the same id
// holding a token pasted by hand, and a provider of their own.
inline const std::string kOriginalConfig = std::string(R"(# My Codex settings
model = "o3"   # the model I like
model_provider = "old" # where it goes
approval_policy = 'on-request' # ask first

[mcp_servers.docs]
# the docs server
command = "npx"

# the relay I set up by hand
[model_providers.kavex] # mine
name = "Old"
base_url = "https://old.example/v1"
experimental_bearer_token = ")") + kPriorSecret + R"("   # pasted by hand

[model_providers.old]
name = "Old provider"
)";

// auth.json as Codex writes it after a login with an API key.
inline const std::string kOriginalAuth =
    "{\n  \"OPENAI_API_KEY\": \"sk-old-login-1234567890\",\n  \"tokens\": null,\n  \"last_refresh\": null\n}";

// What settings.json holds after a take-back of the Codex files in these tests
// (the transaction commits it with them).
inline constexpr std::string_view kSettingsText = "{\"agents\":{}}\n";

}  // namespace kavex::codex::test
