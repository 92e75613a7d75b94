#include "proxy/api_format.hpp"

namespace kavex::proxy {

std::optional<std::string_view> dialect_for_endpoint(std::string_view endpoint) noexcept {
    if (endpoint == "/v1/messages" || endpoint == "/v1/messages/count_tokens") return kAnthropic;
    if (endpoint.size() >= 15 && endpoint.starts_with("/v1beta/models/")) return kGeminiNative;
    if (endpoint == "/v1/responses" || endpoint == "/v1/responses/compact") return kOpenAiResponses;
    if (endpoint == "/v1/chat/completions") return kOpenAiChat;
    return std::nullopt;
}

std::optional<std::string_view> fixed_client_dialect(std::string_view client) noexcept {
    if (client == "codex") return kOpenAiResponses;
    if (client == "claude") return kAnthropic;
    if (client == "gemini") return kGeminiNative;
    return std::nullopt;
}

}  // namespace kavex::proxy
