/*
 * Rendered text is parsed by toml++, and the resulting tree is walked side by side with the
 * document's own tree. Tables, items and values are compared by three functions that call one
 * another, so nesting of any depth is followed. The walk stops at the first mismatch, returns
 * false and leaves a path and reason in a string the caller passes in, such as ".servers[1].port:
 * integer differs". Dates and times take a detour: the editor's value is turned into text and
 * split into numbers before it is compared with toml++'s fields.
 */
#pragma once
// toml++ as the reference reader of the TOML editor's output: a text the editor
// renders must read under toml++ to what the editor's own tree means. Used by
// the unit tests and the fuzz harness; never by the program.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "core/toml/document.hpp"

namespace kavex::toml_reference {

// Turns the parse_error that toml++ throws into nullopt, so callers need no try block. The
// description goes to why only on failure and only when why is not null.
inline std::optional<::toml::table> parse(std::string_view text, std::string* why = nullptr) {
    try {
        return ::toml::parse(text);
    } catch (const ::toml::parse_error& e) {
        if (why) *why = std::string(e.description());
        return std::nullopt;
    }
}

namespace detail {

// Parts that the text does not have stay zero: a plain date has a zero time, a plain time a zero
// date. The offset is optional because "no offset" and "offset zero" mean different things in
// TOML.
struct When {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::uint32_t ns = 0;
    std::optional<int> offset;  // minutes
};

// Our normal date-time text ("1979-05-27T07:32:00.5-07:00") to its parts.
inline When read_when(const std::string& t) {
    When w;
    std::size_t i = 0;
    // Reads up to n characters as decimal digits and moves i past them, stopping early at the end
    // of the text. It does not check that they are digits, so the text must already be in the
    // normal form.
    auto num = [&](std::size_t n) {
        int v = 0;
        for (std::size_t k = 0; k < n && i < t.size(); ++k, ++i) v = v * 10 + (t[i] - '0');
        return v;
    };
    auto time = [&] {
        w.h = num(2);
        ++i;
        w.mi = num(2);
        ++i;
        w.s = num(2);
        if (i < t.size() && t[i] == '.') {
            ++i;
            // The fraction is scaled to nanoseconds by padding to nine digits: ".5" gives ns 5
            // after one digit, then eight multiplications by ten make 500000000.
            std::uint32_t ns = 0;
            int digits = 0;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
                // Digits past the ninth are dropped but still stepped over, so that i ends on the
                // offset, if there is one.
                if (digits < 9) {
                    ns = ns * 10 + static_cast<std::uint32_t>(t[i] - '0');
                    ++digits;
                }
                ++i;
            }
            while (digits++ < 9) ns *= 10;
            w.ns = ns;
        }
        if (i < t.size()) {
            if (t[i] == 'Z' || t[i] == 'z') {
                w.offset = 0;
            } else {
                int sign = t[i] == '-' ? -1 : 1;
                ++i;
                int oh = num(2);
                ++i;
                int om = num(2);
                // The sign covers hours and minutes together: "-07:30" gives -(7 * 60 + 30) =
                // -450.
                w.offset = sign * (oh * 60 + om);
            }
        }
    };
    // A colon at index 2 marks a time without a date ("07:32:00"); a date has a year digit there.
    if (t.size() >= 3 && t[2] == ':') {
        time();
        return w;
    }
    w.y = num(4);
    ++i;
    w.mo = num(2);
    ++i;
    w.d = num(2);
    if (i < t.size()) {
        // Steps over the separator between date and time, whichever character it is.
        ++i;
        time();
    }
    return w;
}

inline bool same_date(const When& w, const ::toml::date& d) { return w.y == d.year && w.mo == d.month && w.d == d.day; }
inline bool same_time(const When& w, const ::toml::time& t) {
    return w.h == t.hour && w.mi == t.minute && w.s == t.second && w.ns == t.nanosecond;
}

}  // namespace detail

// Declared ahead because same_value and same_item call it while it calls same_item. The default
// for at may be given only here, not again at the definition.
bool same_meaning(const toml::Table& mine, const ::toml::table& ref, std::string& why, const std::string& at = "");

inline bool same_value(const toml::Value& v, const ::toml::node& n, std::string& why, const std::string& at) {
    using toml::ValueType;
    auto differ = [&](const char* what) {
        why = at + ": " + what;
        return false;
    };
    switch (v.type()) {
        case ValueType::String: {
            auto* s = n.as_string();
            return s && s->get() == *v.as_string() ? true : differ("string differs");
        }
        case ValueType::Integer: {
            auto* i = n.as_integer();
            return i && i->get() == *v.as_integer() ? true : differ("integer differs");
        }
        case ValueType::Float: {
            auto* f = n.as_floating_point();
            if (!f) return differ("not a float");
            double a = *v.as_float(), b = f->get();
            // Since 0.0 == -0.0, the sign is compared as well; since NaN equals nothing, two NaNs
            // are accepted explicitly, whatever their sign.
            return (a == b && std::signbit(a) == std::signbit(b)) || (std::isnan(a) && std::isnan(b)) ? true
                                                                                                     : differ("float differs");
        }
        case ValueType::Boolean: {
            auto* b = n.as_boolean();
            return b && b->get() == *v.as_bool() ? true : differ("boolean differs");
        }
        case ValueType::Array: {
            auto* a = n.as_array();
            // The sizes must match before the loop, which indexes both arrays with the same i.
            if (!a || a->size() != v.elements().size()) return differ("array differs");
            for (std::size_t i = 0; i < a->size(); ++i)
                if (!same_value(v.elements()[i], *a->get(i), why, at + "[" + std::to_string(i) + "]")) return false;
            return true;
        }
        case ValueType::InlineTable: {
            auto* t = n.as_table();
            return t ? same_meaning(*v.as_inline_table(), *t, why, at) : differ("not a table");
        }
        default: break;
    }
    // Only the date and time kinds get this far, as every case above returns.
    detail::When w = detail::read_when(toml::to_json(v).as_str().data());
    switch (v.type()) {
        case ValueType::LocalDate: {
            auto* d = n.as_date();
            return d && detail::same_date(w, d->get()) ? true : differ("date differs");
        }
        case ValueType::LocalTime: {
            auto* t = n.as_time();
            return t && detail::same_time(w, t->get()) ? true : differ("time differs");
        }
        default: {
            auto* dt = n.as_date_time();
            if (!dt) return differ("not a date-time");
            const auto& r = dt->get();
            // Both must have an offset or both lack one, so a local date-time never matches one
            // ending in "Z". "Z" and "+00:00" do match, both being 0 minutes.
            bool offset_same = w.offset.has_value() == r.offset.has_value() &&
                               (!w.offset || *w.offset == r.offset->minutes);
            return detail::same_date(w, r.date) && detail::same_time(w, r.time) && offset_same
                       ? true
                       : differ("date-time differs");
        }
    }
}

inline bool same_item(const toml::Item& item, const ::toml::node& n, std::string& why, const std::string& at) {
    if (const auto* v = item.as_value()) return same_value(*v, n, why, at);
    if (const auto* t = item.as_table_like()) {
        auto* r = n.as_table();
        if (!r) {
            why = at + ": not a table";
            return false;
        }
        return same_meaning(*t, *r, why, at);
    }
    if (const auto* a = item.as_array_of_tables()) {
        auto* r = n.as_array();
        if (!r || r->size() != a->size()) {
            why = at + ": array of tables differs";
            return false;
        }
        for (std::size_t i = 0; i < a->size(); ++i) {
            auto* rt = r->get(i)->as_table();
            if (!rt || !same_meaning(a->at(i), *rt, why, at + "[" + std::to_string(i) + "]")) {
                // A failed nested comparison has already written its deeper path, which is kept.
                if (why.empty()) why = at + ": element differs";
                return false;
            }
        }
        return true;
    }
    why = at + ": empty item";
    return false;
}

inline bool same_meaning(const toml::Table& mine, const ::toml::table& ref, std::string& why, const std::string& at) {
    // With equal counts, finding each of our keys in ref also shows that ref has no extra ones.
    // Keys are looked up by name, so their order is not compared.
    if (mine.size() != ref.size()) {
        why = at + ": " + std::to_string(mine.size()) + " keys against " + std::to_string(ref.size());
        return false;
    }
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const std::string& key = mine.key_at(i);
        const ::toml::node* n = ref.get(key);
        if (!n) {
            why = at + ": toml++ lacks key " + key;
            return false;
        }
        if (!same_item(mine.item_at(i), *n, why, at + "." + key)) return false;
    }
    return true;
}

// Renders the document, reads the text with toml++ and compares; the reason
// of the first difference in why.
inline bool reads_back(const toml::Document& doc, std::string& why) {
    std::string text = doc.render();
    auto ref = parse(text, &why);
    if (!ref) {
        why = "toml++ refuses the text: " + why + "\n" + text;
        return false;
    }
    return same_meaning(doc.root(), *ref, why);
}

}  // namespace kavex::toml_reference
