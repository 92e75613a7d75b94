#pragma once
// The TOML fuzz harnesses, shared by the libFuzzer targets and the regression test.
//
// toml_parse_one_input: bytes as a document. A text that reads renders back
// byte for byte, a copy renders alike, and toml++ reads the same meaning; a
// text toml++ reads must read here too (unless it nests past the cap).
//
// toml_edit_one_input: a document, optionally followed by a NUL byte and an
// edit script (the document drives the edits when there is no NUL). After the
// edits the rendered text reads again, renders back to itself, and toml++
// reads from it exactly what the edited document means.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/toml/document.hpp"
#include "tests/toml_reference.hpp"

namespace kavex::fuzz {

namespace toml_detail {

class Script {
public:
    explicit Script(std::string_view bytes) : bytes_(bytes) {}
    unsigned next() { return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_++]) : 0; }
    unsigned below(unsigned n) { return n ? next() % n : 0; }
    [[nodiscard]] bool done() const { return pos_ >= bytes_.size(); }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

inline std::string make_key(Script& s, const toml::Table& t) {
    if (!t.empty() && s.below(2) == 0) return t.key_at(s.below(static_cast<unsigned>(t.size())));
    static constexpr std::string_view keys[] = {"a", "b", "model", "b c", "", "x.y", "\"q\"", "'", "名", "k-1", "\\", "#"};
    return std::string(keys[s.below(std::size(keys))]);
}

inline toml::Value make_value(Script& s, int depth) {
    switch (s.below(depth > 2 ? 6 : 8)) {
        case 0: return toml::Value::boolean(s.below(2) == 1);
        case 1: return toml::Value::integer(static_cast<std::int64_t>(s.next()) * 1000003 - 500);
        case 2: {
            static constexpr double floats[] = {0.5, -0.0, 1e300, 3.0, -2.5e-7, 1e16, 0.1};
            return toml::Value::floating(floats[s.below(std::size(floats))]);
        }
        case 3: {
            static constexpr std::string_view texts[] = {"", "x", "a\"b", "line\nbreak", "tab\t", "名", "\\", "'''", "\x7f"};
            return toml::Value::string(texts[s.below(std::size(texts))]);
        }
        case 4: {
            static constexpr std::string_view times[] = {"1979-05-27T07:32:00Z", "1979-05-27", "07:32:00.5",
                                                          "2000-02-29 23:59:59-07:00"};
            return *toml::Value::datetime(times[s.below(std::size(times))]);
        }
        case 5: return toml::Value::string("s");
        case 6: {
            toml::Value a = toml::Value::array();
            for (unsigned n = s.below(4); n; --n) a.push(make_value(s, depth + 1));
            return a;
        }
        default: {
            toml::Value t = toml::Value::inline_table();
            for (unsigned n = s.below(3); n; --n)
                t.as_inline_table()->insert(make_key(s, *t.as_inline_table()), make_value(s, depth + 1));
            return t;
        }
    }
}

// A table-like item somewhere in the document, reached by the script.
inline toml::Table* pick_table(toml::Table& root, Script& s) {
    toml::Table* at = &root;
    for (int steps = 0; steps < 8 && s.below(3) != 0; ++steps) {
        if (at->empty()) break;
        toml::Item& item = at->item_at(s.below(static_cast<unsigned>(at->size())));
        if (auto* t = item.as_table_like()) at = t;
        else if (auto* a = item.as_array_of_tables(); a && !a->empty()) at = &a->at(s.below(static_cast<unsigned>(a->size())));
        else break;
    }
    return at;
}

inline void edit(toml::Document& doc, Script& s) {
    toml::Table& t = *pick_table(doc.root(), s);
    std::string key = make_key(s, t);
    switch (s.below(9)) {
        case 0: t.insert(key, make_value(s, 0)); break;
        case 1: t.set_keeping_decor(key, make_value(s, 0)); break;
        case 2: t.remove(key); break;
        case 3: t.insert(key, toml::Table()); break;
        case 4: {
            if (toml::Table* sub = t.get_or_insert_table_like(key)) sub->insert(make_key(s, *sub), make_value(s, 0));
            break;
        }
        case 5: {
            if (toml::Table* sub = t.get_table_like(key)) sub->set_implicit(s.below(2) == 0);
            break;
        }
        case 6: {
            // A copy of an item from elsewhere in the document.
            toml::Table& from = *pick_table(doc.root(), s);
            if (from.empty()) break;
            toml::Item copy = from.item_at(s.below(static_cast<unsigned>(from.size())));
            t.insert(key, std::move(copy));
            break;
        }
        case 7: {
            if (toml::Value* v = t.get_value(key); v && v->type() == toml::ValueType::Array) v->push(make_value(s, 1));
            break;
        }
        default: {
            toml::ArrayOfTables aot;
            for (unsigned n = 1 + s.below(2); n; --n) {
                toml::Table el;
                el.insert(make_key(s, el), make_value(s, 0));
                aot.push(std::move(el));
            }
            t.insert(key, std::move(aot));
            break;
        }
    }
}

// toml++ drops a U+FEFF that follows a line-ending backslash in a multi-line
// string, which TOML counts as text: such texts are compared only by bytes.
inline bool reference_differs_on(std::string_view text) {
    return text.find("\xEF\xBB\xBF", 1) != std::string_view::npos;
}

// Limits of toml++'s own that TOML does not have: a fraction of a second
// longer than 64 digits (the reader truncates what it cannot hold), and a
// number written with more characters than its look-back buffer holds (126
// for telling the kind of a number, as many digits in one number or part).
inline bool reference_limit(const std::string& why) {
    for (std::string_view limit : {"exceeds maximum precision", "numeric value too long to identify type",
                                   "exceeds length limit of", "fragment exceeeds maximum length"})
        if (why.find(limit) != std::string::npos) return true;
    return false;
}

}  // namespace toml_detail

// False when an invariant breaks (the caller aborts); crashes show themselves.
inline bool toml_parse_one_input(std::string_view text) {
    auto doc = toml::parse_document(text);
    std::string why;
    auto ref = toml_reference::parse(text, &why);
    if (!doc) {
        // toml++ reads some texts that TOML 1.0 refuses; we refuse only what it refuses too,
        // or what nests past our cap.
        return !ref || doc.error().message().ends_with("nested too deeply");
    }
    if (doc->render() != text) return false;
    toml::Document copy = *doc;
    if (copy.render() != text) return false;
    if (toml_detail::reference_differs_on(text)) return true;
    if (!ref) return toml_detail::reference_limit(why);
    return toml_reference::same_meaning(doc->root(), *ref, why);
}

inline bool toml_edit_one_input(std::string_view bytes) {
    auto nul = bytes.rfind('\0');
    std::string_view text = nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
    std::string_view script_bytes = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);
    auto doc = toml::parse_document(text);
    if (!doc) return true;
    toml_detail::Script script(script_bytes);
    for (unsigned n = 1 + script.below(6); n; --n) toml_detail::edit(*doc, script);
    const std::string written = doc->render();
    auto reread = toml::parse_document(written);
    if (!reread) return false;
    if (reread->render() != written) return false;
    if (toml_detail::reference_differs_on(written)) return true;
    std::string why;
    return toml_reference::reads_back(*doc, why) || toml_detail::reference_limit(why);
}

}  // namespace kavex::fuzz
