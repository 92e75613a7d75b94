#include "account/guard.hpp"

#include "app/session_setup.hpp"
#include "auth/session.hpp"

namespace kavex::account {

AccountEnv with_app_sign_in(AccountEnv env) {
    if (!env.access_token) {
        env.access_token = [](app::App& app) -> async::Task<Result<std::string>> {
            auto token = co_await app::ensure_oidc_session(app);
            if (!token) co_return fail(std::move(token).error());
            co_return std::string(token->view());
        };
    }
    if (!env.discovery_scopes) {
        env.discovery_scopes = [](app::App& app) -> async::Task<Result<std::vector<std::string>>> {
            auto discovery = co_await app::oidc_discovery(app);
            if (!discovery) co_return fail(std::move(discovery).error());
            co_return std::move(discovery->scopes_supported);
        };
    }
    return env;
}

async::Task<Result<AccountIdentity>> read_account_identity(app::App& app, const AccountEnv& env) {
    AccountIdentity identity;
    {
        auto settings = co_await app.settings.read();
        identity.issuer = settings->issuer;
    }
    const Vault& vault = *app.vault;
    auto read = [&vault] { return vault_get(vault, auth::kSessionEntry); };
    Result<std::optional<SecretString>> stored = co_await on_pool(env, std::move(read));
    if (!stored) co_return fail(std::move(stored).error());
    if (*stored) {
        // An unreadable session counts as none.
        if (auto session = auth::parse_oidc_session_json((*stored)->view())) identity.subject = std::move(session->sub);
    }
    co_return identity;
}

async::Task<Status> ensure_same_account(app::App& app, const AccountEnv& env, const AccountIdentity& expected) {
    auto now = co_await read_account_identity(app, env);
    if (!now) co_return fail(std::move(now).error());
    if (*now != expected) co_return fail(ErrorCode::SESSION_EXPIRED, std::string(kAccountChanged));
    co_return Status{};
}

async::Task<api::ApiClient> copy_api_client(app::App& app) {
    auto client = co_await app.api_client.read();
    co_return api::clone_api_client(*client);
}

async::Task<Result<GuardedRequest>> begin_account_request(app::App& app, const AccountEnv& env) {
    auto identity = co_await read_account_identity(app, env);
    if (!identity) co_return fail(std::move(identity).error());
    if (!env.access_token) co_return fail(ErrorCode::SESSION_EXPIRED, "请先登录账户");
    auto token = co_await env.access_token(app);
    if (!token) co_return fail(std::move(token).error());
    auto same = co_await ensure_same_account(app, env, *identity);
    if (!same) co_return fail(std::move(same).error());
    auto client = co_await copy_api_client(app);
    co_return GuardedRequest{std::move(*identity), std::move(*token), std::move(client)};
}

}  // namespace kavex::account
