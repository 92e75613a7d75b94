#pragma once
// Conversion between the four model API dialects through one hub form, the
// Chat Completions request and answer. A client request becomes a hub request
// and then the provider's request; the provider's complete answer becomes a hub
// answer and then the client's answer, replayed as the client's event stream
// when it asked to stream. Pure functions over parsed JSON values, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace kavex::dialect {

using json::Array;
using json::Object;
using json::Value;

// The dialect names, compared byte for byte.
inline constexpr std::string_view kResponses = "openai_responses";
inline constexpr std::string_view kChat = "openai_chat";
inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kGemini = "gemini_native";

// The one refusal of every content that cannot cross dialects.
inline constexpr std::string_view kUnsupportedConversionMessage =
    "该请求含暂不支持跨协议转换的内容，请使用相同协议的服务商。";
KavexError unsupported_conversion_error();

// prefix "_" microseconds-since-epoch "_" process-wide counter.
std::string synthetic_id(std::string_view prefix);

// --- request side ---------------------------------------------------------------

// Client request to the provider's body, through the hub.
Result<Value> convert_request(std::string_view client_dialect, std::string_view provider_dialect,
                              const Value& request, std::string_view model);
Result<Value> client_request_to_hub(std::string_view client_dialect, const Value& request);
Result<Value> hub_to_provider_request(std::string_view target, const Value& hub, std::string_view model);

// Shared operations of the client side.
Result<std::string> content_to_text(const Value& content);
Result<std::string_view> required_string_field(const Value& object, std::string_view key);
Result<Value> content_to_hub_parts(const Value& content);
Result<Value> client_tools_to_hub(std::string_view client_dialect, const Value& tools);

// Per client dialect.
Result<Value> responses_to_hub_messages(const Value& request);
Result<Value> responses_tool_choice_to_hub(const Value& choice);
Result<Value> anthropic_to_hub_messages(const Value& request);
Result<Value> anthropic_tool_choice_to_hub(const Value& choice);
Result<Value> gemini_to_hub_messages(const Value& request);
void gemini_generation_config_to_hub(const Value& request, Object& hub);
Result<Value> gemini_tools_to_hub(const Value& tools);

// {"type":"base64","media_type","data"} of a hub image part holding a data URL.
Result<Value> split_image_data_url(const Value& part);

// --- answer side ----------------------------------------------------------------

// The token counts the proxy read from the provider's answer with the
// provider dialect's usage reader, as that reader stored them.
struct AnswerUsage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint32_t cache_read_tokens = 0;
    std::uint32_t cache_write_tokens = 0;
};

Result<Value> provider_response_to_hub(std::string_view provider_dialect, const Value& answer,
                                       const std::optional<AnswerUsage>& usage);
Result<Value> hub_to_client_response(std::string_view client_dialect, const Value& hub,
                                     std::string_view upstream_model);
Result<Value> convert_response(std::string_view client_dialect, std::string_view provider_dialect,
                               const Value& answer, std::string_view upstream_model,
                               const std::optional<AnswerUsage>& usage);

// --- stream synthesis -----------------------------------------------------------

// The client answer replayed as the client dialect's whole event stream.
Result<std::string> synthesize_client_stream(std::string_view client_dialect, const Value& answer);
// "event: NAME\n" (when named), "data: JSON\n", "\n".
void write_sse_event(std::string& out, std::optional<std::string_view> name, const Value& data);

}  // namespace kavex::dialect
