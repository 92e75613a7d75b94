#pragma once
// Credentials kept in the vault for a selected key: the retained full secret of
// a key the user chose, and a platform personal key cached after it was revealed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "core/time.hpp"
#include "core/vault.hpp"
#include "settings/settings_records.hpp"

namespace kavex::account {

// The full secret of a selected key with the reference it belongs to; the
// reference's `local_handle` is the SHA-256 hex of the secret.
struct RetainedCliCredential {
    settings::CredentialRef reference;
    SecretString secret;

    static auto json_record() {
        using R = RetainedCliCredential;
        return json::record<R>("RetainedCliCredential", json::lenient, json::field("reference", &R::reference),
                               json::field("secret", &R::secret));
    }
    friend bool operator==(const RetainedCliCredential&, const RetainedCliCredential&) = default;
};

// A revealed platform personal key, usable for 1800 seconds from `created_at`.
struct PersonalKeyRecord {
    std::uint8_t version = 2;
    std::int64_t created_at = 0;  // Unix seconds
    SecretString secret;

    static auto json_record() {
        using R = PersonalKeyRecord;
        return json::record<R>("PersonalKeyRecord", json::lenient, json::field("version", &R::version),
                               json::field("created_at", &R::created_at), json::field("secret", &R::secret));
    }
    friend bool operator==(const PersonalKeyRecord&, const PersonalKeyRecord&) = default;
};

inline constexpr std::uint8_t kPersonalKeyRecordVersion = 2;
inline constexpr std::int64_t kPersonalKeyLifetimeSeconds = 1800;
// Written over a cached personal key to make the next use reveal it again; not JSON.
inline constexpr std::string_view kPersonalKeyRefreshMarker = "__KAVEX_PERSONAL_KEY_REFRESH_REQUIRED_V1__";

json::Expected<RetainedCliCredential> parse_retained_cli_credential_json(std::string_view text);
json::Expected<PersonalKeyRecord> parse_personal_key_record_json(std::string_view text);

// "selected-credential-" and the SHA-256 hex of the reference's compact text.
std::string local_credential_entry_name(const settings::CredentialRef& reference);
// "personal-key-cache-v1-" and the SHA-256 hex of the compact array [issuer, subject, id];
// only a platform user key ("user") with an id of at least 1 and a real identity has one.
Result<std::string> personal_key_cache_entry_name(const settings::CredentialRef& reference);

// Keeps the secret under the reference and returns the reference with its
// `local_handle` set, which the caller keeps in place of the old one.
Result<settings::CredentialRef> store_local_credential(const Vault& vault, settings::CredentialRef reference,
                                                       const SecretString& secret);
// The retained secret of the reference; none when it has none. A stored body
// that does not read, or no longer matches the reference, is CONFIG_AMBIGUOUS.
Result<std::optional<SecretString>> resolve_local_credential(const Vault& vault,
                                                             const settings::CredentialRef& reference);

struct CachedPersonalKey {
    SecretString secret;
    std::int64_t remaining_seconds = 0;  // 1 to 1800
};
// The usable key of a cache entry's text at Unix time `now`; none when the text
// does not read or the record is of another version, blank, from the future or
// older than 1799 seconds.
std::optional<CachedPersonalKey> parse_personal_key_record(std::string_view entry_text, std::int64_t now);
// The cache record of a freshly revealed key, stamped with the clock's time in
// whole Unix seconds; none when nothing was revealed.
std::optional<PersonalKeyRecord> with_current_time(std::optional<SecretString> revealed,
                                                   const Clock& clock = real_clock());

}  // namespace kavex::account
