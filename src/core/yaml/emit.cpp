/*
 * Turns Value trees into block YAML text. Each entry point that can fail runs a fresh Emitter and
 * hands over its buffer only when the whole walk succeeded. In that walk, mapping and sequence
 * write keys and dashes and call after for what follows; after_inner then puts a scalar on the
 * same line or goes back into mapping or sequence two columns deeper. Strings go through
 * emit_string, which picks the bare or the double-quoted form.
 */
#include "core/yaml/emit.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/text.hpp"

namespace kavex::yaml {

namespace {

KavexError emit_error(std::string why) { return new_error(ErrorCode::CONFIG_AMBIGUOUS, "YAML: " + std::move(why)); }

bool equals_lower(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Whether a string may be written plain: it must read back as this string under
// the core schema and under the older YAML rules many clients still read with.
bool plain_safe(std::string_view s) {
    // An empty plain scalar reads as null.
    if (s.empty()) return false;
    const char c = s.front();
    // Indicators, and anything a number or a date begins with.
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`=~+.0123456789 ").find(c) != std::string_view::npos) return false;
    if (s.back() == ' ' || s.back() == ':') return false;
    // Compared without case and wider than resolve_plain_scalar, for which "yes" is a string:
    // older readers take such words for booleans.
    for (std::string_view word : {"y", "n", "yes", "no", "on", "off", "true", "false", "null"})
        if (equals_lower(s, word)) return false;
    // The merge key of older YAML; "<" is not among the first characters refused above.
    if (s == "<<") return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto u = static_cast<unsigned char>(s[i]);
        if (u < 0x20 || u == 0x7f) return false;
        if (u == 0xc2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0x85 ||
                                              static_cast<unsigned char>(s[i + 1]) == 0xa0))
            return false;  // NEL, no-break space
        if (u == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
            return false;  // line and paragraph separators
        if (u == 0xef && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xbb &&
            static_cast<unsigned char>(s[i + 2]) == 0xbf)
            return false;  // byte-order mark
        // ":" and "#" matter here only beside a space: "a:b" and "a#b" stay plain, "a: b" and "a
        // #b" are quoted.
        if (s[i] == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
        if (s[i] == '#' && i > 0 && s[i - 1] == ' ') return false;
    }
    // Ties the writer to the reader: whatever resolve_plain_scalar takes for another kind is
    // quoted even if no rule above names it.
    return resolve_plain_scalar(s).is_string();
}

// ASCII goes byte by byte, the rest by code point; the loop relies on utf8_next moving `i` past
// what it decodes.
std::string double_quoted(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const auto u = static_cast<unsigned char>(s[i]);
        if (u < 0x80) {
            switch (s[i]) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02X}", u);
                    else out += s[i];
            }
            ++i;
            continue;
        }
        // The start is kept so that a character without an escape is copied as its own bytes.
        // U+00A0 goes that way too, though plain_safe refuses to write it bare.
        std::size_t at = i;
        const char32_t cp = utf8_next(s, i);
        if (cp == 0x85) out += "\\N";
        else if (cp == 0x2028) out += "\\L";
        else if (cp == 0x2029) out += "\\P";
        else if (cp == 0xFEFF || (cp >= 0x80 && cp < 0xA0)) out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        else out.append(s.substr(at, i - at));
    }
    out += '"';
    return out;
}

std::string float_text(double d) {
    // fmt would print "nan" and "inf", which read back as strings.
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    std::string t = fmt::format("{}", d);
    // Keeps the kind: 3.0 is formatted as "3", which would read back as an Int, so it becomes
    // "3.0"; "1e+20" already reads as a float.
    if (t.find_first_of(".eE") == std::string::npos) t += ".0";
    return t;
}

// The characters a tag may carry as they are; the reader decodes "%XX", so
// every other byte (a control character, "!", "%" itself, flow indicators,
// anything beyond ASCII) is written that way and reads back the same.
std::string tag_escaped(std::string_view text) {
    static constexpr std::string_view kKept = "-_;/?:@&=+$.~*'()";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            kKept.find(static_cast<char>(c)) != std::string_view::npos)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Order counts: under the lone "!" test, the brackets of "!<x:y>" would be escaped. A tag with no
// "!" in front is wrapped, so "x:y" becomes "!<x:y>", while "!a b" becomes "!a%20b".
std::string tag_text(std::string_view tag) {
    // Tags read from files come back in their short form already: "!!x",
    // "!x" or "!<uri>"; only what follows the handle is escaped.
    if (tag.starts_with("!<") && tag.ends_with(">") && tag.size() >= 3)
        return "!<" + tag_escaped(tag.substr(2, tag.size() - 3)) + ">";
    if (tag.starts_with("!!")) return "!!" + tag_escaped(tag.substr(2));
    if (tag.starts_with("!")) return "!" + tag_escaped(tag.substr(1));
    return "!<" + tag_escaped(tag) + ">";
}

// Chooses between one line and several. Empty collections count as one-line values, since block
// style cannot express them, and tags are looked through.
bool is_block(const Value& v) {
    const Value& u = v.untagged();
    return (u.is_mapping() && !u.entries().empty()) || (u.is_sequence() && !u.items().empty());
}

// After a failure `out` holds half-written text and `depth` may stay raised, so a failed Emitter
// must not be used again.
struct Emitter {
    std::string out;
    int depth = 0;

    Status scalar(const Value& v) {
        using Kind = Value::Kind;
        switch (v.kind()) {
            case Kind::Null: out += "null"; return {};
            case Kind::Bool: out += v.as_bool() ? "true" : "false"; return {};
            case Kind::Int:
                out += v.negative() ? std::to_string(v.as_i64()) : std::to_string(v.as_u64());
                return {};
            case Kind::Float: out += float_text(v.as_double()); return {};
            case Kind::String: out += emit_string(v.text()); return {};
            case Kind::Mapping:
                if (!v.entries().empty()) break;
                out += "{}";
                return {};
            case Kind::Sequence:
                if (!v.items().empty()) break;
                out += "[]";
                return {};
            case Kind::Tagged:
                out += tag_text(v.text());
                out += ' ';
                return scalar(v.inner());
            case Kind::Alias: return std::unexpected(emit_error("an alias cannot be written"));
        }
        return std::unexpected(emit_error("a collection cannot stand on one line"));
    }

    Status key(const Value& k) {
        if (is_block(k)) return std::unexpected(emit_error("a collection cannot be a key"));
        return scalar(k);
    }

    // After a key's ":" or an item's "-" standing at `column`.
    Status after(const Value& v, std::size_t column, bool after_dash) {
        // Counts open levels, not siblings: for {a: {b: 1}} it is 1 at the value of "a" and 2 at
        // the value of "b". The root mapping itself is not counted.
        if (++depth > kMaxYamlDepth) return std::unexpected(emit_error("nested too deep"));
        Status s = after_inner(v, column, after_dash);
        --depth;
        return s;
    }

    Status after_inner(const Value& v, std::size_t column, bool after_dash) {
        if (!is_block(v)) {
            out += ' ';
            if (auto s = scalar(v); !s) return s;
            out += '\n';
            return {};
        }
        const Value* body = &v;
        bool broke = false;
        while (body->kind() == Value::Kind::Tagged) {
            out += ' ';
            out += tag_text(body->text());
            body = &body->inner();
            broke = true;
        }
        // Two columns are the width of "- ", so an item's mapping can begin on the dash's line and
        // stay aligned: {a: 1, b: 2} at column 4 gives "- a: 1", then "b: 2" after six spaces.
        // After a key or a tag the block starts on a new line, whose indentation is written here.
        const std::size_t inner = column + 2;
        if (after_dash && !broke) {
            out += ' ';
        } else {
            out += '\n';
            out.append(inner, ' ');
        }
        return body->is_mapping() ? mapping(*body, inner) : sequence(*body, inner);
    }

    // The first entry's indentation is already written by the caller; each entry gets its line
    // feed from after.
    Status mapping(const Value& m, std::size_t column) {
        bool first = true;
        for (const auto& e : m.entries()) {
            if (!first) out.append(column, ' ');
            first = false;
            if (auto s = key(e.key); !s) return s;
            out += ':';
            if (auto s = after(e.value, column, false); !s) return s;
        }
        return {};
    }

    // Nested sequences share a line: [[1, 2]] at column 0 gives "- - 1", then "- 2" after two
    // spaces.
    Status sequence(const Value& seq, std::size_t column) {
        bool first = true;
        for (const auto& item : seq.items()) {
            if (!first) out.append(column, ' ');
            first = false;
            out += '-';
            if (auto s = after(item, column, true); !s) return s;
        }
        return {};
    }
};

}  // namespace

std::string emit_string(std::string_view s) { return plain_safe(s) ? std::string(s) : double_quoted(s); }

Result<std::string> emit_inline(const Value& v) {
    Emitter e;
    if (auto s = e.scalar(v); !s) return std::unexpected(s.error());
    return std::move(e.out);
}

Result<std::string> emit_document(const Value& v) {
    Emitter e;
    const Value& u = v.untagged();
    Status s;
    if (!is_block(v)) {
        s = e.scalar(v);
        e.out += '\n';
    } else {
        const Value* body = &v;
        // The root has no key or dash for a tag to follow, so the tag takes its own line and the
        // body starts at column 0.
        while (body->kind() == Value::Kind::Tagged) {
            e.out += tag_text(body->text()) + "\n";
            body = &body->inner();
        }
        s = u.is_mapping() ? e.mapping(u, 0) : e.sequence(u, 0);
    }
    if (!s) return std::unexpected(s.error());
    return std::move(e.out);
}

Result<std::string> emit_entry(const Value& key, const Value& value, std::size_t column) {
    Emitter e;
    if (auto s = e.key(key); !s) return std::unexpected(s.error());
    e.out += ':';
    if (auto s = e.after(value, column, false); !s) return std::unexpected(s.error());
    return std::move(e.out);
}

Result<std::string> emit_item(const Value& value, std::size_t column) {
    Emitter e;
    e.out += '-';
    if (auto s = e.after(value, column, true); !s) return std::unexpected(s.error());
    return std::move(e.out);
}

// The depth count starts at zero whatever `column` is, so the cap covers levels inside `value`
// only.
Result<std::string> emit_after_indicator(const Value& value, std::size_t column, bool after_dash) {
    Emitter e;
    if (auto s = e.after(value, column, after_dash); !s) return std::unexpected(s.error());
    return std::move(e.out);
}

}  // namespace kavex::yaml
