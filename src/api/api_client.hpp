#pragma once
// ApiClient: the record through which the system talks to the platform. It is
// never changed in place; rebinding gives a new record.

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/client.hpp"

namespace kavex::api {

struct ApiClient {
    std::string issuer;          // as given, trailing "/" removed
    std::string account_origin;  // where account API paths are appended
    std::string relay_base_url;  // the current relay line, trailing "/" removed
    // Shared by every copy, with their connection pools: one follows up to 10
    // redirects (dropping Authorization when the origin changes, never from
    // https down to http), the other hands a 3xx answer back as it came.
    http::Client http_follow;
    http::Client http_no_redirect;
    // What the handles were built on; short-lived clients of a call use it too.
    std::shared_ptr<const http::Network> network;
};

// The settings of the two shared handles: the platform user agent and
// "accept: application/json", HTTP/1.1 only, connect within 10 s, the whole
// exchange within 30 s, the system's proxy settings.
http::ClientConfig platform_http_config(bool follow_redirects);

// ISSUER_REJECTED unless the issuer passes the trust rules; INTERNAL when a
// handle cannot be built.
Result<ApiClient> new_api_client(const http::Network& network, std::string_view issuer,
                                 std::string_view relay_base_url);
// Tests: handles built from other settings (short time-outs).
Result<ApiClient> new_api_client(const http::Network& network, std::string_view issuer,
                                 std::string_view relay_base_url, http::ClientConfig follow,
                                 http::ClientConfig no_redirect);
// Three texts copied, the two handles (and the network) shared.
inline ApiClient clone_api_client(const ApiClient& client) { return client; }
// The issuer followed by "/.well-known/openid-configuration".
std::string discovery_url(const ApiClient& client);
// A copy bound to another account origin, when that origin is canonical and
// trusted for the client's issuer.
Result<ApiClient> with_account_origin(const ApiClient& client, std::string_view origin);
ApiClient with_relay_base_url(const ApiClient& client, std::string_view base_url);

}  // namespace kavex::api
