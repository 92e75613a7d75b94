#include "core/jsonc/document.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/json/writer.hpp"

namespace kavex::jsonc {

namespace {

const json::Value kNullValue;

bool has_line_feed(std::string_view gap) noexcept { return gap.find('\n') != std::string_view::npos; }

// The spaces and tabs right after the last line feed of a gap that has one.
std::string indent_after_last_line_feed(std::string_view gap) {
    std::size_t from = gap.rfind('\n') + 1;
    std::size_t to = from;
    while (to < gap.size() && (gap[to] == ' ' || gap[to] == '\t')) ++to;
    return std::string(gap.substr(from, to - from));
}

bool entry_has_line_feed(const JsoncMember& m) {
    return has_line_feed(m.before_colon) || has_line_feed(m.after_colon) || has_line_feed(m.after_value) ||
           (m.after_comma && has_line_feed(*m.after_comma));
}
bool entry_has_line_feed(const JsoncElement& e) {
    return has_line_feed(e.after_value) || (e.after_comma && has_line_feed(*e.after_comma));
}

// Looks at the container's own gaps only, never into nested values.
template <class Entry>
ContainerLayout detect_layout(std::string_view after_open, const std::vector<Entry>& entries,
                              std::string_view parent_indent) {
    ContainerLayout layout;
    std::optional<std::string> indent;
    if (has_line_feed(after_open)) {
        layout.multiline = true;
        indent = indent_after_last_line_feed(after_open);
    }
    for (const Entry& e : entries) {
        if (layout.multiline && indent) break;  // nothing further can change
        if (entry_has_line_feed(e)) layout.multiline = true;
        if (!indent && e.after_comma && has_line_feed(*e.after_comma))
            indent = indent_after_last_line_feed(*e.after_comma);
    }
    if (!indent || indent->empty()) {
        layout.indent = std::string(parent_indent);
        layout.indent += "  ";
    } else {
        layout.indent = std::move(*indent);
    }
    return layout;
}

// Removes entry m, whose predecessor (when it has one) is prev, keeping the
// gaps around it as the removal rule has them: what stood before a removed
// entry and after its comma stays; its value, and the gap between its value and
// its comma, go.
template <class Entry>
void remove_entry(std::string& after_open, Entry* prev, Entry& m, bool followed) {
    if (followed) {
        if (!prev) {
            after_open += m.after_comma.value_or("");
        } else {
            std::string merged = prev->after_comma.value_or("");
            merged += m.after_comma.value_or("");
            prev->after_comma = std::move(merged);
        }
    } else if (!prev) {
        after_open += m.after_value;
        if (m.after_comma) after_open += *m.after_comma;
    } else if (m.after_comma) {
        std::string merged = prev->after_comma.value_or("");
        merged += *m.after_comma;
        prev->after_comma = std::move(merged);  // the trailing comma stays
    } else {
        prev->after_value += prev->after_comma.value_or("");
        prev->after_value += m.after_value;
        prev->after_comma.reset();  // the new last entry loses its comma
    }
}

// Adds n at the end. A trailing comma moves to the new last entry; without one,
// whatever stood between the last value and the closing bracket (a line
// comment, the line break) now follows n.
template <class Entry>
void append_entry(std::string& after_open, std::vector<Entry>& entries, Entry n, const std::string& prefix) {
    if (entries.empty()) {
        n.after_value = std::move(after_open);
        after_open = prefix;
    } else {
        Entry& last = entries.back();
        if (last.after_comma) {
            n.after_comma = std::move(*last.after_comma);
            last.after_comma = prefix;
        } else {
            n.after_value = std::move(last.after_value);
            last.after_value.clear();
            last.after_comma = prefix;
        }
    }
    entries.push_back(std::move(n));
}

std::string append_prefix(const ContainerLayout& layout, std::string_view newline) {
    if (!layout.multiline) return {};
    std::string prefix(newline);
    prefix += layout.indent;
    return prefix;
}

// Appends only move gaps inside the container and add a newline with the same
// indent, so the layout detected before the first append holds for the rest.

Result<bool> array_walk(JsoncNode& node, const json::Array& old_array, const json::Array& new_array,
                        std::string_view parent_indent, std::string_view newline, int depth) {
    const ContainerLayout layout = detect_array_layout(node, parent_indent);
    auto& elements = node.elements;
    bool changed = false;
    const std::size_t common = std::min({elements.size(), old_array.size(), new_array.size()});
    for (std::size_t i = 0; i < common; ++i)
        changed |= TRY(apply_jsonc_value(elements[i].value, old_array[i], new_array[i], layout.indent, newline,
                                         depth + 1));
    while (elements.size() > new_array.size()) {
        JsoncElement* prev = elements.size() > 1 ? &elements[elements.size() - 2] : nullptr;
        remove_entry(node.after_open, prev, elements.back(), false);
        elements.pop_back();
        changed = true;
    }
    if (elements.size() < new_array.size()) {
        const ContainerLayout append_layout = detect_array_layout(node, parent_indent);
        const std::string prefix = append_prefix(append_layout, newline);
        while (elements.size() < new_array.size()) {
            JsoncElement e;
            e.value = TRY(render_jsonc_fragment(new_array[elements.size()], append_layout.indent, newline, depth + 1));
            append_entry(node.after_open, elements, std::move(e), prefix);
            changed = true;
        }
    }
    return changed;
}

Result<bool> object_walk(JsoncNode& node, const json::Object& old_object, const json::Object& new_object,
                         std::string_view parent_indent, std::string_view newline, int depth) {
    const ContainerLayout layout = detect_object_layout(node, parent_indent);
    auto& members = node.members;
    const std::size_t count = members.size();
    // Walks the members in place: [0, kept) stay, members[r] is the one at hand.
    // Removing one by one from the middle would make large objects quadratic.
    std::size_t kept = 0;
    bool changed = false;
    std::unordered_set<std::string> seen;
    auto refuse_at = [&](std::size_t r) {
        // Close the gap left by removals so the tree stays whole for the caller.
        std::move(members.begin() + static_cast<std::ptrdiff_t>(r), members.end(),
                  members.begin() + static_cast<std::ptrdiff_t>(kept));
        members.resize(kept + (count - r));
    };
    for (std::size_t r = 0; r < count; ++r) {
        JsoncMember& m = members[r];
        auto name = decode_jsonc_key(m.name);
        if (!name) {
            refuse_at(r);
            return std::unexpected(std::move(name).error());
        }
        const json::Value* wanted = new_object.find(*name);
        if (!wanted) {
            remove_entry(node.after_open, kept ? &members[kept - 1] : nullptr, m, r + 1 < count);
            changed = true;
            continue;
        }
        const json::Value* was = old_object.find(*name);
        if (!seen.insert(*name).second) {
            // The text gives the name twice: only an unchanged value can stay.
            if (!was || !(*was == *wanted)) {
                refuse_at(r);
                return jsonc_invalid();
            }
        } else {
            auto applied = apply_jsonc_value(m.value, was ? *was : kNullValue, *wanted, layout.indent, newline,
                                             depth + 1);
            if (!applied) {
                refuse_at(r);
                return std::unexpected(std::move(applied).error());
            }
            changed |= *applied;
        }
        if (kept != r) members[kept] = std::move(m);
        ++kept;
    }
    members.resize(kept);

    std::optional<ContainerLayout> append_layout;
    std::string prefix;
    for (const auto& [name, value] : new_object) {
        if (seen.contains(name)) continue;
        if (!append_layout) {
            append_layout = detect_object_layout(node, parent_indent);
            prefix = append_prefix(*append_layout, newline);
        }
        JsoncMember m;
        JsoncNode name_node = TRY(render_jsonc_fragment(json::Value(name), "", newline, depth + 1));
        m.name = std::move(name_node.text);
        m.value = TRY(render_jsonc_fragment(value, append_layout->indent, newline, depth + 1));
        m.after_colon.push_back(' ');
        append_entry(node.after_open, members, std::move(m), prefix);
        changed = true;
    }
    return changed;
}

}  // namespace

ContainerLayout detect_object_layout(const JsoncNode& object, std::string_view parent_indent) {
    return detect_layout(object.after_open, object.members, parent_indent);
}

ContainerLayout detect_array_layout(const JsoncNode& array, std::string_view parent_indent) {
    return detect_layout(array.after_open, array.elements, parent_indent);
}

Result<JsoncNode> render_jsonc_fragment(const json::Value& value, std::string_view indent, std::string_view newline,
                                        int depth) {
    std::string pretty = json::pretty_text(value);
    std::string text;
    if (pretty.find('\n') == std::string::npos) {
        text = std::move(pretty);
    } else {
        text.reserve(pretty.size() + pretty.size() / 8);
        std::string_view rest = pretty;
        bool first = true;
        while (true) {
            auto lf = rest.find('\n');
            std::string_view line = rest.substr(0, lf);
            if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!first) {
                text += newline;
                text += indent;
            }
            text += line;
            first = false;
            if (lf == std::string_view::npos) break;
            rest.remove_prefix(lf + 1);
        }
    }
    JsoncTree tree = TRY(parse_jsonc_tree(text, kMaxJsoncDepth - depth + 1));
    return std::move(tree.top);
}

Result<bool> apply_jsonc_value(JsoncNode& node, const json::Value& old_value, const json::Value& new_value,
                               std::string_view parent_indent, std::string_view newline, int depth) {
    if (old_value == new_value) return false;
    if (node.is_array() && old_value.is_array() && new_value.is_array())
        return array_walk(node, *old_value.if_array(), *new_value.if_array(), parent_indent, newline, depth);
    if (node.is_object() && old_value.is_object() && new_value.is_object())
        return object_walk(node, *old_value.if_object(), *new_value.if_object(), parent_indent, newline, depth);
    // The gaps around the node belong to its parent and stay; comments inside it go.
    node = TRY(render_jsonc_fragment(new_value, parent_indent, newline, depth));
    return true;
}

Result<JsoncDocument> parse_jsonc(std::string_view text) {
    json::Value value = TRY(parse_json5_value(text));
    if (!value.is_object()) return jsonc_invalid();
    JsoncTree tree = TRY(parse_jsonc_tree(text));
    JsoncDocument doc;
    doc.source = std::string(text);
    doc.tree = std::move(tree);
    doc.initial = value;
    doc.current = std::move(value);
    return doc;
}

Result<bool> edit_jsonc_in_place(JsoncDocument& doc, const json::Value& new_value) {
    if (!new_value.is_object()) return jsonc_invalid();
    // Line breaks already in the file are never rewritten; this is only for new text.
    const std::string_view newline = doc.source.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    bool changed = TRY(apply_jsonc_value(doc.tree.top, doc.current, new_value, "", newline, 1));
    doc.current = new_value;
    return changed;
}

Result<std::string> render_jsonc_checked(const JsoncDocument& doc) {
    std::string text = render_jsonc_tree(doc.tree);
    // The value reader and the tree share one grammar, so text that reads
    // also builds a tree; reading it is the whole check.
    json::Value value = TRY(parse_json5_value(text));
    if (!(value == doc.current)) return jsonc_invalid();
    if (doc.current == doc.initial) return doc.source;
    return text;
}

Result<std::size_t> count_jsonc_key(const JsoncDocument& doc, std::string_view name) {
    if (!doc.tree.top.is_object()) return jsonc_invalid();
    std::size_t count = 0;
    for (const auto& m : doc.tree.top.members) {
        std::string decoded = TRY(decode_jsonc_key(m.name));
        if (decoded == name) ++count;
    }
    return count;
}

}  // namespace kavex::jsonc
