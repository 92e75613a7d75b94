// Client answers replayed as the client dialect's event stream, byte for byte.
#include <gtest/gtest.h>

#include "dialect/tests/golden.hpp"

namespace kavex::dialect {
namespace {

using testing::parse;

// An answer that is refused records a failure and comes back as an empty string, so the caller's
// own comparison fails as well and the test runs on. EXPECT_TRUE is needed here because the fatal
// ASSERT_ macros work only in functions that return void.
std::string stream_of(std::string_view dialect, const char* answer) {
    auto got = synthesize_client_stream(dialect, parse(answer));
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? *got : std::string();
}

// One message with one text part becomes nine events, numbered 0 to 8. The answer opens from the
// outside in: a response with its output emptied, an item with its content emptied, a part with
// its text emptied, then the text "Hi" as a single delta. The done events close the same levels
// from the inside out, and the last event carries the answer as it was given.
TEST(StreamSynthesis, ResponsesWorkedExample) {
    const char* answer =
        R"({"id":"resp_1","object":"response","status":"completed","model":"m","output":[{"id":"msg_1","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hi","annotations":[]}]}],"usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}})";
    // The comparison is by bytes, so the order of JSON members counts. In this dialect "type" and
    // "sequence_number" come after the payload, and a status changed to in_progress keeps its old
    // place among the members. Usage already stands in the two opening events because the working
    // copy empties just the output and resets the status.
    const std::string expected =
        "event: response.created\n"
        R"(data: {"response":{"id":"resp_1","object":"response","status":"in_progress","model":"m","output":[],"usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}},"type":"response.created","sequence_number":0})"
        "\n\n"
        "event: response.in_progress\n"
        R"(data: {"response":{"id":"resp_1","object":"response","status":"in_progress","model":"m","output":[],"usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}},"type":"response.in_progress","sequence_number":1})"
        "\n\n"
        "event: response.output_item.added\n"
        R"(data: {"output_index":0,"item":{"id":"msg_1","type":"message","role":"assistant","status":"in_progress","content":[]},"type":"response.output_item.added","sequence_number":2})"
        "\n\n"
        "event: response.content_part.added\n"
        R"(data: {"item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]},"type":"response.content_part.added","sequence_number":3})"
        "\n\n"
        "event: response.output_text.delta\n"
        R"(data: {"item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hi","type":"response.output_text.delta","sequence_number":4})"
        "\n\n"
        "event: response.output_text.done\n"
        R"(data: {"item_id":"msg_1","output_index":0,"content_index":0,"text":"Hi","type":"response.output_text.done","sequence_number":5})"
        "\n\n"
        "event: response.content_part.done\n"
        R"(data: {"item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"Hi","annotations":[]},"type":"response.content_part.done","sequence_number":6})"
        "\n\n"
        "event: response.output_item.done\n"
        R"(data: {"output_index":0,"item":{"id":"msg_1","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hi","annotations":[]}]},"type":"response.output_item.done","sequence_number":7})"
        "\n\n"
        "event: response.completed\n"
        R"(data: {"response":{"id":"resp_1","object":"response","status":"completed","model":"m","output":[{"id":"msg_1","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hi","annotations":[]}]}],"usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}},"type":"response.completed","sequence_number":8})"
        "\n\n";
    // Equality over the whole stream also catches a surplus event or a missing blank line, which a
    // search for a fragment would let through.
    EXPECT_EQ(stream_of(kResponses, answer), expected);
}

// The response status and the item status are independent: the response is incomplete while its
// one function call is completed. The response status picks the name of the last event,
// response.incomplete instead of response.completed, and the item still goes through its full
// added, delta, done cycle.
TEST(StreamSynthesis, ResponsesFunctionCallAndIncomplete) {
    const std::string got = stream_of(
        kResponses,
        R"({"id":"r","status":"incomplete","output":[{"id":"fc_1","type":"function_call","call_id":"c","name":"f","arguments":"{\"a\":1}","status":"completed"}]})");
    // The opening events carry the working copy under "response".
    EXPECT_NE(got.find(R"(data: {"response":{"id":"r","status":"in_progress","output":[]},"type":"response.created","sequence_number":0})"),
              std::string::npos);
    // The announced item keeps call_id and name, but its arguments are emptied and its status is
    // reset to in_progress. The arguments are already JSON text inside a string, so they travel
    // with their escapes unchanged and whole in one delta. A function call has no content parts,
    // hence no content_part events and no content_index. The stream is printed on failure because
    // a failed search alone would not show what came instead.
    EXPECT_NE(got.find("event: response.output_item.added\n"
                       R"(data: {"output_index":0,"item":{"id":"fc_1","type":"function_call","call_id":"c","name":"f","arguments":"","status":"in_progress"},"type":"response.output_item.added","sequence_number":2})"
                       "\n\n"
                       "event: response.function_call_arguments.delta\n"
                       R"(data: {"item_id":"fc_1","output_index":0,"delta":"{\"a\":1}","type":"response.function_call_arguments.delta","sequence_number":3})"
                       "\n\n"
                       "event: response.function_call_arguments.done\n"
                       R"(data: {"item_id":"fc_1","output_index":0,"arguments":"{\"a\":1}","type":"response.function_call_arguments.done","sequence_number":4})"
                       "\n\n"
                       "event: response.output_item.done\n"),
              std::string::npos)
        << got;
    // Matching the end proves that nothing follows the final event. Its number also fixes the
    // count before it: 0 and 1 open the response, 2 to 5 are the four item events, so the end must
    // be 6.
    EXPECT_TRUE(got.ends_with(
        "event: response.incomplete\n"
        R"(data: {"response":{"id":"r","status":"incomplete","output":[{"id":"fc_1","type":"function_call","call_id":"c","name":"f","arguments":"{\"a\":1}","status":"completed"}]},"type":"response.incomplete","sequence_number":6})"
        "\n\n"))
        << got;
}

// Without output items the opening pair is followed at once by the completion, numbered 0, 1, 2.
// Members the answer lacks, here id, model and usage, are left out of the events and not filled in
// as null or zero.
TEST(StreamSynthesis, ResponsesEmptyOutputIsThreeEvents) {
    const std::string got = stream_of(kResponses, R"({"status":"completed","output":[]})");
    EXPECT_EQ(got,
              "event: response.created\n"
              R"(data: {"response":{"status":"in_progress","output":[]},"type":"response.created","sequence_number":0})"
              "\n\n"
              "event: response.in_progress\n"
              R"(data: {"response":{"status":"in_progress","output":[]},"type":"response.in_progress","sequence_number":1})"
              "\n\n"
              "event: response.completed\n"
              R"(data: {"response":{"status":"completed","output":[]},"type":"response.completed","sequence_number":2})"
              "\n\n");
}

// Two blocks give nine events: message_start, three for the text block, three for the tool block,
// message_delta and message_stop. Blocks are told apart by an index counted from 0. Here "type"
// comes first in the data and there is no sequence number.
TEST(StreamSynthesis, AnthropicTextAndToolUse) {
    const std::string got = stream_of(
        kAnthropic,
        R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"t","name":"f","input":{"a":[1]}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2}})");
    // The opening message has its content emptied and its stop_reason set to null; the real
    // stop_reason waits for message_delta. The tool input starts as an empty object and then
    // travels as JSON text, so {"a":[1]} arrives as the string "{\"a\":[1]}" in one
    // input_json_delta. The same full usage object stands in both message_start and message_delta.
    EXPECT_EQ(got,
              "event: message_start\n"
              R"(data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2}}})"
              "\n\n"
              "event: content_block_start\n"
              R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
              "\n\n"
              "event: content_block_delta\n"
              R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"
              "\n\n"
              "event: content_block_stop\n"
              R"(data: {"type":"content_block_stop","index":0})"
              "\n\n"
              "event: content_block_start\n"
              R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})"
              "\n\n"
              "event: content_block_delta\n"
              R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":[1]}"}})"
              "\n\n"
              "event: content_block_stop\n"
              R"(data: {"type":"content_block_stop","index":1})"
              "\n\n"
              "event: message_delta\n"
              R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":1,"output_tokens":2}})"
              "\n\n"
              "event: message_stop\n"
              R"(data: {"type":"message_stop"})"
              "\n\n");
}

// Missing usage is filled with zero counts in both places that carry it, unlike the responses
// dialect above. A missing stop_sequence is written as null in message_delta but stays absent from
// message_start, and empty content yields no block events.
TEST(StreamSynthesis, AnthropicEmptyContentAndNoUsage) {
    EXPECT_EQ(stream_of(kAnthropic, R"({"content":[],"stop_reason":"end_turn"})"),
              "event: message_start\n"
              R"(data: {"type":"message_start","message":{"content":[],"stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}}})"
              "\n\n"
              "event: message_delta\n"
              R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})"
              "\n\n"
              "event: message_stop\n"
              R"(data: {"type":"message_stop"})"
              "\n\n");
    // A tool call without input still gets its delta, with the text null as its JSON. That text
    // parses, so a client that joins and parses partial_json does not stumble over an empty
    // string.
    EXPECT_NE(stream_of(kAnthropic, R"({"content":[{"type":"tool_use","id":"t","name":"f"}]})").find(R"("partial_json":"null")"),
              std::string::npos);
}

// The whole message goes out in one chunk with a null finish_reason. A second chunk with an empty
// delta carries the finish reason and the usage, and the [DONE] marker ends the stream. There are
// no event lines in this dialect.
TEST(StreamSynthesis, ChatChunks) {
    // Tool calls are numbered by their position, whatever the answer says. The first has no index
    // and gets 0 appended as its last member; the second brings 9, which is replaced by 1 in
    // place. The object name also changes to chat.completion.chunk.
    EXPECT_EQ(
        stream_of(kChat,
                  R"({"id":"c","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},{"index":9,"id":"b","type":"function","function":{"name":"g","arguments":"[]"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1}})"),
        R"(data: {"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"},"index":0},{"index":1,"id":"b","type":"function","function":{"name":"g","arguments":"[]"}}]},"finish_reason":null}]})"
        "\n\n"
        R"(data: {"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1}})"
        "\n\n"
        "data: [DONE]\n\n");
    // An answer without choices still yields both chunks and the marker, with one choice at index
    // 0. What is absent is written as null: id, model, the first delta, both finish reasons and
    // the usage.
    EXPECT_EQ(stream_of(kChat, R"({"choices":[]})"),
              R"(data: {"id":null,"object":"chat.completion.chunk","model":null,"choices":[{"index":0,"delta":null,"finish_reason":null}]})"
              "\n\n"
              R"(data: {"id":null,"object":"chat.completion.chunk","model":null,"choices":[{"index":0,"delta":{},"finish_reason":null}],"usage":null})"
              "\n\n"
              "data: [DONE]\n\n");
}

// The answer passes through as a single event with no end marker. Comparing with the input text
// itself shows that member order is kept and that é stays raw and is not turned into an escape.
TEST(StreamSynthesis, GeminiOneDataEvent) {
    const char* answer = R"({"candidates":[{"content":{"role":"model","parts":[{"text":"é"}]},"finishReason":"STOP","index":0}]})";
    EXPECT_EQ(stream_of(kGemini, answer), std::string("data: ") + answer + "\n\n");
}

// The first three rows give a list member the wrong type: an object, null and a string where an
// array belongs. The "Anthropic" row has the empty content array that is accepted under kAnthropic
// above, so there the spelling of the dialect name is what is refused.
TEST(StreamSynthesis, Refusals) {
    // The list type is spelled out because a range-based for cannot deduce an element type from
    // nested braces.
    for (auto [dialect, answer] : std::initializer_list<std::pair<std::string_view, const char*>>{
             {kAnthropic, R"({"content":{}})"},
             {kResponses, R"({"output":null})"},
             {kResponses, R"({"output":[{"type":"message","content":"x"}]})"},
             {"Anthropic", R"({"content":[]})"},
             {"gemini", "{}"}}) {
        // This calls the function directly, since stream_of would count the expected error as a
        // test failure.
        auto got = synthesize_client_stream(dialect, parse(answer));
        // A fatal check is needed because the next line reads the error, which exists only when
        // the call failed. The dialect and answer are printed to tell which row was accepted.
        ASSERT_FALSE(got) << dialect << " " << answer;
        EXPECT_EQ(got.error(), unsupported_conversion_error());
    }
}

}  // namespace
}  // namespace kavex::dialect
