// Provider answers into the hub answer, and the hub answer in each client dialect.
#include <gtest/gtest.h>

#include "dialect/tests/golden.hpp"

namespace kavex::dialect {
namespace {

using testing::expect_result;
using testing::parse;

// Input, output, cached and cache write tokens, in this order. All four differ, so a count that
// lands in the wrong member shows up in the golden text. For Responses and Gemini the prompt count
// stays 10, with 100 and 5 only as details. Anthropic counts cached input apart, so there the
// prompt is 10 + 100 + 5 = 115 and the total 115 + 20 = 135.
constexpr AnswerUsage kUsage{10, 20, 100, 5};

// One row of the table for the way from a provider's answer to the hub answer, which has the form
// of a Chat completion.
struct ToHub {
    const char* label;
    std::string_view dialect;
    // The provider's answer as JSON text. Text pieces must join without a separator: the output
    // text "a" and the refusal "b" give the content "ab". Reasoning items of Responses and thought
    // parts of Gemini are dropped, while thinking blocks of Anthropic and a Gemini part with a
    // thoughtSignature are refused.
    const char* answer;
    // Selects kUsage or no usage at all. Without it the hub answer has no usage member, not one
    // with zeros. The Chat row sets it and still expects its own {"prompt_tokens":1}, since a Chat
    // answer passes through unchanged.
    bool with_usage;
    // The expected hub answer, or REFUSED where the conversion must fail. A name ending in _ID
    // stands for an identifier drawn during the conversion. One is drawn only where the provider's
    // member is absent: "id":null stays null, and the numeric call id 7 stays a number. A Gemini
    // answer gets a drawn id and an empty model even though it has responseId and modelVersion.
    const char* hub;
};

// The rows fix how the finish reason is chosen. In Responses "incomplete" gives "length" even with
// a call present; otherwise a call gives "tool_calls". Anthropic goes by stop_reason alone, so
// "end_turn" beside a tool_use block gives "stop". In Gemini MAX_TOKENS wins over a call, and a
// call wins over STOP and SAFETY, but SAFETY without a call or a missing finishReason is refused.
// Call arguments become compact JSON text with the member order kept, z before a, and a missing
// input or args becomes the text "null".
const ToHub kToHub[] = {
    {"responses text, refusal and reasoning", kResponses,
     R"({"id":"resp_1","object":"response","model":"gpt","status":"completed","output":[{"type":"reasoning","summary":[]},{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a","annotations":[]}]},{"type":"message","content":[{"type":"refusal","refusal":"b"}]}]})",
     true,
     R"({"id":"resp_1","object":"chat.completion","model":"gpt","choices":[{"index":0,"message":{"role":"assistant","content":"ab"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"prompt_tokens_details":{"cached_tokens":100,"cache_write_tokens":5}}})"},
    {"responses incomplete with a call", kResponses,
     R"({"status":"incomplete","output":[{"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":"{\"a\":1}"}]})",
     false,
     R"({"id":"chatcmpl_ID","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"length"}]})"},
    {"responses call", kResponses, R"({"id":null,"output":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}]})",
     false,
     R"({"id":null,"object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"},
    {"responses hosted call", kResponses, R"({"output":[{"type":"web_search_call","id":"w"}]})", false, "REFUSED"},
    {"responses part of another type", kResponses, R"({"output":[{"type":"message","content":[{"type":"image"}]}]})", false, "REFUSED"},
    {"responses output missing", kResponses, R"({"id":"x"})", false, "REFUSED"},
    {"responses arguments object", kResponses,
     R"({"output":[{"type":"function_call","call_id":"c","name":"f","arguments":{}}]})", false, "REFUSED"},

    {"anthropic usage counts cached input", kAnthropic,
     R"({"id":"msg_1","type":"message","model":"claude","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"t","name":"f","input":{"z":1,"a":[true]}}],"stop_reason":"end_turn"})",
     true,
     R"({"id":"msg_1","object":"chat.completion","model":"claude","choices":[{"index":0,"message":{"role":"assistant","content":"x","tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"{\"z\":1,\"a\":[true]}"}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":115,"completion_tokens":20,"total_tokens":135,"prompt_tokens_details":{"cached_tokens":100,"cache_write_tokens":5}}})"},
    {"anthropic tool use stop, no input", kAnthropic,
     R"({"content":[{"type":"tool_use","id":"t","name":"f"}],"stop_reason":"tool_use"})", false,
     R"({"id":"chatcmpl_ID","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":"null"}}]},"finish_reason":"tool_calls"}]})"},
    {"anthropic max tokens", kAnthropic, R"({"content":[],"stop_reason":"max_tokens"})", false,
     R"({"id":"chatcmpl_ID","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"length"}]})"},
    {"anthropic thinking", kAnthropic, R"({"content":[{"type":"thinking","thinking":"x"}]})", false, "REFUSED"},
    {"anthropic redacted thinking", kAnthropic, R"({"content":[{"type":"redacted_thinking","data":"x"}]})", false, "REFUSED"},
    {"anthropic server tool", kAnthropic, R"({"content":[{"type":"server_tool_use","id":"s","name":"web_search"}]})", false, "REFUSED"},

    {"gemini thought dropped, call without id", kGemini,
     R"({"candidates":[{"content":{"role":"model","parts":[{"text":"hm","thought":true},{"text":"a"},{"functionCall":{"name":"f","args":{"x":1}}}]},"finishReason":"STOP"}],"modelVersion":"gem","responseId":"r1"})",
     true,
     R"({"id":"chatcmpl_ID","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":"a","tool_calls":[{"id":"call_ID","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"prompt_tokens_details":{"cached_tokens":100,"cache_write_tokens":5}}})"},
    {"gemini max tokens with a call", kGemini,
     R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":7,"name":"f"}}]},"finishReason":"MAX_TOKENS"}]})", false,
     R"({"id":"chatcmpl_ID","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":7,"type":"function","function":{"name":"f","arguments":"null"}}]},"finish_reason":"length"}]})"},
    {"gemini safety with a call", kGemini,
     R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"i","name":"f","args":{}}}]},"finishReason":"SAFETY"}]})", false,
     R"({"id":"chatcmpl_ID","object":"chat.completion","model":"","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"i","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"},
    {"gemini safety stop", kGemini, R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"SAFETY"}]})", false, "REFUSED"},
    {"gemini missing finish", kGemini, R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", false, "REFUSED"},
    {"gemini two candidates", kGemini,
     R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"},{"content":{"parts":[]},"finishReason":"STOP"}]})", false, "REFUSED"},
    {"gemini thought signature", kGemini,
     R"({"candidates":[{"content":{"parts":[{"text":"x","thoughtSignature":"s"}]},"finishReason":"STOP"}]})", false, "REFUSED"},
    {"gemini inline data", kGemini,
     R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":"x"}}]},"finishReason":"STOP"}]})", false, "REFUSED"},
    {"gemini without content", kGemini, R"({"candidates":[{"finishReason":"STOP"}]})", false, "REFUSED"},

    {"chat answer unchanged", kChat,
     R"({"id":"c","created":5,"choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1}})",
     true,
     R"({"id":"c","created":5,"choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1}})"},
    {"chat two choices", kChat, R"({"choices":[{},{}]})", false, "REFUSED"},
    {"unknown dialect", "responses", R"({"output":[]})", false, "REFUSED"},
};

TEST(ProviderResponseToHub, GoldenTable) {
    // The label goes along so that a failure names its row, as all rows share this one call.
    for (const ToHub& c : kToHub)
        expect_result(provider_response_to_hub(c.dialect, parse(c.answer), c.with_usage ? std::optional(kUsage) : std::nullopt),
                      c.hub, c.label);
}

// The counts must stop at the largest unsigned 32-bit value instead of wrapping round.
TEST(ProviderResponseToHub, UsageSaturatesForAnthropic) {
    // The prompt sum is 4294967295 + 7 + 0, which would wrap to 6 in 32 bits, and the total would
    // wrap to 4294967294. The answer has an empty content list and no stop_reason, and is still
    // accepted.
    auto hub = provider_response_to_hub(kAnthropic, parse(R"({"content":[]})"), AnswerUsage{4294967295u, 4294967295u, 7, 0});
    // ASSERT ends the test here, because the next check dereferences the result.
    ASSERT_TRUE(hub);
    // Comparing the compact text checks the order of the members as well as the numbers. The
    // cached count keeps its own value, 7, though it is part of the prompt sum that was capped.
    EXPECT_EQ(json::compact_text((*hub)["usage"]),
              R"({"prompt_tokens":4294967295,"completion_tokens":4294967295,"total_tokens":4294967295,"prompt_tokens_details":{"cached_tokens":7,"cache_write_tokens":0}})");
}

// One row for the way back, from the hub answer to the answer that a client of the dialect
// expects. REFUSED and _ID are used as in ToHub.
struct ToClient {
    const char* label;
    std::string_view dialect;
    const char* hub;
    const char* answer;
};

// One hub answer for all four dialects, built from edge cases. The second call has no id, which
// comes out as null, and its arguments " [1] " have spaces: Anthropic and Gemini get the parsed
// list [1], Responses and Chat the string as it is. The second choice appears only in the Chat
// answer. The wrong total of 1 is replaced by 100 + 30 = 130 for Gemini and Responses. Cached and
// cache write tokens, 30 + 80, exceed the prompt of 100, so Anthropic input_tokens must stop at 0
// and not become -10.
constexpr const char* kToolHub =
    R"({"id":"h","object":"chat.completion","model":"x","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},{"function":{"name":"g","arguments":" [1] "}}]},"finish_reason":"tool_calls"},{"index":1}],"usage":{"prompt_tokens":100,"completion_tokens":30,"total_tokens":1,"prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":80}}})";
// Content given as a list of parts, of both text types, must join to "hello". With no usage in the
// hub answer, the client answers have none either. The finish reason "length" becomes
// "max_tokens", "MAX_TOKENS", or the status "incomplete" with the reason "max_output_tokens",
// while the message item itself stays "completed".
constexpr const char* kLengthHub =
    R"({"choices":[{"message":{"content":[{"type":"text","text":"he"},{"type":"output_text","text":"llo"}]},"finish_reason":"length"}]})";

// Further rules that the later rows fix: a finish reason without a counterpart, such as
// "content_filter", becomes "end_turn"; null content gives an empty content list; a negative count
// becomes 0. Arguments that are empty or cut off are refused for Anthropic and Gemini, which need
// them as parsed JSON. An empty choices list is refused for Responses, yet Chat returns it with
// only the model added.
const ToClient kToClient[] = {
    {"tool calls for Anthropic", kAnthropic, kToolHub,
     R"({"id":"msg_ID","type":"message","role":"assistant","model":"up","content":[{"type":"tool_use","id":"c1","name":"f","input":{"a":1}},{"type":"tool_use","id":null,"name":"g","input":[1]}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":30,"cache_read_input_tokens":30,"cache_creation_input_tokens":80}})"},
    {"tool calls for Gemini", kGemini, kToolHub,
     R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"id":"c1","name":"f","args":{"a":1}}},{"functionCall":{"id":null,"name":"g","args":[1]}}]},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":30,"totalTokenCount":130,"cachedContentTokenCount":30},"modelVersion":"up"})"},
    {"tool calls for Responses", kResponses, kToolHub,
     R"({"id":"resp_ID","object":"response","created_at":0,"status":"completed","model":"up","output":[{"id":"fc_ID","type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":1}","status":"completed"},{"id":"fc_ID","type":"function_call","call_id":null,"name":"g","arguments":" [1] ","status":"completed"}],"usage":{"input_tokens":100,"output_tokens":30,"total_tokens":130,"input_tokens_details":{"cached_tokens":30,"cache_write_tokens":80}},"error":null,"incomplete_details":null})"},
    {"tool calls for Chat", kChat, kToolHub,
     R"({"id":"h","object":"chat.completion","model":"up","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},{"function":{"name":"g","arguments":" [1] "}}]},"finish_reason":"tool_calls"},{"index":1}],"usage":{"prompt_tokens":100,"completion_tokens":30,"total_tokens":1,"prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":80}}})"},
    {"length for Anthropic", kAnthropic, kLengthHub,
     R"({"id":"msg_ID","type":"message","role":"assistant","model":"up","content":[{"type":"text","text":"hello"}],"stop_reason":"max_tokens","stop_sequence":null})"},
    {"length for Gemini", kGemini, kLengthHub,
     R"({"candidates":[{"content":{"role":"model","parts":[{"text":"hello"}]},"finishReason":"MAX_TOKENS","index":0}],"modelVersion":"up"})"},
    {"length for Responses", kResponses, kLengthHub,
     R"({"id":"resp_ID","object":"response","created_at":0,"status":"incomplete","model":"up","output":[{"id":"msg_ID","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"hello","annotations":[]}]}],"error":null,"incomplete_details":{"reason":"max_output_tokens"}})"},
    {"chat hub without model gains it", kChat, R"({"choices":[]})", R"({"choices":[],"model":"up"})"},
    {"other finish reasons and partial usage", kAnthropic,
     R"({"choices":[{"message":{"content":null},"finish_reason":"content_filter"}],"usage":{"prompt_tokens":5,"completion_tokens":-1}})",
     R"({"id":"msg_ID","type":"message","role":"assistant","model":"up","content":[],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})"},
    {"null finish for Responses", kResponses,
     R"({"choices":[{"message":{"content":"x"},"finish_reason":null}],"usage":{"prompt_tokens":120,"completion_tokens":30,"total_tokens":5}})",
     R"({"id":"resp_ID","object":"response","created_at":0,"status":"completed","model":"up","output":[{"id":"msg_ID","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"x","annotations":[]}]}],"usage":{"input_tokens":120,"output_tokens":30,"total_tokens":150,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0}},"error":null,"incomplete_details":null})"},
    {"empty arguments", kAnthropic, R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":""}}]}}]})", "REFUSED"},
    {"truncated arguments", kGemini, R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{\"a\":"}}]}}]})", "REFUSED"},
    {"call without function", kResponses, R"({"choices":[{"message":{"tool_calls":[{"id":"c"}]}}]})", "REFUSED"},
    {"tool_calls not a list", kAnthropic, R"({"choices":[{"message":{"tool_calls":null}}]})", "REFUSED"},
    {"content of an image", kGemini, R"({"choices":[{"message":{"content":[{"type":"image_url"}]}}]})", "REFUSED"},
    {"no choices", kResponses, R"({"choices":[]})", "REFUSED"},
    {"choices missing", kAnthropic, R"({})", "REFUSED"},
    {"unknown client", "Anthropic", R"({"choices":[{}]})", "REFUSED"},
};

TEST(HubToClientResponse, GoldenTable) {
    // "up" is the model name to report. It replaces the "x" of kToolHub and is added where the hub
    // answer has no model.
    for (const ToClient& c : kToClient) expect_result(hub_to_client_response(c.dialect, parse(c.hub), "up"), c.answer, c.label);
}

// The goldens show each drawn identifier only as _ID, so they cannot tell in which order the
// identifiers were drawn. This test compares the numbers themselves.
TEST(HubToClientResponse, ResponsesIdentifiersAreDrawnItemsFirst) {
    // One text and one call give two output items, the message at index 0 and the call at index 1.
    auto answer = hub_to_client_response(
        kResponses,
        parse(R"({"choices":[{"message":{"content":"x","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})"),
        "up");
    ASSERT_TRUE(answer);
    // Takes the number behind the last underscore: "msg_12" gives 12. The copy into a string is
    // needed because std::stoull does not accept a string_view.
    auto counter = [](std::string_view id) { return std::stoull(std::string(id.substr(id.rfind('_') + 1))); };
    auto message = counter((*(*answer)["output"].at(0))["id"].as_str());
    auto call = counter((*(*answer)["output"].at(1))["id"].as_str());
    auto response = counter((*answer)["id"].as_str());
    // Only the order is compared, not the distance or the start value, so identifiers drawn by
    // tests that ran earlier in the same process do not matter.
    EXPECT_LT(message, call);
    EXPECT_LT(call, response);
}

// Covers both steps in one call, from the provider's answer to the hub answer and on to the
// client's.
TEST(ConvertResponse, ProviderAnswerToClientAnswer) {
    // The client's dialect comes first and the provider's second. STOP turns into "stop" in the
    // hub and "end_turn" for the client. The Gemini answer has no usage of its own, so 7 and 3 can
    // only come from the AnswerUsage argument.
    expect_result(convert_response(kAnthropic, kGemini,
                                   parse(R"({"candidates":[{"content":{"parts":[{"text":"hi"}]},"finishReason":"STOP"}]})"),
                                   "gem", AnswerUsage{7, 3, 0, 0}),
                  R"({"id":"msg_ID","type":"message","role":"assistant","model":"gem","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":7,"output_tokens":3,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})",
                  "gemini to anthropic");
    // A thinking block cannot enter the hub answer, so the first step fails and convert_response
    // must hand on that failure instead of building a Responses answer.
    expect_result(convert_response(kResponses, kAnthropic, parse(R"({"content":[{"type":"thinking"}]})"), "m", std::nullopt),
                  "REFUSED", "refusal of the answer side passes through");
}

}  // namespace
}  // namespace kavex::dialect
