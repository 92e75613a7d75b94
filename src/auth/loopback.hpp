#pragma once
// The loopback receiver of the sign-in redirect: a minimal HTTP/1.1 responder
// on 127.0.0.1 that reads one request per connection, answers it with a small
// page and closes it, until the redirect with the authorization result comes.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace kavex::auth {

using RedirectListener = boost::asio::ip::tcp::acceptor;

// What the redirect carried: a code, or the provider's error.
struct CallbackOutcome {
    enum class Kind : std::uint8_t { Code, Error };
    Kind kind = Kind::Code;
    std::string code;               // Code: not empty
    std::string error;              // Error
    std::string error_description;  // Error: empty when the redirect had none
    friend bool operator==(const CallbackOutcome&, const CallbackOutcome&) = default;
};

struct ReceiverLimits {
    std::chrono::milliseconds read{5000};  // for the one read of a connection
};

// A listener on 127.0.0.1 at a port the system chooses.
Result<RedirectListener> bind_redirect_listener(const boost::asio::any_io_executor& executor);
// "http://127.0.0.1:PORT/oauth/callback"
std::string redirect_uri_for(std::uint16_t port);

// The query as application/x-www-form-urlencoded; a repeated name keeps its last value.
std::map<std::string, std::string> parse_callback_query(std::string_view query);
// The one-line page; Chinese when the tag starts with "zh".
std::string callback_page(std::string_view language, bool success);
// Status line, the four headers and the page.
std::string callback_response(std::uint16_t status, std::string_view page);

// Serves the listener until a redirect with a result comes or the time limit
// (monotonic, from the start) runs out. Dropping the wait closes nothing but
// its own connection; the caller owns the listener.
boost::asio::awaitable<Result<CallbackOutcome>> wait_for_callback(RedirectListener& listener,
                                                                  std::string expected_state, std::string language,
                                                                  std::chrono::milliseconds time_limit,
                                                                  ReceiverLimits limits = {});

}  // namespace kavex::auth
