#pragma once
// ApiClient: the record through which the system talks to the platform. It is
// never changed in place; rebinding gives a new record.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kavex::api {

struct ApiClient {
    std::string issuer;          // as given, trailing "/" removed
    std::string account_origin;  // where account API paths are appended
    std::string relay_base_url;  // the current relay line, trailing "/" removed, never checked
};

// ISSUER_REJECTED unless the issuer passes the trust rules.
Result<ApiClient> new_api_client(std::string_view issuer, std::string_view relay_base_url);
// The issuer followed by "/.well-known/openid-configuration".
std::string discovery_url(const ApiClient& client);
// A copy bound to another account origin, when that origin is canonical and
// trusted for the client's issuer.
Result<ApiClient> with_account_origin(const ApiClient& client, std::string_view origin);
ApiClient with_relay_base_url(const ApiClient& client, std::string_view base_url);

}  // namespace kavex::api
