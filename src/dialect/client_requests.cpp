// The three client dialects that are not the hub, read into hub messages.
#include <deque>
#include <map>

#include "dialect/dialect.hpp"
#include "dialect/internal.hpp"

namespace kavex::dialect {

using namespace detail;

namespace {

// Turns requests written in three client formats into one list of hub messages, each with a role,
// content and, when there are any, tool calls. Each message converter puts the system text first,
// then walks the conversation in order and splits or regroups its items so that tool results
// become messages of their own, tied to calls by id. Tool choices, tool declarations and
// generation settings go through separate functions that don't depend on the message list. Content
// with no mapping ends the whole conversion with the unsupported-conversion error, and TRY hands a
// helper's failure straight to the caller, so a partly built list is never returned.
Value system_message(std::string text) {
    Object m;
    m.reserve(2);
    m.insert_or_assign("role", "system");
    m.insert_or_assign("content", Value(std::move(text)));
    return Value(std::move(m));
}

// {"role", "content", "tool_calls"?}
Value conversation_message(Value role, Value content, Array calls) {
    // The content key is written even when the caller passes an empty Value, while tool_calls is
    // left out entirely for an empty array.
    Object m;
    m.reserve(3);
    m.insert_or_assign("role", std::move(role));
    m.insert_or_assign("content", std::move(content));
    if (!calls.empty()) m.insert_or_assign("tool_calls", Value(std::move(calls)));
    return Value(std::move(m));
}

}  // namespace

// --- Responses ------------------------------------------------------------------

Result<Value> responses_to_hub_messages(const Value& request) {
    // State kept by the provider cannot move to another dialect.
    if (const Value* v = request.get("previous_response_id"); v && !v->is_null())
        return fail(unsupported_conversion_error());
    if (const Value* v = request.get("conversation"); v && !v->is_null())
        return fail(unsupported_conversion_error());
    // Absent or false lets the request through; only a background run is refused.
    if (request["background"].as_bool(false)) return fail(unsupported_conversion_error());

    // System text has to be pushed before the input is read, because both the string path and the
    // item path append to this same array.
    Array messages;
    if (const Value* instructions = request.get("instructions"))
        messages.push_back(system_message(TRY(content_to_text(*instructions))));
    const Value& input = request["input"];
    // A bare string stands for one user turn. With instructions "Be brief" and input "Hi", the
    // result is a system message followed by a user message, and the item loop is never reached.
    if (input.is_string()) {
        messages.push_back(conversation_message(Value("user"), input, {}));
        return Value(std::move(messages));
    }
    const Array* items = input.if_array();
    if (!items) return fail(unsupported_conversion_error());
    // Each item adds exactly one message or fails the conversion, so this reservation covers the
    // whole list.
    messages.reserve(messages.size() + items->size());
    for (const Value& item : *items) {
        const Value& type = item["type"];
        // An item with no string type is read as a message. The is_string test must come first,
        // since it guards the dereference here and in the branches below.
        if (!type.is_string() || *type.if_string() == "message") {
            std::string_view role = TRY(required_string_field(item, "role"));
            messages.push_back(conversation_message(Value(role), TRY(content_to_hub_parts(item["content"])), {}));
        } else if (*type.if_string() == "function_call") {
            // The hub id is taken from call_id, the same field the function_call_output branch
            // reads, which is what links a result to its call.
            std::string_view id = TRY(required_string_field(item, "call_id"));
            std::string_view name = TRY(required_string_field(item, "name"));
            // Arguments already arrive as text and are passed on without being parsed, so
            // malformed JSON in them isn't detected here.
            std::string_view arguments = TRY(required_string_field(item, "arguments"));
            Array calls;
            calls.push_back(tool_call(Value(id), Value(name), std::string(arguments)));
            messages.push_back(conversation_message(Value("assistant"), Value(), std::move(calls)));
        } else if (*type.if_string() == "function_call_output") {
            std::string_view id = TRY(required_string_field(item, "call_id"));
            messages.push_back(tool_message(std::string(id), Value(TRY(content_to_text(item["output"])))));
        } else {
            return fail(unsupported_conversion_error());
        }
    }
    return Value(std::move(messages));
}

// Only the way a function is named differs: {"type":"function","name":"f"} becomes
// {"type":"function","function":{"name":"f"}}. Any other choice, such as the string "auto", is
// returned unchanged.
Result<Value> responses_tool_choice_to_hub(const Value& choice) {
    if (choice["type"].is_string() && *choice["type"].if_string() == "function") {
        std::string_view name = TRY(required_string_field(choice, "name"));
        Object fn{{"name", Value(name)}};
        Object out;
        out.reserve(2);
        out.insert_or_assign("type", "function");
        out.insert_or_assign("function", Value(std::move(fn)));
        return Value(std::move(out));
    }
    return choice;
}

// --- Anthropic ------------------------------------------------------------------

Result<Value> anthropic_to_hub_messages(const Value& request) {
    // A thinking setting is a plain setting other dialects cannot express: it is
    // not carried. Thinking content in the conversation is refused below.
    Array messages;
    if (const Value* system = request.get("system"))
        messages.push_back(system_message(TRY(content_to_text(*system))));
    const Array* list = request["messages"].if_array();
    if (!list) return fail(unsupported_conversion_error());
    messages.reserve(messages.size() + list->size());
    for (const Value& message : *list) {
        const Value& role = message["role"];
        if (!role.is_string()) return fail(unsupported_conversion_error());
        const Value& content = message["content"];
        // String content needs no block handling, so the message passes through with its role and
        // text as they are.
        if (content.is_string()) {
            messages.push_back(conversation_message(role, content, {}));
            continue;
        }
        const Array* blocks = content.if_array();
        if (!blocks) return fail(unsupported_conversion_error());
        // One client message can mix kinds that the hub keeps apart, so its blocks are sorted into
        // three groups and emitted after the loop. Order is kept within a group, but not between
        // groups.
        Array parts, calls, results;
        for (const Value& block : *blocks) {
            const auto* type = block["type"].if_string();
            if (!type) return fail(unsupported_conversion_error());
            if (*type == "text" || *type == "image") {
                // The helper takes a whole content value, so the block is wrapped in an array of
                // one. The loop below dereferences if_array() unchecked and so relies on the
                // helper answering array input with an array.
                Array one;
                one.push_back(block);
                Value converted = TRY(content_to_hub_parts(Value(std::move(one))));
                for (Value& p : *converted.if_array()) parts.push_back(std::move(p));
            } else if (*type == "tool_use") {
                std::string_view id = TRY(required_string_field(block, "id"));
                std::string_view name = TRY(required_string_field(block, "name"));
                // Here the input is a JSON value, while the hub carries arguments as text, hence
                // the serialization. The pointer is null when the block has no input.
                calls.push_back(tool_call(Value(id), Value(name), compact_or_null(block.get("input"))));
            } else if (*type == "tool_result") {
                std::string_view id = TRY(required_string_field(block, "tool_use_id"));
                results.push_back(tool_message(std::string(id), Value(TRY(content_to_text(block["content"])))));
            } else {
                return fail(unsupported_conversion_error());
            }
        }
        // Results go out ahead of the message's other content, so they directly follow the
        // assistant turn that made the calls. A user message of [text, tool_result] becomes a tool
        // message, then a user message.
        for (Value& r : results) messages.push_back(std::move(r));
        // A message made up only of tool results, or with an empty block list, adds no message
        // under its own role.
        if (!parts.empty() || !calls.empty()) {
            Value content_value = parts.empty() ? Value() : Value(std::move(parts));
            messages.push_back(conversation_message(role, std::move(content_value), std::move(calls)));
        }
    }
    return Value(std::move(messages));
}

// The words differ for a forced call: "any" becomes "required", while "auto" and "none" keep their
// names. A "tool" choice must carry a name and becomes the nested function form; an unknown type
// is refused.
Result<Value> anthropic_tool_choice_to_hub(const Value& choice) {
    const auto* type = choice["type"].if_string();
    if (!type) return fail(unsupported_conversion_error());
    if (*type == "auto") return Value("auto");
    if (*type == "any") return Value("required");
    if (*type == "none") return Value("none");
    if (*type == "tool") {
        std::string_view name = TRY(required_string_field(choice, "name"));
        Object fn{{"name", Value(name)}};
        Object out;
        out.reserve(2);
        out.insert_or_assign("type", "function");
        out.insert_or_assign("function", Value(std::move(fn)));
        return Value(std::move(out));
    }
    return fail(unsupported_conversion_error());
}

// --- Gemini ---------------------------------------------------------------------

Result<Value> gemini_to_hub_messages(const Value& request) {
    // Presence alone is enough to refuse here, even if the value is null.
    if (request.get("cachedContent")) return fail(unsupported_conversion_error());
    Array messages;
    if (const Value* instruction = request.get("systemInstruction")) {
        const Array* parts = (*instruction)["parts"].if_array();
        if (!parts) return fail(unsupported_conversion_error());
        std::string text;
        // Parts are joined with no separator: "Be " and "brief" give "Be brief". A part without a
        // string text fails the request.
        for (const Value& part : *parts) text += TRY(required_string_field(part, "text"));
        messages.push_back(system_message(std::move(text)));
    }
    const Array* contents = request["contents"].if_array();
    if (!contents) return fail(unsupported_conversion_error());
    // Calls without ids wait here, per function name, for their responses.
    std::map<std::string, std::deque<std::string>, std::less<>> pending_call_ids;
    for (const Value& content : *contents) {
        const Value& role_value = content["role"];
        // Only "model" maps to the assistant; a missing role or any other value is treated as the
        // user.
        const char* role = role_value.is_string() && *role_value.if_string() == "model" ? "assistant" : "user";
        const Array* parts_in = content["parts"].if_array();
        if (!parts_in) return fail(unsupported_conversion_error());
        Array parts, calls;
        for (const Value& part : *parts_in) {
            if (part.get("thoughtSignature")) return fail(unsupported_conversion_error());
            // Only a boolean true marks thinking content, so a part with "thought": false is still
            // converted.
            if (part["thought"].as_bool(false) && part["thought"].is_bool())
                return fail(unsupported_conversion_error());
            if (const Value* text = part.get("text")) {
                parts.push_back(text_part(*text));
            } else if (const Value* inline_data = part.get("inlineData")) {
                std::string_view mime = TRY(required_string_field(*inline_data, "mimeType"));
                std::string_view data = TRY(required_string_field(*inline_data, "data"));
                std::string url;
                // The 13 extra characters are "data:" (5) and ";base64," (8). For image/png with 4
                // characters of data, that is 9 + 4 + 13 = 26.
                url.reserve(mime.size() + data.size() + 13);
                url.append("data:").append(mime).append(";base64,").append(data);
                parts.push_back(image_part(std::move(url)));
            } else if (const Value* call = part.get("functionCall")) {
                std::string_view name = TRY(required_string_field(*call, "name"));
                // The hub links calls and results by id, so a call that arrives without one gets a
                // generated id.
                std::string id = (*call)["id"].is_string() ? std::string((*call)["id"].as_str()) : synthetic_id("call");
                // The transparent comparator lets the string_view be looked up without building a
                // string; one is built only when a name is first seen.
                auto queue = pending_call_ids.find(name);
                if (queue == pending_call_ids.end()) queue = pending_call_ids.emplace(std::string(name), std::deque<std::string>{}).first;
                // This must stay a copy made before the next statement, which moves id into the
                // tool call.
                queue->second.push_back(id);
                calls.push_back(tool_call(Value(std::move(id)), Value(name), compact_or_null(call->get("args"))));
            } else if (const Value* response = part.get("functionResponse")) {
                std::string_view name = TRY(required_string_field(*response, "name"));
                std::string id;
                if ((*response)["id"].is_string()) {
                    id = *(*response)["id"].if_string();
                } else {
                    // Responses without an id are matched by name, oldest call first. If "f" was
                    // called twice with ids A and B, its first such response takes A and the
                    // second B. With no call waiting, there is nothing to link to and the request
                    // is refused.
                    auto queue = pending_call_ids.find(name);
                    if (queue == pending_call_ids.end() || queue->second.empty())
                        return fail(unsupported_conversion_error());
                    id = std::move(queue->second.front());
                    queue->second.pop_front();
                }
                // Pushed at once, while text and calls wait for the end of the content, so tool
                // messages come before the rest of the same turn.
                messages.push_back(tool_message(std::move(id), Value(compact_or_null(response->get("response")))));
            } else {
                return fail(unsupported_conversion_error());
            }
        }
        if (!parts.empty() || !calls.empty())
            messages.push_back(conversation_message(Value(role), Value(std::move(parts)), std::move(calls)));
    }
    return Value(std::move(messages));
}

// Carries over three settings under their hub names, so maxOutputTokens 256 becomes max_tokens
// 256. An absent setting leaves the hub object untouched, a present one replaces any earlier
// value, and other settings are not carried.
void gemini_generation_config_to_hub(const Value& request, Object& hub) {
    const Value& config = request["generationConfig"];
    if (const Value* v = config.get("temperature")) hub.insert_or_assign("temperature", *v);
    if (const Value* v = config.get("topP")) hub.insert_or_assign("top_p", *v);
    if (const Value* v = config.get("maxOutputTokens")) hub.insert_or_assign("max_tokens", *v);
}

Result<Value> gemini_tools_to_hub(const Value& tools) {
    const Array* list = tools.if_array();
    if (!list) return fail(unsupported_conversion_error());
    Array out;
    for (const Value& tool : *list) {
        const Object* obj = tool.if_object();
        if (!obj) return fail(unsupported_conversion_error());
        // A tool entry with any other key is refused as a whole, rather than converted with that
        // key dropped. An empty object passes this loop but fails the array check that follows.
        for (const auto& [key, _] : *obj)
            if (key != "functionDeclarations") return fail(unsupported_conversion_error());
        const Array* declarations = tool["functionDeclarations"].if_array();
        if (!declarations) return fail(unsupported_conversion_error());
        // Declarations are flattened: two entries holding two and one declarations give three hub
        // tools, in the same order.
        for (const Value& declaration : *declarations) {
            std::string_view name = TRY(required_string_field(declaration, "name"));
            Object f;
            f.reserve(3);
            f.insert_or_assign("name", Value(name));
            const Value* description = declaration.get("description");
            f.insert_or_assign("description", description ? *description : Value(""));
            const Value* parameters = declaration.get("parameters");
            // Missing parameters are replaced by type_object(), so every hub function has this
            // key.
            f.insert_or_assign("parameters", parameters ? *parameters : type_object());
            Object t;
            t.reserve(2);
            t.insert_or_assign("type", "function");
            t.insert_or_assign("function", Value(std::move(f)));
            out.push_back(Value(std::move(t)));
        }
    }
    return Value(std::move(out));
}

}  // namespace kavex::dialect
