// A complete client answer replayed as the event stream of the client's
// dialect: built whole in memory, every text and argument string in one delta.
#include "dialect/dialect.hpp"
#include "dialect/internal.hpp"

namespace kavex::dialect {

namespace {

// A member that the answer lacks is copied as null.
Value copied(const Value& from, std::string_view key) {
    const Value* v = from.get(key);
    return v ? *v : Value();
}

// An initializer_list hands out const elements, so Object copies each member here, even one that
// the caller moved into the braces.
Value event(std::initializer_list<Object::Member> members) { return Value(Object(members)); }

// Adds the two members that each Responses event carries. The event name goes both into the SSE
// event line and into "type", so the two cannot differ. The caller owns counter and passes the
// same one for the whole stream: response.created gets 0, response.in_progress 1, the first
// response.output_item.added 2.
void write_responses_event(std::uint64_t& counter, std::string& out, std::string_view type, Object object) {
    object.insert_or_assign("type", Value(type));
    object.insert_or_assign("sequence_number", Value::from_u64(counter++));
    write_sse_event(out, type, Value(std::move(object)));
}

// The Messages SDK adds the usage of message_delta into the usage of
// message_start and fails on a missing one: an answer without usage replays
// with zero counts instead.
Value anthropic_stream_usage(const Value& answer) {
    const Value* usage = answer.get("usage");
    // A usage of another kind, such as null, gets the zero counts too.
    if (usage && usage->is_object()) return *usage;
    return Value(Object{{"input_tokens", Value(0)}, {"output_tokens", Value(0)}});
}

// Writes message_start, then start, delta and stop for each content block, then message_delta and
// message_stop. On failure out keeps the events written so far, so the caller must not pass it on.
Status anthropic_stream(const Value& answer, std::string& out) {
    Value start = answer;
    Object& message = start.as_object_mut();
    // The blocks and the stop reason follow in later events. A client that builds up the message
    // from the stream would hold the blocks twice if they were here as well.
    message.insert_or_assign("content", Value::array());
    message.insert_or_assign("stop_reason", Value());
    if (!answer["usage"].is_object()) message.insert_or_assign("usage", anthropic_stream_usage(answer));
    // start is moved from here, so the reference message must not be used below this point.
    write_sse_event(out, "message_start",
                    event({{"type", Value("message_start")}, {"message", std::move(start)}}));
    const Array* blocks = answer["content"].if_array();
    if (!blocks) return fail(unsupported_conversion_error());
    for (std::size_t i = 0; i < blocks->size(); ++i) {
        const Value& block = (*blocks)[i];
        // A block whose type is missing or is not the string "text" takes the tool branch and is
        // replayed with "input".
        const bool text = block["type"].is_string() && *block["type"].if_string() == "text";
        Value opened = block;
        // The block opens with its payload emptied, "" or {}, while its other members, such as id
        // and name of a tool call, stay. The delta then delivers the payload.
        opened.as_object_mut().insert_or_assign(text ? "text" : "input", text ? Value("") : Value::object());
        write_sse_event(out, "content_block_start",
                        event({{"type", Value("content_block_start")},
                               {"index", Value::from_u64(i)},
                               {"content_block", std::move(opened)}}));
        // Tool input travels as JSON text inside a string: {"command":"ls"} becomes the string
        // "{\"command\":\"ls\"}", which the client parses once the block stops.
        Value delta = text ? event({{"type", Value("text_delta")}, {"text", copied(block, "text")}})
                           : event({{"type", Value("input_json_delta")},
                                    {"partial_json", Value(detail::compact_or_null(block.get("input")))}});
        write_sse_event(out, "content_block_delta",
                        event({{"type", Value("content_block_delta")},
                               {"index", Value::from_u64(i)},
                               {"delta", std::move(delta)}}));
        write_sse_event(out, "content_block_stop",
                        event({{"type", Value("content_block_stop")}, {"index", Value::from_u64(i)}}));
    }
    // The stop reason held back from message_start is delivered here. It is null if the answer has
    // none.
    write_sse_event(out, "message_delta",
                    event({{"type", Value("message_delta")},
                           {"delta", event({{"stop_reason", copied(answer, "stop_reason")}, {"stop_sequence", Value()}})},
                           {"usage", anthropic_stream_usage(answer)}}));
    write_sse_event(out, "message_stop", event({{"type", Value("message_stop")}}));
    return {};
}

// Writes two chunks and the end marker: the whole message first, then an empty delta with the
// finish reason and the usage. Only the first choice is replayed. An answer without choices does
// not fail but gives null for the delta and the finish reason.
void chat_stream(const Value& answer, std::string& out) {
    const Value* first = answer["choices"].at(0);
    Value delta = first ? copied(*first, "message") : Value();
    // Streaming clients join the pieces of a call by its index, which a complete message need not
    // have. Two calls get 0 and 1. The index is set on the copy, so answer stays as it was.
    if (Value* calls_value = delta.is_object() ? delta.if_object()->find("tool_calls") : nullptr) {
        if (Array* calls = calls_value->if_array()) {
            for (std::size_t i = 0; i < calls->size(); ++i)
                (*calls)[i].as_object_mut().insert_or_assign("index", Value::from_u64(i));
        }
    }
    // Both chunks repeat the id and model of the answer, which mark them as parts of one
    // completion.
    auto chunk = [&](Value chunk_delta, Value finish) {
        Object choice;
        choice.reserve(3);
        choice.insert_or_assign("index", 0);
        choice.insert_or_assign("delta", std::move(chunk_delta));
        choice.insert_or_assign("finish_reason", std::move(finish));
        Array choices;
        choices.push_back(Value(std::move(choice)));
        Object c;
        // Four members are set here; the fifth place is for the usage that the last chunk gains.
        c.reserve(5);
        c.insert_or_assign("id", copied(answer, "id"));
        c.insert_or_assign("object", "chat.completion.chunk");
        c.insert_or_assign("model", copied(answer, "model"));
        c.insert_or_assign("choices", Value(std::move(choices)));
        return c;
    };
    write_sse_event(out, std::nullopt, Value(chunk(std::move(delta), Value())));
    Object last = chunk(Value::object(), first ? copied(*first, "finish_reason") : Value());
    last.insert_or_assign("usage", copied(answer, "usage"));
    write_sse_event(out, std::nullopt, Value(std::move(last)));
    // The end marker is not JSON, so it bypasses write_sse_event.
    out += "data: [DONE]\n\n";
}

// Each output item opens with its payload emptied, gets it through delta and done events, and
// closes with the complete item. Only the last event carries the complete answer. A missing output
// or content list fails part way and leaves earlier events in out.
Status responses_stream(const Value& answer, std::string& out) {
    std::uint64_t sequence = 0;
    Value working = answer;
    working.as_object_mut().insert_or_assign("status", "in_progress");
    working.as_object_mut().insert_or_assign("output", Value::array());
    // working is copied for the first event and moved into the second, so these two lines cannot
    // change places.
    write_responses_event(sequence, out, "response.created", Object{{"response", working}});
    write_responses_event(sequence, out, "response.in_progress", Object{{"response", std::move(working)}});
    const Array* output = answer["output"].if_array();
    if (!output) return fail(unsupported_conversion_error());
    for (std::size_t i = 0; i < output->size(); ++i) {
        const Value& item = (*output)[i];
        const Value index = Value::from_u64(i);
        // An item of any other type than "message" is replayed as a function call.
        const bool message = item["type"].is_string() && *item["type"].if_string() == "message";
        Value added = item;
        Object& added_object = added.as_object_mut();
        added_object.insert_or_assign("status", "in_progress");
        if (message)
            added_object.insert_or_assign("content", Value::array());
        else
            added_object.insert_or_assign("arguments", "");
        write_responses_event(sequence, out, "response.output_item.added",
                              Object{{"output_index", index}, {"item", std::move(added)}});
        // Read from item, because added has been moved away. The same id ties the events below to
        // their item.
        const Value item_id = copied(item, "id");
        if (!message) {
            write_responses_event(sequence, out, "response.function_call_arguments.delta",
                                  Object{{"item_id", item_id}, {"output_index", index}, {"delta", copied(item, "arguments")}});
            write_responses_event(sequence, out, "response.function_call_arguments.done",
                                  Object{{"item_id", item_id}, {"output_index", index}, {"arguments", copied(item, "arguments")}});
        } else {
            const Array* parts = item["content"].if_array();
            if (!parts) return fail(unsupported_conversion_error());
            for (std::size_t j = 0; j < parts->size(); ++j) {
                const Value& part = (*parts)[j];
                const Value content_index = Value::from_u64(j);
                // The part opens with empty text. The complete part from the answer follows in
                // response.content_part.done.
                Object empty_part;
                empty_part.reserve(3);
                empty_part.insert_or_assign("type", "output_text");
                empty_part.insert_or_assign("text", "");
                empty_part.insert_or_assign("annotations", Value::array());
                write_responses_event(sequence, out, "response.content_part.added",
                                      Object{{"item_id", item_id}, {"output_index", index},
                                             {"content_index", content_index}, {"part", Value(std::move(empty_part))}});
                write_responses_event(sequence, out, "response.output_text.delta",
                                      Object{{"item_id", item_id}, {"output_index", index},
                                             {"content_index", content_index}, {"delta", copied(part, "text")}});
                write_responses_event(sequence, out, "response.output_text.done",
                                      Object{{"item_id", item_id}, {"output_index", index},
                                             {"content_index", content_index}, {"text", copied(part, "text")}});
                write_responses_event(sequence, out, "response.content_part.done",
                                      Object{{"item_id", item_id}, {"output_index", index},
                                             {"content_index", content_index}, {"part", part}});
            }
        }
        // The untouched item goes out here, with its own status in place of the "in_progress" it
        // was added with.
        write_responses_event(sequence, out, "response.output_item.done", Object{{"output_index", index}, {"item", item}});
    }
    // Any status but "incomplete", also a missing one, ends the stream with response.completed.
    const bool incomplete = answer["status"].is_string() && *answer["status"].if_string() == "incomplete";
    write_responses_event(sequence, out, incomplete ? "response.incomplete" : "response.completed",
                          Object{{"response", answer}});
    return {};
}

}  // namespace

// Without a name the event line is left out, as the Chat and Gemini streams need it. The blank
// line at the end is what makes an SSE client deliver the event.
void write_sse_event(std::string& out, std::optional<std::string_view> name, const Value& data) {
    if (name) {
        out += "event: ";
        out += *name;
        out += '\n';
    }
    out += "data: ";
    json::append_compact_text(out, data);
    out += "\n\n";
}

// Chooses the replay by the client's dialect and refuses a name it does not know. The events
// collect in a local string, so a conversion that fails half way hands the caller an error and no
// partial stream.
Result<std::string> synthesize_client_stream(std::string_view client_dialect, const Value& answer) {
    std::string out;
    if (client_dialect == kAnthropic) {
        TRY(anthropic_stream(answer, out));
    } else if (client_dialect == kChat) {
        chat_stream(answer, out);
    } else if (client_dialect == kGemini) {
        // Gemini gets the whole answer as a single unnamed event, with no end marker after it.
        write_sse_event(out, std::nullopt, answer);
    } else if (client_dialect == kResponses) {
        TRY(responses_stream(answer, out));
    } else {
        return fail(unsupported_conversion_error());
    }
    return out;
}

}  // namespace kavex::dialect
