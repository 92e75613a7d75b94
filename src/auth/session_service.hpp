#pragma once
// SessionService: the App's one door to the signed-in account. It creates
// the session store on first use (where the stored session refreshes is only
// known after discovery), hands out access tokens, tells who is signed in,
// keeps a completed sign-in, signs out, and reports every change of the
// signed-in state.
//
//     auto token = co_await app.sessions->access_token();   // Result<SecretString>
//     if (!token) ... SESSION_EXPIRED "not signed in", SESSION_REVOKED, RATE_LIMITED, ...
//
// Any number of tasks may call it at once; concurrent callers that find the
// token due share one refresh.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/session.hpp"
#include "auth/session_store.hpp"
#include "core/async/sync.hpp"
#include "core/error.hpp"
#include "core/http/types.hpp"
#include "core/secret.hpp"
#include "core/vault.hpp"

namespace kavex::auth {

// Who is signed in, as the stored session says.
struct AccountIdentity {
    std::string sub;
    std::optional<std::string> username;
    std::optional<std::string> display_name;
    std::optional<std::string> account_route;  // none: the main site
    std::vector<std::string> scopes;
    friend bool operator==(const AccountIdentity&, const AccountIdentity&) = default;
};
AccountIdentity identity_of(const Session& session);

// Where the store refreshes: the (line's) token endpoint and the client id.
struct StoreTarget {
    std::string token_endpoint;
    std::string client_id;
};

// Where a signed-out session's refresh token is revoked.
struct RevocationTarget {
    std::string endpoint;
    std::string client_id;
};

struct SessionServiceEnv {
    std::shared_ptr<const Vault> vault;
    // The network of the token, revocation and key-set requests.
    std::shared_ptr<const http::Network> network;
    // Settles the store's target once per run (discovery, the stored
    // session's line, the account origin of the platform client).
    std::function<boost::asio::awaitable<Result<StoreTarget>>()> locate;
    // Where to revoke a removed session; none: nothing is revoked.
    std::function<boost::asio::awaitable<std::optional<RevocationTarget>>(const Session&)> revocation;
    // Told after every change of the signed-in state, outside every lock.
    std::function<void(bool signed_in)> auth_changed;
    SessionClocks clocks;
    http::ClientConfig token_http = token_http_config();
};

class SessionService {
public:
    explicit SessionService(SessionServiceEnv env);
    SessionService(const SessionService&) = delete;
    SessionService& operator=(const SessionService&) = delete;

    // The store, made on first use under the set-up lock; a failed set-up
    // leaves none, so the next call tries again.
    boost::asio::awaitable<Result<std::shared_ptr<OidcSessionStore>>> store();
    // The store when one was made; never makes one.
    boost::asio::awaitable<std::shared_ptr<OidcSessionStore>> existing_store();

    // The access token. SESSION_REVOKED and SESSION_EXPIRED also report
    // signed-out through auth_changed.
    boost::asio::awaitable<Result<SecretString>> access_token();

    // The stored session's account; none when signed out (an unreadable
    // record counts as none). A vault failure is an error.
    [[nodiscard]] Result<std::optional<AccountIdentity>> account() const;
    [[nodiscard]] bool signed_in() const;

    // Keeps a completed sign-in (session, access token, the line's token
    // endpoint when it differs) and reports signed-in.
    boost::asio::awaitable<Status> commit_sign_in(Session session, SecretString access_token, std::int64_t expires_in,
                                                  std::optional<std::string> token_endpoint);

    // Removes the stored session, the marker and the access cache, forgets the
    // in-memory token, reports signed-out, and revokes the refresh token in
    // the background (its outcome is dropped). A vault failure reading or
    // removing the session is the result.
    boost::asio::awaitable<Status> sign_out();

    [[nodiscard]] const SessionServiceEnv& env() const noexcept { return env_; }

private:
    void tell(bool signed_in) const;

    SessionServiceEnv env_;
    async::AsyncRwLockOf<std::shared_ptr<OidcSessionStore>> slot_;
    async::AsyncMutex setup_lock_;
};

}  // namespace kavex::auth
