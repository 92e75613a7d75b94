#include "agents/platform_provider.hpp"

#include <algorithm>

#include "account/await_try.hpp"
#include "account/key_checks.hpp"
#include "account/personal_key_cache.hpp"
#include "account/user_key_ops.hpp"
#include "agents/model_rules.hpp"
#include "api/relay.hpp"
#include "binding/client_config_files.hpp"
#include "binding/config_preview.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/url.hpp"
#include "providers/provider_address.hpp"

namespace kavex::agents {

namespace {

bool well_formed_model(std::string_view name) {
    return !name.empty() && name.size() <= 200 && !binding::has_control_character(name);
}

bool form_ok(const providers::PlatformProviderRequest& r) {
    if (r.models.empty() || r.models.size() > 200) return false;
    if (!std::all_of(r.models.begin(), r.models.end(), [](const std::string& m) { return well_formed_model(m); }))
        return false;
    if (std::find(r.models.begin(), r.models.end(), r.default_model) == r.models.end()) return false;
    return r.notes.size() <= 2000;
}

void sort_unique(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

// The client must use the line's own address: WorkBuddy with one "/v1", the others as it is.
Status check_client_address(std::string_view client, std::string_view base_url, std::string_view line,
                            std::string_view default_model) {
    std::string expected;
    if (client == "workbuddy") expected = providers::strip_v1_suffix(line) + "/v1";
    else if (client == "antigravity" || client == "claude_desktop") expected = url::trim_trailing_slashes(line);
    else return {};
    if (url::trim_trailing_slashes(base_url) != expected)
        return refuse("此客户端请使用所选线路的默认 API 地址。", RefusalReason::input_invalid);
    if (client == "claude_desktop" && !is_claude_desktop_model(default_model))
        return refuse("请选择 Claude Desktop 支持的模型。", RefusalReason::input_invalid);
    if (!provider_model_allowed(client, default_model))
        return refuse("请选择此客户端支持的文本对话模型。", RefusalReason::input_invalid);
    return {};
}

async::Task<api::ApiClient> relay_client_for(app::App& app, std::string_view base_url) {
    auto held = co_await app.api_client.read();
    co_return api::with_relay_base_url(api::clone_api_client(*held), providers::strip_v1_suffix(base_url));
}

// The key's current state and the fingerprint it had when its models were listed must agree.
async::Task<Result<api::UserKey>> recheck_key(app::App& app, const account::AccessTokenSource& token,
                                              const settings::CredentialRef& credential,
                                              const account::BindingIdentity& identity) {
    KAVEX_AWAIT_TRY(key, account::resolve_personal_user_key(app, token, *credential.id));
    const std::int64_t now = now_unix_seconds();
    auto current = account::ensure_key_bindable(*key, now);
    if (!current) co_return std::unexpected(std::move(current).error());
    auto listed = account::ensure_key_bindable(identity.key, now);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    if (*current != *listed) co_return refuse("密钥权限已变化，请重新获取模型。", RefusalReason::changed_meanwhile);
    co_return std::move(*key);
}

}  // namespace

async::Task<Result<std::vector<std::string>>> fetch_platform_binding_models(app::App& app,
                                                                            const settings::CredentialRef& credential,
                                                                            const account::BindingIdentity& identity,
                                                                            const api::ApiClient& relay) {
    const std::string_view secret = identity.secret.view();
    auto models = co_await api::fetch_relay_model_list(relay, identity.secret);
    if (models) co_return models;
    const json::Value* status = models.error().param("status");
    if (status && status->as_f64() == 401.0) {
        KAVEX_AWAIT_TRY(same_account, account::confirm_account_unchanged(app, credential, identity.login_attempt));
        auto held = co_await app.user_key_lock.lock();
        auto cached = account::lookup_cached_user_key(app, credential, secret);
        if (!cached) co_return std::unexpected(std::move(cached).error());
        if (*cached) {
            CO_TRY(account::require_personal_key_refresh(app, credential));
            co_return fail(ErrorCode::API_KEY_INVALID,
                           "密钥验证失败，本地缓存已清除。请检查密钥状态，再主动重新获取模型。");
        }
    }
    co_return fail(binding::scrub_error_secret(models.error(), secret));
}

async::Task<Result<std::vector<std::string>>> platform_provider_models(app::App& app,
                                                                       account::AccessTokenSource token,
                                                                       settings::CredentialRef credential,
                                                                       std::string line_id,
                                                                       std::optional<std::string> api_base_url,
                                                                       std::optional<std::string> api_format) {
    KAVEX_AWAIT_TRY(identity, account::check_binding_identity(app, credential, line_id, token));
    auto base_url = providers::normalize_provider_base_url(identity->line_base_url,
                                                           api_format ? *api_format : "openai_responses", api_base_url);
    if (!base_url) co_return std::unexpected(std::move(base_url).error());
    api::ApiClient relay = co_await relay_client_for(app, *base_url);
    KAVEX_AWAIT_TRY(listed, fetch_platform_binding_models(app, credential, *identity, relay));
    KAVEX_AWAIT_TRY(key, recheck_key(app, token, credential, *identity));
    KAVEX_AWAIT_TRY(same_account, account::confirm_account_unchanged(app, credential, identity->login_attempt));
    CO_TRY(account::check_cached_platform_key(app, credential, identity->secret.view()));
    std::vector<std::string> models;
    for (auto& name : *listed) {
        if (!well_formed_model(name)) continue;
        if (key->model_limits_enabled && !split_contains_trimmed(key->model_limits, ',', name)) continue;
        models.push_back(std::move(name));
    }
    sort_unique(models);
    co_return models;
}

async::Task<Result<providers::ProviderImportView>> save_platform_provider(app::App& app,
                                                                          const providers::ProviderEnv& env,
                                                                          account::AccessTokenSource token,
                                                                          providers::PlatformProviderRequest request) {
    auto operation = co_await app.operation_lock.lock();
    if (!form_ok(request))
        co_return refuse("请选择模型及其中一个默认模型，备注不超过 2000 字节。", RefusalReason::input_invalid);
    if (request.id) {
        auto s = co_await app.settings.read();
        auto it = s->local_providers.find(*request.id);
        if (it == s->local_providers.end()) co_return refuse("配置已删除，请刷新。", RefusalReason::not_found);
        if (!it->second.platform) co_return refuse("历史连接字段只读，请新建服务商。", RefusalReason::unsupported);
        if (it->second.platform->issuer != request.credential.issuer ||
            it->second.platform->subject != request.credential.subject)
            co_return refuse("不能跨账户修改绑定，请切回原账户或新建配置。", RefusalReason::unsupported);
    }
    const auto asked_format = request.api_format ? std::optional<std::string_view>(*request.api_format) : std::nullopt;
    auto dialect = providers::normalize_client_api_format(request.agent, asked_format);
    if (!dialect) co_return std::unexpected(std::move(dialect).error());
    CO_TRY(providers::validate_provider_advanced(request.agent, request.advanced, request.models));
    KAVEX_AWAIT_TRY(identity, account::check_binding_identity(app, request.credential, request.line_id, token));
    auto base_url = providers::normalize_provider_base_url(identity->line_base_url, *dialect, request.api_base_url);
    if (!base_url) co_return std::unexpected(std::move(base_url).error());
    CO_TRY(check_client_address(request.agent, *base_url, identity->line_base_url, request.default_model));

    api::ApiClient relay = co_await relay_client_for(app, *base_url);
    KAVEX_AWAIT_TRY(offered, fetch_platform_binding_models(app, request.credential, *identity, relay));
    for (const auto& model : request.models)
        if (std::find(offered->begin(), offered->end(), model) == offered->end())
            co_return refuse("模型列表已变化，请重新获取。", RefusalReason::changed_meanwhile);
    KAVEX_AWAIT_TRY(key, recheck_key(app, token, request.credential, *identity));
    if (key->model_limits_enabled)
        for (const auto& model : request.models)
            if (!split_contains_trimmed(key->model_limits, ',', model))
                co_return refuse("所选模型不在密钥授权范围内。", RefusalReason::input_invalid);
    KAVEX_AWAIT_TRY(same_account, account::confirm_account_unchanged(app, request.credential, identity->login_attempt));
    CO_TRY(account::check_cached_platform_key(app, request.credential, identity->secret.view()));

    std::vector<std::string> models = request.models;
    sort_unique(models);
    settings::PlatformBinding bound;
    bound.line_base_url = identity->line_base_url;
    bound.advanced = request.advanced;
    bound.issuer = request.credential.issuer;
    bound.subject = request.credential.subject;
    bound.key_id = *request.credential.id;
    bound.line_id = request.line_id;
    bound.models = std::move(models);
    bound.notes = request.notes;
    bound.website = identity->site.web_url;

    providers::SaveProvider form;
    form.api_format = std::move(*dialect);
    form.id = request.id;
    form.expected_revision = request.expected_revision;
    form.agent = request.agent;
    form.name = request.name;
    form.base_url = std::move(*base_url);
    form.model = request.default_model;
    form.api_key = identity->secret;
    co_return co_await providers::upsert_local_provider(app, env, std::move(form), std::move(bound));
}

}  // namespace kavex::agents
