/*
 * Sends one authenticated request to the platform and turns the outcome into a raw reply or a
 * mapped error, beside helpers that strip a known secret from text, JSON and errors.
 * platform_exchange builds the request with platform_request, sends it and passes a failure
 * through map_transport_error; the header's send_platform_request then decodes the reply and
 * cleans a decode error with redact_api_error. The redaction functions recurse down to
 * redact_text, so strings at every depth follow one rule. No state is kept between calls.
 */
#include "api/request.hpp"

#include "api/retry_after.hpp"
#include "core/redact.hpp"
#include "core/url.hpp"

namespace kavex::api {

KavexError map_transport_error(const http::TransportError& e) {
    if (!e.is_timeout() && !e.is_connect_failure()) return new_error(ErrorCode::API_ERROR, e.text);
    std::string message = e.text;
    for (const auto& cause : e.causes) {
        // The search runs over the message as it grows, so a repeated cause is added once:
        // "connect failed" with the causes "", "refused", "refused" gives "connect failed; cause:
        // refused".
        if (cause.empty() || message.find(cause) != std::string::npos) continue;
        message += "; cause: ";
        message += cause;
    }
    return new_error(ErrorCode::NETWORK_UNREACHABLE, std::move(message));
}

bool is_unanswered(const KavexError& e) {
    const json::Value* v = e.param(kUnansweredParam);
    return v != nullptr && v->is_bool() && v->as_bool();
}

KavexError name_unanswered(KavexError e, std::string_view what) {
    if (!is_unanswered(e)) return e;
    KavexError out(e.code(), std::string(what) + "（" + e.message() + "）");
    // The parameters move over whole, the unanswered mark among them, so is_unanswered still holds
    // for the renamed error.
    out.params_mut() = std::move(e.params_mut());
    return out;
}

std::string redact_text(std::string_view text, std::string_view secret) {
    // An empty secret must leave here: find would match it at the same position forever and the
    // loop below would not end.
    if (secret.empty()) return redact_secrets(text);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        std::size_t hit = text.find(secret, at);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(at, hit - at));
        out += "[REDACTED]";
        at = hit + secret.size();
    }
    out.append(text.substr(at));
    return redact_secrets(out);
}

json::Value redact_json_value(const json::Value& value, std::string_view secret) {
    if (auto* s = value.if_string()) return json::Value(redact_text(*s, secret));
    if (auto* a = value.if_array()) {
        json::Array out;
        out.reserve(a->size());
        for (const auto& e : *a) out.push_back(redact_json_value(e, secret));
        return json::Value(std::move(out));
    }
    if (auto* o = value.if_object()) return json::Value(redact_json_object(*o, secret));
    // Numbers, booleans and null hold no text and are returned unchanged; the secret is looked for
    // in strings and object keys.
    return value;
}

json::Object redact_json_object(const json::Object& object, std::string_view secret) {
    json::Object out;
    for (const auto& [key, value] : object) out.insert_or_assign(redact_text(key, secret), redact_json_value(value, secret));
    return out;
}

KavexError redact_api_error(KavexError e, std::string_view secret) {
    json::Object& params = e.params_mut();
    // The excerpt may hold what the reply carried (a key): wiped as it goes.
    if (json::Value* body = params.find("body")) json::wipe_value(*body);
    if (params.swap_remove("body")) params.insert_or_assign("unexpected_response", json::Value(true));
    // Built last, from parameters that no longer hold the body. Parameter names are carried over
    // as they stand; their values are redacted, nested ones included.
    KavexError out(e.code(), redact_text(e.message(), secret));
    for (const auto& [key, value] : params) out.params_mut().insert_or_assign(key, redact_json_value(value, secret));
    return out;
}

std::optional<std::uint64_t> retry_hint(const http::ResponseHead& head, SystemTime now) {
    auto values = head.headers("retry-after");
    if (values.empty()) return std::nullopt;
    std::string_view v = values.front();
    for (char c : v) {
        auto b = static_cast<unsigned char>(c);
        // One byte outside tab and printable ASCII makes the hint unusable, and no later value is
        // tried in its place.
        if (!(b == '\t' || (b >= 32 && b <= 126))) return std::nullopt;
    }
    auto seconds = parse_retry_after(v, now);
    if (!seconds) return std::nullopt;
    // A 0 or a date already past becomes 1, and 100000 becomes 86400.
    return std::clamp<std::uint64_t>(*seconds, 1, 86400);
}

std::string bearer_value(const SecretString& credential) {
    std::string value;
    value.reserve(7 + credential.size());
    value.append("Bearer ").append(credential.view());
    return value;
}

bool https_or_loopback_http(const url::Url& u) {
    return u.scheme() == "https" || (u.scheme() == "http" && url::has_loopback_host(u));
}

Status check_relay_base_url(std::string_view base_url) {
    auto parsed = url::Url::parse(base_url);
    if (!parsed) return fail(ErrorCode::API_ERROR, "relay line URL is not a valid URL");
    if (https_or_loopback_http(*parsed)) return {};
    return fail(ErrorCode::API_ERROR, "relay line URL must use https (plain http only on a loopback address)");
}

namespace {

http::Request platform_request(const ApiClient& client, Method method, const std::string& path,
                               const SecretString& token, std::optional<std::string> json_body) {
    http::Request r;
    switch (method) {
        case Method::Get: r.method = http::Method::Get; break;
        case Method::Post: r.method = http::Method::Post; break;
        case Method::Put: r.method = http::Method::Put; break;
        case Method::Delete: r.method = http::Method::Delete; break;
    }
    // Joined as they stand: nothing is escaped or inserted, so the caller passes a finished path.
    r.url = client.account_origin + path;
    r.header("authorization", bearer_value(token));
    r.holds_secrets = true;
    if (json_body) {
        r.body = std::move(json_body);
        r.content_type = "application/json";
    }
    return r;
}

}  // namespace

boost::asio::awaitable<Result<RawReply>> platform_exchange(const ApiClient& client, Method method,
                                                           std::string path, SecretString token,
                                                           std::optional<std::string> json_body,
                                                           ExchangeOptions options) {
    http::Request request = platform_request(client, method, path, token, std::move(json_body));
    request.max_body_bytes = options.body_limit;
    request.total_timeout = options.total_timeout;
    // Asked before the send, because the request is moved into fetch and cannot be read
    // afterwards.
    const bool may_act = !http::resendable(request);
    auto sent = co_await client.http_no_redirect.fetch(std::move(request));
    if (!sent) {
        // Handled ahead of the general mapping so that the message can name the limit; this error
        // does not get the unanswered mark.
        if (sent.error().kind == http::ErrorKind::TooLarge)
            co_return fail(ErrorCode::API_ERROR, "platform reply exceeds the size limit of " +
                                                     std::to_string(options.body_limit) + " bytes");
        KavexError e = map_transport_error(sent.error());
        if (may_act && sent.error().sent_unanswered()) e.with_param(std::string(kUnansweredParam), json::Value(true));
        co_return fail(std::move(e));
    }
    RawReply out;
    // A status such as 404 or 500 is still a reply here, not a failure; the decoding step judges
    // it.
    out.status = static_cast<std::uint16_t>(sent->status());
    out.retry_hint = retry_hint(sent->head, real_clock().now());
    out.body = std::move(sent->body);
    co_return out;
}

}  // namespace kavex::api
