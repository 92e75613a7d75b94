// Client requests of the four dialects read into the hub request.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "dialect/tests/golden.hpp"

namespace kavex::dialect {
namespace {

using testing::expect_result;
using testing::parse;

// A row pairs a client request in some dialect with the exact hub text it must become, or with a
// refusal. GoldenTable hands dialect and request to client_request_to_hub and lets expect_result
// judge the outcome against hub, so a new conversion rule can be pinned by a new row without new
// test code.
struct ClientCase {
    // Printed with a failed comparison, where it is the quickest way back to the row, so it should
    // stay distinct within the table.
    const char* label;
    // Held as plain text so that a row can also pass a name the converter does not know. The last
    // two rows do this: "Anthropic" with a capital letter and "openai-chat" are both refused, so
    // names are matched exactly and never folded to a near spelling.
    std::string_view dialect;
    // Read by parse(), which reports a test failure when the text is not valid JSON and then
    // carries on with a default value. A typing slip in a row expected to be refused therefore
    // still shows up as a failure.
    const char* request;
    // This side is never parsed, only compared as text after normalised(), so a stray space or
    // another member order fails the row. Tool arguments are JSON text inside a JSON string: the
    // Anthropic input {"b":[1,2],"a":"é"} must appear with escaped quotes and with b still ahead
    // of a, and a tool_use without input gives the text "null". REFUSED cannot clash with a real
    // result, since the bare word is not valid JSON.
    const char* hub;  // compact text, or REFUSED
};

// Null does not simply mean absent: a null previous_response_id passes, while null instructions, a
// null system or a null cachedContent is refused. Settings are read from the dialect's own member:
// a Responses request with max_output_tokens 5 and max_tokens 9 gives the hub max_tokens 5, and
// Gemini's generationConfig temperature 0.1 wins over a top-level 1. For Chat Completions the
// integers 0 and 2 are refused as n, while 1, 2.0, 2.5, -1 and the text "2" go through untouched.
const ClientCase kClientCases[] = {
    // --- Chat Completions pass-through -------------------------------------------
    {"chat passes unchanged, tools normalised", kChat,
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_object"},"tools":[{"type":"function","function":{"name":"f","x":1}},{"type":"function"}],"n":1})",
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_object"},"tools":[{"type":"function","function":{"name":"f","x":1}},{"type":"function","function":null}],"n":1})"},
    {"chat n 2", kChat, R"({"messages":[],"n":2})", "REFUSED"},
    {"chat n 0", kChat, R"({"messages":[],"n":0})", "REFUSED"},
    {"chat n 2.0 passes", kChat, R"({"messages":[],"n":2.0})", R"({"messages":[],"n":2.0})"},
    {"chat n 2.5 passes", kChat, R"({"messages":[],"n":2.5})", R"({"messages":[],"n":2.5})"},
    {"chat n -1 passes", kChat, R"({"messages":[],"n":-1})", R"({"messages":[],"n":-1})"},
    {"chat n text passes", kChat, R"({"messages":[],"n":"2"})", R"({"messages":[],"n":"2"})"},
    {"chat without messages", kChat, R"({"model":"m"})", "REFUSED"},
    {"chat messages object", kChat, R"({"messages":{}})", "REFUSED"},
    {"chat empty tools", kChat, R"({"messages":[],"tools":[]})", R"({"messages":[],"tools":[]})"},
    {"chat tool of another kind", kChat, R"({"messages":[],"tools":[{"type":"web_search"}]})", "REFUSED"},
    {"chat tools null", kChat, R"({"messages":[],"tools":null})", "REFUSED"},

    // --- Responses ---------------------------------------------------------------
    {"responses string input with instructions", kResponses,
     R"({"model":"m","stream":true,"instructions":"be brief","input":"hello","max_output_tokens":5,"max_tokens":9,"temperature":0.5})",
     R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hello"}],"temperature":0.5,"max_tokens":5})"},
    {"responses empty input", kResponses, R"({"input":[]})", R"({"messages":[]})"},
    {"responses null state passes", kResponses,
     R"({"input":[],"previous_response_id":null,"conversation":null,"background":false})", R"({"messages":[]})"},
    {"responses previous response", kResponses, R"({"input":[],"previous_response_id":"resp_1"})", "REFUSED"},
    {"responses conversation", kResponses, R"({"input":[],"conversation":{"id":"c"}})", "REFUSED"},
    {"responses background", kResponses, R"({"input":[],"background":true})", "REFUSED"},
    {"responses instructions parts joined", kResponses,
     R"({"instructions":[{"type":"input_text","text":"a"},{"type":"text","text":"b"}],"input":[]})",
     R"({"messages":[{"role":"system","content":"ab"}]})"},
    {"responses instructions null", kResponses, R"({"instructions":null,"input":[]})", "REFUSED"},
    {"responses without input", kResponses, R"({"instructions":"x"})", "REFUSED"},
    {"responses calls and outputs keep their places", kResponses,
     R"({"input":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":1}","id":"fc_9"},{"type":"function_call","call_id":"c2","name":"g","arguments":"{}"},{"type":"function_call_output","call_id":"c1","output":"one"},{"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"t"},{"type":"output_text","text":"wo"}]}]})",
     R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},{"role":"assistant","content":null,"tool_calls":[{"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c1","content":"one"},{"role":"tool","tool_call_id":"c2","content":"two"}]})"},
    {"responses call arguments object", kResponses,
     R"({"input":[{"type":"function_call","call_id":"c","name":"f","arguments":{}}]})", "REFUSED"},
    {"responses call without call_id", kResponses,
     R"({"input":[{"type":"function_call","name":"f","arguments":"{}"}]})", "REFUSED"},
    {"responses output holding an image", kResponses,
     R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"input_image","image_url":"u"}]}]})", "REFUSED"},
    {"responses output missing", kResponses, R"({"input":[{"type":"function_call_output","call_id":"c"}]})", "REFUSED"},
    {"responses message roles and images", kResponses,
     R"({"input":[{"role":"developer","content":[{"type":"input_text","text":"d"}]},{"type":"message","role":"user","content":[{"type":"input_image","image_url":"https://x/y.png","detail":"low"}]},{"role":"assistant"}]})",
     R"({"messages":[{"role":"developer","content":[{"type":"text","text":"d"}]},{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]},{"role":"assistant","content":null}]})"},
    {"responses message without role", kResponses, R"({"input":[{"type":"message","content":"x"}]})", "REFUSED"},
    {"responses image without url", kResponses,
     R"({"input":[{"role":"user","content":[{"type":"input_image","file_id":"f"}]}]})", "REFUSED"},
    {"responses reasoning item", kResponses,
     R"({"input":[{"type":"reasoning","summary":[],"encrypted_content":"x"}]})", "REFUSED"},
    {"responses tool choices", kResponses,
     R"({"input":[],"tool_choice":{"type":"function","name":"f"},"tools":[{"type":"function","name":"f","strict":false,"parameters":{"type":"object"}},{"type":"function","name":"g"}]})",
     R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","strict":false,"parameters":{"type":"object"}}},{"type":"function","function":{"name":"g"}}],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
    {"responses auto choice copied", kResponses, R"({"input":[],"tool_choice":"auto"})",
     R"({"messages":[],"tool_choice":"auto"})"},
    {"responses function choice without name", kResponses, R"({"input":[],"tool_choice":{"type":"function"}})", "REFUSED"},
    {"responses hosted tools and namespaces left out", kResponses,
     R"({"input":[],"tools":[{"type":"web_search","external_web_access":false},{"type":"namespace","name":"ns","tools":[{"type":"function","name":"inner"}]},{"type":"function","name":"f"}]})",
     R"({"messages":[],"tools":[{"type":"function","function":{"name":"f"}}]})"},
    {"responses custom tool", kResponses, R"({"input":[],"tools":[{"type":"custom","name":"apply_patch"}]})", "REFUSED"},
    {"responses tool without kind", kResponses, R"({"input":[],"tools":[{"name":"f"}]})", "REFUSED"},
    {"responses reasoning effort is the hub's, summary and include dropped", kResponses,
     R"({"input":[],"reasoning":{"effort":"high","summary":"auto"},"include":["reasoning.encrypted_content"],"store":false,"parallel_tool_calls":true,"prompt_cache_key":"k"})",
     R"({"messages":[],"parallel_tool_calls":true,"reasoning_effort":"high"})"},
    {"responses text verbosity dropped", kResponses, R"({"input":[],"text":{"verbosity":"low","format":{"type":"text"}}})",
     R"({"messages":[]})"},
    {"responses structured text format", kResponses,
     R"({"input":[],"text":{"format":{"type":"json_schema","name":"x","schema":{}}}})", "REFUSED"},
    {"responses response_format", kResponses, R"({"input":[],"response_format":{"type":"json_object"}})", "REFUSED"},

    // --- Anthropic ---------------------------------------------------------------
    {"anthropic system blocks joined, settings", kAnthropic,
     R"({"model":"m","system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"text","text":"b"}],"messages":[{"role":"user","content":"hi"}],"max_tokens":100,"temperature":null,"top_k":5,"stop_sequences":["x"],"metadata":{"user_id":"u"},"stream":true})",
     R"({"messages":[{"role":"system","content":"ab"},{"role":"user","content":"hi"}],"temperature":null,"metadata":{"user_id":"u"},"max_tokens":100})"},
    {"anthropic system with an image", kAnthropic,
     R"({"system":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"x"}}],"messages":[]})", "REFUSED"},
    {"anthropic system null", kAnthropic, R"({"system":null,"messages":[]})", "REFUSED"},
    {"anthropic without messages", kAnthropic, R"({"system":"s"})", "REFUSED"},
    {"anthropic results first, then text", kAnthropic,
     R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"},{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"r2"}]},{"type":"text","text":"go on"}]}]})",
     R"({"messages":[{"role":"tool","tool_call_id":"t1","content":"r1"},{"role":"tool","tool_call_id":"t2","content":"r2"},{"role":"user","content":[{"type":"text","text":"go on"}]}]})"},
    {"anthropic assistant text and tool use", kAnthropic,
     R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"let me"},{"type":"tool_use","id":"t1","name":"f","input":{"b":[1,2],"a":"é"}}]},{"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"g"}]}]})",
     R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"let me"}],"tool_calls":[{"id":"t1","type":"function","function":{"name":"f","arguments":"{\"b\":[1,2],\"a\":\"é\"}"}}]},{"role":"assistant","content":null,"tool_calls":[{"id":"t2","type":"function","function":{"name":"g","arguments":"null"}}]}]})"},
    {"anthropic tool use without id", kAnthropic,
     R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","name":"f","input":{}}]}]})", "REFUSED"},
    {"anthropic tool result without content", kAnthropic,
     R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}]})", "REFUSED"},
    {"anthropic tool result with an image", kAnthropic,
     R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"x"}}]}]}]})",
     "REFUSED"},
    {"anthropic images", kAnthropic,
     R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}}]}]})",
     R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]}]})"},
    {"anthropic image by url", kAnthropic,
     R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://x"}}]}]})", "REFUSED"},
    {"anthropic thinking block", kAnthropic,
     R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"}]}]})", "REFUSED"},
    {"anthropic redacted thinking block", kAnthropic,
     R"({"messages":[{"role":"assistant","content":[{"type":"redacted_thinking","data":"x"}]}]})", "REFUSED"},
    {"anthropic thinking settings are not carried", kAnthropic,
     R"({"messages":[],"thinking":{"type":"adaptive","display":"omitted"},"context_management":{"edits":[]},"output_config":{"effort":"medium"}})",
     R"({"messages":[]})"},
    {"anthropic disabled thinking", kAnthropic, R"({"messages":[],"thinking":{"type":"disabled"}})", R"({"messages":[]})"},
    {"anthropic structured output format", kAnthropic,
     R"({"messages":[],"output_config":{"format":{"type":"json_schema","schema":{}}}})", "REFUSED"},
    {"anthropic message without role", kAnthropic, R"({"messages":[{"content":"x"}]})", "REFUSED"},
    {"anthropic empty content gives nothing", kAnthropic, R"({"messages":[{"role":"user","content":[]}]})",
     R"({"messages":[]})"},
    {"anthropic system role in the conversation", kAnthropic,
     R"({"messages":[{"role":"system","content":[{"type":"text","text":"env","cache_control":{"type":"ephemeral"}}],"output_config":{"effort":"medium"}}]})",
     R"({"messages":[{"role":"system","content":[{"type":"text","text":"env"}]}]})"},
    {"anthropic tools and choice", kAnthropic,
     R"({"messages":[],"tools":[{"name":"f","description":"d","input_schema":{"type":"object","properties":{}}},{"name":"g","defer_loading":true}],"tool_choice":{"type":"any","disable_parallel_tool_use":true}})",
     R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{}}}},{"type":"function","function":{"name":"g","description":"","parameters":{"type":"object"}}}],"tool_choice":"required"})"},
    {"anthropic tool choice tool", kAnthropic, R"({"messages":[],"tool_choice":{"type":"tool","name":"f"}})",
     R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
    {"anthropic tool choice auto and none", kAnthropic, R"({"messages":[],"tool_choice":{"type":"none"}})",
     R"({"messages":[],"tool_choice":"none"})"},
    {"anthropic tool choice unknown", kAnthropic, R"({"messages":[],"tool_choice":{"type":"function"}})", "REFUSED"},
    {"anthropic tool choice without type", kAnthropic, R"({"messages":[],"tool_choice":{}})", "REFUSED"},
    {"anthropic tool choice null", kAnthropic, R"({"messages":[],"tool_choice":null})", "REFUSED"},
    {"anthropic tool choice tool without name", kAnthropic, R"({"messages":[],"tool_choice":{"type":"tool"}})", "REFUSED"},
    {"anthropic hosted tool left out", kAnthropic,
     R"({"messages":[],"tools":[{"type":"web_search_20250305","name":"web_search"},{"name":"f"}]})",
     R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":"","parameters":{"type":"object"}}}]})"},
    {"anthropic custom-typed tool", kAnthropic, R"({"messages":[],"tools":[{"type":"custom","name":"f"}]})", "REFUSED"},
    {"anthropic tool without name", kAnthropic, R"({"messages":[],"tools":[{"description":"d"}]})", "REFUSED"},
    {"anthropic response_format", kAnthropic, R"({"messages":[],"response_format":{}})", "REFUSED"},
    {"anthropic text member", kAnthropic, R"({"messages":[],"text":"x"})", "REFUSED"},

    // --- Gemini ------------------------------------------------------------------
    {"gemini contents, roles, config", kGemini,
     R"({"systemInstruction":{"parts":[{"text":"a"},{"text":"b"}]},"contents":[{"role":"user","parts":[{"text":"hi"}]},{"role":"model","parts":[{"text":"yo","thought":false}]},{"role":"function","parts":[{"text":null}]},{"parts":[{"inlineData":{"mimeType":"application/pdf","data":"QQ=="}}]}],"generationConfig":{"temperature":0.1,"topP":0.9,"maxOutputTokens":64,"topK":3},"temperature":1,"toolConfig":{}})",
     R"({"messages":[{"role":"system","content":"ab"},{"role":"user","content":[{"type":"text","text":"hi"}]},{"role":"assistant","content":[{"type":"text","text":"yo"}]},{"role":"user","content":[{"type":"text","text":null}]},{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:application/pdf;base64,QQ=="}}]}],"temperature":0.1,"top_p":0.9,"max_tokens":64})"},
    {"gemini cached content null", kGemini, R"({"contents":[],"cachedContent":null})", "REFUSED"},
    {"gemini instruction as a string", kGemini, R"({"systemInstruction":"x","contents":[]})", "REFUSED"},
    {"gemini instruction part without text", kGemini, R"({"systemInstruction":{"parts":[{}]},"contents":[]})", "REFUSED"},
    {"gemini instruction null", kGemini, R"({"systemInstruction":null,"contents":[]})", "REFUSED"},
    {"gemini without contents", kGemini, R"({})", "REFUSED"},
    {"gemini responses with ids and a lone call", kGemini,
     R"({"contents":[{"role":"model","parts":[{"functionCall":{"id":"x1","name":"f","args":{"q":1}}}]},{"role":"user","parts":[{"functionResponse":{"id":"x1","name":"f","response":{"ok":true}}},{"functionResponse":{"id":"zz","name":"g"}}]}]})",
     R"({"messages":[{"role":"assistant","content":[],"tool_calls":[{"id":"x1","type":"function","function":{"name":"f","arguments":"{\"q\":1}"}}]},{"role":"tool","tool_call_id":"x1","content":"{\"ok\":true}"},{"role":"tool","tool_call_id":"zz","content":"null"}]})"},
    {"gemini response without a waiting call", kGemini,
     R"({"contents":[{"parts":[{"functionResponse":{"name":"f","response":{}}}]}]})", "REFUSED"},
    {"gemini thought signature", kGemini,
     R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f"},"thoughtSignature":"s"}]}]})", "REFUSED"},
    {"gemini thought", kGemini, R"({"contents":[{"parts":[{"text":"x","thought":true}]}]})", "REFUSED"},
    {"gemini inline data without data", kGemini, R"({"contents":[{"parts":[{"inlineData":{"mimeType":"image/png"}}]}]})", "REFUSED"},
    {"gemini file data", kGemini, R"({"contents":[{"parts":[{"fileData":{"fileUri":"u"}}]}]})", "REFUSED"},
    {"gemini response schema", kGemini, R"({"contents":[],"generationConfig":{"responseSchema":{}}})", "REFUSED"},
    {"gemini tools flattened", kGemini,
     R"({"contents":[],"tools":[{"functionDeclarations":[{"name":"a"},{"name":"b","description":"d","parameters":{"type":"OBJECT"}}]},{"functionDeclarations":[]}],"tool_choice":null})",
     R"({"messages":[],"tools":[{"type":"function","function":{"name":"a","description":"","parameters":{"type":"object"}}},{"type":"function","function":{"name":"b","description":"d","parameters":{"type":"OBJECT"}}}],"tool_choice":null})"},
    {"gemini tool object with another member", kGemini,
     R"({"contents":[],"tools":[{"functionDeclarations":[],"googleSearch":{}}]})", "REFUSED"},
    {"gemini empty tool object", kGemini, R"({"contents":[],"tools":[{}]})", "REFUSED"},
    {"gemini declaration without name", kGemini, R"({"contents":[],"tools":[{"functionDeclarations":[{}]}]})", "REFUSED"},

    // --- any ---------------------------------------------------------------------
    {"unknown dialect", "Anthropic", R"({"messages":[]})", "REFUSED"},
    {"unknown dialect spelling", "openai-chat", R"({"messages":[]})", "REFUSED"},
};

// The table separates what may be dropped from what must stop the conversion. Anthropic thinking
// settings and output_config effort vanish, yet a thinking block in a message or an output_config
// format is refused. Hosted web_search tools are left out for Responses and Anthropic, whereas a
// custom tool is refused, and so is a Gemini tool object that carries googleSearch. Moving a case
// from one group to the other changes whether a client gets an answer or an error.
TEST(ClientRequestToHub, GoldenTable) {
    // The ASSERT macros inside expect_result return from that helper only, so a failing row does
    // not end the loop and one run reports all broken rows.
    for (const ClientCase& c : kClientCases) expect_result(client_request_to_hub(c.dialect, parse(c.request)), c.hub, c.label);
}

// Generated ids need a test of their own. expect_result rewrites each of them to the same
// placeholder, "call_ID", so a golden row would still match if the two results were attached to
// the wrong calls. Both calls here are named f and carry no id, which leaves their order as the
// only thing that can pair them with the responses.
TEST(ClientRequestToHub, GeminiCallsWithoutIdsPairOldestFirst) {
    // The model turn gives one assistant message with two tool calls. The user turn gives a tool
    // message for each functionResponse and then a user message for the text, so two contents
    // become 1 + 2 + 1 = 4 messages. The line breaks inside the raw string are ordinary JSON
    // whitespace.
    auto hub = client_request_to_hub(kGemini, parse(R"({"contents":[
        {"role":"model","parts":[{"functionCall":{"name":"f","args":{"n":1}}},{"functionCall":{"name":"f","args":{"n":2}}}]},
        {"role":"user","parts":[{"functionResponse":{"name":"f","response":{"r":1}}},{"functionResponse":{"name":"f","response":{"r":2}}},{"text":"next"}]}]})"));
    // Must come before the first use of *hub, because a refused conversion holds no value to read.
    // ASSERT ends the test here and prints the refusal's message.
    ASSERT_TRUE(hub) << hub.error().message();
    // The lines below read through this reference, so hub has to stay alive and unchanged until
    // the end of the test.
    const json::Value& messages = (*hub)["messages"];
    // ASSERT rather than EXPECT, since the checks below dereference messages 1 to 3 and would have
    // nothing to read in a shorter list.
    ASSERT_EQ(messages.if_array()->size(), 4u);
    // Both calls sit in the single assistant message, in the order of the parts: index 0 is the
    // call with n 1, index 1 the one with n 2.
    const json::Value& calls = (*messages.at(0))["tool_calls"];
    // Kept as an owned string, so it can be compared with the tool messages further down without
    // depending on the tree it was read from.
    std::string first = std::string((*calls.at(0))["id"].as_str());
    std::string second = std::string((*calls.at(1))["id"].as_str());
    // The request supplied no id, so this prefix shows that one was invented. It is also one of
    // the prefixes normalised() looks for; with another one the golden rows could not mask the
    // varying digits.
    EXPECT_TRUE(first.starts_with("call_"));
    // Equal ids would make the pairing checks below meaningless, as either result would then fit
    // either call.
    EXPECT_NE(first, second);
    // The oldest waiting call takes the first response. A response that finds no waiting call is
    // refused, which the table covers with a lone functionResponse without an id.
    EXPECT_EQ((*messages.at(1))["tool_call_id"].as_str(), first);
    // Checked together with the id, so that swapped results are noticed too. The response object
    // reaches the hub as its compact JSON text, not as an object.
    EXPECT_EQ((*messages.at(1))["content"].as_str(), R"({"r":1})");
    // The first call has been used up by the earlier response, so this one moves on to the call
    // with n 2. Were calls not removed once answered, both results would carry the first id.
    EXPECT_EQ((*messages.at(2))["tool_call_id"].as_str(), second);
    // Text that follows the results in the same Gemini turn is not merged into them. It opens its
    // own user message, placed after the tool messages so that the results stay directly behind
    // their calls.
    EXPECT_EQ((*messages.at(3))["role"].as_str(), "user");
}

// Calls the shared content functions directly, which shows edge cases that a whole request hides
// or treats differently. content_to_text flattens text parts to a single string, while
// content_to_hub_parts keeps the list and converts its parts one by one.
TEST(ContentHelpers, Table) {
    // An empty list is valid and gives empty text. The fallback "?" keeps the two outcomes apart:
    // a refusal would yield "?" and fail, where a fallback of "" would hide it.
    EXPECT_EQ(content_to_text(parse("[]")).value_or("?"), "");
    // Parts are joined without a separator, so "a" and "b" give "ab"; a space between them has to
    // be part of one of the texts.
    EXPECT_EQ(content_to_text(parse(R"([{"type":"text","text":"a"},{"type":"output_text","text":"b"}])")).value_or("?"), "ab");
    // Neither null nor a missing text counts as empty here. Flattening refuses whatever it cannot
    // represent, down to a single image part, instead of skipping it and returning a shortened
    // text.
    for (const char* refused : {"null", "{}", "1", R"([{"type":"image"}])", R"([{"type":"text"}])"})
        EXPECT_FALSE(content_to_text(parse(refused))) << refused;
    // Unlike content_to_text, this function lets null through, which an assistant message that
    // holds only tool calls relies on in the hub.
    expect_result(content_to_hub_parts(parse("null")), "null", "null stays");
    // A plain string is not wrapped into a list with one text part; the hub accepts both forms and
    // the client's choice is kept.
    expect_result(content_to_hub_parts(parse(R"("s")")), R"("s")", "string stays");
    // The empty list survives at this level. Dropping a message with empty content, as the
    // Anthropic table row expects, is therefore decided by the caller and not here.
    expect_result(content_to_hub_parts(parse("[]")), "[]", "empty array");
    // Only the source kind differs from the accepted image in the table: a base64 source becomes a
    // data URL such as data:image/png;base64,QUJD, while a source that gives a web address is
    // refused.
    expect_result(content_to_hub_parts(parse(R"([{"type":"image","source":{"type":"url","url":"u"}}])")), "REFUSED", "url image");
    // A part already in hub form is copied whole, including detail. The Responses input_image row
    // differs: there the part is rebuilt from its URL alone and detail is lost.
    expect_result(content_to_hub_parts(parse(R"([{"type":"image_url","image_url":{"url":"u","detail":"high"}}])")),
                  R"([{"type":"image_url","image_url":{"url":"u","detail":"high"}}])", "image_url copied");
    // The kind is not guessed from the members present, so a part with a perfectly good text is
    // still refused when type is missing.
    expect_result(content_to_hub_parts(parse(R"([{"text":"x"}])")), "REFUSED", "no type");
    // A single object is not taken as a list of one part.
    expect_result(content_to_hub_parts(parse("{}")), "REFUSED", "object");
    // A value that is no object is answered with a refusal like a missing field, so callers need
    // not check the kind first.
    EXPECT_FALSE(required_string_field(parse("[]"), "a"));
    // The comparison finishes while the parsed temporary still exists. Keeping the result beyond
    // this statement would need a parsed value with a name of its own.
    EXPECT_EQ(*required_string_field(parse(R"({"a":"b"})"), "a"), "b");
}

// All REFUSED rows compare against whatever unsupported_conversion_error() returns, so they would
// silently follow a change to it. This test is what pins its contents, and an intended change of
// code, message or reason has to be made here as well.
TEST(ConversionRefusal, IsOneValue) {
    KavexError e = unsupported_conversion_error();
    EXPECT_EQ(e.code(), ErrorCode::CONFIG_AMBIGUOUS);
    // Compared byte for byte, including the full-width punctuation, so this source must keep the
    // same text encoding as the one that defines the message.
    EXPECT_EQ(e.message(), "该请求含暂不支持跨协议转换的内容，请使用相同协议的服务商。");
    EXPECT_EQ(e.reason(), "unsupported");
}

// Draws 8 × 2000 = 16000 ids at the same time, then checks their form and that no counter value
// was handed out twice. Collecting and checking are kept apart, so the threads do nothing but draw
// and the set needs no lock.
TEST(SyntheticId, UniqueAcrossThreadsAndShaped) {
    constexpr int kThreads = 8, kEach = 2000;
    // Sized before any thread starts. Each thread appends only to its own inner list and the outer
    // one never grows, so the threads share no container they write to.
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    // The loop variable is captured by value because it moves on while the threads run; by
    // reference, several threads could end up appending to the same list.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Odd thread numbers draw "call" and even ones "msg", four threads each. Mixing the
            // prefixes shows that they draw from a single counter instead of counting separately.
            for (int i = 0; i < kEach; ++i) drawn[t].push_back(synthetic_id(t % 2 ? "call" : "msg"));
        });
    // Reading drawn is only valid once all threads have finished, and destroying a std::thread
    // that is still joinable would terminate the program.
    for (auto& th : threads) th.join();
    // Holds the last number of each id as text. That equals comparing the numbers themselves,
    // because the pattern below rules out leading zeros.
    std::set<std::string> counters;
    // Group 3 is the counter: "call_12_0" and "msg_12_7" match, "call_12_07" does not. The form
    // must also stay within the looser pattern in normalised(), or generated ids would show up in
    // golden comparisons.
    const std::regex shape(R"(^(call|msg)_([0-9]+)_(0|[1-9][0-9]*)$)");
    for (const auto& list : drawn)
        for (const auto& id : list) {
            // The match refers into id instead of copying it, which works because id is an element
            // of drawn and outlives the loop body.
            std::smatch m;
            // ASSERT stops the test at the first malformed id, as group 3 would be empty without a
            // match and the uniqueness check would then report misleading duplicates.
            ASSERT_TRUE(std::regex_match(id, m, shape)) << id;
            // The counter alone is unique: all prefixes share it.
            EXPECT_TRUE(counters.insert(m[3].str()).second) << id;
        }
    // Confirms that all 16000 ids were really drawn and examined; the checks in the loop would
    // also pass on empty lists. The cast avoids comparing signed with unsigned.
    EXPECT_EQ(counters.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kavex::dialect
