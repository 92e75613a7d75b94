#pragma once
// The HTTP client of the published desktop configuration: its own client,
// shared with nothing, that never follows a redirect.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/client.hpp"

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

}  // namespace kavex::api
