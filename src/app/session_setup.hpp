#pragma once
// The App's side of the signed-in session: the discovery cache, the set-up of
// the session store on the stored session's line, and the SessionService the
// App owns.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/app.hpp"
#include "auth/discovery.hpp"
#include "auth/session_service.hpp"

namespace kavex::app {

// The issuer's document: the cached copy, else fetched and cached. Concurrent
// callers that find the cache empty each fetch; the last store wins. A
// failure leaves the cache as it was.
boost::asio::awaitable<Result<Discovery>> oidc_discovery(App& app);

// Where the session store refreshes: the stored session's route checked,
// discovery for it, the endpoints moved onto its line, and the App's platform
// client rebound to that line's account origin.
boost::asio::awaitable<Result<auth::StoreTarget>> locate_session_store(App& app);

// The defaults of the App's sign-in hooks: the issuer's own document, and
// the document as it is.
boost::asio::awaitable<Result<Discovery>> issuer_discovery(App& app, std::string issuer,
                                                           std::optional<std::string> route);
Result<Discovery> unchanged_line(Discovery document, const std::optional<std::string>& route);

// The App's one session store, made on first use.
boost::asio::awaitable<Result<std::shared_ptr<auth::OidcSessionStore>>> ensure_session_store(App& app);
// The access token for an account request.
boost::asio::awaitable<Result<SecretString>> ensure_oidc_session(App& app);

// The service over the App's vault, settings, discovery cache and platform
// client; auth_changed goes out as the App event.
std::shared_ptr<auth::SessionService> make_session_service(App& app, auth::SessionClocks clocks = {},
                                                           http::ClientConfig token_http = auth::token_http_config());

}  // namespace kavex::app
