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
