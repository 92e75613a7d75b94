#include "account/credentials.hpp"

#include "core/digest.hpp"
#include "core/text.hpp"

namespace kavex::account {

namespace {

constexpr std::string_view kSelectedPrefix = "selected-credential-";
constexpr std::string_view kAcquiredPrefix = "acquired-cli-";
constexpr std::string_view kPersonalKeyPrefix = "personal-key-cache-v1-";

bool is_local_handle(std::string_view h) noexcept {
    if (h.size() != 64) return false;
    for (char c : h) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool blank(std::string_view s) noexcept { return trim_unicode_space(s).empty(); }

}  // namespace

json::Expected<RetainedCliCredential> parse_retained_cli_credential_json(std::string_view text) {
    return json::parse_text<RetainedCliCredential>(text);
}

json::Expected<PersonalKeyRecord> parse_personal_key_record_json(std::string_view text) {
    // A record read before a later failure (trailing bytes) is released, and so wiped.
    return json::parse_text<PersonalKeyRecord>(text);
}

std::string local_credential_entry_name(const settings::CredentialRef& reference) {
    // The name hashes the exact compact bytes; a reference holds no path, so writing cannot fail.
    return std::string(kSelectedPrefix) + sha256_hex(json::to_compact(reference).value());
}

Result<std::string> personal_key_cache_entry_name(const settings::CredentialRef& reference) {
    if (!reference.id || *reference.id < 1) return fail(refusal_error("缺少密钥编号", RefusalReason::input_invalid));
    if (reference.source != "user" || blank(reference.issuer) || blank(reference.subject))
        return fail(refusal_error("账户身份无效，请重新登录。", RefusalReason::step_first));
    json::TextWriter w;
    w.begin_array();
    w.string(reference.issuer);
    w.string(reference.subject);
    w.i64(*reference.id);
    w.end_array();
    return std::string(kPersonalKeyPrefix) + sha256_hex(w.text());
}

Result<settings::CredentialRef> store_local_credential(const Vault& vault, settings::CredentialRef reference,
                                                       const SecretString& secret) {
    reference.local_handle = sha256_hex(secret.view());
    auto body = json::to_compact_secret(RetainedCliCredential{reference, secret});
    if (!body) return fail(internal_error(body.error().display()));
    TRY(vault_put(vault, local_credential_entry_name(reference), body->view()));
    return reference;
}

Result<std::optional<SecretString>> resolve_local_credential(const Vault& vault,
                                                             const settings::CredentialRef& reference) {
    if (!reference.local_handle || !is_local_handle(*reference.local_handle)) return std::optional<SecretString>();
    auto body = TRY(vault_get(vault, local_credential_entry_name(reference)));
    if (!body) body = TRY(vault_get(vault, std::string(kAcquiredPrefix) + *reference.local_handle));
    if (!body) return std::optional<SecretString>();
    auto stored = parse_retained_cli_credential_json(body->view());
    if (!stored) return fail(refusal_error("本地应用凭据记录无效，请重新配置", RefusalReason::record_damaged));
    if (!(stored->reference == reference) || sha256_hex(stored->secret.view()) != *reference.local_handle)
        return fail(refusal_error("本地应用凭据已改变，请重新配置", RefusalReason::changed_meanwhile));
    return std::optional<SecretString>(std::move(stored->secret));
}

std::optional<CachedPersonalKey> parse_personal_key_record(std::string_view entry_text, std::int64_t now) {
    auto record = parse_personal_key_record_json(entry_text);
    if (!record) return std::nullopt;
    if (record->version != kPersonalKeyRecordVersion || blank(record->secret.view()) || record->created_at > now)
        return std::nullopt;
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, record->created_at, &age)) age = INT64_MAX;
    if (age > kPersonalKeyLifetimeSeconds - 1) return std::nullopt;
    return CachedPersonalKey{std::move(record->secret), kPersonalKeyLifetimeSeconds - age};
}

std::optional<PersonalKeyRecord> with_current_time(std::optional<SecretString> revealed, const Clock& clock) {
    if (!revealed) return std::nullopt;
    auto now = std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
    return PersonalKeyRecord{kPersonalKeyRecordVersion, static_cast<std::int64_t>(now), std::move(*revealed)};
}

}  // namespace kavex::account
