#pragma once
// The automatic key: one user key in the platform group "auto" per account
// and tool set, found, adopted or created. A vault record written before the
// creation request (and advanced after it) keeps a later run from creating a
// second key while an earlier creation may have succeeded. Runs are
// serialised, and the key listing they walk stops after 1000 pages.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/identity.hpp"
#include "api/records.hpp"
#include "settings/settings_records.hpp"

namespace kavex::account {

inline constexpr std::int32_t kAutoKeyListingPageLimit = 1000;

struct ResolvedToolKey {
    settings::CredentialRef credential;
    std::optional<api::UserKey> key;  // presented; always set for the automatic key
};

// "assistant-auto-key-v2-" and the digest of [[issuer, subject], sorted unique tool ids].
Result<std::string> digest_string_set(const AccountIdentity& identity, std::vector<std::string> tools);
// "assistant-auto-key-v1-" and the digest of [issuer, subject]; read only.
Result<std::string> digest_auto_key_scope(const AccountIdentity& identity);

async::Task<Result<ResolvedToolKey>> ensure_auto_user_key(app::App& app, AccessTokenSource token,
                                                          std::vector<std::string> tools);

// The key the given tools share: their saved key of this account, else the
// device's default credential, else the automatic key.
async::Task<Result<ResolvedToolKey>> resolve_shared_tool_key(app::App& app, AccessTokenSource token,
                                                             std::vector<std::string> tools);

}  // namespace kavex::account
