/*
 * Reads YAML text whose root is a mapping and replaces one top-level section of it.
 * replace_yaml_section finds the old lines with find_yaml_section, emits the new section by
 * itself, joins it with the untouched text around it, then parses the result and returns it only
 * if it equals the wanted document. Failures of the parser, the emitter and the checks here all
 * become the caller's message.
 */
#include "core/yaml/section.hpp"

#include "core/text.hpp"
#include "core/yaml/document.hpp"
#include "core/yaml/emit.hpp"
#include "platform/text_units.hpp"

namespace kavex::yaml {

namespace {

KavexError refusal(std::string_view message) { return new_error(ErrorCode::CONFIG_AMBIGUOUS, std::string(message)); }

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool blank(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size())
        if (!is_space(utf8_next(s, i))) return false;
    return true;
}

// The text trimmed of white space at both ends.
std::string_view trimmed(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        if (!is_space(utf8_next(s, next))) break;
        start = next;
    }
    std::size_t end = s.size();
    // Steps back over continuation bytes to the start of the last character before decoding it:
    // for U+00A0, bytes C2 A0, from A0 to C2.
    while (end > start) {
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
        std::size_t probe = back;
        if (!is_space(utf8_next(s, probe))) break;
        end = back;
    }
    return s.substr(start, end - start);
}

// The root of one parsed document: a mapping, or the empty mapping for null.
Result<Value> root_mapping(std::string_view text, std::string_view message) {
    auto v = read_value(text);
    if (!v) return std::unexpected(refusal(message));
    const Value& root = v->untagged();
    if (root.is_null()) return Value::mapping();
    if (!root.is_mapping()) return std::unexpected(refusal(message));
    return root;
}

}  // namespace

Result<Value> read_yaml_document(std::string_view text, std::string_view message) {
    if (text.find('\t') != std::string_view::npos) return std::unexpected(refusal(message));
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        // Trimming comes first, so an indented "---" inside a block scalar is refused as well.
        std::string_view line = trimmed(text.substr(at, end - at));
        if (line == "---" || line == "...") return std::unexpected(refusal(message));
        at = end;
    }
    if (blank(text)) return Value::mapping();
    return root_mapping(text, message);
}

Result<Value> read_recorded_yaml(const std::optional<std::string>& content, std::string_view message) {
    if (!content) return Value::mapping();
    // Checked before blank, which decodes the bytes. Tabs and marker lines are not looked for
    // here, unlike in read_yaml_document.
    if (!platform::is_valid_utf8(*content)) return std::unexpected(refusal(message));
    if (blank(*content)) return Value::mapping();
    return root_mapping(*content, message);
}

// Lines that start with white space, "#" or "-" neither open nor close a section, so comments and
// items written at column 0 stay with the key above them. With key "k" and the lines "a: 1", "k:",
// "  x: 2", "b: 3", the range is bytes 5 to 15, `end` being the start of "b".
Result<std::optional<SectionRange>> find_yaml_section(std::string_view text, std::string_view key, SectionMode mode,
                                                      std::string_view message) {
    std::optional<SectionRange> found;
    bool open = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(at, end - at);
        std::size_t first = 0;
        const bool starts_blank = is_space(utf8_next(line, first));
        if (!starts_blank && line[0] != '#' && line[0] != '-' && !blank(line)) {
            auto colon = line.find(':');
            // The raw text before the first colon is compared, so a key written in quotes does not
            // match.
            const bool matches = colon != std::string_view::npos && line.substr(0, colon) == key;
            if (matches) {
                if (found) return std::unexpected(refusal(message));
                // A write wants the value on the lines below: "k: 1" is refused, while a restore
                // accepts it.
                if (mode == SectionMode::Write && !blank(line.substr(colon + 1))) return std::unexpected(refusal(message));
                found = SectionRange{at, text.size()};
                open = true;
            } else if (open) {
                found->end = at;
                open = false;
            }
        }
        at = end;
    }
    return found;
}

Result<std::string> replace_yaml_section(std::string_view text, std::string_view key, const Value& document,
                                         SectionMode mode, std::string_view message) {
    auto range = find_yaml_section(text, key, mode, message);
    if (!range) return std::unexpected(range.error());
    std::string section;
    // A document without the key means removal in a restore: `section` stays empty and the old
    // lines vanish. A write refuses it.
    if (const Value* v = document.untagged().find(key)) {
        Value single = Value::mapping();
        single.set(key, *v);
        auto emitted = emit_document(single);
        if (!emitted) return std::unexpected(refusal(message));
        section = std::move(*emitted);
    } else if (mode == SectionMode::Write) {
        return std::unexpected(refusal(message));
    }
    std::string out;
    if (*range) {
        std::string_view old = text.substr((*range)->start, (*range)->end - (*range)->start);
        // A plain byte search, so one of these characters inside a quoted string refuses the
        // section as well.
        if (old.find_first_of("#&*!{}") != std::string_view::npos) return std::unexpected(refusal(message));
        out.append(text.substr(0, (*range)->start));
        out.append(section);
        out.append(text.substr((*range)->end));
    } else {
        if (mode == SectionMode::Restore) return std::unexpected(refusal(message));
        out.append(text);
        // Without this the new key would join an unfinished last line.
        if (!out.empty() && out.back() != '\n') out += '\n';
        out.append(section);
    }
    Result<Value> back = mode == SectionMode::Write ? root_mapping(out, message)
                                                    : read_recorded_yaml(std::optional<std::string>(out), message);
    if (!back) return std::unexpected(back.error());
    // Blank or null reads as the empty mapping in both modes.
    const Value& want = document.untagged();
    // Entry order does not count in this comparison, so a section appended at the end still
    // matches a document that lists it elsewhere.
    if (!(*back == want)) return std::unexpected(refusal(message));
    return out;
}

}  // namespace kavex::yaml
