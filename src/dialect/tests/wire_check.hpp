/*
 * Checks JSON and event streams against four dialects and returns an empty string on success or a
 * short reason for the first mismatch found, so a test can compare with "" and show the reason. A
 * stream goes through split_sse first, then each event's data is parsed, and only then does the
 * branch for the dialect judge order and required members. Complete answers and provider requests
 * arrive already parsed and are judged directly. The functions share no state, and an unknown
 * dialect name counts as a mismatch. Long chains of lookups rely on a missing member reading as a
 * value that fails the type test.
 */
#pragma once
// Checks of what crosses the wire: a provider request well-formed for its
// dialect, and an event stream well-formed for a client dialect the way the
// client's own SDK reads it (every event parses, the events come in the
// dialect's order, usage stands where the dialect carries it).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "dialect/dialect.hpp"

namespace kavex::dialect::testing {

// The name is optional because chat and gemini events must have no event line at all, and the
// check needs to tell an absent name from an empty one.
struct SseEvent {
    std::optional<std::string> name;
    std::string data;
};

// Splits the stream into events; "" on success, else what is wrong.
inline std::string split_sse(std::string_view stream, std::vector<SseEvent>& out) {
    // An empty stream skips the loop and counts as a success with no events; the caller has to
    // refuse it if it wants at least one.
    while (!stream.empty()) {
        // A blank line closes each event. For "event: a\ndata: b\n\n" the end is found at 16, the
        // block is the first 16 characters, and 18 are removed, which leaves nothing. Text after
        // the last blank line finds no end and is reported.
        auto end = stream.find("\n\n");
        if (end == std::string_view::npos) return "stream does not end with an empty line";
        std::string_view block = stream.substr(0, end);
        stream.remove_prefix(end + 2);
        SseEvent e;
        while (!block.empty()) {
            auto nl = block.find('\n');
            std::string_view line = block.substr(0, nl);
            // The last line of a block has lost its newline to the cut above, so find returns
            // npos. The block must then become empty explicitly: npos + 1 wraps to 0 and would
            // yield the same line forever.
            block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
            if (line.find('\r') != std::string_view::npos) return "carriage return in a line";
            // The prefixes include the space after the colon, so 7 and 6 characters are cut off.
            // This is stricter than the event stream format: comment lines, id and retry fields,
            // or a missing space are reported as unexpected.
            if (line.starts_with("event: "))
                e.name = std::string(line.substr(7));
            else if (line.starts_with("data: "))
                e.data = std::string(line.substr(6));
            else
                return "unexpected line: " + std::string(line);
        }
        out.push_back(std::move(e));
    }
    return {};
}

// "" when the stream is what a client of the dialect accepts.
inline std::string check_client_stream(std::string_view dialect, std::string_view stream) {
    std::vector<SseEvent> events;
    if (auto e = split_sse(stream, events); !e.empty()) return e;
    // The branches below read the first and the last entry without a further test, so at least one
    // event must exist here.
    if (events.empty()) return "no events";
    std::vector<json::Value> data;
    for (const SseEvent& e : events) {
        // The chat end marker is not JSON. A null value stands in for it, which keeps data and
        // events aligned by index and lets the chat branch recognise the marker later.
        if (dialect == kChat && e.data == "[DONE]") {
            data.emplace_back();
            continue;
        }
        auto v = json::parse_json_value(e.data);
        if (!v || !v->is_object()) return "event data is no JSON object: " + e.data;
        // These two dialects state the event type twice, in the event line and in the data, and
        // both must agree. The name is tested for presence before it is read.
        if ((dialect == kAnthropic || dialect == kResponses) && (!e.name || (*v)["type"].as_str() != *e.name))
            return "event name and type differ: " + e.data;
        if ((dialect == kChat || dialect == kGemini) && e.name) return "unexpected event line";
        data.push_back(std::move(*v));
    }
    // The index is not checked here, so each caller must make sure it is below n before asking for
    // a type.
    auto type = [&](std::size_t i) { return std::string(data[i]["type"].as_str()); };
    const std::size_t n = data.size();
    if (dialect == kAnthropic) {
        if (type(0) != "message_start" || !data[0]["message"]["usage"].is_object()) return "no message_start with usage";
        std::size_t i = 1;
        std::uint64_t index = 0;
        // Each block takes exactly three events: start, one delta, stop. With two blocks n is 9
        // and i moves 1, 4, 7, which leaves the two closing events.
        while (i < n && type(i) == "content_block_start") {
            if (data[i]["index"].as_u64() != index) return "block index out of order";
            // The range test stands first so that type is not asked for an event past the end when
            // the stream breaks off inside a block.
            if (i + 2 >= n || type(i + 1) != "content_block_delta" || type(i + 2) != "content_block_stop")
                return "block not delta then stop";
            const json::Value& delta = data[i + 1]["delta"];
            // The text must parse by itself because a block has a single delta here; a tool input
            // spread over several deltas would not pass.
            if (delta["type"].as_str() == "input_json_delta" && !json::parse_json_value(delta["partial_json"].as_str()))
                return "partial_json is no JSON";
            i += 3;
            ++index;
        }
        // Exactly two events may remain after the blocks. Testing the count first also keeps both
        // type calls in range, and it catches a stray event between or after the blocks.
        if (i + 2 != n || type(i) != "message_delta" || type(i + 1) != "message_stop") return "no message_delta, message_stop";
        if (!data[i]["usage"].is_object() || !data[i]["delta"]["stop_reason"].is_string()) return "message_delta lacks usage or stop";
        return {};
    }
    if (dialect == kResponses) {
        // Each number must equal the event's position, so a gap, a repeat or a start at 1 fails.
        for (std::size_t i = 0; i < n; ++i)
            if (data[i]["sequence_number"].as_u64() != i) return "sequence numbers not 0, 1, 2, ...";
        // Three is the least possible: the two opening events and the completion, as for an answer
        // with empty output.
        if (n < 3 || type(0) != "response.created" || type(1) != "response.in_progress") return "no created, in_progress";
        const std::string last = type(n - 1);
        if (last != "response.completed" && last != "response.incomplete") return "no completion event";
        const json::Value& response = data[n - 1]["response"];
        if (!response["id"].is_string() || !response["usage"].is_object() || !response["output"].is_array())
            return "final response lacks id, usage or output";
        // Items fill the space between the two opening events and the last one, which i + 1 < n
        // keeps out. For a single text message n is 9: the item is announced at 2, the inner loop
        // stops at its done event at 7, and i becomes 8, which ends the walk.
        for (std::size_t i = 2; i + 1 < n;) {
            if (type(i) != "response.output_item.added") return "item not announced: " + type(i);
            std::string kind(data[i]["item"]["type"].as_str());
            ++i;
            while (i + 1 < n && type(i) != "response.output_item.done") ++i;
            // The inner loop can stop at the last event without having met a done event. That
            // index is still valid, so the type is read again to tell the two cases apart.
            if (type(i) != "response.output_item.done") return "item not done";
            if (data[i]["item"]["status"].as_str() != "completed") return "done item not completed";
            ++i;
        }
        return {};
    }
    if (dialect == kChat) {
        // Parsed events must be objects, so a null entry can only be the [DONE] marker. At least
        // one chunk has to precede it, which also makes data[n - 2] below a valid entry.
        if (n < 2 || !data[n - 1].is_null()) return "no [DONE] at the end";
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (data[i]["object"].as_str() != "chat.completion.chunk" || !data[i]["choices"].is_array()) return "not a chunk";
        // Usage and finish reason are required in the chunk just before the marker; earlier chunks
        // may go without them.
        const json::Value& last = data[n - 2];
        if (!last["usage"].is_object() || !(*last["choices"].at(0))["finish_reason"].is_string())
            return "last chunk lacks usage or finish reason";
        return {};
    }
    if (dialect == kGemini) {
        // This dialect has no end marker, so the last event itself must carry usage and finish
        // reason, while each event needs its candidates.
        const json::Value& last = data[n - 1];
        for (const auto& d : data)
            if (!d["candidates"].is_array()) return "event without candidates";
        if (!last["usageMetadata"].is_object() || !(*last["candidates"].at(0))["finishReason"].is_string())
            return "last event lacks usage or finish reason";
        return {};
    }
    return "unknown dialect";
}

// "" when the value is a well-formed complete answer of the client dialect, usage included.
inline std::string check_client_answer(std::string_view dialect, const json::Value& answer) {
    if (dialect == kAnthropic) {
        if (answer["type"].as_str() != "message" || !answer["content"].is_array() || !answer["stop_reason"].is_string() ||
            !answer["usage"].is_object() || !answer["usage"]["input_tokens"].is_number())
            return "anthropic answer shape";
        return {};
    }
    if (dialect == kResponses) {
        // A numeric input_tokens can be found only inside a usage object, so one lookup covers
        // both.
        if (answer["object"].as_str() != "response" || !answer["id"].is_string() || !answer["output"].is_array() ||
            !answer["status"].is_string() || !answer["usage"]["input_tokens"].is_number())
            return "responses answer shape";
        return {};
    }
    if (dialect == kChat) {
        // The first choice comes back as a pointer and is tested before it is followed, so an
        // answer without one gets the shape message.
        const json::Value* choice = answer["choices"].at(0);
        if (!choice || !(*choice)["message"].is_object() || !(*choice)["finish_reason"].is_string() ||
            !answer["usage"]["prompt_tokens"].is_number())
            return "chat answer shape";
        return {};
    }
    if (dialect == kGemini) {
        const json::Value* candidate = answer["candidates"].at(0);
        if (!candidate || !(*candidate)["content"]["parts"].is_array() || !(*candidate)["finishReason"].is_string() ||
            !answer["usageMetadata"]["promptTokenCount"].is_number())
            return "gemini answer shape";
        return {};
    }
    return "unknown dialect";
}

// "" when the body is a well-formed, non-streaming request of the provider dialect.
inline std::string check_provider_request(std::string_view dialect, const json::Value& body) {
    // Despite its name the lambda compares any string with a list; it also serves for block types
    // and part kinds below.
    auto roles_in = [](const json::Value& v, std::initializer_list<std::string_view> roles) {
        for (auto r : roles)
            if (v.as_str() == r) return true;
        return false;
    };
    if (dialect == kChat) {
        // Stream has to be the value false itself; null or a string will not do. The array test
        // here is also what allows the loop below to dereference if_array without a check.
        if (!body["model"].is_string() || !body["messages"].is_array() || body["stream"] != json::Value(false))
            return "chat body lacks model, messages or stream false";
        for (const auto& m : *body["messages"].if_array())
            if (!roles_in(m["role"], {"system", "developer", "user", "assistant", "tool"})) return "chat role";
        return {};
    }
    if (dialect == kResponses) {
        if (!body["model"].is_string() || !body["input"].is_array() || body["stream"] != json::Value(false))
            return "responses body lacks model, input or stream false";
        for (const auto& item : *body["input"].if_array()) {
            std::string_view type = item["type"].as_str();
            // Calls and their outputs are paired by call_id, so both need one. Any other item must
            // be a message from the user or the assistant with a content array, which means a
            // system role or plain string content is refused.
            if (type == "function_call" || type == "function_call_output") {
                if (!item["call_id"].is_string()) return "item without call_id";
            } else if (!roles_in(item["role"], {"user", "assistant"}) || !item["content"].is_array()) {
                return "responses message item";
            }
        }
        if (const auto* tools = body.get("tools"))
            for (const auto& t : *tools->if_array())
                if (t["type"].as_str() != "function" || !t["name"].is_string()) return "responses tool";
        return {};
    }
    if (dialect == kAnthropic) {
        if (!body["model"].is_string() || !body["messages"].is_array() || !body["max_tokens"].is_number() ||
            body["stream"] != json::Value(false))
            return "anthropic body lacks model, messages, max_tokens or stream false";
        // System may be left out, but when present it must be one string; a list of text blocks is
        // refused.
        if (const auto* system = body.get("system"); system && !system->is_string()) return "anthropic system";
        for (const auto& m : *body["messages"].if_array()) {
            if (!roles_in(m["role"], {"user", "assistant"}) || !m["content"].is_array()) return "anthropic message";
            for (const auto& b : *m["content"].if_array())
                if (!roles_in(b["type"], {"text", "image", "tool_use", "tool_result"})) return "anthropic block";
        }
        if (const auto* tools = body.get("tools"))
            for (const auto& t : *tools->if_array())
                if (!t["name"].is_string() || !t["input_schema"].is_object()) return "anthropic tool";
        return {};
    }
    if (dialect == kGemini) {
        // The Gemini API takes the model and the choice of streaming from the request URL, so
        // neither may appear in the body.
        if (body.get("model") || body.get("stream") || !body["contents"].is_array()) return "gemini body shape";
        for (const auto& c : *body["contents"].if_array()) {
            if (!roles_in(c["role"], {"user", "model"}) || !c["parts"].is_array()) return "gemini content";
            for (const auto& p : *c["parts"].if_array()) {
                const json::Object* o = p.if_object();
                // A part is an object whose single key names its kind. {"text":"Hi"} passes, while
                // a second member beside text is refused. The size test must come first, since the
                // next step reads the entry at index 0.
                if (!o || o->size() != 1) return "gemini part";
                if (!roles_in(json::Value(o->at_index(0).first), {"text", "inlineData", "functionCall", "functionResponse"}))
                    return "gemini part kind";
            }
        }
        return {};
    }
    return "unknown dialect";
}

}  // namespace kavex::dialect::testing
