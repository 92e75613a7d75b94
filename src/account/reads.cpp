/*
 * Wraps two platform calls as callables for guarded_read, which supplies the client and token to
 * each.
 */
#include "account/reads.hpp"

namespace kavex::account {

async::Task<Result<api::AccountAnalytics>> fetch_account_analytics(app::App& app, const AccountEnv& env,
                                                                   std::string period, std::int32_t tz_offset_minutes) {
    CO_TRY(api::validate_analytics_request(period, tz_offset_minutes));
    // The period is captured by reference and lives in this coroutine's frame, so the read must be
    // awaited here; handing back the unawaited task would leave the reference dangling.
    auto request = [&period, tz_offset_minutes](const api::ApiClient& client, const SecretString& token) {
        return api::fetch_analytics(client, token, period, tz_offset_minutes);
    };
    co_return co_await guarded_read<api::AccountAnalytics>(app, env, request);
}

async::Task<Result<api::ModelCatalog>> fetch_models(app::App& app, const AccountEnv& env) {
    auto request = [](const api::ApiClient& client, const SecretString& token) {
        return api::fetch_model_catalog(client, token);
    };
    co_return co_await guarded_read<api::ModelCatalog>(app, env, request);
}

}  // namespace kavex::account
