#pragma once
// The API dialects the proxy speaks, carried by name and compared byte for byte.

#include <optional>
#include <string_view>

#include "settings/settings_records.hpp"

namespace kavex::proxy {

inline constexpr std::string_view kOpenAiResponses = "openai_responses";
inline constexpr std::string_view kOpenAiChat = "openai_chat";  // the hub of every conversion
inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kGeminiNative = "gemini_native";

// The provider's dialect: its `api_format` when set, else its client's.
inline std::string_view provider_api_format(const settings::LocalProvider& provider) {
    return settings::local_provider_api_format(provider);
}

// The dialect an endpoint of the proxy selects; none for an unsupported one.
std::optional<std::string_view> dialect_for_endpoint(std::string_view endpoint) noexcept;

// The one dialect a route key accepts ("codex", "claude", "gemini"); none: any.
std::optional<std::string_view> fixed_client_dialect(std::string_view client) noexcept;

}  // namespace kavex::proxy
