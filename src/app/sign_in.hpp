#pragma once
// The sign-in as the App runs it: discovery with the fallback login entry,
// preparing an attempt, the background task that waits for the browser and
// commits the session, cancelling, and signing out.
//
// Attempts: every start and every cancel moves login_attempt on and wakes
// login_cancel; work of an older attempt stops at its next check (or is
// woken) and sends no event. Lock order: operation_lock, then the
// pending_login mutex or the key cache (briefly, never both); during the
// commit operation_lock, then one App lock at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app.hpp"
#include "auth/authorize.hpp"

namespace kavex::app {

// The issuer's document; when it fails with NETWORK_UNREACHABLE, the route's
// fallback login entry, which then fills the discovery cache. A failed
// fallback gives the main site's error.
boost::asio::awaitable<Result<Discovery>> discover_with_fallback(App& app, std::string issuer,
                                                                 std::optional<std::string> route);
// The document moved onto the route's line.
Result<Discovery> resolve_line_of(Discovery document, const std::optional<std::string>& route);

// What a sign-in needs from outside the App.
struct SignInEnv {
    // Opens the URL in the user's browser; its error text becomes INTERNAL.
    std::function<Status(const std::string& url)> open_browser;
    // Starts the detached sign-in task.
    std::function<void(boost::asio::awaitable<void> task)> spawn;
    std::chrono::milliseconds time_limit = auth::kSignInTimeLimit;
    auth::ReceiverLimits receiver;
};

// Discovery (with fallback), the line, the client id and a fresh listener,
// verifier, state and nonce.
boost::asio::awaitable<Result<std::shared_ptr<auth::AuthorizeRequest>>> build_authorize_request(
    App& app, std::optional<std::string> route);

// The `login` command: prepares the attempt, stores it, opens the browser and
// starts the task; null once the browser was asked. The outcome arrives as
// auth_changed or login_failed.
boost::asio::awaitable<Status> login(std::shared_ptr<App> app, std::optional<std::string> route, SignInEnv env);

// The background task: takes the pending attempt, waits for the browser (as
// long as the attempt is current), exchanges the code and commits.
boost::asio::awaitable<void> run_sign_in_task(std::shared_ptr<App> app, SignInEnv env);

// Ends whatever sign-in is in progress; never fails.
boost::asio::awaitable<void> cancel_pending_login(App& app);

// The `logout` command: cancels a sign-in, then signs out.
boost::asio::awaitable<Status> logout(App& app);

}  // namespace kavex::app
