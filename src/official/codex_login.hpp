#pragma once
// The ChatGPT login the Codex client keeps in its auth.json, read (never
// written) as an official account: the proxy follows it for imported accounts.

#include "core/error.hpp"
#include "core/time.hpp"
#include "official/account.hpp"

namespace kavex::official {

inline constexpr std::uint64_t kCodexLoginLimit = 1'048'576;

// The account of the Codex login at codex_auth_path(): imported, without its
// refresh and ID tokens.
Result<Account> import_codex_login(const Clock& clock = real_clock());

}  // namespace kavex::official
