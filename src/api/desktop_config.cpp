/*
 * Fetches the published desktop configuration with one conditional GET and accepts it only after a
 * chain of checks. The client is built from a validated backend URL and its own transport. The
 * fetch then looks at status, media type, size, content and ETag in that order, and the first
 * check that fails decides the error. Trouble in reaching the platform, or an error status, gives
 * the unavailable error; a 200 answer that breaks a rule gives the invalid one.
 */
#include "api/desktop_config.hpp"

#include "api/platform_client.hpp"
#include "api/retry_after.hpp"
#include "core/text.hpp"
#include "settings/desktop_config_validate.hpp"

namespace kavex::api {

namespace {

std::string_view trim_blanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Parameters after the first semicolon are ignored and case does not matter, so "Application/JSON;
// charset=utf-8" passes. With no semicolon find returns npos and the whole value is kept. A
// missing header counts as empty text and fails.
bool is_json_media_type(std::optional<std::string_view> content_type) {
    std::string_view v = content_type.value_or("");
    v = trim_blanks(v.substr(0, v.find(';')));
    return ascii_iequals(v, "application/json");
}

// Turns a status other than 200 and 304 into the unavailable error. The number travels as a
// parameter, so callers need not read the message to tell 404 from 429.
KavexError status_error(const http::ResponseHead& head, const Clock& clock) {
    std::string message;
    if (head.status == 404) message = "NewAPI has not published a desktop configuration";
    else if (head.status == 429) message = "desktop configuration requests are temporarily rate limited";
    else message = "desktop configuration endpoint returned an unsuccessful response";
    KavexError e = desktop_config_unavailable_error(std::move(message));
    e.with_param("status", json::Value::from_u64(static_cast<std::uint64_t>(head.status)));
    if (auto retry = head.header_text("retry-after")) {
        // A value that does not parse just leaves the hint out; the error itself is returned
        // either way.
        if (auto seconds = parse_retry_after(*retry, clock.now()))
            e.with_param("retry_after_seconds", json::Value::from_u64(*seconds));
    }
    return e;
}

}  // namespace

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
    return new_desktop_config_client(network, backend_url, desktop_config_http_config());
}

Result<DesktopConfigClient> new_desktop_config_client(const http::Network& network, std::string_view backend_url,
                                                      http::ClientConfig config) {
    // The URL is checked before the transport is created, so a refused backend address costs no
    // HTTP client.
    std::string endpoint = TRY(desktop_config_url(backend_url));
    // Whatever a caller passes, this client never follows a redirect and
    // carries no default header that could hold a credential.
    config.redirects = http::RedirectPolicy::none();
    config.default_headers.clear();
    auto transport = http::Client::create(network, std::move(config));
    if (!transport) return fail(desktop_config_unavailable_error("could not initialize desktop configuration client"));
    return DesktopConfigClient{std::move(endpoint), std::move(*transport)};
}

boost::asio::awaitable<Result<DesktopConfigResponse>> fetch_desktop_config(const DesktopConfigClient& client,
                                                                           std::optional<std::string> etag,
                                                                           const Clock& clock) {
    http::Request request = http::Request::get(client.endpoint_url);
    request.header("Accept", "application/json");
    if (etag) request.header("If-None-Match", *etag);

    auto sent = co_await client.transport.send(std::move(request));
    if (!sent) co_return fail(desktop_config_unavailable_error("could not fetch desktop configuration"));
    http::Response& reply = *sent;
    const http::ResponseHead& head = reply.head();

    DesktopConfigResponse out;
    // Taken before the status is looked at, so a 304 answer hands its ETag back too.
    if (auto tag = head.header_text("etag")) out.etag = std::string(*tag);

    // Nothing changed: `modified` stays false and `config` stays none, so the caller goes on with
    // the configuration it already holds.
    if (head.status == 304) co_return out;
    if (head.status != 200) co_return fail(status_error(head, clock));

    if (!is_json_media_type(head.header_text("content-type")))
        co_return fail(desktop_config_invalid_error("desktop configuration endpoint did not return JSON"));
    const auto too_large = [] {
        return fail(desktop_config_invalid_error("desktop configuration response exceeds 256 KiB"));
    };
    // An announced length over the limit ends the call before any of the body is read. The header
    // may be absent, so the loop below counts again.
    if (auto announced = head.content_length(); announced && *announced > settings::kDesktopConfigBodyLimit)
        co_return too_large();

    std::string body;
    while (true) {
        auto chunk = co_await reply.next_chunk();
        if (!chunk) co_return fail(desktop_config_unavailable_error("desktop configuration response was interrupted"));
        // An empty chunk marks the end of the body.
        if (chunk->empty()) break;
        // Checked before the append, so `body` never grows past the limit; a body of exactly the
        // limit is accepted.
        if (body.size() + chunk->size() > settings::kDesktopConfigBodyLimit) co_return too_large();
        body += *chunk;
    }

    auto config = settings::parse_desktop_config_response(body);
    if (!config) co_return fail(std::move(config).error());
    // When an ETag came, it must be the one derived from the version inside the body; a leading
    // weak mark is ignored for this. The caller can then keep tag and configuration as a pair. An
    // answer without an ETag skips the check.
    if (out.etag &&
        settings::strip_weak_etag(*out.etag) != settings::expected_desktop_config_etag(config->config_version))
        co_return fail(desktop_config_invalid_error("desktop configuration ETag does not match its version"));
    // Set together, after the last check, so `modified` being true means that `config` is filled.
    out.modified = true;
    out.config = std::move(*config);
    co_return out;
}

}  // namespace kavex::api
