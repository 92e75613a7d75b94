#include "account/platform_binding.hpp"

#include "account/await_try.hpp"
#include "account/key_checks.hpp"
#include "account/personal_key_cache.hpp"
#include "account/user_key_ops.hpp"
#include "core/constant_time.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/url.hpp"
#include "providers/provider_address.hpp"

namespace kavex::account {

namespace {

// Does the provider's saved address still belong to the identity's line?
Status check_line_address(const settings::LocalProvider& provider, const settings::PlatformBinding& binding,
                          std::string_view line) {
    line = url::trim_trailing_slashes(line);
    const std::string_view base = url::trim_trailing_slashes(provider.base_url);
    if (binding.line_base_url) {
        if (url::trim_trailing_slashes(*binding.line_base_url) != line)
            return refuse("平台线路地址已变化，请重新保存服务商。", RefusalReason::changed_meanwhile);
        TRY(providers::normalize_provider_base_url(line, provider.api_format, provider.base_url));
        return {};
    }
    // Saved before the line address was recorded: the default address of the line counts.
    if (line == base) return {};
    auto normal = TRY(providers::normalize_provider_base_url(line, provider.api_format, std::nullopt));
    if (url::trim_trailing_slashes(normal) == base) return {};
    return refuse("平台线路地址已变化，请重新保存服务商。", RefusalReason::changed_meanwhile);
}

}  // namespace

async::Task<Result<BindingIdentity>> check_binding_identity(app::App& app, const settings::CredentialRef& credential,
                                                            std::string_view line_id, AccessTokenSource token) {
    if (credential.source != "user" || !credential.id || *credential.id < 1)
        co_return refuse("请选择当前账户的个人密钥。", RefusalReason::input_invalid);
    BindingIdentity identity;
    identity.login_attempt = app.login_generation->load();
    KAVEX_AWAIT_TRY(first, confirm_account_unchanged(app, credential, identity.login_attempt));
    {
        auto site = co_await app.site.read();
        identity.site = *site;
    }
    if (credential.issuer != identity.site.issuer)
        co_return refuse("平台身份已变化，请重新绑定。", RefusalReason::changed_meanwhile);
    if (line_id.empty()) {
        identity.line_base_url = identity.site.relay_base_url;
    } else {
        auto line = std::find_if(identity.site.lines.begin(), identity.site.lines.end(),
                                 [&](const LineConfig& l) { return l.id == line_id; });
        if (line == identity.site.lines.end())
            co_return refuse("平台线路已移除，请重新选择。", RefusalReason::not_found);
        identity.line_base_url = line->base_url;
    }
    KAVEX_AWAIT_TRY(key, resolve_personal_user_key(app, token, *credential.id));
    CO_TRY(ensure_key_bindable(*key, now_unix_seconds()));
    identity.key = std::move(*key);
    KAVEX_AWAIT_TRY(second, confirm_account_unchanged(app, credential, identity.login_attempt));
    KAVEX_AWAIT_TRY(secret, obtain_user_key_secret(app, credential, token));
    identity.secret = std::move(*secret);
    KAVEX_AWAIT_TRY(third, confirm_account_unchanged(app, credential, identity.login_attempt));
    co_return identity;
}

Status check_cached_platform_key(app::App& app, const settings::CredentialRef& credential, std::string_view key) {
    auto cached = TRY(lookup_cached_user_key(app, credential, key));
    if (!cached) return refuse("密钥已变化或缓存已过期，请重新获取模型。", RefusalReason::changed_meanwhile);
    return {};
}

async::Task<Status> validate_platform_binding(app::App& app, const settings::LocalProvider& provider,
                                              AccessTokenSource token) {
    if (!provider.platform) co_return Status{};
    const settings::PlatformBinding& binding = *provider.platform;
    const settings::CredentialRef credential{"user", binding.issuer, binding.subject, binding.key_id, std::nullopt};
    KAVEX_AWAIT_TRY(identity, check_binding_identity(app, credential, binding.line_id, std::move(token)));
    CO_TRY(check_line_address(provider, binding, identity->line_base_url));
    CO_TRY(providers::validate_provider_advanced(provider.agent, binding.advanced, binding.models));

    auto stored = vault_get(*app.vault, provider.vault_handle);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    if (!*stored) co_return refuse("绑定凭据缺失，请重新保存。", RefusalReason::record_damaged);
    if (!compare_bytes_constant_time((*stored)->view(), identity->secret.view()))
        co_return refuse("平台密钥已轮换，请重新绑定保存。", RefusalReason::changed_meanwhile);
    CO_TRY(check_cached_platform_key(app, credential, identity->secret.view()));
    if (identity->key.model_limits_enabled)
        for (const auto& model : binding.models)
            if (!split_contains_trimmed(identity->key.model_limits, ',', model))
                co_return refuse("密钥模型权限已变化，请重新选择模型。", RefusalReason::changed_meanwhile);
    co_return co_await confirm_account_unchanged(app, credential, identity->login_attempt);
}

}  // namespace kavex::account
