// A provider's complete answer normalised into the hub answer, and the hub
// answer rendered in the client's dialect.
#include <chrono>
#include <limits>

#include "dialect/dialect.hpp"
#include "dialect/internal.hpp"

namespace kavex::dialect {

using namespace detail;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kU32Max); }

struct Collected {
    std::string text;
    Array calls;
};

Value hub_tool_call(Value id, Value name, Value arguments) {
    Object fn;
    fn.reserve(2);
    fn.insert_or_assign("name", std::move(name));
    fn.insert_or_assign("arguments", std::move(arguments));
    Object call;
    call.reserve(3);
    call.insert_or_assign("id", std::move(id));
    call.insert_or_assign("type", "function");
    call.insert_or_assign("function", Value(std::move(fn)));
    return Value(std::move(call));
}

Result<std::string_view> string_member(const Value& v, std::string_view key) { return required_string_field(v, key); }

Result<const char*> collect_responses(const Value& answer, Collected& out) {
    const Array* output = answer["output"].if_array();
    if (!output) return fail(unsupported_conversion_error());
    for (const Value& item : *output) {
        const auto* type = item["type"].if_string();
        if (!type) return fail(unsupported_conversion_error());
        if (*type == "reasoning") continue;
        if (*type == "function_call") {
            std::string_view id = TRY(string_member(item, "call_id"));
            std::string_view name = TRY(string_member(item, "name"));
            std::string_view arguments = TRY(string_member(item, "arguments"));
            out.calls.push_back(hub_tool_call(Value(id), Value(name), Value(arguments)));
        } else if (*type == "message") {
            const Array* content = item["content"].if_array();
            if (!content) return fail(unsupported_conversion_error());
            for (const Value& part : *content) {
                const auto* part_type = part["type"].if_string();
                if (!part_type) return fail(unsupported_conversion_error());
                if (*part_type == "output_text")
                    out.text += TRY(string_member(part, "text"));
                else if (*part_type == "refusal")
                    out.text += TRY(string_member(part, "refusal"));
                else
                    return fail(unsupported_conversion_error());
            }
        } else {
            return fail(unsupported_conversion_error());
        }
    }
    if (answer["status"].as_str() == "incomplete") return "length";
    return out.calls.empty() ? "stop" : "tool_calls";
}

Result<const char*> collect_anthropic(const Value& answer, Collected& out) {
    const Array* content = answer["content"].if_array();
    if (!content) return fail(unsupported_conversion_error());
    for (const Value& block : *content) {
        const auto* type = block["type"].if_string();
        if (!type) return fail(unsupported_conversion_error());
        if (*type == "text") {
            out.text += TRY(string_member(block, "text"));
        } else if (*type == "tool_use") {
            std::string_view id = TRY(string_member(block, "id"));
            std::string_view name = TRY(string_member(block, "name"));
            out.calls.push_back(hub_tool_call(Value(id), Value(name), Value(compact_or_null(block.get("input")))));
        } else {
            return fail(unsupported_conversion_error());
        }
    }
    std::string_view stop = answer["stop_reason"].as_str();
    if (stop == "tool_use") return "tool_calls";
    if (stop == "max_tokens") return "length";
    return "stop";
}

Result<const char*> collect_gemini(const Value& answer, Collected& out) {
    const Array* candidates = answer["candidates"].if_array();
    if (!candidates || candidates->size() != 1) return fail(unsupported_conversion_error());
    const Value& candidate = (*candidates)[0];
    const Array* parts = candidate["content"]["parts"].if_array();
    if (!parts) return fail(unsupported_conversion_error());
    for (const Value& part : *parts) {
        if (part.get("thoughtSignature")) return fail(unsupported_conversion_error());
        if (part["thought"].as_bool(false)) continue;
        if (const Value* text = part.get("text")) {
            if (!text->is_string()) return fail(unsupported_conversion_error());
            out.text += *text->if_string();
        } else if (const Value* call = part.get("functionCall")) {
            const Value* id = call->get("id");
            Value call_id = id ? *id : Value(synthetic_id("call"));
            std::string_view name = TRY(string_member(*call, "name"));
            out.calls.push_back(hub_tool_call(std::move(call_id), Value(name), Value(compact_or_null(call->get("args")))));
        } else {
            return fail(unsupported_conversion_error());
        }
    }
    std::string_view reason = candidate["finishReason"].as_str();
    if (reason == "MAX_TOKENS") return "length";
    if (!out.calls.empty()) return "tool_calls";
    if (reason == "STOP" && candidate["finishReason"].is_string()) return "stop";
    return fail(unsupported_conversion_error());
}

Value hub_usage(std::string_view dialect, const AnswerUsage& u) {
    std::uint64_t prompt = u.input_tokens;
    // Anthropic counts cached input apart from its input count.
    if (dialect == kAnthropic) prompt = saturating_add(saturating_add(prompt, u.cache_read_tokens), u.cache_write_tokens);
    Object details;
    details.reserve(2);
    details.insert_or_assign("cached_tokens", Value::from_u64(u.cache_read_tokens));
    details.insert_or_assign("cache_write_tokens", Value::from_u64(u.cache_write_tokens));
    Object usage;
    usage.reserve(4);
    usage.insert_or_assign("prompt_tokens", Value::from_u64(prompt));
    usage.insert_or_assign("completion_tokens", Value::from_u64(u.output_tokens));
    usage.insert_or_assign("total_tokens", Value::from_u64(saturating_add(prompt, u.output_tokens)));
    usage.insert_or_assign("prompt_tokens_details", Value(std::move(details)));
    return Value(std::move(usage));
}

}  // namespace

Result<Value> provider_response_to_hub(std::string_view provider_dialect, const Value& answer,
                                       const std::optional<AnswerUsage>& usage) {
    if (provider_dialect == kChat) {
        const Array* choices = answer["choices"].if_array();
        if (!choices || choices->size() != 1) return fail(unsupported_conversion_error());
        return answer;
    }
    Collected collected;
    const char* finish;
    if (provider_dialect == kResponses)
        finish = TRY(collect_responses(answer, collected));
    else if (provider_dialect == kAnthropic)
        finish = TRY(collect_anthropic(answer, collected));
    else if (provider_dialect == kGemini)
        finish = TRY(collect_gemini(answer, collected));
    else
        return fail(unsupported_conversion_error());

    Object message;
    message.reserve(3);
    message.insert_or_assign("role", "assistant");
    message.insert_or_assign("content", Value(std::move(collected.text)));
    if (!collected.calls.empty()) message.insert_or_assign("tool_calls", Value(std::move(collected.calls)));
    Object choice;
    choice.reserve(3);
    choice.insert_or_assign("index", 0);
    choice.insert_or_assign("message", Value(std::move(message)));
    choice.insert_or_assign("finish_reason", finish);
    Array choices;
    choices.push_back(Value(std::move(choice)));

    Object hub;
    hub.reserve(5);
    const Value* id = answer.get("id");
    hub.insert_or_assign("id", id ? *id : Value(synthetic_id("chatcmpl")));
    hub.insert_or_assign("object", "chat.completion");
    const Value* model = answer.get("model");
    hub.insert_or_assign("model", model ? *model : Value(""));
    hub.insert_or_assign("choices", Value(std::move(choices)));
    if (usage) hub.insert_or_assign("usage", hub_usage(provider_dialect, *usage));
    return Value(std::move(hub));
}

namespace {

std::uint64_t count_at(const Value& hub, std::string_view pointer) {
    const Value* v = json::pointer(hub, pointer);
    if (!v || (v->kind() != json::Kind::U64 && v->kind() != json::Kind::I64)) return 0;
    return v->as_u64().value_or(0);
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

struct ClientCall {
    Value id;
    Value name;
    const Value* arguments_text;
    Value input;
};

}  // namespace

Result<Value> hub_to_client_response(std::string_view client_dialect, const Value& hub,
                                     std::string_view upstream_model) {
    if (client_dialect == kChat) {
        Value out = hub;
        out.as_object_mut().insert_or_assign("model", Value(upstream_model));
        return out;
    }
    enum class Client { Anthropic, Gemini, Responses } client;
    if (client_dialect == kAnthropic)
        client = Client::Anthropic;
    else if (client_dialect == kGemini)
        client = Client::Gemini;
    else if (client_dialect == kResponses)
        client = Client::Responses;
    else
        return fail(unsupported_conversion_error());

    const Array* choices = hub["choices"].if_array();
    if (!choices || choices->empty()) return fail(unsupported_conversion_error());
    const Value& choice = (*choices)[0];
    const Value& message = choice["message"];
    const Value& content = message["content"];
    std::string text = content.is_null() ? std::string() : TRY(content_to_text(content));

    std::vector<ClientCall> calls;
    if (const Value* list = message.get("tool_calls")) {
        const Array* items = list->if_array();
        if (!items) return fail(unsupported_conversion_error());
        calls.reserve(items->size());
        for (const Value& call : *items) {
            const Value& function = call["function"];
            const Value* name = function.get("name");
            if (!name || !name->is_string()) return fail(unsupported_conversion_error());
            const Value* arguments = function.get("arguments");
            if (!arguments || !arguments->is_string()) return fail(unsupported_conversion_error());
            std::optional<Value> input = parse_one_value(*arguments->if_string());
            if (!input) return fail(unsupported_conversion_error());
            const Value* id = call.get("id");
            calls.push_back({id ? *id : Value(), *name, arguments, std::move(*input)});
        }
    }
    const Value& finish_value = choice["finish_reason"];
    const bool length = finish_value.as_str() == "length" && finish_value.is_string();
    const bool tool_calls = finish_value.as_str() == "tool_calls" && finish_value.is_string();
    const bool has_usage = hub.get("usage") != nullptr;
    const std::uint64_t prompt = count_at(hub, "/usage/prompt_tokens");
    const std::uint64_t completion = count_at(hub, "/usage/completion_tokens");
    const std::uint64_t cached = count_at(hub, "/usage/prompt_tokens_details/cached_tokens");
    const std::uint64_t cache_write = count_at(hub, "/usage/prompt_tokens_details/cache_write_tokens");

    switch (client) {
    case Client::Anthropic: {
        Array blocks;
        blocks.reserve(calls.size() + 1);
        if (!text.empty()) {
            Object b;
            b.reserve(2);
            b.insert_or_assign("type", "text");
            b.insert_or_assign("text", Value(std::move(text)));
            blocks.push_back(Value(std::move(b)));
        }
        for (ClientCall& c : calls) {
            Object b;
            b.reserve(4);
            b.insert_or_assign("type", "tool_use");
            b.insert_or_assign("id", std::move(c.id));
            b.insert_or_assign("name", std::move(c.name));
            b.insert_or_assign("input", std::move(c.input));
            blocks.push_back(Value(std::move(b)));
        }
        Object out;
        out.reserve(8);
        out.insert_or_assign("id", Value(synthetic_id("msg")));
        out.insert_or_assign("type", "message");
        out.insert_or_assign("role", "assistant");
        out.insert_or_assign("model", Value(upstream_model));
        out.insert_or_assign("content", Value(std::move(blocks)));
        out.insert_or_assign("stop_reason", length ? "max_tokens" : tool_calls ? "tool_use" : "end_turn");
        out.insert_or_assign("stop_sequence", Value());
        if (has_usage) {
            Object usage;
            usage.reserve(4);
            usage.insert_or_assign("input_tokens", Value::from_u64(saturating_sub(saturating_sub(prompt, cached), cache_write)));
            usage.insert_or_assign("output_tokens", Value::from_u64(completion));
            usage.insert_or_assign("cache_read_input_tokens", Value::from_u64(cached));
            usage.insert_or_assign("cache_creation_input_tokens", Value::from_u64(cache_write));
            out.insert_or_assign("usage", Value(std::move(usage)));
        }
        return Value(std::move(out));
    }
    case Client::Gemini: {
        Array parts;
        parts.reserve(calls.size() + 1);
        if (!text.empty()) parts.push_back(Value(Object{{"text", Value(std::move(text))}}));
        for (ClientCall& c : calls) {
            Object call;
            call.reserve(3);
            call.insert_or_assign("id", std::move(c.id));
            call.insert_or_assign("name", std::move(c.name));
            call.insert_or_assign("args", std::move(c.input));
            parts.push_back(Value(Object{{"functionCall", Value(std::move(call))}}));
        }
        Object candidate_content;
        candidate_content.reserve(2);
        candidate_content.insert_or_assign("role", "model");
        candidate_content.insert_or_assign("parts", Value(std::move(parts)));
        Object candidate;
        candidate.reserve(3);
        candidate.insert_or_assign("content", Value(std::move(candidate_content)));
        candidate.insert_or_assign("finishReason", length ? "MAX_TOKENS" : "STOP");
        candidate.insert_or_assign("index", 0);
        Array candidates;
        candidates.push_back(Value(std::move(candidate)));
        Object out;
        out.reserve(3);
        out.insert_or_assign("candidates", Value(std::move(candidates)));
        if (has_usage) {
            Object usage;
            usage.reserve(4);
            usage.insert_or_assign("promptTokenCount", Value::from_u64(prompt));
            usage.insert_or_assign("candidatesTokenCount", Value::from_u64(completion));
            usage.insert_or_assign("totalTokenCount", Value::from_u64(prompt + completion));
            usage.insert_or_assign("cachedContentTokenCount", Value::from_u64(cached));
            out.insert_or_assign("usageMetadata", Value(std::move(usage)));
        }
        out.insert_or_assign("modelVersion", Value(upstream_model));
        return Value(std::move(out));
    }
    case Client::Responses: {
        Array output;
        output.reserve(calls.size() + 1);
        if (!text.empty()) {
            Object part;
            part.reserve(3);
            part.insert_or_assign("type", "output_text");
            part.insert_or_assign("text", Value(std::move(text)));
            part.insert_or_assign("annotations", Value::array());
            Array parts;
            parts.push_back(Value(std::move(part)));
            Object item;
            item.reserve(5);
            item.insert_or_assign("id", Value(synthetic_id("msg")));
            item.insert_or_assign("type", "message");
            item.insert_or_assign("role", "assistant");
            item.insert_or_assign("status", "completed");
            item.insert_or_assign("content", Value(std::move(parts)));
            output.push_back(Value(std::move(item)));
        }
        for (ClientCall& c : calls) {
            Object item;
            item.reserve(6);
            item.insert_or_assign("id", Value(synthetic_id("fc")));
            item.insert_or_assign("type", "function_call");
            item.insert_or_assign("call_id", std::move(c.id));
            item.insert_or_assign("name", std::move(c.name));
            item.insert_or_assign("arguments", *c.arguments_text);
            item.insert_or_assign("status", "completed");
            output.push_back(Value(std::move(item)));
        }
        auto now = std::chrono::system_clock::now().time_since_epoch();
        Object out;
        out.reserve(9);
        out.insert_or_assign("id", Value(synthetic_id("resp")));
        out.insert_or_assign("object", "response");
        out.insert_or_assign("created_at",
                             Value::from_i64(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
        out.insert_or_assign("status", length ? "incomplete" : "completed");
        out.insert_or_assign("model", Value(upstream_model));
        out.insert_or_assign("output", Value(std::move(output)));
        if (has_usage) {
            Object details;
            details.reserve(2);
            details.insert_or_assign("cached_tokens", Value::from_u64(cached));
            details.insert_or_assign("cache_write_tokens", Value::from_u64(cache_write));
            Object usage;
            usage.reserve(4);
            usage.insert_or_assign("input_tokens", Value::from_u64(prompt));
            usage.insert_or_assign("output_tokens", Value::from_u64(completion));
            usage.insert_or_assign("total_tokens", Value::from_u64(prompt + completion));
            usage.insert_or_assign("input_tokens_details", Value(std::move(details)));
            out.insert_or_assign("usage", Value(std::move(usage)));
        }
        out.insert_or_assign("error", Value());
        out.insert_or_assign("incomplete_details",
                             length ? Value(Object{{"reason", Value("max_output_tokens")}}) : Value());
        return Value(std::move(out));
    }
    }
    return fail(unsupported_conversion_error());
}

Result<Value> convert_response(std::string_view client_dialect, std::string_view provider_dialect,
                               const Value& answer, std::string_view upstream_model,
                               const std::optional<AnswerUsage>& usage) {
    Value hub = TRY(provider_response_to_hub(provider_dialect, answer, usage));
    return hub_to_client_response(client_dialect, hub, upstream_model);
}

}  // namespace kavex::dialect
