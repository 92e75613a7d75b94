#include "app/ops.hpp"

#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace kavex::app {

std::optional<std::string> local_provider_id_if(bool flag) {
    if (!flag) return std::nullopt;
    return std::string("kavex_local");
}

std::optional<std::string> models_catalog_text(bool flag, const std::vector<std::string>& models) {
    if (!flag) return std::nullopt;
    json::Array list;
    for (const auto& m : models) list.emplace_back(m);
    json::Object o;
    o.insert_or_assign("models", json::Value(std::move(list)));
    return json::compact_text(json::Value(std::move(o)));
}

std::optional<std::string> hash_optional_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return sha256_hex(*text);
}

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
    if (!text || trim_unicode_space(*text).empty()) return std::nullopt;
    return text;
}

json::Value or_box_value(std::optional<json::Value> list, json::Value value) {
    if (list) return std::move(*list);
    json::Array a;
    a.push_back(std::move(value));
    return json::Value(std::move(a));
}

Result<std::string> utf8_string_from_bytes(std::string_view bytes, std::string_view message) {
    if (!json::valid_utf8(bytes)) return fail(ErrorCode::CONFIG_AMBIGUOUS, std::string(message));
    return std::string(bytes);
}

bool is_local_provider_tag(const json::Value& v) { return v.as_str() == "local_provider" && v.is_string(); }

bool find_stack_value(std::string_view kind) { return kind == "stack"; }

std::optional<std::int64_t> parse_ready_prefixed_int(std::string_view text) {
    if (text.starts_with("ready:")) text.remove_prefix(6);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (UINT64_MAX - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
    }
    constexpr auto limit = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > limit + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

bool ascii_eq_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_html_content_type(std::string_view content_type) { return content_type.find("text/html") != std::string_view::npos; }

bool credential_ref_differs(const std::optional<settings::CredentialRef>& a,
                            const std::optional<settings::CredentialRef>& b) {
    if (a.has_value() != b.has_value()) return true;
    if (!a) return false;
    return a->source != b->source || a->issuer != b->issuer || a->subject != b->subject;
}

bool paths_differ(const std::optional<std::filesystem::path>& a, const std::filesystem::path& b) {
    if (!a) return true;
    // Component by component: "a/./b" and a trailing "/" name the same folder.
    return !paths_equal(*a, b);
}

bool stored_value_differs(const std::optional<std::string>& stored, const std::optional<std::string>& expected) {
    if (!expected) return false;
    return !stored || *stored != *expected;
}

std::string take_release_notes(std::string_view notes) { return take_chars(notes, 6000); }

std::optional<SecretString> lookup_string_key(const KeyCacheMap& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace kavex::app
