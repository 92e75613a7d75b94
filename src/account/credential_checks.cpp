#include "account/credential_checks.hpp"

#include "account/await_try.hpp"
#include "account/credentials.hpp"
#include "account/key_checks.hpp"
#include "account/personal_key_cache.hpp"
#include "api/user_keys.hpp"
#include "auth/session.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace kavex::account {

namespace {

using app::App;

async::Task<std::string> site_issuer(App& app) {
    auto settings = co_await app.settings.read();
    co_return settings->issuer;
}

}  // namespace

Status require_account_for(const App& app, const std::optional<settings::CredentialRef>& credential) {
    if (credential && credential->source == "external") return {};
    if (!auth::read_stored_oidc_session(*app.vault)) return fail(ErrorCode::AUTH_FAILED, std::string(kSignInToConnect));
    return {};
}

async::Task<Result<settings::CredentialRef>> resolve_default_credential(App& app) {
    settings::Settings s;
    {
        auto held = co_await app.settings.read();
        s = *held;
    }
    auto key = app::read_cli_key(app);
    if (!key) co_return fail(ErrorCode::API_KEY_INVALID, "尚未选择或导入密钥");
    std::string source = s.cli_key_source.value_or("external");
    if (source != "cli" && source != "user" && source != "external")
        co_return fail(ErrorCode::API_KEY_INVALID, "本机默认凭据来源无效，请重新选择或导入密钥");
    if (s.cli_key_issuer && *s.cli_key_issuer != s.issuer)
        co_return fail(ErrorCode::SESSION_EXPIRED, "默认凭据不属于当前站点，请重新选择或导入密钥");
    if (source != "external") {
        auto session = auth::read_stored_oidc_session(*app.vault);
        if (!session) co_return fail(ErrorCode::AUTH_FAILED, "请先登录账户");
        const bool fits = !trim_unicode_space(session->sub).empty() && s.cli_key_subject == session->sub &&
                          (source != "user" || (s.cli_key_id && *s.cli_key_id >= 1));
        if (!fits) co_return fail(ErrorCode::SESSION_EXPIRED, "默认凭据不属于当前登录账户，请重新选择密钥");
    }
    co_return settings::CredentialRef{std::move(source), s.issuer, s.cli_key_subject.value_or(""), s.cli_key_id,
                                      sha256_hex(key->view())};
}

async::Task<Result<std::string>> check_credential_ref(App& app, const settings::CredentialRef& credential,
                                                      std::string_view model, AccessTokenSource token) {
    if (credential.issuer != co_await site_issuer(app))
        co_return fail(refusal_error("账户来源已改变，请重新选择密钥", RefusalReason::changed_meanwhile));
    const bool user = credential.source == "user";
    if (user || credential.source == "cli") {
        auto session = auth::read_stored_oidc_session(*app.vault);
        if (!session) co_return fail(ErrorCode::AUTH_FAILED, "请先登录账户");
        if (credential.subject.empty() || credential.subject != session->sub)
            co_return fail(refusal_error("登录账户已改变，请重新选择密钥", RefusalReason::changed_meanwhile));
    }
    if (user) {
        if (!credential.id || *credential.id < 1)
            co_return fail(refusal_error("缺少密钥编号", RefusalReason::input_invalid));
        KAVEX_AWAIT_TRY(access, token());
        std::optional<Result<api::UserKey>> key;
        {
            auto client = co_await app.api_client.read();
            const api::ApiClient copy = api::clone_api_client(*client);
            key.emplace(co_await api::fetch_user_key(copy, std::move(*access), *credential.id));
        }
        if (!*key) co_return fail(std::move(*key).error());
        const api::UserKey& k = **key;
        if (!model.empty() && k.model_limits_enabled && !split_contains_trimmed(k.model_limits, ',', model))
            co_return fail(ErrorCode::GROUP_OR_MODEL_UNAVAILABLE, "所选模型不在此密钥的模型限制中");
        co_return ensure_key_bindable(k, now_unix_seconds());
    }
    if (credential.source != "cli" && credential.source != "external")
        co_return fail(refusal_error("不支持的密钥来源", RefusalReason::unsupported));
    auto local = resolve_local_credential(*app.vault, credential);
    if (!local) co_return fail(std::move(local).error());
    if (*local) co_return credential.local_handle.value_or("");
    KAVEX_AWAIT_TRY(fallback, resolve_default_credential(app));
    if (!(*fallback == credential))
        co_return fail(refusal_error("默认凭据已改变，请重新选择并预览", RefusalReason::changed_meanwhile));
    co_return fallback->local_handle.value_or("");
}

async::Task<Result<SecretString>> resolve_credential_key(App& app, const settings::CredentialRef& credential,
                                                         AccessTokenSource token) {
    KAVEX_AWAIT_TRY(policy, check_credential_ref(app, credential, "", token));
    co_return co_await obtain_user_key_secret(app, credential, std::move(token));
}

}  // namespace kavex::account
