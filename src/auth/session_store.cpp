#include "auth/session_store.hpp"

#include <algorithm>
#include <limits>

#include "core/digest.hpp"
#include "core/text.hpp"

namespace kavex::auth {

namespace {

constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kDefaultBackoffSeconds = 60;
constexpr std::int64_t kMaxBackoffSeconds = 86400;
constexpr std::string_view kRefreshUncertain = "上次登录刷新结果不确定，请重新登录。";
constexpr std::string_view kRefreshTokenInvalid = "刷新响应中的令牌无效，请重新登录。";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) { return a > kMaxSeconds - b ? kMaxSeconds : a + b; }

void put_u64(Sha256& h, std::uint64_t v) {
    char bytes[8];
    for (int i = 7; i >= 0; --i, v >>= 8) bytes[i] = static_cast<char>(v & 0xFF);
    h.update(std::string_view(bytes, 8));
}
void put_text(Sha256& h, std::string_view s) {
    put_u64(h, s.size());
    h.update(s);
}

bool is_blank(std::string_view s) { return trim_unicode_space(s).empty(); }

}  // namespace

std::int64_t refresh_backoff_seconds(const KavexError& e) {
    std::int64_t seconds = kDefaultBackoffSeconds;
    if (const json::Value* v = e.param("retry_after_seconds")) {
        if (auto* u = v->if_u64()) seconds = *u > static_cast<std::uint64_t>(kMaxBackoffSeconds) ? kMaxBackoffSeconds
                                                                                               : static_cast<std::int64_t>(*u);
        else if (auto* i = v->if_i64(); i && *i >= 0) seconds = *i;
    }
    return std::clamp<std::int64_t>(seconds, 1, kMaxBackoffSeconds);
}

namespace {

bool usable_until_expiry(const std::optional<AccessEntry>& entry, std::int64_t now) {
    return entry && now < entry->expires_at;
}

}  // namespace

OidcSessionStore::OidcSessionStore(std::string client_id, std::shared_ptr<const Vault> vault,
                                   http::Client token_client, std::string token_endpoint, SessionClocks clocks)
    : client_id_(std::move(client_id)),
      vault_(std::move(vault)),
      token_client_(std::move(token_client)),
      clocks_(std::move(clocks)),
      token_endpoint_(std::move(token_endpoint)) {}

std::int64_t OidcSessionStore::now_unix() const { return now_unix_seconds(*clocks_.clock); }

std::string OidcSessionStore::token_endpoint() const {
    std::lock_guard lock(endpoint_lock_);
    return token_endpoint_;
}
void OidcSessionStore::set_token_endpoint(std::string endpoint) {
    std::lock_guard lock(endpoint_lock_);
    token_endpoint_ = std::move(endpoint);
}
RefreshBackoff OidcSessionStore::backoff() const {
    std::lock_guard lock(backoff_lock_);
    return backoff_;
}
void OidcSessionStore::set_backoff(RefreshBackoff backoff) {
    std::lock_guard lock(backoff_lock_);
    backoff_ = std::move(backoff);
}
void OidcSessionStore::clear_backoff_error() {
    std::lock_guard lock(backoff_lock_);
    backoff_.error.reset();
}

Result<std::shared_ptr<OidcSessionStore>> new_session_store(std::shared_ptr<const Vault> vault,
                                                            std::string token_endpoint, std::string client_id,
                                                            const http::Network& network, SessionClocks clocks,
                                                            http::ClientConfig config) {
    http::Client client = TRY(new_token_http_client(network, std::move(config)));
    return std::make_shared<OidcSessionStore>(std::move(client_id), std::move(vault), std::move(client),
                                              std::move(token_endpoint), std::move(clocks));
}

Result<std::optional<Session>> load_session(const OidcSessionStore& store) {
    auto stored = TRY(vault_get(store.vault(), kSessionEntry));
    if (!stored) return std::optional<Session>();
    return decode_session_claims_opt(stored->view());
}

Status save_session(const OidcSessionStore& store, const Session& session) {
    auto text = write_oidc_session_json(session);
    if (!text) return fail(internal_error(text.error().display()));
    return vault_put(store.vault(), kSessionEntry, text->view());
}

Status clear_stored_session(const Vault& vault) {
    TRY(vault_delete(vault, kSessionEntry));
    (void)vault_delete(vault, kRefreshPendingEntry);
    if (!vault.file_backend()) (void)vault_delete(vault, kAccessCacheEntry);
    return {};
}

Status clear_stored_session(const OidcSessionStore& store) { return clear_stored_session(store.vault()); }

Status delete_access_cache(const Vault& vault) {
    if (vault.file_backend()) return {};
    return vault_delete(vault, kAccessCacheEntry);
}

AccessEntry new_access_entry(SecretString access_token, std::int64_t expires_in, std::int64_t now) {
    const std::int64_t e = expires_in < 0 ? 0 : expires_in;
    const std::int64_t four_fifths = 4 * (e / 5) + (4 * (e % 5)) / 5;
    AccessEntry entry;
    entry.value = std::move(access_token);
    entry.expires_at = saturating_add(now, e);
    entry.refresh_at = saturating_add(now, four_fifths);
    return entry;
}

std::optional<std::string> compute_session_hash(const Session& session, std::string_view token_endpoint,
                                                std::string_view client_id) {
    if (token_endpoint.empty() || client_id.empty() || session.sub.empty() || session.refresh_token.empty())
        return std::nullopt;
    Sha256 h;
    put_text(h, token_endpoint);
    put_text(h, client_id);
    put_text(h, session.sub);
    put_text(h, session.refresh_token.view());
    put_u64(h, static_cast<std::uint64_t>(session.family_started_at));
    return encode_hex(h.finish());
}

std::string refresh_fingerprint(const Session& session, std::string_view client_id) {
    Sha256 h;
    put_text(h, session.sub);
    put_text(h, session.refresh_token.view());
    put_text(h, client_id);
    put_u64(h, static_cast<std::uint64_t>(session.family_started_at));
    return encode_hex(h.finish());
}

void save_access_cache(const OidcSessionStore& store, const Session& session, const AccessEntry& entry,
                       std::string_view token_endpoint) {
    if (store.vault().file_backend()) return;
    auto hash = compute_session_hash(session, token_endpoint, store.client_id());
    if (!hash) return;
    CachedAccess cached{std::move(*hash), entry.value, entry.expires_at, entry.refresh_at, store.now_unix()};
    auto text = json::to_compact_secret(cached);
    if (!text) return;
    (void)vault_put(store.vault(), kAccessCacheEntry, text->view());
}

std::optional<AccessEntry> restore_access_entry(std::string_view text, const Session& session,
                                                std::string_view token_endpoint, std::string_view client_id,
                                                std::int64_t now) {
    auto cached = json::parse_text<CachedAccess>(text);
    if (!cached) return std::nullopt;
    auto hash = compute_session_hash(session, token_endpoint, client_id);
    if (!hash || *hash != cached->session_hash) return std::nullopt;
    if (is_blank(cached->value.view())) return std::nullopt;
    if (!(now < cached->expires_at) || cached->refresh_at > cached->expires_at || cached->saved_at > now)
        return std::nullopt;
    AccessEntry entry;
    entry.value = std::move(cached->value);
    entry.session_hash = std::move(cached->session_hash);
    entry.expires_at = cached->expires_at;
    entry.refresh_at = cached->refresh_at;
    return entry;
}

boost::asio::awaitable<Status> store_signed_in_session(OidcSessionStore& store, Session session,
                                                       SecretString access_token, std::int64_t expires_in,
                                                       std::optional<std::string> token_endpoint) {
    auto access = co_await store.access.lock();
    CO_TRY(save_session(store, session));
    (void)vault_delete(store.vault(), kRefreshPendingEntry);
    if (token_endpoint) store.set_token_endpoint(std::move(*token_endpoint));
    std::string endpoint = store.token_endpoint();
    store.clear_backoff_error();
    AccessEntry entry = new_access_entry(std::move(access_token), expires_in, store.now_unix());
    entry.session_hash = compute_session_hash(session, endpoint, store.client_id());
    save_access_cache(store, session, entry, endpoint);
    *access = std::move(entry);
    co_return Status{};
}

boost::asio::awaitable<Result<SecretString>> current_access_token(OidcSessionStore& store) {
    auto access = co_await store.access.lock();
    std::optional<AccessEntry>& slot = *access;
    const std::string endpoint = store.token_endpoint();
    const std::string& client_id = store.client_id();

    std::optional<Session> stored = CO_TRY(load_session(store));
    if (!stored) co_return fail(ErrorCode::SESSION_EXPIRED, "not signed in");
    Session& session = *stored;
    const std::optional<std::string> hash = compute_session_hash(session, endpoint, client_id);

    if (slot && !(slot->session_hash && hash && *slot->session_hash == *hash)) {
        slot.reset();
        store.clear_backoff_error();
    }
    if (!slot && !store.vault().file_backend()) {
        if (auto cached = vault_get(store.vault(), kAccessCacheEntry); cached && *cached)
            slot = restore_access_entry((*cached)->view(), session, endpoint, client_id, store.now_unix());
    }
    if (slot && store.now_unix() < slot->refresh_at && store.now_unix() < slot->expires_at) co_return slot->value;

    // A rate-limited refresh holds the next one back.
    {
        RefreshBackoff backoff = store.backoff();
        if (backoff.error) {
            MonoTime now = store.clocks().clock->monotonic();
            if (now < backoff.until) {
                auto left = std::chrono::duration_cast<std::chrono::seconds>(backoff.until - now).count();
                KavexError held = *backoff.error;
                held.with_param("retry_after_seconds", json::Value::from_u64(static_cast<std::uint64_t>(left) + 1));
                if (usable_until_expiry(slot, store.now_unix())) co_return slot->value;
                co_return fail(std::move(held));
            }
            store.clear_backoff_error();
        }
    }

    // The marker: written before the refresh token is presented, so a refresh
    // whose outcome was lost is never sent again with the same token.
    const std::string fingerprint = refresh_fingerprint(session, client_id);
    auto marker = CO_TRY(vault_get(store.vault(), kRefreshPendingEntry));
    if (marker && marker->view() == fingerprint) {
        if (usable_until_expiry(slot, store.now_unix())) co_return slot->value;
        co_return fail(ErrorCode::TOKEN_EXCHANGE_FAILED, std::string(kRefreshUncertain));
    }
    CO_TRY(vault_put(store.vault(), kRefreshPendingEntry, fingerprint));

    bool never_sent = false;
    auto refreshed = co_await refresh_tokens(store.token_client(), endpoint, client_id, session.refresh_token,
                                             *store.clocks().clock, &never_sent);
    if (!refreshed) {
        KavexError error = std::move(refreshed).error();
        if (never_sent) {
            // The token never left this machine: it may be presented again.
            (void)vault_delete(store.vault(), kRefreshPendingEntry);
            co_return fail(std::move(error));
        }
        if (error.code() == ErrorCode::RATE_LIMITED) {
            auto seconds = refresh_backoff_seconds(error);
            store.set_backoff({store.clocks().clock->monotonic() + std::chrono::seconds(seconds), error});
            if (usable_until_expiry(slot, store.now_unix())) co_return slot->value;
            co_return fail(std::move(error));
        }
        if (error.code() == ErrorCode::SESSION_REVOKED) {
            (void)clear_stored_session(store);
            slot.reset();
            store.clear_backoff_error();
        }
        co_return fail(std::move(error));
    }

    TokenResponse& reply = *refreshed;
    if (reply.refresh_token) {
        if (reply.refresh_token->empty())
            co_return fail(ErrorCode::TOKEN_EXCHANGE_FAILED, std::string(kRefreshTokenInvalid));
        session.refresh_token = std::move(*reply.refresh_token);
        // Kept for later use only; no identity is read from it.
        if (reply.id_token) session.id_token = std::move(reply.id_token);
        CO_TRY(save_session(store, session));
    }
    // The server answered: whether it rotated or kept the token, the outcome
    // is known and the session's current refresh token is usable again.
    CO_TRY(vault_delete(store.vault(), kRefreshPendingEntry));

    const std::int64_t now = store.now_unix();
    AccessEntry entry = new_access_entry(std::move(reply.access_token), reply.expires_in, now);
    entry.session_hash = compute_session_hash(session, endpoint, client_id);
    save_access_cache(store, session, entry, endpoint);
    slot = std::move(entry);
    co_return slot->value;
}

boost::asio::awaitable<Result<std::optional<Session>>> sign_out_store(OidcSessionStore& store) {
    auto access = co_await store.access.lock();
    std::optional<Session> session = CO_TRY(load_session(store));
    CO_TRY(clear_stored_session(store));
    store.clear_backoff_error();
    access->reset();
    co_return session;
}

}  // namespace kavex::auth
