#pragma once
// What every user-key feature shares about one key record: how the front end
// sees it (value masked, editable fingerprint), the credential reference it is
// known by locally, and the checks before it is managed, selected or bound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/identity.hpp"
#include "api/records.hpp"
#include "core/error.hpp"
#include "settings/settings_records.hpp"

namespace kavex::account {

// SHA-256 hex of the compact JSON of the eleven editable fields.
Result<std::string> compute_editable_fingerprint(const api::UserKey& key);
// Masks `key` and stamps the computed fingerprint (replacing the platform's).
Status present_user_key(api::UserKey& key);
// source "user", the identity's issuer and subject ("" without one), the number.
settings::CredentialRef user_key_credential_ref(const AccountIdentity& identity, std::int64_t key_id);

// An application owns it: a non-zero application or binding id, or kind "platform_application".
bool is_app_managed_key(const api::UserKey& key);
// API_ERROR "应用托管密钥应通过专用应用密钥操作管理" for such a key.
Status reject_app_managed_key(const api::UserKey& key);
// Can the key serve requests at Unix time `now`? Only -1 never expires here.
Status check_selected_key_usable(const api::UserKey& key, std::int64_t now);
// Can the key be bound to a tool? Every expiry below 1 never expires here;
// gives the editable fingerprint (the key policy).
Result<std::string> ensure_key_bindable(const api::UserKey& key, std::int64_t now);
// CONFIG_AMBIGUOUS when the key's fingerprint is not the expected one (none: no test).
Status check_key_unchanged(const api::UserKey& key, const std::optional<std::string>& expected);

// The key's group is "auto", or a JSON array holding only "auto".
bool is_auto_group_key(const api::UserKey& key);
// "Kavex Auto", else "Kavex Auto #2", "#3", ... past the names in use
// (trimmed, ASCII letters compared without case).
std::string choose_auto_key_name(const std::vector<api::UserKey>& keys);
// True when the platform certainly did not create the key.
bool is_definite_refusal(const KavexError& e);

inline constexpr std::string_view kAutoKeyName = "Kavex Auto";
inline constexpr std::string_view kAutoKeyGroup = "auto";

}  // namespace kavex::account
