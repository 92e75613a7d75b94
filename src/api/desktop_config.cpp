#include "api/desktop_config.hpp"

#include "api/platform_client.hpp"

namespace kavex::api {

http::ClientConfig desktop_config_http_config() {
    http::ClientConfig c;
    c.user_agent = std::string(kUserAgent);
    c.http1_only = true;
    c.connect_timeout = http::Milliseconds(5000);
    c.total_timeout = http::Milliseconds(8000);
    c.redirects = http::RedirectPolicy::none();
    c.proxy = {http::ProxyMode::System, {}};
    return c;
}

Result<DesktopConfigClient> new_desktop_config_client(const http::Network& network, std::string_view backend_url) {
    std::string endpoint = TRY(desktop_config_url(backend_url));
    auto transport = http::Client::create(network, desktop_config_http_config());
    if (!transport) return fail(desktop_config_unavailable_error("could not initialize desktop configuration client"));
    return DesktopConfigClient{std::move(endpoint), std::move(*transport)};
}

}  // namespace kavex::api
