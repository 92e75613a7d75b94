#pragma once
// Before a key is written into a client or sent to a line: the device's
// default credential (the CLI key slot), the full check that a credential
// still belongs to the signed-in account and site (giving its key policy,
// which a preview keeps and its apply compares), and the key text behind it.

#include <string>
#include <string_view>

#include "account/identity.hpp"
#include "core/secret.hpp"
#include "settings/settings_records.hpp"

namespace kavex::account {

inline constexpr std::string_view kSignInToConnect = "尚未登录账户，请先登录后再连接。";

// The automatic key and the account's own keys need a signed-in account:
// AUTH_FAILED kSignInToConnect without one (an imported key needs none).
// Checked before anything asks the platform, so that a signed-out user is
// asked to sign in instead of being told the platform cannot be reached.
Status require_account_for(const app::App& app, const std::optional<settings::CredentialRef>& credential);

// The reference of the key in the CLI key slot.
async::Task<Result<settings::CredentialRef>> resolve_default_credential(app::App& app);
// The credential's key policy; `model` (may be empty) must be within a user
// key's model limits.
async::Task<Result<std::string>> check_credential_ref(app::App& app, const settings::CredentialRef& credential,
                                                      std::string_view model, AccessTokenSource token);
// check_credential_ref without a model, then the key text.
async::Task<Result<SecretString>> resolve_credential_key(app::App& app, const settings::CredentialRef& credential,
                                                         AccessTokenSource token);

}  // namespace kavex::account
