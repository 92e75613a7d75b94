#pragma once
// Official accounts as upstreams: a fresh bearer token, the base URL and the
// account id header for a ChatGPT account, a short-lived Copilot API token
// for a GitHub account, with the account table loaded and saved under the
// official accounts' lock; and the request edits those upstreams need.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/secret.hpp"
#include "core/time.hpp"
#include "official/account.hpp"
#include "official/endpoints.hpp"
#include "proxy/response.hpp"

namespace kavex::proxy {

struct ProxyState;

using official::OfficialEndpoints;

// The clock the expiries are read against (tests hold it still).
struct OfficialServices {
    const Clock* clock = &real_clock();
};

struct OfficialUpstream {
    std::string kind;
    SecretString token;
    std::string base_url;
    std::optional<std::string> account_id;
};

// The upstream of an official provider, or the response that ends the request.
boost::asio::awaitable<std::variant<OfficialUpstream, ProxyResponse>> resolve_official_upstream(
    const ProxyState& state, const std::string& provider_id, bool cross, bool stream, std::string_view endpoint);

// The body edits of an official upstream, made before the body is written.
void apply_official_body_edits(const OfficialUpstream& upstream, json::Value& body);
// Its headers, after the passed-through client headers and before the credential.
void add_official_headers(const OfficialUpstream& upstream, const json::Value& body, http::Request& request);

}  // namespace kavex::proxy
