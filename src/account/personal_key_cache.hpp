#pragma once
// Revealed personal keys (platform user keys) kept for a short time: in
// memory for every vault, and as a vault record when the vault is the
// desktop's credential store (never in the vault file). Reveals that the
// platform rate-limited are held back per issuer until the limit has passed.
// Every key text that leaves the cache is wiped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/identity.hpp"
#include "core/secret.hpp"
#include "settings/settings_records.hpp"

namespace kavex::account {

inline constexpr std::size_t kCachedKeyLimit = 64;
inline constexpr std::size_t kRevealLimitLimit = 16;
inline constexpr std::int64_t kRevealLimitDefaultSeconds = 60;
inline constexpr std::int64_t kRevealLimitMaxSeconds = 86400;
inline constexpr std::string_view kAccountOrLoginChanged = "账户已变化，请重新选择密钥。";
inline constexpr std::string_view kRevealRateLimited = "personal key read temporarily rate limited";
inline constexpr std::string_view kRevealOperation = "personal_key_reveal";

// "personal-key-cache-v1-" and the digest of [issuer, subject, id].
Result<std::string> personal_key_cache_handle(const settings::CredentialRef& credential);
// A copy of the cached key after stale entries (other epoch, expired) are dropped.
Result<std::optional<SecretString>> read_cached_personal_key(app::App& app, std::string_view handle,
                                                             std::uint64_t epoch);
// True only when `key` is exactly the live cached key of the credential (constant time).
Result<bool> lookup_cached_user_key(app::App& app, const settings::CredentialRef& credential, std::string_view key);
// Puts a key in memory for `seconds`; the entry that expires first makes room
// for a 65th handle. With an executor, a task removes the entry when it expires.
Status cache_personal_key(app::App& app, const std::string& handle, SecretString secret, std::uint64_t epoch,
                          std::int64_t seconds, std::optional<async::asio::any_io_executor> executor = std::nullopt);
// Records (credential store only) and caches a revealed key for 1800 seconds,
// unless the login generation moved since `epoch`.
Status store_personal_key(app::App& app, const settings::CredentialRef& credential, const SecretString& secret,
                          std::uint64_t epoch, std::optional<async::asio::any_io_executor> executor = std::nullopt);
// Forgets the cached key; with the credential store, marks its record stale.
Status require_personal_key_refresh(app::App& app, const settings::CredentialRef& credential);
// RATE_LIMITED while the issuer's reveal limit runs.
Status check_reveal_limit(app::App& app, std::string_view issuer);
Status record_reveal_limit(app::App& app, const std::string& issuer, std::int64_t seconds);

// The reveal request: limit test, POST .../keys/{id}/key, a new limit after a
// rate-limit reply. The caller holds user_key_lock.
async::Task<Result<SecretString>> request_personal_key_reveal(app::App& app, const settings::CredentialRef& credential,
                                                              SecretString token);

// The account checks around a reveal: the credential's issuer is the site's
// and its subject the stored session's; then the login generation is unchanged.
async::Task<Status> confirm_credential_account(app::App& app, const settings::CredentialRef& credential);
async::Task<Status> confirm_account_unchanged(app::App& app, const settings::CredentialRef& credential,
                                              std::uint64_t epoch);

// The key text of a credential: a personal key from the cache, its record or
// a reveal (under user_key_lock); a local one from its record or the CLI key.
async::Task<Result<SecretString>> obtain_user_key_secret(app::App& app, const settings::CredentialRef& credential,
                                                         AccessTokenSource token);
// After a user key changed or was deleted: the user-key reference's cache entry is forgotten.
Status forget_cached_user_key(app::App& app, const AccountIdentity& identity, std::int64_t key_id);

}  // namespace kavex::account
