// The hub request walked into the body of a Responses, Anthropic Messages or
// Gemini provider; a Chat Completions provider takes the hub itself.
#include <map>

#include "dialect/dialect.hpp"
#include "dialect/internal.hpp"

namespace kavex::dialect {

using namespace detail;

namespace {

enum class Target { Responses, Anthropic, Gemini };

// A tool call of the message being walked, checked.
struct WalkedCall {
    const Value* id;
    const Value* name;
    const Value* arguments;  // the hub's text
};

Object object_with(std::initializer_list<Object::Member> members) { return Object(members); }

class Walk {
public:
    Walk(Target target, const Value& hub) : target_(target), hub_(hub) {}

    Result<Value> run(std::string_view model) {
        const Array* messages = hub_["messages"].if_array();
        if (!messages) return fail(unsupported_conversion_error());
        items_.reserve(messages->size());
        for (const Value& message : *messages) TRY(walk_message(message));
        return body(model);
    }

private:
    Status walk_message(const Value& message) {
        const auto* role = message["role"].if_string();
        if (!role) return fail(unsupported_conversion_error());
        if (*role == "tool") return tool_result(message);
        if (*role == "system" || *role == "developer") {
            system_texts_.push_back(TRY(content_to_text(message["content"])));
            return {};
        }
        if (*role != "user" && *role != "assistant") return fail(unsupported_conversion_error());
        const bool assistant = *role == "assistant";

        Array parts;
        const Value& content = message["content"];
        if (content.is_string()) {
            TRY(add_part(parts, text_part(content), assistant));
        } else if (const Array* list = content.if_array()) {
            parts.reserve(list->size());
            for (const Value& part : *list) TRY(add_part(parts, part, assistant));
        } else if (!content.is_null()) {
            return fail(unsupported_conversion_error());
        }

        std::vector<WalkedCall> calls;
        if (const Value* tool_calls = message.get("tool_calls")) {
            const Array* list = tool_calls->if_array();
            if (!list) return fail(unsupported_conversion_error());
            calls.reserve(list->size());
            for (const Value& call : *list) {
                const Value* id = call.get("id");
                if (!id || !id->is_string()) return fail(unsupported_conversion_error());
                const Value& function = call["function"];
                const Value* name = function.get("name");
                if (!name || !name->is_string()) return fail(unsupported_conversion_error());
                tool_names_[*id->if_string()] = *name->if_string();
                const Value* arguments = function.get("arguments");
                if (!arguments || !arguments->is_string()) return fail(unsupported_conversion_error());
                std::optional<Value> parsed = parse_one_value(*arguments->if_string());
                if (!parsed) return fail(unsupported_conversion_error());
                calls.push_back({id, name, arguments});
                tool_call_part(parts, *id, *name, std::move(*parsed));
            }
        }

        if (!parts.empty()) items_.push_back(message_item(*role, std::move(parts)));
        if (target_ == Target::Responses) {
            for (const WalkedCall& c : calls) {
                Object item;
                item.reserve(4);
                item.insert_or_assign("type", "function_call");
                item.insert_or_assign("call_id", *c.id);
                item.insert_or_assign("name", *c.name);
                item.insert_or_assign("arguments", *c.arguments);
                items_.push_back(Value(std::move(item)));
            }
        }
        return {};
    }

    Status tool_result(const Value& message) {
        const Value* id = message.get("tool_call_id");
        if (!id || !id->is_string()) return fail(unsupported_conversion_error());
        std::string text = TRY(content_to_text(message["content"]));
        switch (target_) {
        case Target::Responses: {
            Object item;
            item.reserve(3);
            item.insert_or_assign("type", "function_call_output");
            item.insert_or_assign("call_id", *id);
            item.insert_or_assign("output", Value(std::move(text)));
            items_.push_back(Value(std::move(item)));
            break;
        }
        case Target::Anthropic: {
            Object block;
            block.reserve(3);
            block.insert_or_assign("type", "tool_result");
            block.insert_or_assign("tool_use_id", *id);
            block.insert_or_assign("content", Value(std::move(text)));
            Array content;
            content.push_back(Value(std::move(block)));
            items_.push_back(message_item("user", std::move(content)));
            break;
        }
        case Target::Gemini: {
            // A Gemini response names its function: the call must have come before.
            auto name = tool_names_.find(*id->if_string());
            if (name == tool_names_.end()) return fail(unsupported_conversion_error());
            std::optional<Value> response = parse_one_value(text);
            if (!response) response = Value(object_with({{"result", Value(std::move(text))}}));
            Object inner;
            inner.reserve(3);
            inner.insert_or_assign("id", *id);
            inner.insert_or_assign("name", Value(name->second));
            inner.insert_or_assign("response", std::move(*response));
            Array parts;
            parts.push_back(Value(object_with({{"functionResponse", Value(std::move(inner))}})));
            items_.push_back(message_item("user", std::move(parts)));
            break;
        }
        }
        return {};
    }

    Status add_part(Array& parts, const Value& part, bool assistant) {
        const auto* type = part["type"].if_string();
        if (!type) return fail(unsupported_conversion_error());
        if (*type == "text") {
            parts.push_back(TRY(text_part_for(part, assistant)));
        } else if (*type == "image_url") {
            parts.push_back(TRY(image_part_for(part, assistant)));
        } else {
            return fail(unsupported_conversion_error());
        }
        return {};
    }

    Result<Value> text_part_for(const Value& part, bool assistant) {
        switch (target_) {
        case Target::Responses: {
            const Value* text = part.get("text");
            if (!text || !text->is_string()) return fail(unsupported_conversion_error());
            Object p;
            p.reserve(2);
            p.insert_or_assign("type", assistant ? "output_text" : "input_text");
            p.insert_or_assign("text", *text);
            return Value(std::move(p));
        }
        case Target::Anthropic:
            return part;
        case Target::Gemini: {
            const Value* text = part.get("text");
            if (!text || !text->is_string()) return fail(unsupported_conversion_error());
            return Value(object_with({{"text", *text}}));
        }
        }
        return fail(unsupported_conversion_error());
    }

    Result<Value> image_part_for(const Value& part, bool assistant) {
        switch (target_) {
        case Target::Responses: {
            const Value* url = json::pointer(part, "/image_url/url");
            if (assistant || !url) return fail(unsupported_conversion_error());
            Object p;
            p.reserve(2);
            p.insert_or_assign("type", "input_image");
            p.insert_or_assign("image_url", *url);
            return Value(std::move(p));
        }
        case Target::Anthropic: {
            Value source = TRY(split_image_data_url(part));
            Object p;
            p.reserve(2);
            p.insert_or_assign("type", "image");
            p.insert_or_assign("source", std::move(source));
            return Value(std::move(p));
        }
        case Target::Gemini: {
            Value source = TRY(split_image_data_url(part));
            Object data;
            data.reserve(2);
            data.insert_or_assign("mimeType", source["media_type"]);
            data.insert_or_assign("data", source["data"]);
            return Value(object_with({{"inlineData", Value(std::move(data))}}));
        }
        }
        return fail(unsupported_conversion_error());
    }

    void tool_call_part(Array& parts, const Value& id, const Value& name, Value arguments) {
        if (target_ == Target::Anthropic) {
            Object block;
            block.reserve(4);
            block.insert_or_assign("type", "tool_use");
            block.insert_or_assign("id", id);
            block.insert_or_assign("name", name);
            block.insert_or_assign("input", std::move(arguments));
            parts.push_back(Value(std::move(block)));
        } else if (target_ == Target::Gemini) {
            Object call;
            call.reserve(3);
            call.insert_or_assign("id", id);
            call.insert_or_assign("name", name);
            call.insert_or_assign("args", std::move(arguments));
            parts.push_back(Value(object_with({{"functionCall", Value(std::move(call))}})));
        }
    }

    Value message_item(std::string_view role, Array parts) const {
        Object item;
        item.reserve(2);
        if (target_ == Target::Gemini) {
            item.insert_or_assign("role", role == "assistant" ? "model" : "user");
            item.insert_or_assign("parts", Value(std::move(parts)));
        } else {
            item.insert_or_assign("role", Value(role));
            item.insert_or_assign("content", Value(std::move(parts)));
        }
        return Value(std::move(item));
    }

    Result<Value> declaration(const Value& tool) const {
        const Value* function = tool.get("function");
        if (target_ == Target::Responses) {
            if (!function || function->is_null()) return Value(object_with({{"type", Value("function")}}));
            const Object* f = function->if_object();
            // A definition that is no object cannot be declared.
            if (!f) return fail(unsupported_conversion_error());
            Object d = *f;
            d.insert_or_assign("type", "function");
            return Value(std::move(d));
        }
        static const Value kNone;
        const Value& f = function ? *function : kNone;
        const Value* name = f.get("name");
        if (!name || !name->is_string()) return fail(unsupported_conversion_error());
        Object d;
        d.reserve(3);
        d.insert_or_assign("name", *name);
        const Value* description = f.get("description");
        d.insert_or_assign("description", description ? *description : Value(""));
        const Value* parameters = f.get("parameters");
        d.insert_or_assign(target_ == Target::Anthropic ? "input_schema" : "parameters",
                           parameters ? *parameters : type_object());
        return Value(std::move(d));
    }

    Result<Value> body(std::string_view model) {
        Object body;
        body.reserve(10);
        const Value* limit = hub_.get("max_completion_tokens");
        if (!limit) limit = hub_.get("max_tokens");
        switch (target_) {
        case Target::Responses:
            body.insert_or_assign("model", Value(model));
            body.insert_or_assign("input", Value(std::move(items_)));
            body.insert_or_assign("stream", false);
            break;
        case Target::Anthropic:
            body.insert_or_assign("model", Value(model));
            body.insert_or_assign("messages", Value(std::move(items_)));
            body.insert_or_assign("max_tokens", limit ? *limit : Value(8192));
            body.insert_or_assign("stream", false);
            break;
        case Target::Gemini:
            body.insert_or_assign("contents", Value(std::move(items_)));
            break;
        }

        if (!system_texts_.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < system_texts_.size(); ++i) {
                if (i) joined += "\n\n";
                joined += system_texts_[i];
            }
            switch (target_) {
            case Target::Responses: body.insert_or_assign("instructions", Value(std::move(joined))); break;
            case Target::Anthropic: body.insert_or_assign("system", Value(std::move(joined))); break;
            case Target::Gemini: {
                Array parts;
                parts.push_back(Value(object_with({{"text", Value(std::move(joined))}})));
                body.insert_or_assign("systemInstruction", Value(object_with({{"parts", Value(std::move(parts))}})));
                break;
            }
            }
        }

        auto generation = [&](std::string_view key, const Value& v) {
            Value& config = body["generationConfig"];
            config.as_object_mut().insert_or_assign(std::string(key), v);
        };
        for (auto [hub_key, gemini_key] : {std::pair{"temperature", "temperature"}, std::pair{"top_p", "topP"}}) {
            if (const Value* v = hub_.get(hub_key)) {
                if (target_ == Target::Gemini)
                    generation(gemini_key, *v);
                else
                    body.insert_or_assign(hub_key, *v);
            }
        }
        if (limit) {
            if (target_ == Target::Responses) body.insert_or_assign("max_output_tokens", *limit);
            if (target_ == Target::Gemini) generation("maxOutputTokens", *limit);
        }

        if (const Value* tools = hub_.get("tools")) {
            const Array* list = tools->if_array();
            if (!list) return fail(unsupported_conversion_error());
            Array declarations;
            declarations.reserve(list->size());
            for (const Value& tool : *list) declarations.push_back(TRY(declaration(tool)));
            if (target_ == Target::Gemini) {
                Array wrapper;
                wrapper.push_back(Value(object_with({{"functionDeclarations", Value(std::move(declarations))}})));
                body.insert_or_assign("tools", Value(std::move(wrapper)));
            } else {
                body.insert_or_assign("tools", Value(std::move(declarations)));
            }
        }

        if (const Value* choice = hub_.get("tool_choice")) {
            const auto* text = choice->if_string();
            const Value* named = json::pointer(*choice, "/function/name");
            const auto* name = named ? named->if_string() : nullptr;
            switch (target_) {
            case Target::Responses:
                if (name)
                    body.insert_or_assign("tool_choice",
                                          Value(object_with({{"type", Value("function")}, {"name", Value(*name)}})));
                else
                    body.insert_or_assign("tool_choice", *choice);
                break;
            case Target::Anthropic: {
                Value out;
                if (text && *text == "auto")
                    out = Value(object_with({{"type", Value("auto")}}));
                else if (text && *text == "none")
                    out = Value(object_with({{"type", Value("none")}}));
                else if (text && *text == "required")
                    out = Value(object_with({{"type", Value("any")}}));
                else if (name)
                    out = Value(object_with({{"type", Value("tool")}, {"name", Value(*name)}}));
                else
                    return fail(unsupported_conversion_error());
                body.insert_or_assign("tool_choice", std::move(out));
                break;
            }
            case Target::Gemini: {
                const char* mode = text && *text == "auto" ? "AUTO" : text && *text == "none" ? "NONE" : "ANY";
                Object config{{"mode", Value(mode)}};
                if (name) {
                    Array names;
                    names.push_back(Value(*name));
                    config.insert_or_assign("allowedFunctionNames", Value(std::move(names)));
                }
                body.insert_or_assign("toolConfig",
                                      Value(object_with({{"functionCallingConfig", Value(std::move(config))}})));
                break;
            }
            }
        }

        // An output format the provider's dialect cannot express is refused. The
        // reasoning effort is a plain setting without a counterpart there: dropped.
        if (hub_.get("response_format")) return fail(unsupported_conversion_error());
        return Value(std::move(body));
    }

    Target target_;
    const Value& hub_;
    Array items_;
    std::vector<std::string> system_texts_;
    std::map<std::string, std::string, std::less<>> tool_names_;
};

}  // namespace

Result<Value> hub_to_provider_request(std::string_view target, const Value& hub, std::string_view model) {
    if (target == kChat) {
        Value body = hub;
        Object& obj = body.as_object_mut();
        obj.insert_or_assign("model", Value(model));
        obj.insert_or_assign("stream", false);
        return body;
    }
    Target t;
    if (target == kResponses)
        t = Target::Responses;
    else if (target == kAnthropic)
        t = Target::Anthropic;
    else if (target == kGemini)
        t = Target::Gemini;
    else
        return fail(unsupported_conversion_error());
    return Walk(t, hub).run(model);
}

Result<Value> split_image_data_url(const Value& part) {
    const Value* url_value = json::pointer(part, "/image_url/url");
    if (!url_value || !url_value->is_string()) return fail(unsupported_conversion_error());
    std::string_view url = *url_value->if_string();
    if (url.size() < 5 || !url.starts_with("data:")) return fail(unsupported_conversion_error());
    std::string_view rest = url.substr(5);
    auto marker = rest.find(";base64,");
    if (marker == std::string_view::npos) return fail(unsupported_conversion_error());
    std::string_view media = rest.substr(0, marker);
    if (media != "image/jpeg" && media != "image/png" && media != "image/gif" && media != "image/webp")
        return fail(unsupported_conversion_error());
    Object source;
    source.reserve(3);
    source.insert_or_assign("type", "base64");
    source.insert_or_assign("media_type", Value(media));
    source.insert_or_assign("data", Value(rest.substr(marker + 8)));
    return Value(std::move(source));
}

}  // namespace kavex::dialect
