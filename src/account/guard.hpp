#pragma once
// The account guard around every platform request of the account area: the
// identity of the signed-in account is taken before the request and compared
// after it, so that nothing of one account is stored, sent or shown for
// another. Also the sign-in layer's services these operations use.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "account/identity.hpp"
#include "api/api_client.hpp"
#include "app/app.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/time.hpp"

namespace kavex::account {

// What the account area needs of the sign-in layer and its surroundings.
struct AccountEnv {
    // A valid access token of the signed-in account, refreshed when needed
    // (ensure_oidc_session); its errors are passed on unchanged.
    std::function<async::Task<Result<SecretString>>(app::App&)> access_token;
    // The scopes the platform's discovery document offers (fetch_discovery).
    std::function<async::Task<Result<std::vector<std::string>>>(app::App&)> discovery_scopes;
    const Clock* clock = &real_clock();
    // Vault and file work runs here when given, else on the calling task.
    boost::asio::thread_pool* blocking = nullptr;
};

// The App's own sign-in: its session service's access token
// (ensure_oidc_session) and its cached discovery document (fetch_discovery).
// Services an env leaves empty are filled with these.
AccountEnv with_app_sign_in(AccountEnv env);

// A copy of the App's platform client, taken under its read lock (clone_api_client).
async::Task<api::ApiClient> copy_api_client(app::App& app);

// Steps 1 to 4 of the guard: identity, access token, same account, client copy.
struct GuardedRequest {
    AccountIdentity identity;
    SecretString token;
    api::ApiClient client;
};
async::Task<Result<GuardedRequest>> begin_account_request(app::App& app, const AccessTokenSource& token);
async::Task<Result<GuardedRequest>> begin_account_request(app::App& app, const AccountEnv& env);

// The whole guard around one read: request(client, token) -> Task<Result<T>>;
// its answer is dropped when the account changed meanwhile.
template <class T, class F>
async::Task<Result<T>> guarded_read(app::App& app, const AccountEnv& env, F request) {
    auto guarded = co_await begin_account_request(app, env);
    if (!guarded) co_return fail(std::move(guarded).error());
    Result<T> answer = co_await request(guarded->client, guarded->token);
    if (!answer) co_return answer;
    auto same = co_await ensure_same_account(app, guarded->identity);
    if (!same) co_return fail(std::move(same).error());
    co_return answer;
}

// Runs f on the env's blocking pool when it has one, else here.
template <class F>
async::Task<std::invoke_result_t<F>> on_pool(const AccountEnv& env, F f) {
    if (!env.blocking) co_return f();
    auto task = async::run_blocking(*env.blocking, std::move(f));
    co_return co_await std::move(task);
}

}  // namespace kavex::account
