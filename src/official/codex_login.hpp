#pragma once
// The ChatGPT login the Codex client keeps in its auth.json, read (never
// written) as an official account: the proxy follows it for imported accounts.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/time.hpp"
#include "official/account.hpp"

namespace kavex::official {

inline constexpr std::uint64_t kCodexLoginLimit = 1'048'576;

// The token set of a parsed Codex login that is plainly a ChatGPT membership
// login: one that names another mode, or holds an API key, is refused (it is
// never taken for a membership), and so is one without tokens.
Result<const json::Value*> chatgpt_login_tokens(const json::Value& login);

// Whether auth.json (none: missing) holds a ChatGPT membership login with
// both its tokens; never fails.
bool has_chatgpt_member_login(const std::optional<std::string>& auth_json);

// The account of the Codex login at codex_auth_path(): imported, without its
// refresh and ID tokens.
Result<Account> import_codex_login(const Clock& clock = real_clock());

}  // namespace kavex::official
