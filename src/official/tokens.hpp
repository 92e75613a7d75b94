#pragma once
// ChatGPT accounts formed from an OpenAI token set: the identity claims read
// from the ID token (not verified: they only name the account here; the
// official service checks its tokens whenever they are used), the account id
// derived from subject and workspace, and the expiry of the access token.

#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/time.hpp"
#include "official/account.hpp"

namespace kavex::official {

// The namespaced claim in which the OpenAI sign-in service puts the ChatGPT account data.
inline constexpr std::string_view kOpenAiAuthClaim = "https://api.openai.com/auth";

// The claims of a token in the compact three-part form (payload only).
Result<json::Value> decode_token_claims(std::string_view token);

// A "codex" account from a token answer or the `tokens` of the Codex login.
Result<Account> account_from_tokens(const json::Value& tokens, const Clock& clock = real_clock());

}  // namespace kavex::official
