#pragma once
// The account guard: which account is signed in (the site issuer and the
// stored session's subject), read before a platform request and compared
// after it, so that nothing is stored, sent or returned for an account that
// changed in between.

#include <functional>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"

namespace kavex::account {

struct AccountIdentity {
    std::string issuer;
    std::optional<std::string> subject;
    friend bool operator==(const AccountIdentity&, const AccountIdentity&) = default;
};

inline constexpr std::string_view kAccountChanged = "账户已变化，请重新打开当前操作";

// A usable access token of the signed-in session, refreshed when needed.
using AccessTokenSource = std::function<async::Task<Result<SecretString>>()>;

// The settings issuer and the stored session's subject (none when no session
// is stored or it does not read); a vault error is returned.
async::Task<Result<AccountIdentity>> read_account_identity(app::App& app);
// SESSION_EXPIRED "账户已变化，请重新打开当前操作" when the identity moved.
async::Task<Status> ensure_same_account(app::App& app, const AccountIdentity& expected);

}  // namespace kavex::account
