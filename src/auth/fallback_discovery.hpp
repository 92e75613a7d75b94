#pragma once
// The fallback login entry: when the main site cannot be reached, the
// discovery document of the sign-in line, accepted only when it describes the
// main site exactly. Moving its endpoints onto the line is the caller's step.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/discovery.hpp"
#include "auth/line_trust.hpp"
#include "core/error.hpp"
#include "core/http/types.hpp"

namespace kavex::auth {

// The largest fallback document read, declared or counted.
inline constexpr std::uint64_t kMaxFallbackDiscoveryBytes = 65536;

struct FallbackLimits {
    http::Milliseconds connect{5000};
    http::Milliseconds total{8000};
};

// GET of the line's "/.well-known/openid-configuration" with a client made
// for it (no redirects, HTTP/1.1). Only for the main site issuer (exactly)
// and a line route; every refusal has its own code and text, which the
// discovery with fallback drops in favour of the main site's error.
boost::asio::awaitable<Result<Discovery>> fetch_fallback_discovery(const http::Network& network, std::string issuer,
                                                                   std::optional<std::string> route,
                                                                   const SignInSite& site = sign_in_site(),
                                                                   FallbackLimits limits = {});

}  // namespace kavex::auth
