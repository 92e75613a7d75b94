#include "account/guard.hpp"

#include "app/session_setup.hpp"
#include "auth/session.hpp"

namespace kavex::account {

AccountEnv with_app_sign_in(AccountEnv env) {
    if (!env.access_token) {
        env.access_token = [](app::App& app) -> async::Task<Result<SecretString>> {
            co_return co_await app::ensure_oidc_session(app);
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

async::Task<api::ApiClient> copy_api_client(app::App& app) {
    auto client = co_await app.api_client.read();
    co_return api::clone_api_client(*client);
}

async::Task<Result<GuardedRequest>> begin_account_request(app::App& app, const AccessTokenSource& token) {
    auto identity = co_await read_account_identity(app);
    if (!identity) co_return fail(std::move(identity).error());
    auto access = co_await token();
    if (!access) co_return fail(std::move(access).error());
    auto same = co_await ensure_same_account(app, *identity);
    if (!same) co_return fail(std::move(same).error());
    auto client = co_await copy_api_client(app);
    co_return GuardedRequest{std::move(*identity), std::move(*access), std::move(client)};
}

async::Task<Result<GuardedRequest>> begin_account_request(app::App& app, const AccountEnv& env) {
    if (!env.access_token) co_return fail(ErrorCode::SESSION_EXPIRED, "请先登录账户");
    const AccessTokenSource token = [&app, &env] { return env.access_token(app); };
    co_return co_await begin_account_request(app, token);
}

}  // namespace kavex::account
