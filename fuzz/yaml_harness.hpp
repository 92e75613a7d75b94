#pragma once
// The YAML fuzz harness, shared by the libFuzzer target and the regression test.
//
// Input: a document, optionally followed by a NUL byte and an edit script (the
// document itself drives the edits when there is no NUL). Checked for every
// input: the reader and the editor accept the same texts; a document renders
// back byte for byte; an edit either leaves the text as it was or gives a text
// that reads back to the old value with exactly that change; the emitter's
// text reads back to its value; a section splice reads back or is refused.

#include <string>
#include <string_view>

#include "core/yaml/document.hpp"
#include "core/yaml/emit.hpp"
#include "core/yaml/section.hpp"
#include "fuzz/fuzz_input.hpp"

namespace kavex::fuzz {

namespace yaml_detail {

// A byte of the script below n (0 when n is 0 or the script is used up).
inline unsigned below(InputCursor& s, unsigned n) { return n ? s.byte() % n : 0; }

inline std::string make_string(InputCursor& s) {
    static constexpr std::string_view pieces[] = {"a", "k", "key", ":", " ", "#", "-", "'", "\"", "\n", "{}", "[",
                                                  "1", "true", "~", "é", "&", "*", "!", "<<", "", "\t"};
    std::string out;
    for (unsigned n = below(s, 4); n; --n) out += pieces[below(s, std::size(pieces))];
    return out;
}

inline yaml::Value make_value(InputCursor& s, int depth) {
    switch (below(s, depth > 2 ? 6 : 8)) {
        case 0: return yaml::Value::null();
        case 1: return yaml::Value::boolean(below(s, 2) == 1);
        case 2: return yaml::Value::integer(static_cast<int>(s.byte()) - 128);
        case 3: return yaml::Value::floating(below(s, 2) ? 0.25 : -1e300);
        case 4:
        case 5: return yaml::Value::string(make_string(s));
        case 6: {
            auto seq = yaml::Value::sequence();
            for (unsigned n = below(s, 3); n; --n) seq.items().push_back(make_value(s, depth + 1));
            return seq;
        }
        default: {
            auto m = yaml::Value::mapping();
            for (unsigned n = below(s, 3); n; --n) m.set(make_string(s), make_value(s, depth + 1));
            return m;
        }
    }
}

// A path to some mapping or sequence of the value, and that node.
inline yaml::Path pick_path(const yaml::Value& root, InputCursor& s, const yaml::Value*& at) {
    yaml::Path path;
    at = &root.untagged();
    while (below(s, 3) != 0) {
        if (at->is_mapping() && !at->entries().empty()) {
            const auto& e = at->entries()[below(s, static_cast<unsigned>(at->entries().size()))];
            const auto& k = e.key.untagged();
            if (!k.is_string() || !e.value.untagged().is_collection()) break;
            path.emplace_back(k.text());
            at = &e.value.untagged();
        } else if (at->is_sequence() && !at->items().empty()) {
            std::size_t i = below(s, static_cast<unsigned>(at->items().size()));
            if (!at->items()[i].untagged().is_collection()) break;
            path.emplace_back(i);
            at = &at->items()[i].untagged();
        } else {
            break;
        }
    }
    return path;
}

}  // namespace yaml_detail

// False when an invariant breaks (the caller aborts); crashes show themselves.
inline bool yaml_one_input(std::string_view bytes) {
    using namespace yaml_detail;
    auto nul = bytes.rfind('\0');
    std::string_view text = nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
    std::string_view script_bytes = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);
    InputCursor script(script_bytes);

    auto value = yaml::read_value(text);
    auto doc = yaml::Document::parse(text);
    if (value.has_value() != doc.has_value()) return false;
    (void)yaml::read_value(text, yaml::ReadOptions{.expand_aliases = true, .max_expanded_nodes = 10'000});
    if (!doc) return true;
    if (doc->render() != text) return false;
    if (doc->root() && !(doc->value() == *value)) return false;

    if (auto emitted = yaml::emit_document(*value)) {
        auto back = yaml::read_value(*emitted);
        if (!back || !(*back == *value)) return false;
    }

    for (unsigned n = 1 + below(script, 3); n; --n) {
        const yaml::Value* at = nullptr;
        yaml::Value before = doc->value();
        std::string before_text = doc->render();
        yaml::Path path = pick_path(before, script, at);
        bool done = false;
        yaml::Value expected = before;
        yaml::Value* target = &expected;
        while (target->kind() == yaml::Value::Kind::Tagged) target = &target->items().front();
        for (const auto& step : path) {
            if (auto key = std::get_if<std::string>(&step)) target = target->find(*key);
            else target = &target->items()[std::get<std::size_t>(step)];
            while (target->kind() == yaml::Value::Kind::Tagged) target = &target->items().front();
        }
        if (at->is_mapping()) {
            std::string key = make_string(script);
            if (!at->entries().empty() && below(script, 2)) {
                const auto& k = at->entries()[below(script, static_cast<unsigned>(at->entries().size()))].key.untagged();
                if (k.is_string()) key = k.text();
            }
            if (below(script, 3) == 0) {
                auto removed = doc->remove(path, key);
                done = removed.has_value() && *removed;
                if (done) target->remove(key);
            } else {
                yaml::Value v = make_value(script, 0);
                done = doc->set(path, key, v).has_value();
                if (done) target->set(key, v);
            }
        } else if (at->is_sequence()) {
            if (!at->items().empty() && below(script, 2)) {
                std::size_t i = below(script, static_cast<unsigned>(at->items().size()));
                done = doc->remove_item(path, i).has_value();
                if (done) target->items().erase(target->items().begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                yaml::Value v = make_value(script, 0);
                done = doc->append(path, v).has_value();
                if (done) target->items().push_back(v);
            }
        }
        if (!done) {
            if (doc->render() != before_text) return false;
            continue;
        }
        auto reread = yaml::read_value(doc->render());
        if (!reread || !(*reread == expected) || !(doc->value() == expected)) return false;
    }

    // The first top-level key's section, as a write would replace it.
    const yaml::Value& root = value->untagged();
    if (root.is_mapping() && !root.entries().empty() && root.entries().front().key.untagged().is_string()) {
        const std::string key = root.entries().front().key.untagged().text();
        yaml::Value wanted = root;
        wanted.set(key, make_value(script, 0));
        auto spliced = yaml::replace_yaml_section(text, key, wanted, yaml::SectionMode::Write, "refused");
        if (spliced) {
            auto back = yaml::read_value(*spliced);
            if (!back || !(back->untagged() == wanted)) return false;
        }
    }
    return true;
}

}  // namespace kavex::fuzz
