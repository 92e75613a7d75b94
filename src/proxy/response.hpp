#pragma once
// What the request handler hands back to the connection: a status, the headers
// and either a complete body or a relay that yields the body as it arrives.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavex::proxy {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
// A header of an incoming request, viewed where the connection holds it.
using HeaderView = std::pair<std::string_view, std::string_view>;

// The first value of a header (names compared without ASCII case).
std::optional<std::string_view> first_header(const HeaderPairs& headers, std::string_view name) noexcept;
std::optional<std::string_view> first_header(std::span<const HeaderView> headers, std::string_view name) noexcept;

class StreamRelay;

struct ProxyResponse {
    std::uint16_t status = 200;
    HeaderPairs headers;                  // of a complete body; a relay holds its own
    std::string body;                     // used when `relay` is empty
    std::unique_ptr<StreamRelay> relay;   // a body passed through chunk by chunk

    ProxyResponse();
    ProxyResponse(std::uint16_t status, HeaderPairs headers, std::string body);
    ProxyResponse(ProxyResponse&&) noexcept;
    ProxyResponse& operator=(ProxyResponse&&) noexcept;
    ~ProxyResponse();
};

// The proxy's one refusal: {"error":{"type":"kavex_proxy_error","message":...}}
// with content-type application/json.
ProxyResponse proxy_error_response(std::uint16_t status, std::string_view message);

}  // namespace kavex::proxy
