// The hub request written in each provider dialect.
#include <gtest/gtest.h>

#include "dialect/tests/golden.hpp"

namespace kavex::dialect {
namespace {

using testing::expect_result;
using testing::parse;

// One golden row for the way out: a hub request, the provider dialect to write it in, and the
// exact body expected. It mirrors the client table, but hub is now the input, and it may be
// malformed on purpose, because the writer checks the hub itself and does not rely on the reading
// step having done so.
struct ProviderCase {
    // Names the row in failure output. Several rows share kFullHub as their input, so the input
    // alone would not tell them apart.
    const char* label;
    // Decides how strict the writing is. The same web image is accepted for Responses, which takes
    // an address, but refused for Gemini, where the image must be given as inline data. A name
    // that matches no dialect exactly is refused.
    std::string_view target;
    // Call arguments here are JSON text inside a string. Responses receives that text as it
    // stands, so " {\"q\":1} " keeps its outer spaces, while Anthropic and Gemini receive the
    // parsed value {"q":1}. Empty text does not parse and is refused for Anthropic.
    const char* hub;
    // Compared as compact text, so member order matters. Anthropic bodies carry max_tokens even
    // when the hub has none, with 8192 filled in; an explicit null max_completion_tokens is kept
    // as null. Gemini bodies hold neither model nor stream.
    const char* body;  // compact text, or REFUSED
};

// One hub that exercises every step of the walk, written in all three dialects.
constexpr const char* kFullHub = R"({
  "messages":[
    {"role":"system","content":"A"},
    {"role":"user","content":[{"type":"text","text":"look","cache_control":{"type":"ephemeral"}},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]},
    {"role":"developer","content":[{"type":"input_text","text":"B"}]},
    {"role":"assistant","content":"calling","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":" {\"q\":1} "}},{"id":"c2","function":{"name":"g","arguments":"[]"}}],"reasoning_content":"r"},
    {"role":"tool","tool_call_id":"c1","content":"{\"ok\":true}"},
    {"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"plain "},{"type":"text","text":"words"}]}
  ],
  "temperature":0.2,"top_p":null,"max_tokens":100,"stop":["x"],"metadata":{"a":"b"},"parallel_tool_calls":false,
  "tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}},{"type":"function","function":{"name":"g","description":"G"}}],
  "tool_choice":{"type":"function","function":{"name":"f"}}
})";

// System and developer texts leave the conversation and are joined by a blank line, so "A" and "B"
// become "A\n\nB" even with a user message between them. A Gemini result needs its function's
// name, found through the id among earlier calls: if id a was used for f and later for g, the
// result is named g, and a result ahead of its call is refused. Its content is read as JSON where
// possible: "42" becomes 42, while "" and "1 2" are wrapped as {"result":...}.
const ProviderCase kProviderCases[] = {
    {"full hub to Responses", kResponses, kFullHub,
     R"({"model":"up","input":[{"role":"user","content":[{"type":"input_text","text":"look"},{"type":"input_image","image_url":"data:image/png;base64,QUJD"}]},{"role":"assistant","content":[{"type":"output_text","text":"calling"}]},{"type":"function_call","call_id":"c1","name":"f","arguments":" {\"q\":1} "},{"type":"function_call","call_id":"c2","name":"g","arguments":"[]"},{"type":"function_call_output","call_id":"c1","output":"{\"ok\":true}"},{"type":"function_call_output","call_id":"c2","output":"plain words"}],"stream":false,"instructions":"A\n\nB","temperature":0.2,"top_p":null,"max_output_tokens":100,"tools":[{"name":"f","parameters":{"type":"object"},"type":"function"},{"name":"g","description":"G","type":"function"}],"tool_choice":{"type":"function","name":"f"}})"},
    {"full hub to Anthropic", kAnthropic, kFullHub,
     R"({"model":"up","messages":[{"role":"user","content":[{"type":"text","text":"look","cache_control":{"type":"ephemeral"}},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}}]},{"role":"assistant","content":[{"type":"text","text":"calling"},{"type":"tool_use","id":"c1","name":"f","input":{"q":1}},{"type":"tool_use","id":"c2","name":"g","input":[]}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"{\"ok\":true}"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"plain words"}]}],"max_tokens":100,"stream":false,"system":"A\n\nB","temperature":0.2,"top_p":null,"tools":[{"name":"f","description":"","input_schema":{"type":"object"}},{"name":"g","description":"G","input_schema":{"type":"object"}}],"tool_choice":{"type":"tool","name":"f"}})"},
    {"full hub to Gemini", kGemini, kFullHub,
     R"({"contents":[{"role":"user","parts":[{"text":"look"},{"inlineData":{"mimeType":"image/png","data":"QUJD"}}]},{"role":"model","parts":[{"text":"calling"},{"functionCall":{"id":"c1","name":"f","args":{"q":1}}},{"functionCall":{"id":"c2","name":"g","args":[]}}]},{"role":"user","parts":[{"functionResponse":{"id":"c1","name":"f","response":{"ok":true}}}]},{"role":"user","parts":[{"functionResponse":{"id":"c2","name":"g","response":{"result":"plain words"}}}]}],"systemInstruction":{"parts":[{"text":"A\n\nB"}]},"generationConfig":{"temperature":0.2,"topP":null,"maxOutputTokens":100},"tools":[{"functionDeclarations":[{"name":"f","description":"","parameters":{"type":"object"}},{"name":"g","description":"G","parameters":{"type":"object"}}]}],"toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f"]}}})"},
    {"chat provider takes the hub with model and stream set", kChat,
     R"({"messages":[{"role":"oracle"}],"stream":true,"response_format":{},"reasoning_effort":"low","model":"x"})",
     R"({"messages":[{"role":"oracle"}],"stream":false,"response_format":{},"reasoning_effort":"low","model":"up"})"},
    {"chat provider stream appended", kChat, R"({"messages":[]})", R"({"messages":[],"model":"up","stream":false})"},

    {"empty messages", kAnthropic, R"({"messages":[]})", R"({"model":"up","messages":[],"max_tokens":8192,"stream":false})"},
    {"empty messages gemini", kGemini, R"({"messages":[]})", R"({"contents":[]})"},
    {"max_completion_tokens wins", kResponses, R"({"messages":[],"max_completion_tokens":7,"max_tokens":9})",
     R"({"model":"up","input":[],"stream":false,"max_output_tokens":7})"},
    {"null max_completion_tokens", kAnthropic, R"({"messages":[],"max_completion_tokens":null})",
     R"({"model":"up","messages":[],"max_tokens":null,"stream":false})"},
    {"only top_p to gemini", kGemini, R"({"messages":[],"top_p":1})", R"({"contents":[],"generationConfig":{"topP":1}})"},
    {"empty tools to gemini", kGemini, R"({"messages":[],"tools":[]})", R"({"contents":[],"tools":[{"functionDeclarations":[]}]})"},
    {"stop and metadata dropped", kResponses, R"({"messages":[],"stop":"x","metadata":{},"parallel_tool_calls":true})",
     R"({"model":"up","input":[],"stream":false})"},
    {"reasoning effort has no counterpart", kAnthropic, R"({"messages":[],"reasoning_effort":"high"})",
     R"({"model":"up","messages":[],"max_tokens":8192,"stream":false})"},
    {"assistant without content or calls", kResponses,
     R"({"messages":[{"role":"assistant","content":null},{"role":"assistant","tool_calls":[]}]})",
     R"({"model":"up","input":[],"stream":false})"},
    {"assistant text in Responses", kResponses, R"({"messages":[{"role":"assistant","content":"hi"}]})",
     R"({"model":"up","input":[{"role":"assistant","content":[{"type":"output_text","text":"hi"}]}],"stream":false})"},
    {"web image to Responses passes", kResponses,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}]})",
     R"({"model":"up","input":[{"role":"user","content":[{"type":"input_image","image_url":"https://x/y.png"}]}],"stream":false})"},
    {"empty object arguments with spaces", kAnthropic,
     R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"  {}  "}}]}]})",
     R"({"model":"up","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f","input":{}}]}],"max_tokens":8192,"stream":false})"},
    {"empty data after the marker", kAnthropic,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/webp;base64,"}}]}]})",
     R"({"model":"up","messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/webp","data":""}}]}],"max_tokens":8192,"stream":false})"},
    {"gemini tool results read as JSON or wrapped", kGemini,
     R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},{"id":"b","function":{"name":"g","arguments":"{}"}},{"id":"c","function":{"name":"h","arguments":"{}"}}]},{"role":"tool","tool_call_id":"a","content":"42"},{"role":"tool","tool_call_id":"b","content":""},{"role":"tool","tool_call_id":"c","content":"1 2"}]})",
     R"({"contents":[{"role":"model","parts":[{"functionCall":{"id":"a","name":"f","args":{}}},{"functionCall":{"id":"b","name":"g","args":{}}},{"functionCall":{"id":"c","name":"h","args":{}}}]},{"role":"user","parts":[{"functionResponse":{"id":"a","name":"f","response":42}}]},{"role":"user","parts":[{"functionResponse":{"id":"b","name":"g","response":{"result":""}}}]},{"role":"user","parts":[{"functionResponse":{"id":"c","name":"h","response":{"result":"1 2"}}}]}]})"},
    {"gemini later call with the same id renames", kGemini,
     R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"1"}}]},{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"g","arguments":"2"}}]},{"role":"tool","tool_call_id":"a","content":"x"}]})",
     R"({"contents":[{"role":"model","parts":[{"functionCall":{"id":"a","name":"f","args":1}}]},{"role":"model","parts":[{"functionCall":{"id":"a","name":"g","args":2}}]},{"role":"user","parts":[{"functionResponse":{"id":"a","name":"g","response":{"result":"x"}}}]}]})"},
    {"gemini result before its call", kGemini,
     R"({"messages":[{"role":"tool","tool_call_id":"a","content":"x"},{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}]})",
     "REFUSED"},
    {"tool choices to Anthropic", kAnthropic, R"({"messages":[],"tool_choice":"required"})",
     R"({"model":"up","messages":[],"max_tokens":8192,"stream":false,"tool_choice":{"type":"any"}})"},
    {"tool choices to Gemini", kGemini, R"({"messages":[],"tool_choice":"none"})",
     R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"NONE"}}})"},
    {"object naming none to Gemini", kGemini, R"({"messages":[],"tool_choice":{"type":"function"}})",
     R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
    {"required stays for Responses", kResponses, R"({"messages":[],"tool_choice":"required"})",
     R"({"model":"up","input":[],"stream":false,"tool_choice":"required"})"},
    {"tool without function to Responses", kResponses, R"({"messages":[],"tools":[{"type":"function"}]})",
     R"({"model":"up","input":[],"stream":false,"tools":[{"type":"function"}]})"},
    {"tool type kept in place for Responses", kResponses,
     R"({"messages":[],"tools":[{"function":{"type":"x","name":"f"}}]})",
     R"({"model":"up","input":[],"stream":false,"tools":[{"type":"function","name":"f"}]})"},

    // Refusals.
    {"anthropic choice naming none", kAnthropic, R"({"messages":[],"tool_choice":{"type":"function"}})", "REFUSED"},
    {"anthropic choice other text", kAnthropic, R"({"messages":[],"tool_choice":"any"})", "REFUSED"},
    {"tool without name", kAnthropic, R"({"messages":[],"tools":[{"type":"function","function":{}}]})", "REFUSED"},
    {"tool definition no object", kResponses, R"({"messages":[],"tools":[{"function":"f"}]})", "REFUSED"},
    {"tools not a list", kGemini, R"({"messages":[],"tools":{}})", "REFUSED"},
    {"no messages", kResponses, R"({})", "REFUSED"},
    {"role in other case", kAnthropic, R"({"messages":[{"role":"User","content":"x"}]})", "REFUSED"},
    {"function role", kGemini, R"({"messages":[{"role":"function","content":"x"}]})", "REFUSED"},
    {"message without role", kResponses, R"({"messages":["x"]})", "REFUSED"},
    {"tool_calls null", kAnthropic, R"({"messages":[{"role":"assistant","content":"x","tool_calls":null}]})", "REFUSED"},
    {"empty arguments", kAnthropic,
     R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":""}}]}]})", "REFUSED"},
    {"call without id", kResponses,
     R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}]})", "REFUSED"},
    {"call without function", kGemini, R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c"}]}]})", "REFUSED"},
    {"tool message without id", kResponses, R"({"messages":[{"role":"tool","content":"x"}]})", "REFUSED"},
    {"tool message without content", kResponses, R"({"messages":[{"role":"tool","tool_call_id":"c"}]})", "REFUSED"},
    {"input_text part in a user message", kAnthropic,
     R"({"messages":[{"role":"user","content":[{"type":"input_text","text":"x"}]}]})", "REFUSED"},
    {"content of another type", kAnthropic, R"({"messages":[{"role":"user","content":5}]})", "REFUSED"},
    {"image in an assistant message for Responses", kResponses,
     R"({"messages":[{"role":"assistant","content":[{"type":"image_url","image_url":{"url":"https://x"}}]}]})", "REFUSED"},
    {"image without url for Responses", kResponses,
     R"({"messages":[{"role":"user","content":[{"type":"image_url"}]}]})", "REFUSED"},
    {"web image to Gemini", kGemini,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}]})", "REFUSED"},
    {"image/jpg", kAnthropic,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpg;base64,AA"}}]}]})", "REFUSED"},
    {"charset before the marker", kAnthropic,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;charset=x;base64,AA"}}]}]})",
     "REFUSED"},
    {"no base64 marker", kGemini,
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png,AA"}}]}]})", "REFUSED"},
    {"text part not a text for Gemini", kGemini, R"({"messages":[{"role":"user","content":[{"type":"text","text":1}]}]})",
     "REFUSED"},
    {"null response_format", kGemini, R"({"messages":[],"response_format":null})", "REFUSED"},
    {"response_format to Responses", kResponses, R"({"messages":[],"response_format":{"type":"json_object"}})", "REFUSED"},
    {"unknown target", "Gemini_native", R"({"messages":[]})", "REFUSED"},
};

// The rows fix which hub settings may be lost on the way. Outside Chat Completions, stop,
// metadata, parallel_tool_calls and reasoning_effort are dropped without an error, but
// response_format is refused even when it is null. A Chat Completions provider gets the hub nearly
// as it is, so an odd role such as "oracle" passes there, while the other dialects refuse roles
// they do not know, including "User" with a capital.
TEST(HubToProviderRequest, GoldenTable) {
    // "up" is the model name that the expected bodies contain. For Chat Completions it replaces a
    // model already in the hub at its old position, or is appended, followed by stream, when the
    // hub has none; stream is set to false even if the hub said true.
    for (const ProviderCase& c : kProviderCases) expect_result(hub_to_provider_request(c.target, parse(c.hub), "up"), c.body, c.label);
}

// Guards the rule that writing a provider body only reads the hub. A caller may then convert one
// hub for several providers in turn, without an earlier conversion affecting a later one.
TEST(HubToProviderRequest, LeavesTheHubUnchanged) {
    // Uses the large hub because it touches system texts, images, calls, results, tools and
    // settings, so an in-place edit in any of those steps has something to change. It also has no
    // model or stream, which the Chat Completions path adds to its body; adding them to the hub by
    // mistake would show.
    json::Value hub = parse(kFullHub);
    // Taken before the first conversion. The test depends on this being an independent copy: if
    // both names shared one tree, an edit would alter both and the final comparison would still
    // pass.
    json::Value before = hub;
    // All four targets run on the same hub, one after the other, so a change made by one would
    // also reach the next. ASSERT is used because a refused conversion may stop early and would
    // prove little about the steps after it.
    for (std::string_view target : {kResponses, kAnthropic, kGemini, kChat}) ASSERT_TRUE(hub_to_provider_request(target, hub, "up"));
    // Compared once after the loop, so a failure says that some target changed the hub but not
    // which one; running the targets singly narrows it down.
    EXPECT_EQ(hub, before);
}

// Checks the two halves joined together: client_request_to_hub reads the request and
// hub_to_provider_request writes the body. The tables test each half alone, so what remains here
// is that dialects, model name and refusals are passed on in the right order.
TEST(ConvertRequest, ClientToProviderThroughTheHub) {
    // The first dialect is the client's and the second the provider's; swapping them would read
    // the request by the wrong rules. The model named in the request does not survive, because
    // reading this dialect leaves it out of the hub and the last argument supplies the one sent
    // on.
    auto body = convert_request(kAnthropic, kResponses,
                                parse(R"({"model":"claude","system":"S","messages":[{"role":"user","content":"hi"}],"max_tokens":10,"stream":true})"),
                                "gpt");
    // Each member shows both steps. The system text "S" becomes a system message in the hub and
    // then instructions; max_tokens 10 stays max_tokens in the hub and leaves as
    // max_output_tokens; the plain string "hi" ends up as a list with one input_text part. The
    // client's stream true does not carry over, and the body says false.
    expect_result(body,
                  R"({"model":"gpt","input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}],"stream":false,"instructions":"S","max_output_tokens":10})",
                  "anthropic to responses");
    // With no contents the hub is just an empty message list, which is valid and not a refusal.
    // The Chat Completions writer then appends model and stream, which gives the member order
    // expected here.
    expect_result(convert_request(kGemini, kChat, parse(R"({"contents":[]})"), "m"),
                  R"({"messages":[],"model":"m","stream":false})", "gemini to chat");
    // An empty message list is accepted for this target on its own, so it is n 3 that causes the
    // refusal, as 0 and 2 do in the client table. expect_result also compares the error, so the
    // caller must receive the usual conversion refusal and not one wrapped or replaced along the
    // way.
    expect_result(convert_request(kChat, kAnthropic, parse(R"({"messages":[],"n":3})"), "m"), "REFUSED", "refusal passes through");
}

}  // namespace
}  // namespace kavex::dialect
