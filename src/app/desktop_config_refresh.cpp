/*
 * Runs one refresh of the desktop configuration, from reading the issuer to applying the relay
 * lines. The public function picks clock and client, then hands over to a helper that holds the
 * cache mutex throughout: it swaps the cache if the backend changed, asks the platform unless
 * throttled, and records the outcome. State lives in the App's DesktopConfigCache, so the order
 * matters: start_attempt sets the failure interval that record_outcome may leave in place. A
 * failed request ends up in the cache's status fields, not in the returned result. The site copy
 * is touched after the mutex is released.
 */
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

// The cache's file work (small reads, a synced write) runs on the blocking
// pool when the caller gives one, so a slow disk never holds a task thread.
// Each closure is made in its own statement: see run_blocking.
template <class F>
async::Task<std::invoke_result_t<F>> on_pool(boost::asio::thread_pool* pool, F f) {
    // Without a pool the work runs inline, so the calling task blocks until the file operation
    // ends.
    if (!pool) co_return f();
    auto task = async::run_blocking(*pool, std::move(f));
    co_return co_await std::move(task);
}

KavexError invalid(std::string message) { return new_error(ErrorCode::DESKTOP_CONFIG_INVALID, std::move(message)); }

// These codes set the cache's lasting `rejected` flag, which rules out compatibility mode;
// DESKTOP_CONFIG_UNAVAILABLE does not.
bool is_rejection(ErrorCode code) {
    return code == ErrorCode::DESKTOP_CONFIG_INVALID || code == ErrorCode::DESKTOP_CONFIG_UNSUPPORTED ||
           code == ErrorCode::DESKTOP_CONFIG_CHANGED;
}

// False when the parameter is missing or is no unsigned integer. `out` is then left untouched, so
// callers initialise it first.
bool param_is_u64(const KavexError& e, std::string_view key, std::uint64_t* out = nullptr) {
    const json::Value* v = e.param(key);
    if (!v) return false;
    auto n = v->as_u64();
    if (!n) return false;
    if (out) *out = *n;
    return true;
}

// Stores an accepted answer in the cache, memory and file.
async::Task<Status> keep_answer(DesktopConfigCache& cache, api::DesktopConfigResponse answer, const Clock& clock,
                                boost::asio::thread_pool* pool) {
    // Requires an answer whose `config` is set, as it is dereferenced unchecked; ask_platform
    // passes only answers marked `modified`. The closure holds references to cache and clock, so
    // both must outlive the awaited task.
    auto write = [&cache, &clock, config = std::move(*answer.config), etag = std::move(answer.etag)]() mutable {
        return settings::store_published_config(cache, std::move(config), std::move(etag), clock);
    };
    auto task = on_pool(pool, std::move(write));
    co_return co_await std::move(task);
}

// Asks the platform once (twice after a 304 that confirms nothing) and keeps what it sends.
async::Task<Status> ask_platform(DesktopConfigCache& cache, const api::DesktopConfigClient& client,
                                 const Clock& clock, boost::asio::thread_pool* pool) {
    // The cached ETag makes the request conditional; with nothing cached, `sent` stays empty and
    // the full document is asked for.
    std::optional<std::string> sent;
    if (cache.current) sent = cache.current->etag;
    auto reply = co_await api::fetch_desktop_config(client, sent, clock);
    if (!reply) co_return fail(std::move(reply).error());
    if (reply->modified) {
        auto kept = keep_answer(cache, std::move(*reply), clock, pool);
        co_return co_await std::move(kept);
    }

    // A 304 is only useful when there is a cached body and a tag it was asked about. Otherwise one
    // request without a tag follows, and a second 304 is an error rather than a reason to loop.
    if (!cache.current || !sent) {
        auto again = co_await api::fetch_desktop_config(client, std::nullopt, clock);
        if (!again) co_return fail(std::move(again).error());
        if (again->modified) {
            auto kept = keep_answer(cache, std::move(*again), clock, pool);
            co_return co_await std::move(kept);
        }
        co_return fail(invalid("desktop configuration returned 304 without a cached body"));
    }
    // A 304 need not repeat the ETag; when it does, the tag must match the one sent, leaving aside
    // the weak marker on either side.
    if (!reply->etag) co_return Status{};
    if (settings::strip_weak_etag(*reply->etag) == settings::strip_weak_etag(*sent)) co_return Status{};
    co_return fail(invalid("desktop configuration returned a different ETag with 304"));
}

// Stamped before the request, so an attempt that never reaches record_outcome still counts for
// throttling, with the failure interval.
void start_attempt(DesktopConfigCache& cache, const Clock& clock) {
    cache.last_attempt = clock.monotonic();
    cache.checked_at = clock.rfc3339_utc_now(UtcStyle::numeric);
    cache.retry_interval = settings::kDesktopConfigRetryAfterFailure;
}

// Picks up what another running copy stored; true when the file could be read.
async::Task<bool> reload(DesktopConfigCache& cache, boost::asio::thread_pool* pool) {
    auto read = [&cache] { return settings::reload_desktop_config_cache(cache).has_value(); };
    co_return co_await on_pool(pool, std::move(read));
}

// Stamps the time again, so the retry interval runs from the end of the request and not from its
// start.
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
    if (std::uint64_t seconds = 0; param_is_u64(e, "retry_after_seconds", &seconds)) {
        // The cap of 4294967296 s is about 4.3e18 ns, which fits a signed 64-bit count (about
        // 9.2e18); a larger wait could overflow the conversion.
        seconds = std::min(seconds, kLongestRetryAfterSeconds);
        // Waits under 16 s fall back to the failure interval: 15 gives that constant, 16 gives 16
        // s.
        cache.retry_interval = seconds >= 16 ? std::chrono::nanoseconds(std::chrono::seconds(seconds))
                                             : std::chrono::nanoseconds(settings::kDesktopConfigRetryAfterFailure);
    }
    if (is_rejection(e.code())) cache.rejected = true;
    std::uint64_t status = 0;
    // Compatibility mode needs a plain 404 with nothing cached and no rejection, including one
    // recorded earlier. With `compatibility` set, a 404 then gives "compatibility" and a 503 gives
    // "unavailable"; with a cached configuration both give "cached".
    cache.compatibility_confirmed = !cache.current && !cache.rejected &&
                                    e.code() == ErrorCode::DESKTOP_CONFIG_UNAVAILABLE && cache.compatibility &&
                                    param_is_u64(e, "status", &status) && status == 404;
    cache.status = cache.current ? "cached" : cache.compatibility_confirmed ? "compatibility" : "unavailable";
    cache.last_error = std::move(e);
}

// A first attempt is never throttled. After a failure with a retry_after_seconds of 60, a forced
// call 20 s later is still held back; after a failure without that parameter it goes through at
// once.
bool throttled(const DesktopConfigCache& cache, bool force, const Clock& clock) {
    if (!cache.last_attempt || clock.monotonic() - *cache.last_attempt >= cache.retry_interval) return false;
    return !force || (cache.last_error && cache.last_error->param("retry_after_seconds"));
}

// Steps taken while the cache mutex is held: the backend swap, the attempt
// unless throttled, the answer and the new status view.
async::Task<Result<settings::PublishedConfigPair>> refresh_under_cache_lock(App& app,
                                                                             const api::DesktopConfigClient& client,
                                                                             bool force, const Clock& clock,
                                                                             boost::asio::thread_pool* pool) {
    auto cache = co_await app.desktop_config.lock();
    if (client.endpoint_url != cache->backend_url) {
        // The closure may run on a pool thread; its raw pointers stay valid because this coroutine
        // keeps the guard and the client alive until the await returns.
        DesktopConfigCache* held = &*cache;
        const std::string* backend = &client.endpoint_url;
        auto swap = [held, backend] { *held = settings::load_desktop_config_cache(*backend, held->dir); };
        co_await on_pool(pool, std::move(swap));
    }
    if (!throttled(*cache, force, clock)) {
        start_attempt(*cache, clock);
        // An unreadable cache file counts as a rejection only if memory holds no configuration
        // either, so a later 404 cannot be taken as confirming compatibility mode.
        if (!co_await reload(*cache, pool) && !cache->current) cache->rejected = true;
        Status outcome = co_await ask_platform(*cache, client, clock, pool);
        // Must come before record_outcome, which picks "cached" or "unavailable" by whether
        // `current` is set.
        if (!outcome) co_await reload(*cache, pool);  // what another process stored meanwhile
        record_outcome(*cache, std::move(outcome), clock);
    }
    // Computed on the throttled path too, from whatever the cache holds.
    auto result = settings::published_desktop_config(*cache, client.endpoint_url);
    // Written while the cache mutex is still held, so two refreshes cannot publish their status
    // views in the wrong order.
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

async::Task<Result<settings::PublishedConfigPair>> refresh_published_desktop_config(App& app, bool force,
                                                                                    boost::asio::thread_pool* pool) {
    // This copy of the pointer keeps the environment alive across the awaits below.
    const std::shared_ptr<const DesktopConfigRefreshEnv> env = app.desktop_config_refresh_env;
    const Clock& clock = env && env->clock ? *env->clock : real_clock();

    // The issuer is copied out so that the settings lock ends with this block, before the cache
    // mutex is taken.
    std::string issuer;
    {
        auto settings = co_await app.settings.read();
        issuer = settings->issuer;
    }

    auto client = desktop_config_client(env.get(), issuer, co_await boost::asio::this_coro::executor);
    if (!client) co_return fail(std::move(client).error());

    auto result = co_await refresh_under_cache_lock(app, *client, force, clock, pool);
    if (!result) co_return result;

    {
        auto site = co_await app.site.write();
        // The old lines are kept for comparison: a probe run is cancelled only if its lines really
        // changed, not on each refresh.
        const std::vector<LineConfig> before = site->lines;
        settings::apply_published_relay_lines(*site, result->second);
        if (site->lines != before) cancel_active_probe_run(app);
    }
    co_return result;
}

}  // namespace kavex::app
