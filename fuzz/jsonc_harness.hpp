#pragma once
// The JSONC fuzz harness, shared by the libFuzzer target and the regression test.
//
// Input: a document, optionally followed by a NUL byte and an edit script (the
// document itself drives the edits when there is no NUL). Checked for every
// input: the tokens tile the text, a tree renders back byte for byte, and for
// a document an edit succeeds (unless the text repeats a name), its result reads
// back to the wanted value, and the inverse edit restores the bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/json/value.hpp"
#include "core/jsonc/document.hpp"

namespace kavex::fuzz {

namespace jsonc_detail {

class Script {
public:
    explicit Script(std::string_view bytes) : bytes_(bytes) {}
    unsigned next() { return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_++]) : 0; }
    unsigned below(unsigned n) { return n ? next() % n : 0; }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

inline std::string make_string(Script& s) {
    static constexpr std::string_view pieces[] = {"a", "b", "key", "\"", "\\", "\n", "\r", "\t", "/", "*", "//",
                                                  "/*", "é", "名", "\u2028", "\U0001F600", "'", " ", "\x01", ""};
    std::string out;
    for (unsigned n = s.below(5); n; --n) out += pieces[s.below(std::size(pieces))];
    return out;
}

inline json::Value make_value(Script& s, int depth) {
    switch (s.below(depth > 2 ? 7 : 9)) {
        case 0: return json::Value();
        case 1: return json::Value(s.below(2) == 1);
        case 2: return json::Value::from_u64(s.next() * 1000003ull + s.next());
        case 3: return json::Value::from_i64(-1 - static_cast<std::int64_t>(s.next()));
        case 4: {
            static constexpr double floats[] = {0.5, -0.0, 1e300, 1e-300, 3.0, -2.5e-7, 1e16, 123456.789};
            return json::Value(floats[s.below(std::size(floats))]);
        }
        case 5:
        case 6: return json::Value(make_string(s));
        case 7: {
            json::Array a;
            for (unsigned n = s.below(4); n; --n) a.push_back(make_value(s, depth + 1));
            return json::Value(std::move(a));
        }
        default: {
            json::Object o;
            for (unsigned n = s.below(4); n; --n) o.insert_or_assign(make_string(s), make_value(s, depth + 1));
            return json::Value(std::move(o));
        }
    }
}

// Changes one container somewhere inside root.
inline void mutate(json::Value& root, Script& s) {
    json::Value* at = &root;
    while (s.below(3) != 0) {
        json::Value* child = nullptr;
        if (auto* o = at->if_object(); o && !o->empty()) child = &o->at_index(s.below(static_cast<unsigned>(o->size()))).second;
        else if (auto* a = at->if_array(); a && !a->empty()) child = &(*a)[s.below(static_cast<unsigned>(a->size()))];
        if (!child || !(child->is_object() || child->is_array())) break;
        at = child;
    }
    if (auto* o = at->if_object()) {
        switch (s.below(4)) {
            case 0:
                if (!o->empty()) o->shift_remove(std::string(o->at_index(s.below(static_cast<unsigned>(o->size()))).first));
                break;
            case 1:
                if (!o->empty()) o->at_index(s.below(static_cast<unsigned>(o->size()))).second = make_value(s, 0);
                break;
            case 2: o->insert_or_assign(make_string(s), make_value(s, 0)); break;
            default: {
                if (o->empty()) break;
                std::string old = o->at_index(s.below(static_cast<unsigned>(o->size()))).first;
                json::Value v = *o->find(old);
                o->shift_remove(old);
                o->insert_or_assign(old + make_string(s) + "_", std::move(v));
                break;
            }
        }
    } else if (auto* a = at->if_array()) {
        switch (s.below(4)) {
            case 0:
                if (!a->empty()) a->erase(a->begin() + s.below(static_cast<unsigned>(a->size())));
                break;
            case 1:
                if (!a->empty()) (*a)[s.below(static_cast<unsigned>(a->size()))] = make_value(s, 0);
                break;
            case 2: a->push_back(make_value(s, 0)); break;
            default: a->resize(s.below(static_cast<unsigned>(a->size()) + 2)); break;
        }
    }
}

// Whether some object of the tree gives a name twice; and the tree's depth.
inline bool repeats_a_name(const jsonc::JsoncNode& node, int depth, int& max_depth) {
    if (depth > max_depth) max_depth = depth;
    bool repeated = false;
    if (node.is_object()) {
        std::unordered_set<std::string> names;
        for (const auto& m : node.members) {
            auto name = jsonc::decode_jsonc_key(m.name);
            if (!name || !names.insert(*name).second) repeated = true;
            repeated |= repeats_a_name(m.value, depth + 1, max_depth);
        }
    } else if (node.is_array()) {
        for (const auto& e : node.elements) repeated |= repeats_a_name(e.value, depth + 1, max_depth);
    }
    return repeated;
}

}  // namespace jsonc_detail

// False when an invariant breaks (the caller aborts); crashes show themselves.
inline bool jsonc_one_input(std::string_view bytes) {
    using namespace jsonc_detail;
    auto nul = bytes.rfind('\0');
    std::string_view text = nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
    std::string_view script_bytes = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);

    auto tokens = jsonc::tokenize_json5(text);
    auto tree = jsonc::parse_jsonc_tree(text);
    auto value = jsonc::parse_json5_value(text);
    if (tree && !tokens) return false;
    if (value && !tree) return false;
    if (tokens) {
        std::size_t at = 0;
        for (const auto& t : *tokens) {
            if (t.start != at || t.end < t.start) return false;
            at = t.end;
        }
        if (at != text.size() || tokens->back().kind != jsonc::TokenKind::End) return false;
    }
    if (!tree) return !jsonc::parse_jsonc(text).has_value();
    if (jsonc::render_jsonc_tree(*tree) != text) return false;

    auto doc = jsonc::parse_jsonc(text);
    if (!doc) return true;
    auto unchanged = jsonc::render_jsonc_checked(*doc);
    if (!unchanged || *unchanged != text) return false;
    for (const auto& m : doc->tree.top.members) {
        auto name = jsonc::decode_jsonc_key(m.name);
        if (!name) return false;
        auto count = jsonc::count_jsonc_key(*doc, *name);
        if (!count || *count == 0) return false;
    }

    int depth = 0;
    const bool repeated = repeats_a_name(doc->tree.top, 1, depth);
    Script script(script_bytes);
    json::Value wanted = doc->current;
    for (unsigned n = 1 + script.below(3); n; --n) mutate(wanted, script);

    auto changed = jsonc::edit_jsonc_in_place(*doc, wanted);
    if (!changed) {
        // Refused only for a repeated name, or a new value nested past the cap.
        return repeated || depth + 4 > jsonc::kMaxJsoncDepth;
    }
    auto written = jsonc::render_jsonc_checked(*doc);
    if (!written) return false;
    if (!*changed && *written != text) return false;
    auto reread = jsonc::parse_jsonc(*written);
    if (!reread || !(reread->current == wanted)) return false;

    // The inverse on the same document gives back the bytes.
    auto back = jsonc::edit_jsonc_in_place(*doc, doc->initial);
    if (!back) return repeated;
    auto restored = jsonc::render_jsonc_checked(*doc);
    if (!restored || *restored != text) return false;

    // The inverse on the written text reads back to the original value.
    auto inverse = jsonc::edit_jsonc_in_place(*reread, doc->initial);
    if (!inverse) return repeated;
    auto reverted = jsonc::render_jsonc_checked(*reread);
    if (!reverted) return false;
    auto final_value = jsonc::parse_json5_value(*reverted);
    return final_value && *final_value == doc->initial;
}

}  // namespace kavex::fuzz
