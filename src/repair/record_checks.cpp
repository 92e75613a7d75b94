/*
 * Screens JSON records without changing them or keeping anything between calls. The duplicate
 * check walks raw text through the shared JSON reader with its own stack of open containers, so
 * deep input costs heap and not call stack. The other checks look at an already parsed value or
 * scan characters directly. The number scan does no parsing, so it relies on getting valid JSON.
 */
#include "repair/record_checks.hpp"

#include <algorithm>
#include <set>

#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace kavex::repair {

std::string duplicate_json_member_failure(std::string_view bytes) {
    json::Reader r(bytes);
    struct Frame {
        bool object;
        bool first = true;
        std::set<std::string, std::less<>> names;
    };
    // One frame for each container still open, the innermost last. Names live in the frame, so
    // {"a":1,"b":{"a":2}} passes: the inner "a" goes into a set of its own.
    std::vector<Frame> stack;
    // Opens a container or skips a scalar; the failure text, or empty.
    auto start_value = [&]() -> json::Expected<void> {
        const int b = r.skip_ws();
        if (b == '{' || b == '[') {
            TRY(r.enter());
            r.eat();
            stack.push_back(Frame{b == '{'});
            return {};
        }
        return r.skip_value();
    };
    auto walk = [&]() -> json::Expected<void> {
        TRY(start_value());
        while (!stack.empty()) {
            // Taken anew in each round, since the push_back in start_value may move the frames.
            Frame& top = stack.back();
            if (top.object) {
                const bool more = TRY(r.next_member(top.first));
                if (!more) {
                    r.leave();
                    stack.pop_back();
                    TRY(r.end_object());
                    continue;
                }
                const std::string_view name = TRY(r.read_str());
                if (!top.names.emplace(name).second) return std::unexpected(r.error("duplicate JSON member"));
                TRY(r.expect_colon());
            } else {
                const bool more = TRY(r.next_element(top.first));
                if (!more) {
                    r.leave();
                    stack.pop_back();
                    TRY(r.end_array());
                    continue;
                }
            }
            TRY(start_value());
        }
        // The stack empties after the first complete value; a second one behind it fails here.
        return r.finish();
    };
    auto done = walk();
    if (done) return {};
    // Empty text means success to the caller, so an error without a message is given one.
    return done.error().message.empty() ? std::string("invalid JSON") : done.error().message;
}

bool tool_call_id_missing(const json::Value& payload) {
    const auto* object = payload.if_object();
    if (!object) return false;
    const auto* type = object->find("type");
    const auto* type_text = type ? type->if_string() : nullptr;
    if (!type_text) return false;
    const std::string_view t = *type_text;
    if (t != "function_call" && t != "custom_tool_call" && t != "function_call_output" &&
        t != "custom_tool_call_output")
        return false;
    const auto* call_id = object->find("call_id");
    const auto* id_text = call_id ? call_id->if_string() : nullptr;
    return !id_text || trim_unicode_space(*id_text).empty();
}

bool has_unlisted_member(const json::Object& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& [name, value] : object)
        if (std::find(allowed.begin(), allowed.end(), name.view()) == allowed.end()) return true;
    return false;
}

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::vector<std::string_view> number_lexemes(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // The character after a backslash is skipped unseen, so the \" in "1e5 \"2" does not
            // end the string and the 2 is not taken for a number.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = i;
            // A run starts at a minus or a digit, so the e of true is passed by; once begun it
            // also takes point, sign and exponent, which keeps -0.50 whole.
            while (i < text.size() && (text[i] == '-' || text[i] == '+' || text[i] == '.' || text[i] == 'e' ||
                                       text[i] == 'E' || (text[i] >= '0' && text[i] <= '9')))
                ++i;
            out.push_back(text.substr(start, i - start));
            continue;
        }
        ++i;
    }
    return out;
}

}  // namespace kavex::repair
