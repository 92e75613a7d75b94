#include "auth/session_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "auth/token.hpp"

namespace kavex::auth {

namespace {

// Best effort: the sign-out never waits for it and nothing hears of its end.
boost::asio::awaitable<void> revoke_quietly(std::shared_ptr<const http::Network> network, RevocationTarget target,
                                            SecretString token, http::ClientConfig config) {
    (void)co_await revoke_token(*network, std::move(target.endpoint), std::move(target.client_id), std::move(token),
                                std::move(config));
}

}  // namespace

AccountIdentity identity_of(const Session& session) {
    return AccountIdentity{session.sub, session.username, session.display_name, session.account_route,
                           session.scopes};
}

SessionService::SessionService(SessionServiceEnv env) : env_(std::move(env)) {}

void SessionService::tell(bool signed_in) const {
    if (env_.auth_changed) env_.auth_changed(signed_in);
}

boost::asio::awaitable<std::shared_ptr<OidcSessionStore>> SessionService::existing_store() {
    auto slot = co_await slot_.read();
    co_return *slot;
}

boost::asio::awaitable<Result<std::shared_ptr<OidcSessionStore>>> SessionService::store() {
    if (auto made = co_await existing_store()) co_return made;
    auto setup = co_await setup_lock_.lock();
    if (auto made = co_await existing_store()) co_return made;
    if (!env_.locate) co_return fail(ErrorCode::INTERNAL, "the sign-in endpoints are not configured");
    auto target = co_await env_.locate();
    if (!target) co_return fail(std::move(target).error());
    auto store = CO_TRY(new_session_store(env_.vault, std::move(target->token_endpoint),
                                          std::move(target->client_id), *env_.network, env_.clocks,
                                          env_.token_http));
    {
        auto slot = co_await slot_.write();
        *slot = store;
    }
    co_return store;
}

boost::asio::awaitable<Result<SecretString>> SessionService::access_token() {
    auto store = co_await this->store();
    if (!store) co_return fail(std::move(store).error());
    auto token = co_await current_access_token(**store);
    if (!token && (token.error().code() == ErrorCode::SESSION_REVOKED ||
                   token.error().code() == ErrorCode::SESSION_EXPIRED))
        tell(false);
    co_return token;
}

Result<std::optional<AccountIdentity>> SessionService::account() const {
    auto stored = TRY(vault_get(*env_.vault, kSessionEntry));
    if (!stored) return std::optional<AccountIdentity>();
    auto session = decode_session_claims_opt(stored->view());
    if (!session) return std::optional<AccountIdentity>();
    return identity_of(*session);
}

bool SessionService::signed_in() const {
    auto identity = account();
    return identity && identity->has_value();
}

boost::asio::awaitable<Status> SessionService::commit_sign_in(Session session, SecretString access_token,
                                                              std::int64_t expires_in,
                                                              std::optional<std::string> token_endpoint) {
    auto store = co_await this->store();
    if (!store) co_return fail(std::move(store).error());
    auto stored = co_await store_signed_in_session(**store, std::move(session), std::move(access_token), expires_in,
                                                   std::move(token_endpoint));
    if (!stored) co_return stored;
    tell(true);
    co_return Status{};
}

boost::asio::awaitable<Status> SessionService::sign_out() {
    std::optional<Session> removed;
    if (auto store = co_await existing_store()) {
        auto out = co_await sign_out_store(*store);
        if (!out) co_return fail(std::move(out).error());
        removed = std::move(*out);
    } else {
        auto stored = vault_get(*env_.vault, kSessionEntry);
        if (!stored) co_return fail(std::move(stored).error());
        if (*stored) removed = decode_session_claims_opt((*stored)->view());
        CO_TRY(clear_stored_session(*env_.vault));
    }
    tell(false);
    if (removed && env_.revocation && env_.network) {
        if (auto target = co_await env_.revocation(*removed)) {
            auto executor = co_await boost::asio::this_coro::executor;
            boost::asio::co_spawn(executor,
                                  revoke_quietly(env_.network, std::move(*target), removed->refresh_token,
                                                 env_.token_http),
                                  boost::asio::detached);
        }
    }
    co_return Status{};
}

}  // namespace kavex::auth
