#include "account/cli_keys.hpp"

#include <algorithm>

#include "api/account.hpp"
#include "api/build_settings.hpp"
#include "api/relay.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace kavex::account {

async::Task<Result<api::MintedKey>> mint_key(app::App& app, const AccountEnv& env, std::string device_label,
                                             std::optional<std::string> group) {
    auto operation = co_await app.operation_lock.lock();
    if (!env.discovery_scopes) co_return fail(ErrorCode::SESSION_EXPIRED, "请先登录账户");
    auto scopes = co_await env.discovery_scopes(app);
    if (!scopes) co_return fail(std::move(scopes).error());
    if (std::find(scopes->begin(), scopes->end(), "keys.write") == scopes->end())
        co_return fail(ErrorCode::SCOPE_RECONSENT_REQUIRED, std::string(kNoKeysWrite));
    if (!env.access_token) co_return fail(ErrorCode::SESSION_EXPIRED, "请先登录账户");
    auto token = co_await env.access_token(app);
    if (!token) co_return fail(std::move(token).error());
    api::ApiClient client = co_await copy_api_client(app);
    auto identity = co_await read_account_identity(app);
    if (!identity) co_return fail(std::move(identity).error());
    auto minted = co_await api::mint_cli_key(client, *token, std::move(device_label), std::move(group));
    if (!minted) co_return fail(std::move(minted).error());
    auto same = co_await ensure_same_account(app, *identity);
    if (!same) co_return fail(std::move(same).error());
    if (minted->key) {
        minted->masked_key = mask_secret(minted->key->view());
        SecretString key = std::move(*minted->key);
        minted->key.reset();
        auto stored = co_await set_cli_key(app, std::move(key), std::string("cli"), minted->key_id, *identity);
        if (!stored) co_return fail(std::move(stored).error());
    }
    co_return std::move(*minted);
}

// The key is checked by the relay itself, so no platform session is needed.
async::Task<Result<std::vector<std::string>>> adopt_key(app::App& app, const AccountEnv& /*env*/, std::string key) {
    auto operation = co_await app.operation_lock.lock();
    auto identity = co_await read_account_identity(app);
    if (!identity) co_return fail(std::move(identity).error());
    const std::string trimmed(trim_unicode_space(key));
    if (trimmed.size() < 20 || !trimmed.starts_with(api::build::platform_key_prefix))
        co_return fail(ErrorCode::API_KEY_INVALID, "a platform key starts with \"" +
                                                       std::string(api::build::platform_key_prefix) +
                                                       "\" and is at least 20 characters long");
    std::string relay;
    {
        auto s = co_await app.settings.read();
        relay = s->relay_base_url;
    }
    const api::ApiClient shared = co_await copy_api_client(app);
    const api::ApiClient client = api::with_relay_base_url(shared, relay);
    auto models = co_await api::fetch_relay_model_list(client, SecretString(trimmed));
    if (!models) {
        if (models.error().code() == ErrorCode::AUTH_FAILED)
            co_return fail(ErrorCode::API_KEY_INVALID, std::string(kRelayRejectedKey));
        co_return fail(std::move(models).error());
    }
    auto same = co_await ensure_same_account(app, *identity);
    if (!same) co_return fail(std::move(same).error());
    auto stored = co_await set_cli_key(app, SecretString(trimmed), std::string("external"), std::nullopt, *identity);
    if (!stored) co_return fail(std::move(stored).error());
    co_return std::move(*models);
}

async::Task<Result<std::vector<api::MintedKey>>> list_keys(app::App& app, const AccountEnv& env) {
    auto request = [](const api::ApiClient& client, const SecretString& token) {
        return api::list_cli_keys(client, token);
    };
    auto keys = co_await guarded_read<std::vector<api::MintedKey>>(app, env, request);
    if (!keys) co_return keys;
    for (auto& k : *keys) {
        if (!k.key) continue;
        k.masked_key = mask_secret(k.key->view());
        k.key.reset();
    }
    co_return std::move(*keys);
}

async::Task<Status> revoke_key(app::App& app, const AccountEnv& env, std::int64_t key_id) {
    auto operation = co_await app.operation_lock.lock();
    auto guarded = co_await begin_account_request(app, env);
    if (!guarded) co_return fail(std::move(guarded).error());
    Status revoked = co_await api::revoke_cli_key(guarded->client, guarded->token, key_id);
    if (!revoked) co_return revoked;
    // The key is gone on the platform from here; the slot stays unless this is still the same account.
    auto same = co_await ensure_same_account(app, guarded->identity);
    if (!same) co_return same;
    co_return co_await clear_cli_key_if_matches(app, "cli", key_id, guarded->identity);
}

}  // namespace kavex::account
