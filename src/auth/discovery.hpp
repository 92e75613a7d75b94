#pragma once
// The issuer's OpenID Connect discovery document: its strict reader, and the
// fetch from the pinned issuer that tells a disabled deployment, a captive
// portal, an unreachable endpoint and a foreign issuer apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api_client.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex::auth {

// Lives in memory only: never written to disk, the vault or the front end.
struct Discovery {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string jwks_uri;
    std::optional<std::string> userinfo_endpoint;
    std::optional<std::string> revocation_endpoint;
    std::optional<std::string> end_session_endpoint;
    std::vector<std::string> scopes_supported;
    std::vector<std::string> code_challenge_methods_supported;

    static auto json_record() {
        using D = Discovery;
        return json::record<D>(
            "Discovery", json::lenient, json::field("issuer", &D::issuer),
            json::field("authorization_endpoint", &D::authorization_endpoint),
            json::field("token_endpoint", &D::token_endpoint), json::field("jwks_uri", &D::jwks_uri),
            json::field("userinfo_endpoint", &D::userinfo_endpoint),
            json::field("revocation_endpoint", &D::revocation_endpoint),
            json::field("end_session_endpoint", &D::end_session_endpoint),
            json::field("scopes_supported", &D::scopes_supported).defaulted(),
            json::field("code_challenge_methods_supported", &D::code_challenge_methods_supported).defaulted());
    }
    friend bool operator==(const Discovery&, const Discovery&) = default;
};

// Largest discovery, token or key-set reply read; a bigger one is refused
// rather than held in memory.
inline constexpr std::uint64_t kMaxOidcReplyBytes = 1024 * 1024;

// One JSON object with the four endpoints as strings; repeated members and
// anything but white space after it refused; unknown members skipped. The
// failure's text names the fault and the member.
json::Expected<Discovery> parse_discovery(std::string_view bytes);

// True when one entry of scopes_supported is exactly "keys.write".
bool advertises_keys_write(const Discovery& discovery);

// GET of the pinned issuer's document through the client's redirect-following
// handle. NETWORK_UNREACHABLE for a transport failure or 502/503/504,
// OIDC_DISABLED for an empty 404, CAPTIVE_PORTAL_SUSPECTED for HTML,
// API_ERROR for an unreadable document (or one over 1 MiB), ISSUER_REJECTED
// (`got`) for another issuer. Any other status is read like a 200.
boost::asio::awaitable<Result<Discovery>> fetch_discovery(api::ApiClient client);

}  // namespace kavex::auth
