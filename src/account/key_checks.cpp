#include "account/key_checks.hpp"

#include <algorithm>

#include "api/user_keys.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace kavex::account {

Result<std::string> compute_editable_fingerprint(const api::UserKey& key) {
    auto text = json::to_compact(api::user_key_to_update_request(key));
    if (!text) return fail(internal_error(text.error().display()));
    return sha256_hex(*text);
}

Status present_user_key(api::UserKey& key) {
    if (key.key) key.key = mask_secret(*key.key);
    key.editable_fingerprint = TRY(compute_editable_fingerprint(key));
    return {};
}

settings::CredentialRef user_key_credential_ref(const AccountIdentity& identity, std::int64_t key_id) {
    return settings::CredentialRef{"user", identity.issuer, identity.subject.value_or(""), key_id, std::nullopt};
}

bool is_app_managed_key(const api::UserKey& key) {
    return key.application_id != 0 || key.application_binding_id != 0 || key.kind == "platform_application";
}

Status reject_app_managed_key(const api::UserKey& key) {
    if (is_app_managed_key(key)) return fail(ErrorCode::API_ERROR, "应用托管密钥应通过专用应用密钥操作管理");
    return {};
}

Status check_selected_key_usable(const api::UserKey& key, std::int64_t now) {
    TRY(reject_app_managed_key(key));
    if (key.status != 1) return fail(ErrorCode::API_KEY_INVALID, "所选密钥已停用或不可用");
    if (key.expired_time != -1 && now >= key.expired_time) return fail(ErrorCode::API_KEY_INVALID, "所选密钥已过期");
    if (key.unlimited_quota || key.remain_quota > 0) return {};
    return fail(ErrorCode::QUOTA_INSUFFICIENT, "所选密钥的剩余额度已用完");
}

Result<std::string> ensure_key_bindable(const api::UserKey& key, std::int64_t now) {
    if (key.application_binding_id != 0 || key.kind == "platform_application")
        return fail(refusal_error("应用管理密钥应通过其专用操作使用", RefusalReason::unsupported));
    const bool usable = key.status == 1 && (key.expired_time < 1 || now < key.expired_time) &&
                        (key.unlimited_quota || key.remain_quota > 0);
    if (!usable) return fail(ErrorCode::API_KEY_INVALID, "此密钥已停用、过期或额度耗尽");
    return compute_editable_fingerprint(key);
}

Status check_key_unchanged(const api::UserKey& key, const std::optional<std::string>& expected) {
    if (!expected) return {};
    const std::string current = TRY(compute_editable_fingerprint(key));
    if (current != *expected)
        return fail(refusal_error("密钥已被其他客户端修改，请刷新后重新确认", RefusalReason::changed_meanwhile));
    return {};
}

bool is_auto_group_key(const api::UserKey& key) {
    if (key.group == kAutoKeyGroup) return true;
    auto value = json::parse_json_value(key.group);
    const json::Array* items = value ? value->if_array() : nullptr;
    return items && items->size() == 1 && (*items)[0].is_string() && (*items)[0].as_str() == kAutoKeyGroup;
}

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string choose_auto_key_name(const std::vector<api::UserKey>& keys) {
    std::vector<std::string> taken;
    taken.reserve(keys.size());
    for (const auto& k : keys) taken.push_back(ascii_lower(trim_unicode_space(k.name)));
    auto in_use = [&](const std::string& name) {
        return std::find(taken.begin(), taken.end(), ascii_lower(name)) != taken.end();
    };
    std::string candidate(kAutoKeyName);
    for (std::uint64_t n = 2; in_use(candidate); ++n) candidate = std::string(kAutoKeyName) + " #" + std::to_string(n);
    return candidate;
}

bool is_definite_refusal(const KavexError& e) {
    const json::Value* status = e.param("status");
    if (!status) return false;
    std::optional<std::uint64_t> n = status->as_u64();  // integers only, never a fraction
    if (!n) return false;
    static constexpr std::uint64_t refusals[] = {200, 400, 401, 403, 404, 405, 409, 422, 429};
    if (std::find(std::begin(refusals), std::end(refusals), *n) == std::end(refusals)) return false;
    if (e.param("body")) return false;
    const json::Value* unexpected = e.param("unexpected_response");
    return !(unexpected && unexpected->is_bool() && unexpected->as_bool());
}

}  // namespace kavex::account
