/*
 * Builds one reply per request from three inputs: the request, a persona that says what is
 * answered, and knobs that say how it is delivered or spoiled. The end of the path picks the
 * dialect, and the path or body picks between an event stream and a whole JSON answer. The render
 * step prepares both forms from the same persona, so text, id and token counts agree between them.
 * The provider class keeps persona, knobs and an answer counter under one lock, and its server
 * handler reads all of them for each request it answers.
 */
#include "fakes/model_provider.hpp"

#include <fmt/format.h>

namespace kavex::fakes {

namespace {

// Gemini asks for a stream in the path, the other dialects in the body. The body test is a plain
// text search, so it needs compact JSON: `"stream": true` with a space gets the whole answer.
bool wants_stream(const RecordedRequest& r) {
    return r.target.find(":streamGenerateContent") != std::string::npos ||
           r.body.find("\"stream\":true") != std::string::npos;
}

// Cuts off the query so that the dialect can be told by how the path ends: "/v1/responses?x=1"
// gives "/v1/responses". Without a "?", find returns npos and substr keeps the full target.
std::string path_of(const RecordedRequest& r) { return r.target.substr(0, r.target.find('?')); }

struct Rendered {
    std::string whole;                // the JSON answer
    std::vector<std::string> events;  // the event stream, one entry per event
};

// Picks the dialect by the path's ending, with Gemini as the fallback for a path that matches none
// of the others. The text goes through json_str and brings its own quotes, so the templates put
// none around it. The id is mostly pasted raw between quotes and must therefore need no JSON
// escaping.
Rendered render(std::string_view path, const Persona& p) {
    Rendered out;
    auto t = json_str(p.text);
    if (path.ends_with("/chat/completions")) {
        // The total is input plus output, 11 + 7 = 18 with the default persona. Cached tokens are
        // reported apart and not added.
        out.whole = fmt::format(
            R"({{"id":"{}","object":"chat.completion","model":"fake-chat","choices":[{{"index":0,"message":{{"role":"assistant","content":{}}},"finish_reason":"stop"}}],"usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{},"prompt_tokens_details":{{"cached_tokens":{}}}}}}})",
            p.id, t, p.input_tokens, p.output_tokens, p.input_tokens + p.output_tokens, p.cached_tokens);
        // The text comes in one chunk, the finish reason in the next, and the usage in a third
        // whose choices list is empty, so a client must not expect a choice in each chunk.
        out.events = {
            fmt::format(R"(data: {{"id":"{}","object":"chat.completion.chunk","model":"fake-chat","choices":[{{"index":0,"delta":{{"role":"assistant","content":{}}}}}]}})"
                        "\n\n",
                        p.id, t),
            fmt::format(R"(data: {{"id":"{}","object":"chat.completion.chunk","model":"fake-chat","choices":[{{"index":0,"delta":{{}},"finish_reason":"stop"}}]}})"
                        "\n\n",
                        p.id),
            fmt::format(R"(data: {{"id":"{}","object":"chat.completion.chunk","model":"fake-chat","choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":{},"prompt_tokens_details":{{"cached_tokens":{}}}}}}})"
                        "\n\n",
                        p.id, p.input_tokens, p.output_tokens, p.cached_tokens),
            "data: [DONE]\n\n"};
    } else if (path.ends_with("/responses") || path.ends_with("/responses/compact")) {
        // Built once and used in both the whole answer and the closing stream event, so the two
        // report the same counts.
        auto usage = fmt::format(R"({{"input_tokens":{},"output_tokens":{},"input_tokens_details":{{"cached_tokens":{}}}}})",
                                 p.input_tokens, p.output_tokens, p.cached_tokens);
        out.whole = fmt::format(
            R"({{"id":"{}","object":"response","status":"completed","model":"fake-responses","output":[{{"type":"message","role":"assistant","content":[{{"type":"output_text","text":{}}}]}}],"usage":{}}})",
            p.id, t, usage);
        out.events = responses_answer_events(p.id, p.text, usage);
    } else if (path.ends_with("/messages") || path.ends_with("/messages/count_tokens")) {
        out.whole = fmt::format(
            R"({{"id":"{}","type":"message","role":"assistant","model":"fake-claude","content":[{{"type":"text","text":{}}}],"stop_reason":"end_turn","usage":{{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{},"cache_creation_input_tokens":0}}}})",
            p.id, t, p.input_tokens, p.output_tokens, p.cached_tokens);
        // Input and cached counts appear just in message_start, which also gives a provisional
        // output count of 1. The final output count comes with message_delta, so a client has to
        // merge the two events to get 11 in and 7 out.
        out.events = {
            // As the Messages API opens a stream: an empty assistant message.
            fmt::format("event: message_start\ndata: {{\"type\":\"message_start\",\"message\":{{\"id\":\"{}\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"fake-claude\",\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{{\"input_tokens\":{},\"output_tokens\":1,\"cache_read_input_tokens\":{}}}}}}}\n\n",
                        p.id, p.input_tokens, p.cached_tokens),
            "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
            fmt::format("event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{{\"type\":\"text_delta\",\"text\":{}}}}}\n\n", t),
            "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
            fmt::format("event: message_delta\ndata: {{\"type\":\"message_delta\",\"delta\":{{\"stop_reason\":\"end_turn\"}},\"usage\":{{\"output_tokens\":{}}}}}\n\n", p.output_tokens),
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
    } else {
        // Takes the output count as a parameter because a stream reports a growing one: by default
        // the first event says 1 with a total of 12, the last 7 with a total of 18.
        auto meta = [&](std::uint32_t out_tokens) {
            return fmt::format(R"({{"promptTokenCount":{},"candidatesTokenCount":{},"totalTokenCount":{},"cachedContentTokenCount":{}}})",
                               p.input_tokens, out_tokens, p.input_tokens + out_tokens, p.cached_tokens);
        };
        out.whole = fmt::format(
            R"({{"candidates":[{{"content":{{"role":"model","parts":[{{"text":{}}}]}},"finishReason":"STOP"}}],"usageMetadata":{},"modelVersion":"fake-gemini","responseId":"{}"}})",
            t, meta(p.output_tokens), p.id);
        // These events end in CRLF pairs, unlike the bare line feeds of the other dialects, so a
        // client's event parser has to accept both. The last event has empty text and carries the
        // finish reason.
        out.events = {
            fmt::format("data: {{\"candidates\":[{{\"content\":{{\"role\":\"model\",\"parts\":[{{\"text\":{}}}]}}}}],\"usageMetadata\":{},\"modelVersion\":\"fake-gemini\",\"responseId\":\"{}\"}}\r\n\r\n",
                        t, meta(1), p.id),
            fmt::format("data: {{\"candidates\":[{{\"content\":{{\"role\":\"model\",\"parts\":[{{\"text\":\"\"}}]}},\"finishReason\":\"STOP\"}}],\"usageMetadata\":{},\"modelVersion\":\"fake-gemini\",\"responseId\":\"{}\"}}\r\n\r\n",
                        meta(p.output_tokens), p.id)};
    }
    return out;
}

}  // namespace

// Prepares the pieces that recur (ids, text part, finished item) once and fits them into the
// events, so a client comparing the delta, the closed item and the completed response finds the
// same content.
std::vector<std::string> responses_answer_events(std::string_view id, std::string_view text,
                                                 std::string_view usage_json) {
    const std::string rid = json_str(id);
    // Derived from the response id, so "answer-1" gives "msg_answer-1". The item, part and text
    // events all name this id, which ties them together.
    const std::string item_id = json_str("msg_" + std::string(id));
    const std::string t = json_str(text);
    const std::string part = fmt::format(R"({{"type":"output_text","text":{},"annotations":[]}})", t);
    const std::string done_item = fmt::format(
        R"({{"type":"message","id":{},"status":"completed","role":"assistant","content":[{}]}})", item_id, part);
    const std::string at = fmt::format(R"("item_id":{},"output_index":0,"content_index":0)", item_id);
    // Writes the event name twice, as the SSE event field and as the "type" member of the data.
    // The data argument is a list of members without outer braces, since this adds them.
    auto event = [](std::string_view name, const std::string& data) {
        return fmt::format("event: {}\ndata: {{\"type\":\"{}\",{}}}\n\n", name, name, data);
    };
    // The object is left open here so that the usage can be added as a last member; the brace
    // follows after that.
    std::string completed = fmt::format(R"({{"id":{},"object":"response","status":"completed","output":[{}])", rid, done_item);
    if (!usage_json.empty()) completed += fmt::format(R"(,"usage":{})", usage_json);
    completed += "}";
    return {
        event("response.created", fmt::format(R"("response":{{"id":{},"object":"response","status":"in_progress","output":[]}})", rid)),
        event("response.output_item.added",
              fmt::format(R"("output_index":0,"item":{{"type":"message","id":{},"status":"in_progress","role":"assistant","content":[]}})",
                          item_id)),
        event("response.content_part.added", fmt::format(R"({},"part":{{"type":"output_text","text":"","annotations":[]}})", at)),
        event("response.output_text.delta", fmt::format(R"({},"delta":{})", at, t)),
        event("response.output_text.done", fmt::format(R"({},"text":{})", at, t)),
        event("response.content_part.done", fmt::format(R"({},"part":{})", at, part)),
        event("response.output_item.done", fmt::format(R"("output_index":0,"item":{})", done_item)),
        event("response.completed", fmt::format(R"("response":{})", completed)),
    };
}

Reply websocket_upgrade_refused() { return Reply::text(426, "upgrade required"); }

// The order of the checks matters: a hanging reply ignores all other knobs, and a refused
// WebSocket upgrade returns before the injected status, delays and extra headers apply.
Reply model_provider_reply(const RecordedRequest& request, const Persona& persona, const ProviderKnobs& knobs) {
    if (knobs.hang) return Reply::hanging();
    if (request.method == "GET" && path_of(request).ends_with("/responses")) return websocket_upgrade_refused();
    Reply reply;
    // An injected error is plain JSON even when the request asked for a stream.
    if (knobs.status < 200 || knobs.status > 299) {
        reply = Reply::json(knobs.status, R"({"error":{"type":"fake_error","message":"injected"}})");
    } else {
        Rendered r = render(path_of(request), persona);
        if (wants_stream(request)) {
            std::vector<Segment> segments;
            for (std::size_t i = 0; i < r.events.size(); ++i) {
                Ms delay = i == 0 ? Ms(0) : knobs.event_delay;
                // The size test makes sure that both halves hold at least one byte.
                if (knobs.split_events && r.events[i].size() > 2) {
                    // Cut one byte past the middle of the text (inside a
                    // multi-byte character when the event carries one).
                    std::size_t cut = r.events[i].find("\xe4\xbd\xa0");
                    // These three bytes are the UTF-8 form of the first character of the default
                    // text. Cutting at its position plus one leaves one byte in the first segment
                    // and two in the second. An event without it is cut at half its size, 101
                    // bytes at 50.
                    cut = cut == std::string::npos ? r.events[i].size() / 2 : cut + 1;
                    segments.push_back({r.events[i].substr(0, cut), delay});
                    segments.push_back({r.events[i].substr(cut), Ms(1)});
                } else {
                    segments.push_back({r.events[i], delay});
                }
            }
            reply = Reply::sse(std::move(segments));
            if (!knobs.content_type_suffix.empty())
                for (auto& [n, v] : reply.headers)
                    if (n == "Content-Type" || n == "content-type") v += knobs.content_type_suffix;
        } else {
            std::string body = r.whole;
            // The padding goes in front of the closing brace, so the body stays valid JSON. The
            // member's own syntax adds 9 bytes: a 200-byte body with pad_bytes 1000 gets 800
            // filler characters and ends at 1009.
            if (body.size() < knobs.pad_bytes) body.insert(body.size() - 1, ",\"pad\":\"" + std::string(knobs.pad_bytes - body.size(), 'x') + "\"");
            reply = Reply::json(knobs.status, std::move(body));
        }
    }
    // From here on the knobs apply alike to errors, streams and whole answers.
    reply.head_delay = knobs.head_delay;
    reply.drop_after = knobs.reset_after;
    reply.with_header("x-request-id", "req-fake-1");
    if (knobs.retry_after) reply.with_header("retry-after", *knobs.retry_after);
    reply.with_header("set-cookie", "fake=1");
    return reply;
}

FakeModelProvider::FakeModelProvider() {
    // The lock is held while the reply is built, so one answer can't mix old and new settings.
    server_.set_handler([this](const RecordedRequest& r) {
        std::lock_guard g(lock_);
        if (persona_.fixed_id) return model_provider_reply(r, persona_, knobs_);
        // The number goes into a copy. Writing it to persona_ would make the ids pile up, as in
        // "answer-1-2". The counter also moves on for requests that end in an error or hang.
        Persona numbered = persona_;
        numbered.id = fmt::format("{}-{}", persona_.id, ++answers_);
        return model_provider_reply(r, numbered, knobs_);
    });
}

void FakeModelProvider::set_knobs(ProviderKnobs knobs) {
    std::lock_guard g(lock_);
    knobs_ = std::move(knobs);
}

// Replaces the whole persona but leaves the counter running, so ids continue from the last number.
void FakeModelProvider::set_persona(Persona persona) {
    std::lock_guard g(lock_);
    persona_ = std::move(persona);
}

}  // namespace kavex::fakes
