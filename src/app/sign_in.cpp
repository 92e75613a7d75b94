#include "app/sign_in.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "auth/fallback_discovery.hpp"
#include "auth/line_trust.hpp"
#include "app/line_probe.hpp"
#include "core/async/runtime.hpp"
#include "app/session_setup.hpp"

namespace kavex::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

KavexError cancelled_error() { return new_error(ErrorCode::SESSION_EXPIRED, "login was cancelled or replaced"); }

// The work, unless a start or cancel ends the attempt first (the cancel is
// checked before the work's result is taken).
// g++ 12 takes the frame of a coroutine that awaits `a || b` for one made by
// another allocator (GCC bug 109224); the frame's own new and delete do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
asio::awaitable<Result<T>> unless_cancelled(App& app, std::uint64_t attempt, asio::awaitable<Result<T>> work) {
    auto cancelled = [&app, attempt] { return app.login_generation->load() != attempt; };
    auto race = app.login_cancel.wait_unless(cancelled) || std::move(work);
    auto raced = co_await async::on_one_strand(std::move(race));
    if (raced.index() == 0 || cancelled()) co_return fail(cancelled_error());
    co_return std::get<1>(std::move(raced));
}
#pragma GCC diagnostic pop

std::optional<std::string> stored_route(const std::optional<std::string>& route) {
    if (auth::is_main_route(route)) return std::nullopt;
    return route;
}

asio::awaitable<Result<std::shared_ptr<auth::AuthorizeRequest>>> prepare(App& app, std::optional<std::string> route) {
    std::string issuer = (co_await app.settings.read())->issuer;
    auto document = co_await app.sign_in_hooks.discover(app, issuer, route);
    if (!document) co_return fail(std::move(document.error()));
    std::string client_id, language;
    {
        auto settings = co_await app.settings.read();
        client_id = settings->client_id;
        language = settings->language;
    }
    if (auto checked = auth::check_client_id(client_id); !checked) co_return fail(std::move(checked.error()));
    auto moved = app.sign_in_hooks.resolve_line(std::move(*document), route);
    if (!moved) co_return fail(std::move(moved.error()));
    auto request = auth::prepare_authorize_request(co_await asio::this_coro::executor, std::move(*moved),
                                                   std::move(client_id), std::move(language));
    if (!request) co_return fail(std::move(request.error()));
    co_return std::make_shared<auth::AuthorizeRequest>(std::move(*request));
}

// The store, then the browser's redirect and the code exchange.
asio::awaitable<Result<auth::SignInResult>> finish_sign_in(App& app, std::shared_ptr<auth::AuthorizeRequest> request,
                                                           const SignInEnv& env) {
    if (auto store = co_await app.sessions->store(); !store) co_return fail(std::move(store.error()));
    std::shared_ptr<const http::Network> network = (co_await app.api_client.read())->network;
    auth::CompletionEnv completion;
    completion.network = network.get();
    completion.time_limit = env.time_limit;
    completion.receiver = env.receiver;
    co_return co_await auth::complete_authorization(std::move(*request), std::move(completion));
}

// Binds the account to the attempt's line and keeps the session; nothing is
// written unless every check passed.
asio::awaitable<Status> commit(App& app, std::uint64_t attempt, const std::optional<std::string>& route,
                               const std::string& token_endpoint, auth::SignInResult result) {
    auto operation = co_await app.operation_lock.lock();
    if (!ensure_current_login(app, attempt)) co_return Status{};  // no longer current: silently
    std::string issuer = (co_await app.settings.read())->issuer;
    // The issuer is trimmed as the start-up load does, so a stored issuer
    // with a trailing "/" does not refuse every line.
    auto line = auth::check_login_line_origin(issuer, auth::default_authorize_url(issuer), route);
    if (!line) co_return fail(std::move(line.error()));
    auto origin = auth::line_base_of(*line);
    if (!origin) co_return fail(std::move(origin.error()));
    std::optional<api::ApiClient> rebound;
    {
        auto client = co_await app.api_client.read();
        auto bound = api::with_account_origin(*client, *origin);
        if (!bound) co_return fail(std::move(bound.error()));
        rebound = std::move(*bound);
    }
    result.session.account_route = stored_route(route);
    // Bound before the session is kept, for keeping it announces the account.
    std::optional<api::ApiClient> previous;
    {
        auto client = co_await app.api_client.write();
        previous = *client;
        *client = std::move(*rebound);
    }
    Status stored = co_await app.sessions->commit_sign_in(std::move(result.session), std::move(result.access_token),
                                                          result.expires_in, token_endpoint);
    if (!stored) {
        // The account stays bound where it was.
        *co_await app.api_client.write() = std::move(*previous);
        co_return stored;
    }
    co_return Status{};
}

}  // namespace

asio::awaitable<Result<Discovery>> discover_with_fallback(App& app, std::string issuer,
                                                          std::optional<std::string> route) {
    auto main = co_await oidc_discovery(app);
    if (main || main.error().code() != ErrorCode::NETWORK_UNREACHABLE) co_return main;
    std::shared_ptr<const http::Network> network = (co_await app.api_client.read())->network;
    auto fallback = co_await auth::fetch_fallback_discovery(*network, std::move(issuer), std::move(route));
    if (!fallback) co_return main;
    *co_await app.discovery.write() = *fallback;
    co_return std::move(*fallback);
}

Result<Discovery> resolve_line_of(Discovery document, const std::optional<std::string>& route) {
    TRY(auth::resolve_login_line(document, route ? std::optional<std::string_view>(*route) : std::nullopt));
    return document;
}

asio::awaitable<Result<std::shared_ptr<auth::AuthorizeRequest>>> build_authorize_request(
    App& app, std::optional<std::string> route) {
    co_return co_await prepare(app, std::move(route));
}

asio::awaitable<Status> login(std::shared_ptr<App> app, std::optional<std::string> route, SignInEnv env) {
    std::uint64_t attempt = 0;
    {
        auto operation = co_await app->operation_lock.lock();
        begin_login_attempt(*app);
        (co_await app->pending_login.lock())->reset();
        attempt = app->login_generation->load();
    }
    if (auto current = ensure_current_login(*app, attempt); !current) co_return current;
    auto request = co_await unless_cancelled(*app, attempt, prepare(*app, route));
    if (!request) co_return fail(std::move(request.error()));

    std::string url = (*request)->authorization_url;
    {
        auto operation = co_await app->operation_lock.lock();
        CO_TRY(ensure_current_login(*app, attempt));
        auto pending = co_await app->pending_login.lock();
        *pending = PendingLogin{attempt, route, std::move(*request)};
    }
    if (auto opened = env.open_browser(url); !opened) co_return fail(ErrorCode::INTERNAL, opened.error().message());
    auto spawn = env.spawn;
    spawn(run_sign_in_task(std::move(app), std::move(env)));
    co_return Status{};
}

asio::awaitable<void> run_sign_in_task(std::shared_ptr<App> app, SignInEnv env) {
    std::optional<PendingLogin> taken;
    {
        auto pending = co_await app->pending_login.lock();
        taken.swap(*pending);
    }
    if (!taken || !taken->request) co_return;
    const std::uint64_t attempt = taken->attempt;
    const std::string token_endpoint = taken->request->discovery.token_endpoint;

    auto report = [&](const KavexError& error) {
        if (app->login_generation->load() == attempt) emit_app_event(*app, login_failed_event(error));
    };
    if (auto current = ensure_current_login(*app, attempt); !current) {
        report(current.error());
        co_return;
    }
    auto result = co_await unless_cancelled(*app, attempt, finish_sign_in(*app, std::move(taken->request), env));
    if (!result) {
        report(result.error());
        co_return;
    }
    if (auto committed = co_await commit(*app, attempt, taken->route, token_endpoint, std::move(*result));
        !committed)
        report(committed.error());
}

asio::awaitable<void> cancel_pending_login(App& app) {
    begin_login_attempt(app);
    (co_await app.pending_login.lock())->reset();
}

asio::awaitable<Status> logout(App& app) {
    cancel_active_probe_run(app);
    auto operation = co_await app.operation_lock.lock();
    co_await cancel_pending_login(app);
    // Previews were made for the account that leaves.
    (co_await app.config_previews.lock())->clear();
    co_return co_await app.sessions->sign_out();
}

}  // namespace kavex::app
