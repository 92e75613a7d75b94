#include "account/personal_key_cache.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "account/credentials.hpp"
#include "account/key_checks.hpp"
#include "api/user_keys.hpp"
#include "auth/session.hpp"
#include "core/constant_time.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"

namespace kavex::account {

namespace {

using app::App;
using app::CachedKeyEntry;
using app::KeyCache;

const Clock& clock_of(const KeyCache& cache) { return cache.clock ? *cache.clock : real_clock(); }

std::int64_t unix_now(const Clock& clock) {
    return std::chrono::floor<std::chrono::seconds>(clock.now()).time_since_epoch().count();
}

void purge(KeyCache& cache, std::uint64_t epoch, MonoTime now) {
    std::erase_if(cache.keys, [&](const auto& e) { return e.second.epoch != epoch || e.second.expires_at <= now; });
}

KavexError account_changed() { return refusal_error(kAccountOrLoginChanged, RefusalReason::changed_meanwhile); }

std::int64_t bounded_limit(std::int64_t seconds) { return std::clamp<std::int64_t>(seconds, 1, kRevealLimitMaxSeconds); }

// Removes the entry when it is still the one this task was started for.
async::Task<void> expire_later(std::weak_ptr<async::PoisonMutex<KeyCache>> weak, std::string handle,
                               MonoTime expires_at, std::uint64_t epoch, std::chrono::nanoseconds wait) {
    async::asio::steady_timer timer(co_await async::asio::this_coro::executor, wait);
    boost::system::error_code ec;
    co_await timer.async_wait(async::asio::redirect_error(async::asio::use_awaitable, ec));
    auto shared = weak.lock();
    if (!shared) co_return;
    auto guard = shared->lock();
    if (!guard) co_return;
    KeyCache& cache = **guard;
    auto it = cache.keys.find(handle);
    if (it != cache.keys.end() && it->second.epoch == epoch && it->second.expires_at == expires_at &&
        clock_of(cache).monotonic() >= expires_at)
        cache.keys.erase(it);
}

}  // namespace

Result<std::string> personal_key_cache_handle(const settings::CredentialRef& credential) {
    return personal_key_cache_entry_name(credential);
}

Result<std::optional<SecretString>> read_cached_personal_key(App& app, std::string_view handle, std::uint64_t epoch) {
    auto cache = TRY(app.lock_key_cache());
    purge(*cache, epoch, clock_of(*cache).monotonic());
    auto it = cache->keys.find(handle);
    if (it == cache->keys.end()) return std::optional<SecretString>();
    return std::optional<SecretString>(it->second.secret);
}

Result<bool> lookup_cached_user_key(App& app, const settings::CredentialRef& credential, std::string_view key) {
    const std::string handle = TRY(personal_key_cache_handle(credential));
    auto cache = TRY(app.lock_key_cache());
    auto it = cache->keys.find(handle);
    if (it == cache->keys.end()) return false;
    const CachedKeyEntry& e = it->second;
    if (e.epoch != app.login_generation->load() || clock_of(*cache).monotonic() >= e.expires_at) return false;
    return compare_bytes_constant_time(e.secret.view(), key);
}

Status cache_personal_key(App& app, const std::string& handle, SecretString secret, std::uint64_t epoch,
                          std::int64_t seconds, std::optional<async::asio::any_io_executor> executor) {
    MonoTime expires_at{};
    {
        auto cache = TRY(app.lock_key_cache());
        if (epoch != app.login_generation->load()) return fail(account_changed());
        const MonoTime now = clock_of(*cache).monotonic();
        purge(*cache, epoch, now);
        if (cache->keys.size() >= kCachedKeyLimit && !cache->keys.contains(handle)) {
            auto first = std::min_element(cache->keys.begin(), cache->keys.end(), [](const auto& a, const auto& b) {
                return a.second.expires_at < b.second.expires_at;
            });
            cache->keys.erase(first);
        }
        expires_at = now + std::chrono::seconds(seconds);
        cache->keys.insert_or_assign(handle, CachedKeyEntry{std::move(secret), expires_at, epoch});
    }
    if (executor) {
        std::weak_ptr<async::PoisonMutex<KeyCache>> weak = app.key_cache;
        async::asio::co_spawn(*executor, expire_later(weak, handle, expires_at, epoch, std::chrono::seconds(seconds)),
                              async::asio::detached);
    }
    return {};
}

Status store_personal_key(App& app, const settings::CredentialRef& credential, const SecretString& secret,
                          std::uint64_t epoch, std::optional<async::asio::any_io_executor> executor) {
    const std::string handle = TRY(personal_key_cache_handle(credential));
    if (epoch != app.login_generation->load()) return fail(account_changed());
    const bool recorded = !app.vault->file_backend();
    if (recorded) {
        std::int64_t now = 0;
        {
            auto cache = TRY(app.lock_key_cache());
            now = unix_now(clock_of(*cache));
        }
        auto text = json::to_compact_secret(PersonalKeyRecord{kPersonalKeyRecordVersion, now, secret});
        if (!text) return fail(internal_error(text.error().display()));
        TRY(vault_put(*app.vault, handle, text->view()));
    }
    auto cached = cache_personal_key(app, handle, secret, epoch, kPersonalKeyLifetimeSeconds, std::move(executor));
    if (!cached && recorded) TRY(vault_delete(*app.vault, handle));
    return cached;
}

Status require_personal_key_refresh(App& app, const settings::CredentialRef& credential) {
    const std::string handle = TRY(personal_key_cache_handle(credential));
    {
        auto cache = TRY(app.lock_key_cache());
        cache->keys.erase(handle);
    }
    if (!app.vault->file_backend()) TRY(vault_put(*app.vault, handle, kPersonalKeyRefreshMarker));
    return {};
}

Status check_reveal_limit(App& app, std::string_view issuer) {
    auto cache = TRY(app.lock_key_cache());
    const MonoTime now = clock_of(*cache).monotonic();
    std::erase_if(cache->reveal_limits, [&](const auto& e) { return e.second <= now; });
    auto it = cache->reveal_limits.find(issuer);
    if (it == cache->reveal_limits.end()) return {};
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second - now).count();
    return fail(KavexError(ErrorCode::RATE_LIMITED, std::string(kRevealRateLimited))
                    .with_param_str("operation", kRevealOperation)
                    .with_param_u64("retry_after_seconds", static_cast<std::uint64_t>(left) + 1));
}

Status record_reveal_limit(App& app, const std::string& issuer, std::int64_t seconds) {
    auto cache = TRY(app.lock_key_cache());
    if (cache->reveal_limits.size() >= kRevealLimitLimit && !cache->reveal_limits.contains(issuer)) {
        auto first = std::min_element(cache->reveal_limits.begin(), cache->reveal_limits.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
        cache->reveal_limits.erase(first);
    }
    cache->reveal_limits.insert_or_assign(issuer, clock_of(*cache).monotonic() + std::chrono::seconds(seconds));
    return {};
}

async::Task<Result<SecretString>> request_personal_key_reveal(App& app, const settings::CredentialRef& credential,
                                                              SecretString token) {
    CO_TRY(check_reveal_limit(app, credential.issuer));
    Result<SecretString> revealed = fail(ErrorCode::INTERNAL, "no reveal");
    {
        // The client cannot be replaced while its reveal runs.
        auto client = co_await app.api_client.read();
        if (!credential.id || *credential.id < 1)
            co_return fail(refusal_error("缺少密钥编号", RefusalReason::input_invalid));
        const api::ApiClient copy = api::clone_api_client(*client);
        revealed = co_await api::reveal_user_key_request(copy, std::move(token), *credential.id);
    }
    if (revealed || revealed.error().code() != ErrorCode::RATE_LIMITED) co_return revealed;
    KavexError e = std::move(revealed).error();
    std::int64_t wait = kRevealLimitDefaultSeconds;
    if (const json::Value* hint = e.param("retry_after_seconds"))
        if (auto n = hint->as_u64()) wait = bounded_limit(static_cast<std::int64_t>(std::min<std::uint64_t>(*n, 86400)));
    if (auto recorded = record_reveal_limit(app, credential.issuer, wait); !recorded) co_return fail(recorded.error());
    e.with_param("operation", json::Value(kRevealOperation));
    e.with_param("retry_after_seconds", json::Value::from_u64(static_cast<std::uint64_t>(wait)));
    co_return fail(std::move(e));
}

async::Task<Status> confirm_credential_account(App& app, const settings::CredentialRef& credential) {
    bool same_issuer = false;
    {
        auto settings = co_await app.settings.read();
        same_issuer = settings->issuer == credential.issuer;
    }
    auto session = auth::read_stored_oidc_session(*app.vault);
    if (!same_issuer || !session || credential.subject.empty() || credential.subject != session->sub)
        co_return fail(account_changed());
    co_return Status{};
}

async::Task<Status> confirm_account_unchanged(App& app, const settings::CredentialRef& credential,
                                              std::uint64_t epoch) {
    auto step1 = co_await confirm_credential_account(app, credential);
    if (!step1) co_return fail(std::move(step1).error());
    if (app.login_generation->load() != epoch) co_return fail(account_changed());
    co_return Status{};
}

async::Task<Result<SecretString>> obtain_user_key_secret(App& app, const settings::CredentialRef& credential,
                                                         AccessTokenSource token) {
    if (credential.source != "user") {
        if (credential.source == "cli" || credential.source == "external") {
            auto local = resolve_local_credential(*app.vault, credential);
            if (!local) co_return fail(std::move(local).error());
            if (*local) co_return std::move(**local);
        }
        if (auto cli = app::read_cli_key(app)) co_return std::move(*cli);
        co_return fail(ErrorCode::API_KEY_INVALID, "本地凭据已丢失，请重新选择");
    }

    auto held = co_await app.user_key_lock.lock();
    auto step2 = co_await confirm_credential_account(app, credential);
    if (!step2) co_return fail(std::move(step2).error());
    const std::string handle = CO_TRY(personal_key_cache_handle(credential));
    const std::uint64_t epoch = app.login_generation->load();
    const auto executor = co_await async::asio::this_coro::executor;

    auto cached = read_cached_personal_key(app, handle, epoch);
    if (!cached) co_return fail(std::move(cached).error());
    if (*cached) {
        auto step3 = co_await confirm_account_unchanged(app, credential, epoch);
        if (!step3) co_return fail(std::move(step3).error());
        co_return std::move(**cached);
    }
    if (!app.vault->file_backend()) {
        auto stored = vault_get(*app.vault, handle);
        if (!stored) co_return fail(std::move(stored).error());
        if (*stored && !trim_unicode_space((*stored)->view()).empty()) {
            std::int64_t now = 0;
            {
                auto cache = app.lock_key_cache();
                if (!cache) co_return fail(std::move(cache).error());
                now = unix_now(clock_of(**cache));
            }
            if (auto record = parse_personal_key_record((*stored)->view(), now)) {
                CO_TRY(cache_personal_key(app, handle, record->secret, epoch, record->remaining_seconds, executor));
                auto step4 = co_await confirm_account_unchanged(app, credential, epoch);
                if (!step4) co_return fail(std::move(step4).error());
                co_return std::move(record->secret);
            }
            CO_TRY(vault_delete(*app.vault, handle));
        }
    }
    auto access = co_await token();
    if (!access) co_return fail(std::move(access).error());
    auto revealed = co_await request_personal_key_reveal(app, credential, std::move(*access));
    if (!revealed) co_return revealed;
    auto step5 = co_await confirm_account_unchanged(app, credential, epoch);
    if (!step5) co_return fail(std::move(step5).error());
    CO_TRY(store_personal_key(app, credential, *revealed, epoch, executor));
    co_return revealed;
}

Status forget_cached_user_key(App& app, const AccountIdentity& identity, std::int64_t key_id) {
    return require_personal_key_refresh(app, user_key_credential_ref(identity, key_id));
}

}  // namespace kavex::account
