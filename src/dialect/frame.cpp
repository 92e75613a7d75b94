// The frame every conversion shares: the refusal, invented identifiers, the
// client-side entry with the Chat Completions pass-through and the steps common
// to the other three client dialects.
#include <atomic>
#include <chrono>

#include "dialect/dialect.hpp"
#include "dialect/internal.hpp"

namespace kavex::dialect {

KavexError unsupported_conversion_error() {
    return refusal_error(kUnsupportedConversionMessage, RefusalReason::unsupported);
}

std::string synthetic_id(std::string_view prefix) {
    // One counter for the process: unique within a run; the clock makes ids unique across runs.
    static std::atomic<std::uint64_t> counter{0};
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    std::string out;
    out.reserve(prefix.size() + 40);
    out.append(prefix);
    out += '_';
    out += std::to_string(micros);
    out += '_';
    out += std::to_string(n);
    return out;
}

namespace detail {

bool is_text_kind(std::string_view t) { return t == "text" || t == "input_text" || t == "output_text"; }

Value text_part(Value text) {
    Object p;
    p.reserve(2);
    p.insert_or_assign("type", "text");
    p.insert_or_assign("text", std::move(text));
    return Value(std::move(p));
}

Value image_part(std::string url) {
    Object inner{{"url", Value(std::move(url))}};
    Object p;
    p.reserve(2);
    p.insert_or_assign("type", "image_url");
    p.insert_or_assign("image_url", Value(std::move(inner)));
    return Value(std::move(p));
}

Value tool_call(Value id, Value name, std::string arguments) {
    Object fn;
    fn.reserve(2);
    fn.insert_or_assign("name", std::move(name));
    fn.insert_or_assign("arguments", Value(std::move(arguments)));
    Object call;
    call.reserve(3);
    call.insert_or_assign("id", std::move(id));
    call.insert_or_assign("type", "function");
    call.insert_or_assign("function", Value(std::move(fn)));
    return Value(std::move(call));
}

Value tool_message(std::string call_id, Value content) {
    Object m;
    m.reserve(3);
    m.insert_or_assign("role", "tool");
    m.insert_or_assign("tool_call_id", Value(std::move(call_id)));
    m.insert_or_assign("content", std::move(content));
    return Value(std::move(m));
}

Value type_object() { return Value(Object{{"type", Value("object")}}); }

std::string compact_or_null(const Value* v) { return v ? json::compact_text(*v) : std::string("null"); }

std::optional<Value> parse_one_value(std::string_view text) {
    auto parsed = json::parse_json_value(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

bool has_response_format(const Value& request) {
    if (request.get("response_format")) return true;
    // Plain output settings of a Responses request ("text" with a verbosity or a
    // plain-text format) have no counterpart and are dropped; a structured
    // format cannot be expressed by another dialect.
    if (const Value* text = request.get("text")) {
        const Value* format = text->get("format");
        if (!text->is_object()) return true;
        if (format && !(format->is_object() && (*format)["type"].as_str() == "text")) return true;
    }
    if (const Value* config = request.get("output_config"); config && config->get("format")) return true;
    return request["generationConfig"].get("responseSchema") != nullptr;
}

}  // namespace detail

using namespace detail;

Result<std::string> content_to_text(const Value& content) {
    if (const auto* s = content.if_string()) return *s;
    const Array* items = content.if_array();
    if (!items) return fail(unsupported_conversion_error());
    std::string out;
    for (const Value& item : *items) {
        const Value* type = item.get("type");
        const auto* text = item["text"].if_string();
        if (!type || !type->is_string() || !is_text_kind(*type->if_string()) || !text)
            return fail(unsupported_conversion_error());
        out += *text;
    }
    return out;
}

Result<std::string_view> required_string_field(const Value& object, std::string_view key) {
    const Value* v = object.get(key);
    if (!v || !v->is_string()) return fail(unsupported_conversion_error());
    return std::string_view(*v->if_string());
}

Result<Value> content_to_hub_parts(const Value& content) {
    if (content.is_string() || content.is_null()) return content;
    const Array* items = content.if_array();
    if (!items) return fail(unsupported_conversion_error());
    Array parts;
    parts.reserve(items->size());
    for (const Value& item : *items) {
        const auto* type = item["type"].if_string();
        if (!type) return fail(unsupported_conversion_error());
        if (is_text_kind(*type)) {
            parts.push_back(text_part(Value(TRY(required_string_field(item, "text")))));
        } else if (*type == "image") {
            const Value& source = item["source"];
            if (source["type"].as_str() != "base64" || !source["type"].is_string())
                return fail(unsupported_conversion_error());
            std::string_view media = TRY(required_string_field(source, "media_type"));
            std::string_view data = TRY(required_string_field(source, "data"));
            std::string url;
            url.reserve(media.size() + data.size() + 13);
            url.append("data:").append(media).append(";base64,").append(data);
            parts.push_back(image_part(std::move(url)));
        } else if (*type == "image_url") {
            parts.push_back(item);
        } else if (*type == "input_image") {
            parts.push_back(image_part(std::string(TRY(required_string_field(item, "image_url")))));
        } else {
            return fail(unsupported_conversion_error());
        }
    }
    return Value(std::move(parts));
}

namespace {

// A tool that only the client's own kind of provider can run (a hosted search,
// a namespace grouping functions): another dialect's provider cannot call it,
// so it is left out of the list rather than refusing the whole request. A
// "custom" tool is the client's own and stays refused, as every unknown kind.
bool hosted_tool_kind(const Value& type) {
    const auto* t = type.if_string();
    return t && *t != "custom" && *t != "function";
}

}  // namespace

Result<Value> client_tools_to_hub(std::string_view client_dialect, const Value& tools) {
    const Array* items = tools.if_array();
    if (!items) return fail(unsupported_conversion_error());
    Array out;
    out.reserve(items->size());
    for (const Value& tool : *items) {
        Value definition;
        if (client_dialect == kAnthropic) {
            if (const Value* type = tool.get("type")) {
                if (hosted_tool_kind(*type)) continue;
                return fail(unsupported_conversion_error());
            }
            std::string_view name = TRY(required_string_field(tool, "name"));
            Object f;
            f.reserve(3);
            f.insert_or_assign("name", Value(name));
            const Value* description = tool.get("description");
            f.insert_or_assign("description", description ? *description : Value(""));
            const Value* schema = tool.get("input_schema");
            f.insert_or_assign("parameters", schema ? *schema : type_object());
            definition = Value(std::move(f));
        } else if (client_dialect == kChat) {
            if (tool["type"].as_str() != "function" || !tool["type"].is_string())
                return fail(unsupported_conversion_error());
            definition = tool["function"];
        } else if (client_dialect == kResponses) {
            const Value& type = tool["type"];
            if (!(type.is_string() && *type.if_string() == "function")) {
                if (hosted_tool_kind(type)) continue;
                return fail(unsupported_conversion_error());
            }
            Object f = *tool.if_object();
            f.shift_remove("type");
            definition = Value(std::move(f));
        } else {
            return fail(unsupported_conversion_error());
        }
        Object t;
        t.reserve(2);
        t.insert_or_assign("type", "function");
        t.insert_or_assign("function", std::move(definition));
        out.push_back(Value(std::move(t)));
    }
    return Value(std::move(out));
}

namespace {

Result<Value> chat_pass_through(const Value& request) {
    if (const Value* n = request.get("n")) {
        if ((n->kind() == json::Kind::U64 || n->kind() == json::Kind::I64)) {
            auto whole = n->as_u64();
            if (whole && *whole != 1) return fail(unsupported_conversion_error());
        }
    }
    if (!request["messages"].is_array()) return fail(unsupported_conversion_error());
    Value hub = request;
    Object& obj = *hub.if_object();
    if (Value* tools = obj.find("tools")) *tools = TRY(client_tools_to_hub(kChat, *tools));
    return hub;
}

}  // namespace

Result<Value> client_request_to_hub(std::string_view client_dialect, const Value& request) {
    if (client_dialect == kChat) return chat_pass_through(request);
    Value messages;
    if (client_dialect == kResponses)
        messages = TRY(responses_to_hub_messages(request));
    else if (client_dialect == kAnthropic)
        messages = TRY(anthropic_to_hub_messages(request));
    else if (client_dialect == kGemini)
        messages = TRY(gemini_to_hub_messages(request));
    else
        return fail(unsupported_conversion_error());

    Object hub;
    hub.reserve(10);
    hub.insert_or_assign("messages", std::move(messages));
    for (std::string_view key : {"temperature", "top_p", "metadata", "stop", "parallel_tool_calls"})
        if (const Value* v = request.get(key)) hub.insert_or_assign(std::string(key), *v);
    if (const Value* v = request.get("max_output_tokens"))
        hub.insert_or_assign("max_tokens", *v);
    else if (const Value* m = request.get("max_tokens"))
        hub.insert_or_assign("max_tokens", *m);
    if (client_dialect == kGemini) gemini_generation_config_to_hub(request, hub);
    if (const Value* tools = request.get("tools")) {
        hub.insert_or_assign("tools", client_dialect == kGemini ? TRY(gemini_tools_to_hub(*tools))
                                                                : TRY(client_tools_to_hub(client_dialect, *tools)));
    }
    if (const Value* choice = request.get("tool_choice")) {
        if (client_dialect == kAnthropic)
            hub.insert_or_assign("tool_choice", TRY(anthropic_tool_choice_to_hub(*choice)));
        else if (client_dialect == kResponses)
            hub.insert_or_assign("tool_choice", TRY(responses_tool_choice_to_hub(*choice)));
        else
            hub.insert_or_assign("tool_choice", *choice);
    }
    // A Responses client's reasoning effort is the hub's own setting.
    if (client_dialect == kResponses) {
        if (const Value* effort = request["reasoning"].get("effort"); effort && effort->is_string())
            hub.insert_or_assign("reasoning_effort", *effort);
    }
    if (has_response_format(request)) return fail(unsupported_conversion_error());
    return Value(std::move(hub));
}

Result<Value> convert_request(std::string_view client_dialect, std::string_view provider_dialect,
                              const Value& request, std::string_view model) {
    Value hub = TRY(client_request_to_hub(client_dialect, request));
    return hub_to_provider_request(provider_dialect, hub, model);
}

}  // namespace kavex::dialect
