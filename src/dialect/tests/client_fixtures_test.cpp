// Requests recorded from today's clients convert to every other provider
// dialect, and a provider's answer comes back as a stream the client accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dialect/tests/golden.hpp"
#include "dialect/tests/wire_check.hpp"
#include "support/build_tree.hpp"

namespace kavex::dialect {
namespace {

using testing::parse;

// Reads a recording and returns its "body" member, the request as the client sent it. The result
// is a copy, because the parsed recording ends with this function.
json::Value recorded_body(const char* file) {
    std::ifstream in(kavex::test::in_source(KAVEX_DIALECT_DATA_DIR) + "/" + file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    json::Value recorded = parse(text.str());
    return recorded["body"];
}

// Collects the tool names in request order from where each dialect keeps them: Gemini in the
// functionDeclarations of the first tools entry, Chat under "function", the others on the tool
// itself. The body must have a tools list, since the pointers are dereferenced without a check.
std::vector<std::string> tool_names(std::string_view dialect, const json::Value& body) {
    std::vector<std::string> names;
    const json::Value& tools = dialect == kGemini ? (*body["tools"].at(0))["functionDeclarations"] : body["tools"];
    for (const auto& t : *tools.if_array())
        names.emplace_back(dialect == kChat ? t["function"]["name"].as_str() : t["name"].as_str());
    return names;
}

// One answer per provider dialect: a text and a call of the client's first tool.
json::Value provider_answer(std::string_view dialect) {
    // The four answers say the same thing, "hello 1" and a Bash call with the command ls, with 12
    // input and 5 output tokens, so the stream test can look for the same text whichever provider
    // answered.
    if (dialect == kChat)
        return parse(R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":"assistant","content":"hello 1","tool_calls":[{"id":"call_1","type":"function","function":{"name":"Bash","arguments":"{\"command\":\"ls\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})");
    // The reasoning item comes first here, so the conversion has to drop it and still find the
    // message and the call.
    if (dialect == kResponses)
        return parse(R"({"id":"resp_up","object":"response","status":"completed","model":"up","output":[{"type":"reasoning","id":"rs_1","summary":[]},{"type":"message","id":"m1","role":"assistant","content":[{"type":"output_text","text":"hello 1","annotations":[]}]},{"type":"function_call","id":"fc1","call_id":"call_1","name":"Bash","arguments":"{\"command\":\"ls\"}"}],"usage":{"input_tokens":12,"output_tokens":5,"total_tokens":17}})");
    if (dialect == kAnthropic)
        return parse(R"({"id":"msg_up","type":"message","role":"assistant","model":"up","content":[{"type":"text","text":"hello 1"},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":5}})");
    // Reached for Gemini. Its call has no id, so the conversion has to draw one.
    return parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"hello 1"},{"functionCall":{"name":"Bash","args":{"command":"ls"}}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":5,"totalTokenCount":17},"modelVersion":"up"})");
}

TEST(ClientFixtures, CodexRequestConvertsToEveryOtherDialect) {
    const json::Value request = recorded_body("codex-0.177.3-responses.json");
    for (std::string_view target : {kChat, kAnthropic, kGemini}) {
        auto body = convert_request(kResponses, target, request, "up");
        // ASSERT rather than EXPECT, because the checks below dereference body.
        ASSERT_TRUE(body) << target << ": " << body.error().message();
        // The checker returns its complaint as text, and an empty string means that the body fits
        // the dialect.
        EXPECT_EQ(testing::check_provider_request(target, *body), "") << target;
        // Function tools stay; the namespaces and the hosted search are left out.
        EXPECT_EQ(tool_names(target, *body),
                  (std::vector<std::string>{"exec_command", "write_stdin", "view_image", "list_agent_models"}))
            << target;
    }
    // Converted once more, as the bodies made in the loop ended with it.
    auto anthropic = convert_request(kResponses, kAnthropic, request, "up");
    ASSERT_TRUE(anthropic);
    // The developer messages become the system text; the two user messages stay.
    EXPECT_TRUE((*anthropic)["system"].as_str().starts_with("You are a coding agent"));
    // The blank line is the joint between two developer messages, so finding it shows that the
    // second one was joined and not lost.
    EXPECT_NE((*anthropic)["system"].as_str().find("\n\n<skills_instructions>"), std::string_view::npos);
    EXPECT_EQ((*anthropic)["messages"].if_array()->size(), 2u);
    EXPECT_EQ(json::compact_text((*anthropic)["tool_choice"]), R"({"type":"auto"})");
    // The Messages API requires max_tokens, so the converted request must carry a value.
    EXPECT_EQ((*anthropic)["max_tokens"], json::Value(8192));
}

TEST(ClientFixtures, ClaudeCodeRequestConvertsToEveryOtherDialect) {
    const json::Value request = recorded_body("claude-code-2.1.349-messages.json");
    for (std::string_view target : {kChat, kResponses, kGemini}) {
        auto body = convert_request(kAnthropic, target, request, "up");
        ASSERT_TRUE(body) << target << ": " << body.error().message();
        EXPECT_EQ(testing::check_provider_request(target, *body), "") << target;
        // The number of tools must be the same for each target, whatever shape the tools take
        // there.
        EXPECT_EQ(tool_names(target, *body).size(), 12u) << target;
    }
    auto responses = convert_request(kAnthropic, kResponses, request, "up");
    ASSERT_TRUE(responses);
    // The system prompt and the system message inside the conversation join into the instructions.
    EXPECT_TRUE((*responses)["instructions"].as_str().starts_with("x-anthropic-billing-header"));
    EXPECT_NE((*responses)["instructions"].as_str().find("\n\n# Environment"), std::string_view::npos);
    EXPECT_EQ((*responses)["max_output_tokens"], json::Value(128000));
    // With the system message moved into the instructions, one input item is left.
    EXPECT_EQ((*responses)["input"].if_array()->size(), 1u);
    auto chat = convert_request(kAnthropic, kChat, request, "up");
    ASSERT_TRUE(chat);
    EXPECT_EQ(json::compact_text((*chat)["metadata"]), R"({"user_id":"REDACTED"})");
    // The provider is asked for a complete answer. The client's stream is made from it afterwards
    // by synthesize_client_stream.
    EXPECT_EQ((*chat)["stream"], json::Value(false));
    EXPECT_EQ((*chat)["model"].as_str(), "up");
}

// Runs the whole way back for six pairs, two clients with three foreign providers each: provider
// answer, client answer, event stream.
TEST(ClientFixtures, ProviderAnswersComeBackAsTheClientsStream) {
    const AnswerUsage usage{12, 5, 0, 0};
    for (std::string_view client : {kResponses, kAnthropic}) {
        for (std::string_view provider : {kChat, kResponses, kAnthropic, kGemini}) {
            // A provider that speaks the client's own dialect needs no conversion and is left out.
            if (provider == client) continue;
            auto answer = convert_response(client, provider, provider_answer(provider), "up", usage);
            ASSERT_TRUE(answer) << client << " from " << provider << ": " << answer.error().message();
            EXPECT_EQ(testing::check_client_answer(client, *answer), "") << client << " from " << provider;
            auto stream = synthesize_client_stream(client, *answer);
            ASSERT_TRUE(stream);
            EXPECT_EQ(testing::check_client_stream(client, *stream), "") << client << " from " << provider << "\n" << *stream;
            // Each text goes out in one delta, so it can be found unbroken in the stream.
            EXPECT_NE(stream->find("hello 1"), std::string::npos);
            // The backslashes belong to the text looked for: both client dialects carry the
            // arguments as JSON inside a string, so the quotes arrive escaped.
            EXPECT_NE(stream->find(R"(\"command\":\"ls\")"), std::string::npos) << *stream;
        }
    }
}

}  // namespace
}  // namespace kavex::dialect
