/*
 * Fetches the main site's discovery document through one of its sign-in lines and passes it on
 * only if it still describes the main site. Issuer and route are checked before a request is made,
 * status and size while the reply arrives, and the layout once the text is parsed. A failed step
 * ends the coroutine with its own error, so no partly checked document gets out.
 */
#include "auth/fallback_discovery.hpp"

#include "core/http/client.hpp"

namespace kavex::auth {

namespace {

constexpr char kMainUnavailable[] = "主站授权服务暂不可用。";
constexpr char kEntryUnavailable[] = "备用登录入口不可用。";
constexpr char kEntryConfigUnavailable[] = "备用登录入口的授权配置不可用。";
constexpr char kEntryReadBroken[] = "备用登录入口读取中断。";
constexpr char kEntryTooLarge[] = "备用授权配置过大。";
constexpr char kEntryInvalid[] = "备用授权配置无效。";

}  // namespace

boost::asio::awaitable<Result<Discovery>> fetch_fallback_discovery(const http::Network& network, std::string issuer,
                                                                   std::optional<std::string> route,
                                                                   const SignInSite& site, FallbackLimits limits) {
    if (issuer != site.main_issuer || is_main_route(route))
        co_return fail(ErrorCode::NETWORK_UNREACHABLE, kMainUnavailable);
    // The URL is built from the issuer itself, so what this call settles is whether the route
    // names a known line. Its answer is that line's origin plus the authorize path, which
    // line_base_of cuts back to the origin.
    auto authorize = check_login_line_origin(issuer, issuer + std::string(kAuthorizePath), route, site);
    if (!authorize) co_return fail(std::move(authorize.error()));
    auto base = line_base_of(*authorize);
    if (!base) co_return fail(std::move(base.error()));

    http::ClientConfig config;
    config.connect_timeout = limits.connect;
    config.total_timeout = limits.total;
    // A followed redirect could fetch the document from an origin that is not among the site's
    // lines.
    config.redirects = http::RedirectPolicy::none();
    config.http1_only = true;
    auto client = http::Client::create(network, std::move(config));
    if (!client) co_return fail(ErrorCode::NETWORK_UNREACHABLE, kEntryUnavailable);

    auto response = co_await client->send(http::Request::get(*base + "/.well-known/openid-configuration"));
    if (!response) co_return fail(ErrorCode::NETWORK_UNREACHABLE, kEntryUnavailable);
    const int status = response->status();
    // The length is optional, so a reply that declares none is held to the cap only by the count
    // in the loop below.
    const auto declared = response->head().content_length();
    if (status < 200 || status > 299 || (declared && *declared > kMaxFallbackDiscoveryBytes))
        co_return fail(ErrorCode::ISSUER_REJECTED, kEntryConfigUnavailable);

    std::string body;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return fail(ErrorCode::NETWORK_UNREACHABLE, kEntryReadBroken);
        if (chunk->empty()) break;
        // Subtracting keeps the test free of overflow, as body never exceeds the cap. With 65000
        // bytes held, a chunk of 536 still fits and one of 537 is refused.
        if (chunk->size() > kMaxFallbackDiscoveryBytes - body.size())
            co_return fail(ErrorCode::ISSUER_REJECTED, kEntryTooLarge);
        body += *chunk;
    }

    auto document = parse_discovery(body);
    if (!document) co_return fail(ErrorCode::ISSUER_REJECTED, kEntryInvalid);
    // Compared with the issuer, not with the line's base: the endpoints must still be the main
    // site's own.
    if (auto layout = check_fallback_oidc_endpoints(*document, issuer); !layout) co_return fail(std::move(layout.error()));
    co_return std::move(*document);
}

}  // namespace kavex::auth
