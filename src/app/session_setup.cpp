#include "app/session_setup.hpp"

#include "auth/session.hpp"
#include "core/url.hpp"

namespace kavex::app {

namespace {

constexpr std::string_view kAuthorizeSuffix = "/connect/authorize";

}  // namespace

boost::asio::awaitable<Result<Discovery>> issuer_discovery(App& app, std::string, std::optional<std::string>) {
    co_return co_await oidc_discovery(app);
}

Result<Discovery> unchanged_line(Discovery document, const std::optional<std::string>&) { return document; }

boost::asio::awaitable<Result<Discovery>> oidc_discovery(App& app) {
    {
        auto cached = co_await app.discovery.read();
        if (*cached) co_return **cached;
    }
    std::optional<api::ApiClient> client;
    {
        auto current = co_await app.api_client.read();
        client = api::clone_api_client(*current);
    }
    auto fetched = co_await auth::fetch_discovery(std::move(*client));
    if (!fetched) co_return fail(std::move(fetched).error());
    {
        auto cache = co_await app.discovery.write();
        *cache = *fetched;
    }
    co_return std::move(*fetched);
}

boost::asio::awaitable<Result<auth::StoreTarget>> locate_session_store(App& app) {
    auto stored = vault_get(*app.vault, auth::kSessionEntry);
    if (!stored) co_return fail(std::move(stored).error());
    std::optional<std::string> route;
    if (*stored) route = auth::move_session_fields(auth::decode_session_claims_opt((*stored)->view()));

    std::string issuer;
    {
        auto settings = co_await app.settings.read();
        issuer = settings->issuer;
    }
    const std::string default_line = std::string(url::trim_trailing_slashes(issuer)) + std::string(kAuthorizeSuffix);
    const SignInHooks& hooks = app.sign_in_hooks;
    // A route the site does not know leaves the session on the main line.
    if (route && (!hooks.check_login_line_origin || !hooks.check_login_line_origin(issuer, default_line, *route)))
        route.reset();

    Result<Discovery> discovered = fail(ErrorCode::INTERNAL, "");
    if (hooks.discover) discovered = co_await hooks.discover(app, issuer, route);
    else discovered = co_await issuer_discovery(app, issuer, route);
    if (!discovered) co_return fail(std::move(discovered).error());
    if (hooks.resolve_line) discovered = hooks.resolve_line(std::move(*discovered), route);
    if (!discovered) co_return fail(std::move(discovered).error());
    Discovery document = std::move(*discovered);

    std::string line = default_line;
    if (route) line = CO_TRY(hooks.check_login_line_origin(issuer, default_line, *route));
    if (!line.ends_with(kAuthorizeSuffix)) co_return fail(ErrorCode::ISSUER_REJECTED, "登录线路无效。");
    std::string origin = line.substr(0, line.size() - kAuthorizeSuffix.size());

    std::optional<api::ApiClient> client;
    {
        auto current = co_await app.api_client.read();
        client = api::clone_api_client(*current);
    }
    api::ApiClient rebound = CO_TRY(api::with_account_origin(*client, origin));
    {
        auto current = co_await app.api_client.write();
        *current = std::move(rebound);
    }

    std::string client_id;
    {
        auto settings = co_await app.settings.read();
        client_id = settings->client_id;
    }
    co_return auth::StoreTarget{std::move(document.token_endpoint), std::move(client_id)};
}

boost::asio::awaitable<Result<std::shared_ptr<auth::OidcSessionStore>>> ensure_session_store(App& app) {
    co_return co_await app.sessions->store();
}

boost::asio::awaitable<Result<SecretString>> ensure_oidc_session(App& app) {
    co_return co_await app.sessions->access_token();
}

std::shared_ptr<auth::SessionService> make_session_service(App& app, auth::SessionClocks clocks,
                                                           http::ClientConfig token_http) {
    App* owner = &app;  // the App owns the service, so it outlives every call
    auth::SessionServiceEnv env;
    env.vault = app.vault;
    {
        auto client = app.api_client.try_read();
        if (client) env.network = (**client).network;
    }
    env.locate = [owner]() { return locate_session_store(*owner); };
    env.revocation = [owner](const auth::Session& session) -> boost::asio::awaitable<std::optional<auth::RevocationTarget>> {
        // Only a document already read in this run: sign-out never fetches.
        std::optional<Discovery> document;
        {
            auto cached = co_await owner->discovery.read();
            document = *cached;
        }
        if (!document) co_return std::nullopt;
        const SignInHooks& hooks = owner->sign_in_hooks;
        if (hooks.resolve_line) {
            auto moved = hooks.resolve_line(std::move(*document), session.account_route);
            if (!moved) co_return std::nullopt;
            document = std::move(*moved);
        }
        if (!document->revocation_endpoint) co_return std::nullopt;
        std::string client_id;
        {
            auto settings = co_await owner->settings.read();
            client_id = settings->client_id;
        }
        co_return auth::RevocationTarget{*document->revocation_endpoint, std::move(client_id)};
    };
    env.auth_changed = [owner](bool signed_in) { emit_app_event(*owner, AuthChanged{signed_in}); };
    env.clocks = std::move(clocks);
    env.token_http = std::move(token_http);
    return std::make_shared<auth::SessionService>(std::move(env));
}

}  // namespace kavex::app
