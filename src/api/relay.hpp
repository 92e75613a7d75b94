#pragma once
// Two checks that a relay line accepts a key: its model list, and one short
// streamed Responses request that must complete with some answer text. The
// key goes only into the Authorization header and is scrubbed from every
// error; it is sent only to an https line, or to plain http on loopback, and
// never on through a redirect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api_client.hpp"
#include "api/sse_reader.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"

namespace kavex::api {

// Largest model list read into memory.
inline constexpr std::uint64_t kRelayModelListLimit = 4u * 1024 * 1024;

// The per-call client of the model list: user agent, HTTP/1.1, 10 s / 30 s, no redirects.
http::ClientConfig relay_model_list_http_config();
boost::asio::awaitable<Result<std::vector<std::string>>> fetch_relay_model_list(
    const ApiClient& client, SecretString key, std::optional<http::ClientConfig> config = std::nullopt);

boost::asio::awaitable<Status> verify_relay_responses(const ApiClient& client, SecretString key, std::string model);

// The event rules of a verification stream, open for the other streamed checks' tests.
struct ResponsesStreamState {
    std::optional<std::string> response_id;
    bool completed = false;
    bool end_marker_seen = false;
};
Status check_responses_event(ResponsesStreamState& state, const SseFrame& frame);
Status require_stream_completed(const ResponsesStreamState& state);
Status check_final_response(std::string_view json_text);
Status check_final_response_value(const json::Value& response);
KavexError error_from_stream_event(const json::Value& error);
std::string sanitize_event_type(std::string_view type);
// AUTH_FAILED becomes API_KEY_INVALID, GROUP_UNAVAILABLE GROUP_OR_MODEL_UNAVAILABLE.
KavexError map_verification_code(KavexError e);

}  // namespace kavex::api
