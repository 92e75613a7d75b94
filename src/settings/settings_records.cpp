/*
 * Supplies what the settings records need beyond their JSON declarations: defaults, the provider
 * dialect rule, and the readers and writers. Text comes out either in declaration order or, for
 * the settings file, from a value tree whose keys are sorted at every depth before printing. The
 * search for a vault handle walks the same kind of tree, so it needs no list of fields.
 */
#include "settings/settings_records.hpp"

#include <algorithm>
#include <iterator>

namespace kavex::settings {

Status validate_max_threads(const CodexMultiAgent& multi_agent) {
    if (multi_agent.max_threads == 0)
        return fail(refusal_error("子智能体数量必须是大于 0 的整数。", RefusalReason::input_invalid));
    return {};
}

// A plain NotifySettings{} is disabled with threshold 0, so first-run values must come from here.
NotifySettings default_notify_settings() {
    NotifySettings n;
    n.threshold_raw_units = 2500000;
    n.enabled = true;
    return n;
}

// The view may point into `provider`, so it must not outlive that record or a change to its
// api_format.
std::string_view local_provider_api_format(const LocalProvider& provider) {
    if (!provider.api_format.empty()) return provider.api_format;
    if (provider.agent == "codex") return "openai_responses";
    if (provider.agent == "claude") return "anthropic";
    if (provider.agent == "gemini") return "gemini_native";
    return "openai_chat";
}

std::string default_theme() { return "light"; }

json::Expected<Settings> parse_settings_json(std::string_view bytes) { return json::parse_text<Settings>(bytes); }

// None of the settings records holds a path, so their writers cannot fail.
std::string settings_to_pretty_json(const Settings& settings) { return json::to_pretty(settings).value(); }
std::string settings_to_compact_json(const Settings& settings) { return json::to_compact(settings).value(); }
json::Value settings_to_value(const Settings& settings) { return json::to_value(settings).value(); }

json::Value sort_json_keys(json::Value value) {
    if (auto* a = value.if_array()) {
        for (auto& e : *a) e = sort_json_keys(std::move(e));
        return value;
    }
    auto* o = value.if_object();
    if (!o) return value;
    // Keys within one object are distinct, so the byte order is total.
    std::vector<json::Object::Member> members(std::make_move_iterator(o->begin()), std::make_move_iterator(o->end()));
    // Byte order puts "Z" before "a". Sorting has to precede the inserts below, which fix the
    // member order of the result.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Object sorted;
    sorted.reserve(members.size());
    for (auto& [k, v] : members) sorted.insert_or_assign(std::move(k), sort_json_keys(std::move(v)));
    return json::Value(std::move(sorted));
}

std::string settings_file_text(const Settings& settings) {
    return json::pretty_text(sort_json_keys(settings_to_value(settings)));
}

namespace {

// Only values are compared, not member names, and only as whole strings: "key-1" is not found in
// "key-12".
bool holds_text(const json::Value& value, std::string_view text) {
    if (const auto* s = value.if_string()) return s->view() == text;
    if (const json::Object* o = value.if_object())
        for (const auto& [_, member] : *o)
            if (holds_text(member, text)) return true;
    if (const json::Array* a = value.if_array())
        for (const json::Value& element : *a)
            if (holds_text(element, text)) return true;
    return false;
}

}  // namespace

// Any equal text counts, whichever field holds it, and an empty handle matches any empty text
// field.
bool settings_name_entry(const Settings& settings, std::string_view handle) {
    return holds_text(settings_to_value(settings), handle);
}

}  // namespace kavex::settings
