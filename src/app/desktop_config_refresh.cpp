#include "app/desktop_config_refresh.hpp"

#include <boost/asio/this_coro.hpp>

#include "api/desktop_config.hpp"
#include "app/line_probe.hpp"
#include "settings/desktop_config_validate.hpp"

namespace kavex::app {

namespace {

using settings::DesktopConfigCache;

// A platform wait longer than this is taken as this long (keeps the interval representable).
constexpr std::uint64_t kLongestRetryAfterSeconds = 1ull << 32;

KavexError invalid(std::string message) { return new_error(ErrorCode::DESKTOP_CONFIG_INVALID, std::move(message)); }

bool is_rejection(ErrorCode code) {
    return code == ErrorCode::DESKTOP_CONFIG_INVALID || code == ErrorCode::DESKTOP_CONFIG_UNSUPPORTED ||
           code == ErrorCode::DESKTOP_CONFIG_CHANGED;
}

bool param_is_u64(const KavexError& e, std::string_view key, std::uint64_t* out = nullptr) {
    const json::Value* v = e.param(key);
    if (!v) return false;
    auto n = v->as_u64();
    if (!n) return false;
    if (out) *out = *n;
    return true;
}

// Asks the platform once (twice after a 304 that confirms nothing) and keeps what it sends.
async::Task<Status> ask_platform(DesktopConfigCache& cache, const api::DesktopConfigClient& client,
                                 const Clock& clock) {
    std::optional<std::string> sent;
    if (cache.current) sent = cache.current->etag;
    auto reply = co_await api::fetch_desktop_config(client, sent, clock);
    if (!reply) co_return fail(std::move(reply).error());
    if (reply->modified)
        co_return settings::store_published_config(cache, std::move(*reply->config), std::move(reply->etag), clock);

    if (!cache.current || !sent) {
        auto again = co_await api::fetch_desktop_config(client, std::nullopt, clock);
        if (!again) co_return fail(std::move(again).error());
        if (again->modified)
            co_return settings::store_published_config(cache, std::move(*again->config), std::move(again->etag), clock);
        co_return fail(invalid("desktop configuration returned 304 without a cached body"));
    }
    if (!reply->etag) co_return Status{};
    if (settings::strip_weak_etag(*reply->etag) == settings::strip_weak_etag(*sent)) co_return Status{};
    co_return fail(invalid("desktop configuration returned a different ETag with 304"));
}

void start_attempt(DesktopConfigCache& cache, const Clock& clock) {
    cache.last_attempt = clock.monotonic();
    cache.checked_at = clock.rfc3339_utc_now(UtcStyle::numeric);
    cache.retry_interval = settings::kDesktopConfigRetryAfterFailure;
    if (!settings::reload_desktop_config_cache(cache) && !cache.current) cache.rejected = true;
}

void record_outcome(DesktopConfigCache& cache, Status outcome, const Clock& clock) {
    cache.last_attempt = clock.monotonic();
    cache.checked_at = clock.rfc3339_utc_now(UtcStyle::numeric);
    if (outcome) {
        cache.status = "ready";
        cache.last_error.reset();
        cache.retry_interval = settings::kDesktopConfigRetryAfterSuccess;
        return;
    }
    KavexError e = std::move(outcome).error();
    (void)settings::reload_desktop_config_cache(cache);  // what another process stored meanwhile
    if (std::uint64_t seconds = 0; param_is_u64(e, "retry_after_seconds", &seconds)) {
        seconds = std::min(seconds, kLongestRetryAfterSeconds);
        cache.retry_interval = seconds >= 16 ? std::chrono::nanoseconds(std::chrono::seconds(seconds))
                                             : std::chrono::nanoseconds(settings::kDesktopConfigRetryAfterFailure);
    }
    if (is_rejection(e.code())) cache.rejected = true;
    std::uint64_t status = 0;
    cache.compatibility_confirmed = !cache.current && !cache.rejected &&
                                    e.code() == ErrorCode::DESKTOP_CONFIG_UNAVAILABLE && cache.compatibility &&
                                    param_is_u64(e, "status", &status) && status == 404;
    cache.status = cache.current ? "cached" : cache.compatibility_confirmed ? "compatibility" : "unavailable";
    cache.last_error = std::move(e);
}

bool throttled(const DesktopConfigCache& cache, bool force, const Clock& clock) {
    if (!cache.last_attempt || clock.monotonic() - *cache.last_attempt >= cache.retry_interval) return false;
    return !force || (cache.last_error && cache.last_error->param("retry_after_seconds"));
}

// Steps taken while the cache mutex is held: the backend swap, the attempt
// unless throttled, the answer and the new status view.
async::Task<Result<settings::PublishedConfigPair>> refresh_under_cache_lock(App& app,
                                                                             const api::DesktopConfigClient& client,
                                                                             bool force, const Clock& clock) {
    auto cache = co_await app.desktop_config.lock();
    if (client.endpoint_url != cache->backend_url)
        *cache = settings::load_desktop_config_cache(client.endpoint_url, cache->dir);
    if (!throttled(*cache, force, clock)) {
        start_attempt(*cache, clock);
        Status outcome = co_await ask_platform(*cache, client, clock);
        record_outcome(*cache, std::move(outcome), clock);
    }
    auto result = settings::published_desktop_config(*cache, client.endpoint_url);
    auto status = co_await app.desktop_config_status.write();
    *status = settings::desktop_config_status(*cache);
    co_return result;
}

Result<api::DesktopConfigClient> desktop_config_client(const DesktopConfigRefreshEnv* env, std::string_view issuer,
                                                       const boost::asio::any_io_executor& executor) {
    http::Network network;
    if (env && env->network) {
        network = *env->network;
    } else {
        network.executor = executor;
    }
    return api::new_desktop_config_client(network, issuer,
                                          env && env->transport ? *env->transport : api::desktop_config_http_config());
}

}  // namespace

async::Task<Result<settings::PublishedConfigPair>> refresh_published_desktop_config(App& app, bool force) {
    const std::shared_ptr<const DesktopConfigRefreshEnv> env = app.desktop_config_refresh_env;
    const Clock& clock = env && env->clock ? *env->clock : real_clock();

    std::string issuer;
    {
        auto settings = co_await app.settings.read();
        issuer = settings->issuer;
    }

    auto client = desktop_config_client(env.get(), issuer, co_await boost::asio::this_coro::executor);
    if (!client) co_return fail(std::move(client).error());

    auto result = co_await refresh_under_cache_lock(app, *client, force, clock);
    if (!result) co_return result;

    {
        auto site = co_await app.site.write();
        const std::vector<LineConfig> before = site->lines;
        settings::apply_published_relay_lines(*site, result->second);
        if (site->lines != before) cancel_active_probe_run(app);
    }
    co_return result;
}

}  // namespace kavex::app
