#pragma once
// The request frame of the account API and the error mapping every platform
// and relay exchange shares: transport failures, retry hints, and scrubbing
// the secret that was sent out of every error decoded from a reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/api_client.hpp"
#include "api/envelope.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/http/client.hpp"
#include "core/time.hpp"
#include "core/url.hpp"

namespace kavex::api {

// Largest platform reply read into memory.
inline constexpr std::uint64_t kPlatformReplyLimit = 16u * 1024 * 1024;

// NETWORK_UNREACHABLE for a time-out or a failed connection, its text followed
// by "; cause: " and each distinct cause text not yet in the message;
// API_ERROR with the text alone otherwise. No parameters.
KavexError map_transport_error(const http::TransportError& e);

// A request that may have acted (a POST) whose answer did not come although
// the connection stood carries the parameter `unanswered` (true), whatever
// its code: the window does not call it a refusal, and the operation names
// what may have happened.
inline constexpr std::string_view kUnansweredParam = "unanswered";
[[nodiscard]] bool is_unanswered(const KavexError& e);
// For such an error: `what` (the operation's own sentence) with the
// transport's text after it in brackets, code and parameters kept; any other
// error as it is.
KavexError name_unanswered(KavexError e, std::string_view what);

// The secret (exact, case-sensitive) and then every secret-shaped text
// replaced by "[REDACTED]".
std::string redact_text(std::string_view text, std::string_view secret);
json::Value redact_json_value(const json::Value& value, std::string_view secret);
// Keys and values redacted; a redacted key equal to an earlier one replaces
// that member's value in its place.
json::Object redact_json_object(const json::Object& object, std::string_view secret);
// A `body` parameter gives way to `unexpected_response` true; the message and
// every parameter value are redacted; the code stays.
KavexError redact_api_error(KavexError e, std::string_view secret);

// The retry hint of an answer: its first usable Retry-After, bounded to 1..86400.
std::optional<std::uint64_t> retry_hint(const http::ResponseHead& head, SystemTime now);

// "Bearer " and the credential, made in a buffer of its final size so that no
// shorter copy of it is left behind (the request carrying it holds secrets).
std::string bearer_value(const SecretString& credential);

// https, or http to localhost, [::1] or an IPv4 address in 127.0.0.0/8.
bool https_or_loopback_http(const url::Url& u);
// A relay base URL a key may be sent to: https, or http on a loopback
// address. API_ERROR otherwise, before anything is sent.
Status check_relay_base_url(std::string_view base_url);

// One answer read whole.
struct RawReply {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::uint64_t> retry_hint;
};

enum class Method : std::uint8_t { Get, Post, Put, Delete };

struct ExchangeOptions {
    std::uint64_t body_limit = kPlatformReplyLimit;
    std::optional<http::Milliseconds> total_timeout;  // replaces the client's 30 s
};

// Sends once through `http_no_redirect` to account_origin + path with the
// bearer token and the optional JSON body, and reads the whole body (at most
// the body limit, else API_ERROR). Transport failures come back mapped,
// unredacted.
boost::asio::awaitable<Result<RawReply>> platform_exchange(const ApiClient& client, Method method,
                                                           std::string path, SecretString token,
                                                           std::optional<std::string> json_body,
                                                           ExchangeOptions options = {});

// The whole frame: exchange, decode into T, redact the token from an error,
// and give a RATE_LIMITED error the reply's retry hint.
template <class T>
boost::asio::awaitable<Result<T>> send_platform_request(const ApiClient& client, Method method, std::string path,
                                                        SecretString token,
                                                        std::optional<std::string> json_body = std::nullopt) {
    auto reply = co_await platform_exchange(client, method, std::move(path), token, std::move(json_body));
    if (!reply) co_return fail(std::move(reply).error());
    auto decoded = decode_envelope<T>(reply->status, reply->body);
    // A reply may carry a full key (a reveal): its text does not outlive the decoding.
    wipe_string(reply->body);
    if (decoded) co_return std::move(*decoded);
    KavexError e = redact_api_error(std::move(decoded).error(), token.view());
    if (e.code() == ErrorCode::RATE_LIMITED && reply->retry_hint)
        e.with_param("retry_after_seconds", json::Value::from_u64(*reply->retry_hint));
    co_return fail(std::move(e));
}

}  // namespace kavex::api
