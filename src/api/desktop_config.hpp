#pragma once
// The HTTP client of the published desktop configuration: its own client,
// shared with nothing, that never follows a redirect and sends no credentials;
// and the one conditional request made through it.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/time.hpp"
#include "settings/desktop_config_records.hpp"

namespace kavex::api {

struct DesktopConfigClient {
    std::string endpoint_url;  // the backend's "/api/desktop/config"
    http::Client transport;
};

// The transport's settings: the platform user agent and no default Accept,
// HTTP/1.1 only, connect within 5 s, the whole request (body included) within
// 8 s, no redirects, the system's proxy settings. Tests shorten the time-outs
// of a copy and build the client from it.
http::ClientConfig desktop_config_http_config();

// The endpoint URL and a new client. ISSUER_REJECTED as desktop_config_url
// says; DESKTOP_CONFIG_UNAVAILABLE "could not initialize desktop configuration
// client" when the transport cannot be set up.
Result<DesktopConfigClient> new_desktop_config_client(const http::Network& network, std::string_view backend_url);
// The same with other transport settings (tests: short time-outs).
Result<DesktopConfigClient> new_desktop_config_client(const http::Network& network, std::string_view backend_url,
                                                      http::ClientConfig config);

// One answer of the endpoint that is not a failure.
struct DesktopConfigResponse {
    bool modified = false;            // 200 with an accepted body; false for 304
    std::optional<std::string> etag;  // the answer's ETag as received ("W/" kept); none when absent or not text
    std::optional<settings::PublishedDesktopConfig> config;  // validated and normalised; only when modified
};

// One GET of the endpoint, conditional on `etag` (sent unchanged as
// If-None-Match) when given. DESKTOP_CONFIG_UNAVAILABLE when the platform is
// out of reach or declines (with `status`, and `retry_after_seconds` counted
// from `clock`'s now, for an error status); DESKTOP_CONFIG_INVALID when it
// answers with something refused.
boost::asio::awaitable<Result<DesktopConfigResponse>> fetch_desktop_config(const DesktopConfigClient& client,
                                                                           std::optional<std::string> etag,
                                                                           const Clock& clock = real_clock());

}  // namespace kavex::api
