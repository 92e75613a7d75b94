#include "proxy/config.hpp"

namespace kavex::proxy {

json::Expected<LocalProxyConfig> parse_local_proxy_config_json(std::string_view bytes) {
    return json::parse_text<LocalProxyConfig>(bytes);
}

}  // namespace kavex::proxy
