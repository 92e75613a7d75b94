#pragma once
// The signed-in state across restarts and between requests: the stored
// session, the cached access token, the refresh-pending marker, and the store
// through which sign-in, refresh and sign-out reach them.
//
// Lock order: the store's access lock, then one short lock (token endpoint or
// back-off), then the vault's own lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/session.hpp"
#include "auth/token.hpp"
#include "core/async/sync.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "core/time.hpp"
#include "core/vault.hpp"

namespace kavex::auth {

inline constexpr std::string_view kAccessCacheEntry = "oidc-access-cache-v1";
inline constexpr std::string_view kRefreshPendingEntry = "oidc-refresh-pending-v1";

// The persisted access token; kept only when the vault is the desktop's
// credential store, never in the vault file.
struct CachedAccess {
    std::string session_hash;
    SecretString value;
    std::int64_t expires_at = 0;
    std::int64_t refresh_at = 0;
    std::int64_t saved_at = 0;

    static auto json_record() {
        using C = CachedAccess;
        return json::record<C>("CachedAccess", json::strict, json::field("session_hash", &C::session_hash),
                               json::field("value", &C::value), json::field("expires_at", &C::expires_at),
                               json::field("refresh_at", &C::refresh_at), json::field("saved_at", &C::saved_at));
    }
};

// The access token in memory.
struct AccessEntry {
    SecretString value;
    std::optional<std::string> session_hash;
    std::int64_t expires_at = 0;
    std::int64_t refresh_at = 0;
};

// How a store tells time: whole Unix seconds from the wall clock, and the
// monotonic clock for the refresh back-off.
struct SessionClocks {
    const Clock* clock = &real_clock();
};

struct RefreshBackoff {
    MonoTime until{};
    std::optional<KavexError> error;
};

class OidcSessionStore {
public:
    OidcSessionStore(std::string client_id, std::shared_ptr<const Vault> vault, http::Client token_client,
                     std::string token_endpoint, SessionClocks clocks);

    [[nodiscard]] const std::string& client_id() const noexcept { return client_id_; }
    [[nodiscard]] const Vault& vault() const noexcept { return *vault_; }
    [[nodiscard]] const http::Client& token_client() const noexcept { return token_client_; }
    [[nodiscard]] const SessionClocks& clocks() const noexcept { return clocks_; }
    [[nodiscard]] std::int64_t now_unix() const;

    std::string token_endpoint() const;
    void set_token_endpoint(std::string endpoint);
    RefreshBackoff backoff() const;
    void set_backoff(RefreshBackoff backoff);
    void clear_backoff_error();

    // Held by every piece of work on the access token, from start to end.
    async::AsyncMutexOf<std::optional<AccessEntry>> access;

private:
    std::string client_id_;
    std::shared_ptr<const Vault> vault_;
    http::Client token_client_;
    SessionClocks clocks_;
    mutable std::mutex endpoint_lock_;
    std::string token_endpoint_;
    mutable std::mutex backoff_lock_;
    RefreshBackoff backoff_;
};

// Builds the store's token client first; its failure is the result.
Result<std::shared_ptr<OidcSessionStore>> new_session_store(std::shared_ptr<const Vault> vault,
                                                            std::string token_endpoint, std::string client_id,
                                                            const http::Network& network, SessionClocks clocks = {},
                                                            http::ClientConfig config = token_http_config());

// None when nothing is stored or the text is unreadable; a vault failure is an error.
Result<std::optional<Session>> load_session(const OidcSessionStore& store);
Status save_session(const OidcSessionStore& store, const Session& session);
// The session first (its failure stops everything), then the marker and, in
// the credential store, the access cache (their failures ignored).
Status clear_stored_session(const OidcSessionStore& store);
Status clear_stored_session(const Vault& vault);
// Nothing to do with the vault file, which never holds it.
Status delete_access_cache(const Vault& vault);

// expires_at = now + e, refresh_at = now + floor(4e/5), e = max(expires_in, 0), saturating.
AccessEntry new_access_entry(SecretString access_token, std::int64_t expires_in, std::int64_t now);
// SHA-256 over length-prefixed token endpoint, client id, sub, refresh token,
// then family_started_at; none when one of the four texts is empty.
std::optional<std::string> compute_session_hash(const Session& session, std::string_view token_endpoint,
                                                std::string_view client_id);
// SHA-256 over length-prefixed sub, refresh token, client id, then family_started_at.
std::string refresh_fingerprint(const Session& session, std::string_view client_id);
// Writes the cache in the credential store; never reports anything.
void save_access_cache(const OidcSessionStore& store, const Session& session, const AccessEntry& entry,
                       std::string_view token_endpoint);
// The cached token when it belongs to this session and is still usable.
std::optional<AccessEntry> restore_access_entry(std::string_view text, const Session& session,
                                                std::string_view token_endpoint, std::string_view client_id,
                                                std::int64_t now);

// How long a RATE_LIMITED refresh holds the next one back: its
// retry_after_seconds when a non-negative integer, else 60; 1 to 86400.
std::int64_t refresh_backoff_seconds(const KavexError& rate_limited);

// Keeps a completed sign-in: the session, no marker, the new access token.
boost::asio::awaitable<Status> store_signed_in_session(OidcSessionStore& store, Session session,
                                                       SecretString access_token, std::int64_t expires_in,
                                                       std::optional<std::string> token_endpoint);

// The access token: from memory, from the access cache, or from one refresh
// (never sent twice for one refresh token). SESSION_EXPIRED "not signed in"
// when no session is stored.
boost::asio::awaitable<Result<SecretString>> current_access_token(OidcSessionStore& store);

// Sign-out under the access lock: the stored session read and removed, the
// in-memory token and back-off error dropped. Gives the session that was
// stored, for its revocation.
boost::asio::awaitable<Result<std::optional<Session>>> sign_out_store(OidcSessionStore& store);

}  // namespace kavex::auth
