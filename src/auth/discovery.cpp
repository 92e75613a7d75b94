/*
 * Fetches the issuer's discovery document and turns the ways this can fail into distinct errors.
 * fetch_discovery judges the transport, the status and the look of the body before parse_discovery
 * reads any JSON, so an outage or a login page is not reported as a malformed document. The
 * document is returned only after its issuer has matched the client's.
 */
#include "auth/discovery.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "api/platform_client.hpp"
#include "api/request.hpp"
#include "core/http/types.hpp"
#include "core/json/reader.hpp"
#include "core/url.hpp"

namespace kavex::auth {

namespace {

KavexError too_large() {
    return new_error(ErrorCode::API_ERROR, "discovery parse: the document is larger than 1 MiB");
}

// A sign-in that could not start says why by the cause (a closed connection
// is no server error) and the host, as the entry names it ("host[:port]"),
// as every request that got no answer does.
KavexError no_document(const http::TransportError& e, const url::Url& issuer) {
    std::string host = issuer.host();
    if (auto port = issuer.port()) host += fmt::format(":{}", *port);
    return api::map_transport_error(e)
        .with_param_str("cause", http::failure_cause_name(e))
        .with_param_str("host", host);
}

}  // namespace

namespace {

// The member whose value the record refused, found by reading each known
// member of the parsed object on its own.
template <class T>
bool member_reads(const json::Object& o, std::string_view key) {
    // An absent member counts as readable, so a missing required one keeps the parser's own
    // message.
    const json::Value* v = o.find(key);
    return !v || json::Codec<T>::from_value(*v).has_value();
}

// Gives the first member that fails, in the order of the lists below, whose types have to match
// the Discovery record. Bytes that are no JSON object have no member to blame.
std::optional<std::string_view> refused_member(std::string_view bytes) {
    auto value = json::parse_json_value(bytes);
    if (!value || !value->if_object()) return std::nullopt;
    const json::Object& o = *value->if_object();
    for (std::string_view key : {"issuer", "authorization_endpoint", "token_endpoint", "jwks_uri"})
        if (!member_reads<std::string>(o, key)) return key;
    for (std::string_view key : {"userinfo_endpoint", "revocation_endpoint", "end_session_endpoint"})
        if (!member_reads<std::optional<std::string>>(o, key)) return key;
    for (std::string_view key : {"scopes_supported", "code_challenge_methods_supported"})
        if (!member_reads<std::vector<std::string>>(o, key)) return key;
    return std::nullopt;
}

}  // namespace

json::Expected<Discovery> parse_discovery(std::string_view bytes) {
    auto document = json::parse_text<Discovery>(bytes);
    if (document) return document;
    // The second reading happens only after a failure; it adds the member's name to the message
    // and leaves the rest of the error as it was.
    if (auto member = refused_member(bytes)) {
        json::Error named = document.error();
        named.message = "member `" + std::string(*member) + "`: " + named.message;
        return std::unexpected(std::move(named));
    }
    return document;
}

bool advertises_keys_write(const Discovery& discovery) {
    return std::ranges::find(discovery.scopes_supported, "keys.write") != discovery.scopes_supported.end();
}

boost::asio::awaitable<Result<Discovery>> fetch_discovery(api::ApiClient client) {
    const url::Url issuer = CO_TRY(api::validate_issuer_url(client.issuer));
    http::Request request = http::Request::get(api::discovery_url(client));
    request.max_body_bytes = kMaxOidcReplyBytes;
    auto response = co_await client.http_follow.send(std::move(request));
    if (!response) {
        // The size limit can strike here or while the rest of the body is read below; both give
        // the same message.
        if (response.error().kind == http::ErrorKind::TooLarge) co_return fail(too_large());
        co_return fail(no_document(response.error(), issuer));
    }
    const int status = response->status();
    // These are a gateway's answers for a server it cannot reach, so they count as a network
    // problem whatever the body says. Other statuses, such as 500, go on to the body checks.
    if (status == 502 || status == 503 || status == 504)
        co_return fail(ErrorCode::NETWORK_UNREACHABLE, fmt::format("discovery endpoint unavailable (HTTP {})", status));
    std::string content_type(response->head().header_text("content-type").value_or(""));
    auto body = co_await response->read_rest();
    if (!body) {
        if (body.error().kind == http::ErrorKind::TooLarge) co_return fail(too_large());
        co_return fail(no_document(body.error(), issuer));
    }
    // Only an empty 404 means that OIDC is switched off; a 404 with an HTML page falls through to
    // the captive portal check.
    if (status == 404 && body->empty())
        co_return fail(ErrorCode::OIDC_DISABLED, "PLATFORM_OIDC_ENABLED is false on this deployment");
    // The first byte is looked at as well, for pages sent under another content type.
    if (content_type.find("text/html") != std::string::npos || (!body->empty() && body->front() == '<'))
        co_return fail(ErrorCode::CAPTIVE_PORTAL_SUSPECTED, "discovery returned HTML");
    auto document = parse_discovery(*body);
    if (!document) co_return fail(ErrorCode::API_ERROR, "discovery parse: " + document.error().display());
    if (url::trim_trailing_slashes(document->issuer) != client.issuer)
        co_return fail(new_error(ErrorCode::ISSUER_REJECTED, "discovery issuer does not match the pinned issuer")
                           .with_param_str("got", document->issuer));
    co_return std::move(*document);
}

}  // namespace kavex::auth
