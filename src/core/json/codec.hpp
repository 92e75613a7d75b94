/*
 * Maps C++ values to and from JSON through Codec specialisations: read takes text from a Reader,
 * from_value takes a parsed Value, and write feeds a TextWriter or a ValueBuilder. Container and
 * optional codecs delegate to the codecs of what they hold, so one call at an entry point recurses
 * through the whole value. Read failures travel back as Expected errors, while write failures are
 * kept in the writer and looked at once the whole value has been written. Records are flattened
 * into static tables of type-erased function pointers, and those tables point into a description
 * that is built once per record type and must stay alive and unmoved.
 */
#pragma once
// Records and the values they hold, declared once and read and written from
// that one declaration: from text (with positions), from a parsed value
// (without), and to compact text, pretty text or a value.
//
// A record declares itself inside its struct:
//
//   struct Example {
//       std::string name;
//       std::optional<std::string> note;
//       std::uint32_t port = 0;
//       static auto json_record() {
//           return json::record<Example>("Example", json::lenient,
//               json::field("name", &Example::name),
//               json::field("note", &Example::note).omit_when_none(),
//               json::field("port", &Example::port).defaulted([] { return std::uint32_t{15721}; }));
//       }
//   };

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/try.hpp"

namespace kavex::json {

// The primary template is left undefined, so using a type that has no codec fails at compile time.
// Enable exists for specialisations chosen by a condition, such as the one for integers.
template <class T, class Enable = void>
struct Codec;

// ---------------------------------------------------------------------------
// Shared pieces

// The {found} text of a parsed value.
std::string value_found_text(const Value& v);
// Used on the from_value side, where there is no Reader and therefore no position to attach. The
// text side goes through r.invalid_type or r.error instead.
inline Error value_invalid_type(const Value& v, std::string_view wanted) {
    return Error{invalid_type_text(value_found_text(v), wanted)};
}
// The codecs call this when skip_ws returns a negative number, which stands for the end of the
// text. That test has to come before any comparison with an expected character, or an empty text
// would be reported as a wrong type.
inline Error eof_value(const Reader& r) { return r.peek_error("EOF while parsing a value"); }
std::string invalid_value_text(std::string_view found, std::string_view wanted);
std::string invalid_length_text(std::size_t n, std::string_view name, std::size_t fields);
// The names come as a pointer and a count, so arrays of different sizes can share one function
// that is not a template.
std::string unknown_field_text(std::string_view key, const std::string_view* names, std::size_t count);
std::string unknown_variant_text(std::string_view text, const std::string_view* names, std::size_t count);

// ---------------------------------------------------------------------------
// Scalars

template <>
struct Codec<std::string> {
    static constexpr std::string_view wanted() { return "a string"; }
    static Expected<std::string> read(Reader& r) {
        int b = r.skip_ws();
        if (b < 0) return std::unexpected(eof_value(r));
        // Looking at the first character before read_str makes a wrong kind of value, such as 12,
        // fail as an invalid type naming what was wanted.
        if (b != '"') return std::unexpected(r.invalid_type(wanted()));
        return std::string(TRY(r.read_str()));
    }
    static Expected<std::string> from_value(const Value& v) {
        if (auto* s = v.if_string()) return *s;
        return std::unexpected(value_invalid_type(v, wanted()));
    }
    template <class W>
    static void write(W& w, const std::string& s) {
        w.string(s);
    }
};

template <>
struct Codec<bool> {
    static constexpr std::string_view wanted() { return "a boolean"; }
    static Expected<bool> read(Reader& r) {
        int b = r.skip_ws();
        if (b < 0) return std::unexpected(eof_value(r));
        // The first letter alone picks the literal. It is eaten here, so expect_ident has only the
        // remaining letters to match: for true, 't' is consumed and then "rue" is required.
        if (b == 't') {
            r.eat();
            TRY(r.expect_ident("rue"));
            return true;
        }
        if (b == 'f') {
            r.eat();
            TRY(r.expect_ident("alse"));
            return false;
        }
        return std::unexpected(r.invalid_type(wanted()));
    }
    static Expected<bool> from_value(const Value& v) {
        if (auto* b = v.if_bool()) return *b;
        return std::unexpected(value_invalid_type(v, wanted()));
    }
    template <class W>
    static void write(W& w, bool b) {
        w.boolean(b);
    }
};

// These names end up in error messages as the wanted type. Types not in the chain, such as
// std::int8_t, are shown as "integer" yet are still range-checked by their real limits.
template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else return "integer";
}

// Converts a number of any kind to the integer T, or the text of the failure
// (and whether it is an invalid value rather than an invalid type).
template <class T>
std::optional<T> integer_in_range(const Number& n) {
    // An out-of-range number gives an empty result, and check turns that into a message. For
    // std::uint8_t, 255 passes and 300 does not; widening the limit to 64 bits before comparing
    // keeps 300 from being cut down to 44 first.
    if (n.kind == Number::Kind::U64) {
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n.u);
        return std::nullopt;
    }
    // Only the lower bound is tested, so this branch counts on an I64 number being no greater than
    // T's maximum, which holds for negative ones. For std::int32_t, -5 passes; for an unsigned T
    // the inner test is compiled out and the result is empty.
    if (n.kind == Number::Kind::I64) {
        if constexpr (std::is_signed_v<T>) {
            if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n.i);
        }
        return std::nullopt;
    }
    // An F64 number is refused even when it has no fractional part, so nothing is rounded on the
    // way to an integer.
    return std::nullopt;
}

// bool is an integral type to the language, so it is excluded here and handled by its own codec as
// true or false rather than as a number.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view wanted() { return integer_name<T>(); }
    // Shared by both ways of reading. The message goes out through failure and the returned Error
    // is only an empty marker, because the caller decides whether a position is added. With T as
    // std::uint16_t, 70000 is an invalid value, while a number of kind F64 is an invalid type.
    static Expected<T> check(const Number& n, std::string& failure) {
        if (auto v = integer_in_range<T>(n)) return *v;
        if (n.kind == Number::Kind::F64) failure = invalid_type_text(number_found_text(n), wanted());
        else failure = invalid_value_text(number_found_text(n), wanted());
        return std::unexpected(Error{});
    }
    static Expected<T> read(Reader& r) {
        int b = r.skip_ws();
        if (b < 0) return std::unexpected(eof_value(r));
        // A JSON number starts with a minus sign or a digit, so anything else is reported as a
        // wrong type before read_number is tried.
        if (b != '-' && (b < '0' || b > '9')) return std::unexpected(r.invalid_type(wanted()));
        Number n = TRY(r.read_number());
        std::string failure;
        auto v = check(n, failure);
        // The empty Error from check is dropped here, and r.error builds the real one from the
        // text so that it belongs to this reader.
        if (!v) return std::unexpected(r.error(std::move(failure)));
        return *v;
    }
    static Expected<T> from_value(const Value& v) {
        // The parsed value is repacked as a Number so that check applies the same limits and
        // wording as for text. A value that is none of the three number kinds leaves through the
        // last branch as a wrong type.
        Number n{};
        if (auto* u = v.if_u64()) {
            n.kind = Number::Kind::U64;
            n.u = *u;
        } else if (auto* i = v.if_i64()) {
            n.kind = Number::Kind::I64;
            n.i = *i;
        } else if (auto* f = v.if_f64()) {
            n.kind = Number::Kind::F64;
            n.f = *f;
        } else {
            return std::unexpected(value_invalid_type(v, wanted()));
        }
        std::string failure;
        auto out = check(n, failure);
        if (!out) return std::unexpected(Error{std::move(failure)});
        return *out;
    }
    template <class W>
    static void write(W& w, T v) {
        // Values are widened to 64 bits by signedness, so a writer needs just two integer
        // functions whatever the width of T.
        if constexpr (std::is_signed_v<T>) w.i64(static_cast<std::int64_t>(v));
        else w.u64(static_cast<std::uint64_t>(v));
    }
};

template <>
struct Codec<double> {
    static constexpr std::string_view wanted() { return "f64"; }
    static Expected<double> read(Reader& r) {
        int b = r.skip_ws();
        if (b < 0) return std::unexpected(eof_value(r));
        if (b != '-' && (b < '0' || b > '9')) return std::unexpected(r.invalid_type(wanted()));
        Number n = TRY(r.read_number());
        // Integers are accepted for a floating-point member, so 3 reads as 3.0. Above 2^53 not
        // every integer has an exact double, so large ones can lose their low digits.
        switch (n.kind) {
            case Number::Kind::U64: return static_cast<double>(n.u);
            case Number::Kind::I64: return static_cast<double>(n.i);
            case Number::Kind::F64: return n.f;
        }
        // Reached only if kind holds none of the three enumerators; it gives the function a return
        // on that path.
        return 0.0;
    }
    static Expected<double> from_value(const Value& v) {
        if (auto d = v.as_f64()) return *d;
        return std::unexpected(value_invalid_type(v, wanted()));
    }
    template <class W>
    static void write(W& w, double v) {
        w.f64(v);
    }
};

template <>
struct Codec<Value> {
    static constexpr std::string_view wanted() { return "any valid JSON value"; }
    static Expected<Value> read(Reader& r) { return r.read_value(); }
    // Reading a value from a value is a plain copy, so the result is independent of v.
    static Expected<Value> from_value(const Value& v) { return v; }
    template <class W>
    static void write(W& w, const Value& v) {
        w.value(v);
    }
};

template <>
struct Codec<std::filesystem::path> {
    static constexpr std::string_view wanted() { return "path string"; }
    static Expected<std::filesystem::path> read(Reader& r) {
        int b = r.skip_ws();
        if (b < 0) return std::unexpected(eof_value(r));
        if (b != '"') return std::unexpected(r.invalid_type(wanted()));
        return std::filesystem::path(std::string(TRY(r.read_str())));
    }
    static Expected<std::filesystem::path> from_value(const Value& v) {
        if (auto* s = v.if_string()) return std::filesystem::path(*s);
        return std::unexpected(value_invalid_type(v, wanted()));
    }
    template <class W>
    static void write(W& w, const std::filesystem::path& p) {
        // Binding native() to a std::string relies on the platform's path type storing char, as on
        // POSIX systems.
        const std::string& s = p.native();
        if (!valid_utf8(s)) {
            // write returns nothing, so the failure is recorded in the writer for to_text or
            // to_value to report. The null still fills the place of the value, which matters when
            // a key has already been written before it.
            w.fail("path contains invalid UTF-8 characters");
            w.null();
            return;
        }
        w.string(s);
    }
};

// ---------------------------------------------------------------------------
// Containers

template <class T>
struct Codec<std::optional<T>> {
    // Errors name the inner type, since null is handled before the inner codec is asked. It is not
    // constexpr because the inner wanted may build its text at run time, as the one for records
    // does.
    static std::string_view wanted() { return Codec<T>::wanted(); }
    static Expected<std::optional<T>> read(Reader& r) {
        int b = r.skip_ws();
        // Only a leading 'n' is decided here. Everything else, the end of the text included, is
        // left to the inner codec, which reports it in its own words. With nested optionals, null
        // therefore becomes an empty outermost one.
        if (b == 'n') {
            r.eat();
            TRY(r.expect_ident("ull"));
            return std::optional<T>();
        }
        return std::optional<T>(TRY(Codec<T>::read(r)));
    }
    static Expected<std::optional<T>> from_value(const Value& v) {
        if (v.is_null()) return std::optional<T>();
        return std::optional<T>(TRY(Codec<T>::from_value(v)));
    }
    template <class W>
    static void write(W& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

// Walks "[" elements "]" with the budget; `each` reads one element.
template <class F>
Expected<void> read_array_with(Reader& r, std::string_view wanted, F&& each) {
    int b = r.skip_ws();
    if (b < 0) return std::unexpected(eof_value(r));
    if (b != '[') return std::unexpected(r.invalid_type(wanted));
    // A successful enter must be matched by one leave on every way out, or the budget would stay
    // charged after this array. That is why the loop handles errors by hand instead of using TRY,
    // which would return without the leave.
    TRY(r.enter());
    r.eat();
    bool first = true;
    while (true) {
        auto more = r.next_element(first);
        if (!more) {
            r.leave();
            return std::unexpected(std::move(more).error());
        }
        // A false result means the closing bracket is next but still unread; end_array consumes it
        // after the loop. An empty array gets here without `each` ever being called.
        if (!*more) break;
        if (auto e = each(); !e) {
            r.leave();
            return e;
        }
    }
    r.leave();
    return r.end_array();
}

// The key of an object's next member, none at its "}" (not consumed). The
// view lasts until the next string is read.
inline Expected<std::optional<std::string_view>> next_member_key(Reader& r, bool& first) {
    // Two outcomes are folded into one result: an error for malformed text, and an empty optional
    // for the end of the object. Callers have to test them in that order.
    if (!TRY(r.next_member(first))) return std::optional<std::string_view>();
    return std::optional<std::string_view>(TRY(r.read_str()));
}

// Walks "{" key ":" value "}" with the budget; `each(key)` reads one value.
template <class F>
Expected<void> read_object_with(Reader& r, std::string_view wanted, F&& each) {
    int b = r.skip_ws();
    if (b < 0) return std::unexpected(eof_value(r));
    if (b != '{') return std::unexpected(r.invalid_type(wanted));
    TRY(r.enter());
    r.eat();
    bool first = true;
    while (true) {
        auto key = next_member_key(r, first);
        if (!key) {
            r.leave();
            return std::unexpected(std::move(key).error());
        }
        if (!*key) break;
        // The key is copied before anything else is read, because the view dies with the next
        // string and the member's value may well contain one.
        std::string k(**key);
        if (auto c = r.expect_colon(); !c) {
            r.leave();
            return c;
        }
        if (auto e = each(std::move(k)); !e) {
            r.leave();
            return e;
        }
    }
    r.leave();
    return r.end_object();
}

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view wanted() { return "a sequence"; }
    static Expected<std::vector<T>> read(Reader& r) {
        // Elements collect in a local vector, so a failure part way through returns the error
        // alone and no shortened list.
        std::vector<T> out;
        TRY(read_array_with(r, wanted(), [&]() -> Expected<void> {
            out.push_back(TRY(Codec<T>::read(r)));
            return {};
        }));
        return out;
    }
    static Expected<std::vector<T>> from_value(const Value& v) {
        auto* a = v.if_array();
        if (!a) return std::unexpected(value_invalid_type(v, wanted()));
        std::vector<T> out;
        // The number of elements is known in advance here, unlike when reading text, so one
        // allocation is enough for the vector itself.
        out.reserve(a->size());
        for (const auto& e : *a) out.push_back(TRY(Codec<T>::from_value(e)));
        return out;
    }
    template <class W>
    static void write(W& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
};

// A pair as an array of exactly its two values.
template <class A, class B>
struct Codec<std::pair<A, B>> {
    static constexpr std::string_view wanted() { return "a pair"; }
    static Expected<std::pair<A, B>> read(Reader& r) {
        // The two halves are assigned as they arrive, so both A and B must be default
        // constructible and assignable for reading from text.
        std::pair<A, B> out;
        std::size_t n = 0;
        TRY(read_array_with(r, wanted(), [&]() -> Expected<void> {
            // n counts the elements seen and selects the half to fill. For [1,2,3] the third call
            // finds n at 2 and fails at once, without reading the 3.
            switch (n++) {
                case 0: out.first = TRY(Codec<A>::read(r)); return {};
                case 1: out.second = TRY(Codec<B>::read(r)); return {};
                default: return std::unexpected(r.error("a pair holds two values"));
            }
        }));
        // The walk itself catches only too many elements. [] leaves n at 0 and [1] leaves it at 1,
        // so short arrays are caught here.
        if (n != 2) return std::unexpected(r.error("a pair holds two values"));
        return out;
    }
    static Expected<std::pair<A, B>> from_value(const Value& v) {
        auto* a = v.if_array();
        // The size is tested before the two elements are indexed. An array of the wrong length is
        // reported as a wrong type, not with the message used for text.
        if (!a || a->size() != 2) return std::unexpected(value_invalid_type(v, wanted()));
        return std::pair<A, B>(TRY(Codec<A>::from_value((*a)[0])), TRY(Codec<B>::from_value((*a)[1])));
    }
    template <class W>
    static void write(W& w, const std::pair<A, B>& p) {
        w.begin_array();
        Codec<A>::write(w, p.first);
        Codec<B>::write(w, p.second);
        w.end_array();
    }
};

template <>
struct Codec<std::set<std::string>> {
    static constexpr std::string_view wanted() { return "a sequence"; }
    static Expected<std::set<std::string>> read(Reader& r) {
        std::set<std::string> out;
        TRY(read_array_with(r, wanted(), [&]() -> Expected<void> {
            // Repeats are merged without an error and order is not kept: ["b","a","b"] reads as a
            // and b, and is written back as ["a","b"].
            out.insert(TRY(Codec<std::string>::read(r)));
            return {};
        }));
        return out;
    }
    static Expected<std::set<std::string>> from_value(const Value& v) {
        auto* a = v.if_array();
        if (!a) return std::unexpected(value_invalid_type(v, wanted()));
        std::set<std::string> out;
        for (const auto& e : *a) out.insert(TRY(Codec<std::string>::from_value(e)));
        return out;
    }
    template <class W>
    static void write(W& w, const std::set<std::string>& v) {
        w.begin_array();
        for (const auto& e : v) w.string(e);
        w.end_array();
    }
};

// Maps keyed by text, held in ascending byte order; a repeated key keeps the last value.
template <class T>
struct Codec<std::map<std::string, T>> {
    static constexpr std::string_view wanted() { return "a map"; }
    static Expected<std::map<std::string, T>> read(Reader& r) {
        std::map<std::string, T> out;
        TRY(read_object_with(r, wanted(), [&](std::string key) -> Expected<void> {
            // The value is read in full before the entry is stored, and storing overwrites:
            // {"a":1,"a":2} gives 2. An earlier value for a repeated key must still be valid,
            // since its failure ends the walk.
            out.insert_or_assign(std::move(key), TRY(Codec<T>::read(r)));
            return {};
        }));
        return out;
    }
    static Expected<std::map<std::string, T>> from_value(const Value& v) {
        auto* o = v.if_object();
        if (!o) return std::unexpected(value_invalid_type(v, wanted()));
        std::map<std::string, T> out;
        for (const auto& [k, e] : *o) out.insert_or_assign(k, TRY(Codec<T>::from_value(e)));
        return out;
    }
    template <class W>
    static void write(W& w, const std::map<std::string, T>& m) {
        w.begin_object();
        for (const auto& [k, e] : m) {
            w.key(k);
            Codec<T>::write(w, e);
        }
        w.end_object();
    }
};

template <>
struct Codec<Object> {
    static constexpr std::string_view wanted() { return "a map"; }
    static Expected<Object> read(Reader& r) {
        int b = r.skip_ws();
        if (b < 0) return std::unexpected(eof_value(r));
        // This test is what allows the unchecked dereference of if_object below: a value that
        // starts with a brace and parses without error is an object.
        if (b != '{') return std::unexpected(r.invalid_type(wanted()));
        auto v = TRY(r.read_value());
        // v is local and about to go away, so its object is moved out instead of copied.
        return std::move(*v.if_object());
    }
    static Expected<Object> from_value(const Value& v) {
        if (auto* o = v.if_object()) return *o;
        return std::unexpected(value_invalid_type(v, wanted()));
    }
    template <class W>
    static void write(W& w, const Object& o) {
        w.begin_object();
        for (const auto& [k, e] : o) {
            w.key(k);
            w.value(e);
        }
        w.end_object();
    }
};

// ---------------------------------------------------------------------------
// Enumerations written as one of their names.
//
//   template <> struct json::EnumNames<ApiFormat> {
//       static constexpr std::array<std::string_view, 2> names{"openai", "anthropic"};
//   };
// The enumerators must be 0..n-1 in the order of the names.

template <class E>
struct EnumNames;

// Specialising EnumNames is what opts an enumeration in. One without names does not satisfy the
// concept and so has no codec.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// The enumerator is used directly as an index with no bounds test, so e must be one of the named
// cases. A number cast to E beyond the names would read outside the array.
template <NamedEnum E>
std::string_view enum_name(E e) {
    return EnumNames<E>::names[static_cast<std::size_t>(e)];
}
template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view s) {
    const auto& names = EnumNames<E>::names;
    // The match is exact and case-sensitive, and the index found becomes the enumerator. If a name
    // were listed twice, the first position would win.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return static_cast<E>(i);
    return std::nullopt;
}

// An enumeration reads as the name of its case, or as an object with exactly
// one member whose key names the case and whose value is null.
template <NamedEnum E>
struct Codec<E> {
    static constexpr std::string_view wanted() { return "string or map"; }
    // A null reader means the name came from a parsed value, so the error is built without a
    // position. The name may be a view into the reader, so the text is made before any further
    // string is read.
    static Error unknown(std::string_view name, Reader* r) {
        const auto& n = EnumNames<E>::names;
        auto text = unknown_variant_text(name, n.data(), n.size());
        return r ? r->error(std::move(text)) : Error{std::move(text)};
    }
    static Expected<E> read(Reader& r) {
        int b = r.skip_ws();
        if (b < 0) return std::unexpected(eof_value(r));
        if (b == '"') {
            auto s = TRY(r.read_str());
            if (auto e = enum_from_name<E>(s)) return *e;
            return std::unexpected(unknown(s, &r));
        }
        if (b != '{') return std::unexpected(r.peek_error("expected value"));
        TRY(r.enter());
        r.eat();
        // The steps inside the braces run in a lambda so that TRY and the early returns leave only
        // the lambda. Control then always reaches the single r.leave() below, whichever step
        // failed.
        auto inner = [&]() -> Expected<E> {
            int k = r.skip_ws();
            if (k < 0) return std::unexpected(eof_value(r));
            if (k != '"') return std::unexpected(r.invalid_type("variant identifier"));
            auto s = TRY(r.read_str());
            // The name is looked up before the colon and the value are read, so an unknown case is
            // reported ahead of anything wrong later in the object.
            auto e = enum_from_name<E>(s);
            if (!e) return std::unexpected(unknown(s, &r));
            TRY(r.expect_colon());
            int v = r.skip_ws();
            if (v < 0) return std::unexpected(eof_value(r));
            if (v != 'n') return std::unexpected(r.invalid_type("unit"));
            r.eat();
            TRY(r.expect_ident("ull"));
            return *e;
        }();
        r.leave();
        if (!inner) return inner;
        // Only the closing brace may follow the null. A comma, as in an object with a second
        // member, fails with "expected value".
        int c = r.skip_ws();
        if (c == '}') {
            r.eat();
            return inner;
        }
        if (c < 0) return std::unexpected(r.error("EOF while parsing an object"));
        return std::unexpected(r.error("expected value"));
    }
    static Expected<E> from_value(const Value& v) {
        if (auto* s = v.if_string()) {
            if (auto e = enum_from_name<E>(*s)) return *e;
            return std::unexpected(unknown(*s, nullptr));
        }
        if (auto* o = v.if_object()) {
            // The size is settled first, so at_index(0) exists. Both an empty object and one with
            // two members are refused here.
            if (o->size() != 1) return std::unexpected(Error{"invalid value: map, expected map with a single key"});
            const auto& [name, content] = o->at_index(0);
            auto e = enum_from_name<E>(name);
            if (!e) return std::unexpected(unknown(name, nullptr));
            if (!content.is_null()) return std::unexpected(value_invalid_type(content, "unit"));
            return *e;
        }
        return std::unexpected(value_invalid_type(v, wanted()));
    }
    template <class W>
    static void write(W& w, E e) {
        w.string(enum_name(e));
    }
};

// ---------------------------------------------------------------------------
// Records

enum class Presence : std::uint8_t {
    Required,   // absent fails; for an optional value: required key, value may be null
    Optional,   // an optional value: absent key (object form) gives none
    Defaulted,  // absent gives the default
};

// Unscoped, so that a declaration can write json::lenient or json::strict without naming the
// enumeration.
enum Strictness : bool { lenient = false, strict = true };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R, class F, class C = Codec<F>>
struct Field {
    using record_type = R;
    using value_type = F;
    using codec = C;

    // Only a view is held, and the description lives in a static, so the key has to refer to text
    // that lasts as long as the program, as a string literal does.
    std::string_view key;
    F R::*member;
    Presence presence;
    F (*make_default)() = nullptr;
    bool omit_none = false;

    // Absent gives F{} (or what `fn` makes).
    constexpr Field defaulted(F (*fn)() = nullptr) const {
        Field f = *this;
        f.presence = Presence::Defaulted;
        f.make_default = fn;
        return f;
    }
    // An optional value whose key must be present all the same.
    constexpr Field required() const {
        Field f = *this;
        f.presence = Presence::Required;
        return f;
    }
    // Left out of written output when none.
    constexpr Field omit_when_none() const {
        // The body of a template's member is compiled only when it is used, so the assertion
        // affects just the fields that call this.
        static_assert(is_optional<F>::value, "only optional values can be left out");
        Field f = *this;
        f.omit_none = true;
        return f;
    }
};

// R and F are deduced from the member pointer, and F sets the starting presence. In the example
// above, note starts as Optional, while name and port start as Required until defaulted changes
// port.
template <class R, class F>
constexpr Field<R, F> field(std::string_view key, F R::*member) {
    return Field<R, F>{key, member, is_optional<F>::value ? Presence::Optional : Presence::Required};
}
// A field read and written by another codec than its type's own.
template <class C, class R, class F>
constexpr Field<R, F, C> field_with(std::string_view key, F R::*member) {
    return Field<R, F, C>{key, member, is_optional<F>::value ? Presence::Optional : Presence::Required};
}

// The index makes every slot a distinct type. Two std::string members of one record have the same
// Field type, and a class cannot have the same direct base twice.
template <std::size_t I, class F>
struct FieldSlot {
    F field;
};

template <class Indices, class... Fs>
struct FieldPack;

// A record's fields, held as plain bases rather than a std::tuple: the
// constraints of a tuple's constructors, checked for every record, cost the
// compiler more than all the rest of a record's declaration.
template <std::size_t... I, class... Fs>
struct FieldPack<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
    // fn(field...), in declaration order.
    template <class Fn>
    constexpr decltype(auto) apply(Fn&& fn) const {
        return std::forward<Fn>(fn)(static_cast<const FieldSlot<I, Fs>&>(*this).field...);
    }
};

template <class... Fs>
using FieldsOf = FieldPack<std::index_sequence_for<Fs...>, Fs...>;

template <class R, class... Fs>
struct RecordDesc {
    std::string_view name;  // the stored type name shown after "struct "
    Strictness strictness;
    FieldsOf<Fs...> fields;
    // Keys are repeated here in field order so that they form one contiguous array for the erased
    // tables. Entry i must name the same field as entry i of the operations.
    std::array<std::string_view, sizeof...(Fs)> keys;
    static constexpr std::size_t count = sizeof...(Fs);
};

template <class R, class... Fs>
constexpr RecordDesc<R, Fs...> record(std::string_view name, Strictness strictness, Fs... fields) {
    // The fields are used twice, once for the slots and once for the keys, so they are copied and
    // not moved. Each inner pair of braces initialises one FieldSlot base.
    return RecordDesc<R, Fs...>{name, strictness, FieldsOf<Fs...>{{fields}...}, {fields.key...}};
}

template <class R>
concept Record = requires { R::json_record(); };

template <Record R>
const auto& record_desc() {
    // Built on first use, and thread-safe as a local static. The tables below keep pointers to
    // these fields and keys, so this has to remain the one lasting copy.
    static const auto desc = R::json_record();
    return desc;
}

namespace detail {

template <class Desc, class F>
void for_each_field(const Desc& d, F&& f) {
    // The fold over the comma operator calls f on the fields in declaration order.
    d.fields.apply([&](const auto&... fs) { (f(fs), ...); });
}

// A record is read and written by one walk over a table of its fields, with
// their types erased: the keys, presence and errors are handled once for all
// records, and the conversions are made once for each value type, whichever
// records hold it. Only the step from a record to its member is the field's own.
using SlotFn = void* (*)(const void* field, const void* record);
using ErasedMake = void (*)();

struct FieldOps {
    SlotFn slot;
    const void* field;
    Expected<void> (*read)(Reader& r, void* slot);
    // Null when the field's codec has no from_value. Codec<R>::from_value is constrained so that
    // it is offered only where no entry of the table is null.
    Expected<void> (*from_value)(const Value& v, void* slot);
    // Gives an absent field its default (or none, for an optional value).
    void (*put_default)(ErasedMake make, void* slot);
    ErasedMake make_default;
    Presence presence;
};

struct RecordTable {
    std::string_view name;
    Strictness strictness;
    const std::string_view* keys;
    const FieldOps* ops;
    std::size_t count;
};

struct FieldWrite {
    SlotFn slot;
    const void* field;
    std::string_view key;
    void (*text)(TextWriter& w, const void* slot);
    void (*value)(ValueBuilder& w, const void* slot);
    // Set only for a field left out when none.
    bool (*is_none)(const void* slot);
};

struct RecordWrites {
    const FieldWrite* fields;
    std::size_t count;
};

// Both take the record already made with its default constructor.
Expected<void> read_record(Reader& r, const RecordTable& t, void* out, std::string_view wanted);
Expected<void> record_from_value(const Value& v, const RecordTable& t, void* out, std::string_view wanted);
void write_record(TextWriter& w, const RecordWrites& t, const void* record);
void write_record(ValueBuilder& w, const RecordWrites& t, const void* record);

// Both pointers must really be of the types that FieldT implies; pairing them inside one table
// entry guarantees it. The const is cast away so that one function serves both directions: readers
// pass a record they may change, and write_slot and slot_is_none go back to a const pointer.
template <class FieldT>
void* field_slot(const void* field, const void* record) {
    const auto& f = *static_cast<const FieldT*>(field);
    auto* r = static_cast<typename FieldT::record_type*>(const_cast<void*>(record));
    return &(r->*(f.member));
}

// The slot is assigned only after C::read has succeeded, so a failed read leaves the member as it
// was.
template <class F, class C>
Expected<void> read_slot(Reader& r, void* slot) {
    *static_cast<F*>(slot) = TRY(C::read(r));
    return {};
}

template <class F, class C>
Expected<void> slot_from_value(const Value& v, void* slot) {
    *static_cast<F*>(slot) = TRY(C::from_value(v));
    return {};
}

// F must be the type the factory was declared with, which holds because field_ops takes both from
// the same FieldT. A null factory stays null through the casts and gives F{}: 0 for an integer,
// none for an optional.
template <class F>
void put_slot_default(ErasedMake make, void* slot) {
    *static_cast<F*>(slot) = make ? reinterpret_cast<F (*)()>(make)() : F{};
}

template <class F, class C, class W>
void write_slot(W& w, const void* slot) {
    C::write(w, *static_cast<const F*>(slot));
}

template <class F>
bool slot_is_none(const void* slot) {
    return !*static_cast<const F*>(slot);
}

// Some codecs read only text; a record holding one has no reading from a value.
template <class FieldT>
concept ValueReadable = requires(const Value& v) { FieldT::codec::from_value(v); };

template <class Fields>
struct AllValueReadable;
// The specialisation recovers the field types from the pack, and one field that cannot be read
// from a value makes the result false. A record without fields counts as readable.
template <std::size_t... I, class... Fs>
struct AllValueReadable<FieldPack<std::index_sequence<I...>, Fs...>> : std::bool_constant<(ValueReadable<Fs> && ...)> {};

// f must be the field inside the static description, because its address is stored in the result
// and used on later reads.
template <class FieldT>
FieldOps field_ops(const FieldT& f) {
    using F = typename FieldT::value_type;
    using C = typename FieldT::codec;
    // Naming the type through decltype does not compile the function's body. The address is taken
    // only under the test below, so a codec that reads text alone can still be used in a record.
    decltype(&slot_from_value<F, C>) from_value = nullptr;
    if constexpr (ValueReadable<FieldT>) from_value = &slot_from_value<F, C>;
    return FieldOps{&field_slot<FieldT>,         &f,
                    &read_slot<F, C>,            from_value,
                    &put_slot_default<F>,        reinterpret_cast<ErasedMake>(f.make_default),
                    f.presence};
}

template <class FieldT>
FieldWrite field_write(const FieldT& f) {
    using F = typename FieldT::value_type;
    using C = typename FieldT::codec;
    // slot_is_none needs a type that can be tested for emptiness, so it is instantiated for
    // optionals only, and is set just for those that asked to be left out.
    bool (*is_none)(const void*) = nullptr;
    if constexpr (is_optional<F>::value) {
        if (f.omit_none) is_none = &slot_is_none<F>;
    }
    return FieldWrite{&field_slot<FieldT>, &f, f.key, &write_slot<F, C, TextWriter>, &write_slot<F, C, ValueBuilder>,
                      is_none};
}

template <Record R>
const RecordTable& record_table() {
    // The table holds raw pointers into d and ops, so both have to be static as well. A local
    // array would leave the table dangling once the lambda returned.
    static const RecordTable table = [] {
        const auto& d = record_desc<R>();
        static const auto ops =
            d.fields.apply([](const auto&... fs) { return std::array<FieldOps, sizeof...(fs)>{field_ops(fs)...}; });
        return RecordTable{d.name, d.strictness, d.keys.data(), ops.data(), ops.size()};
    }();
    return table;
}

template <Record R>
const RecordWrites& record_writes() {
    // Kept apart from the reading table so that a record which is only written never instantiates
    // its codecs' read functions, and the other way round.
    static const RecordWrites table = [] {
        static const auto fields = record_desc<R>().fields.apply(
            [](const auto&... fs) { return std::array<FieldWrite, sizeof...(fs)>{field_write(fs)...}; });
        return RecordWrites{fields.data(), fields.size()};
    }();
    return table;
}

}  // namespace detail

template <Record R>
struct Codec<R> {
    // The text is kept in a static because a view is returned. For the example record it is
    // "struct Example".
    static std::string_view wanted() {
        static const std::string text = "struct " + std::string(record_desc<R>().name);
        return text;
    }

    // Starting from R{} requires a default constructor and means that the initialisers in the
    // struct have already run before the table walk. On failure, the partly filled record is
    // dropped.
    static Expected<R> read(Reader& r) {
        R out{};
        TRY(detail::read_record(r, detail::record_table<R>(), &out, wanted()));
        return out;
    }

    // Only for records whose every field reads from a value, so a record
    // holding this one knows whether it can.
    static Expected<R> from_value(const Value& v)
        requires detail::AllValueReadable<std::remove_cvref_t<decltype(R::json_record().fields)>>::value
    {
        R out{};
        TRY(detail::record_from_value(v, detail::record_table<R>(), &out, wanted()));
        return out;
    }

    // Two plain overloads instead of a template, since the erased entries exist for exactly these
    // two writers.
    static void write(TextWriter& w, const R& rec) { detail::write_record(w, detail::record_writes<R>(), &rec); }
    static void write(ValueBuilder& w, const R& rec) { detail::write_record(w, detail::record_writes<R>(), &rec); }
};

// ---------------------------------------------------------------------------
// Entry points

// Reads a whole text: the value, then nothing but whitespace.
template <class T>
Expected<T> parse_text(std::string_view text) {
    Reader r(text);
    T out = TRY(Codec<T>::read(r));
    // Without this step, a text such as "1 2" would be accepted as 1.
    TRY(r.finish());
    return out;
}

template <class T>
Expected<T> from_value(const Value& v) {
    return Codec<T>::from_value(v);
}

template <class T>
Expected<std::string> to_text(const T& v, bool pretty) {
    TextWriter w(pretty);
    Codec<T>::write(w, v);
    if (auto f = w.failure()) return std::unexpected(Error{*f});
    return w.take();
}
template <class T>
Expected<std::string> to_compact(const T& v) {
    return to_text(v, false);
}
template <class T>
Expected<std::string> to_pretty(const T& v) {
    return to_text(v, true);
}
template <class T>
Expected<Value> to_value(const T& v) {
    ValueBuilder w;
    Codec<T>::write(w, v);
    if (auto f = w.failure()) return std::unexpected(Error{*f});
    return w.take();
}

}  // namespace kavex::json
