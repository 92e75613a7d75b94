/*
 * Reads and writes records through tables instead of code made for each type: a table's keys and
 * operations share one index, and each operation reaches its field through a slot computed from
 * the record's address. Reading takes JSON text from a Reader or an already built Value, and in
 * both an object is matched by key while an array is matched by position. Failures come back as
 * errors worded by the text builders at the top, and the record may then be partly filled. Writing
 * walks the table in order, through one template for both writers.
 */
#include "core/json/codec.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kavex::json {

// The kind decides which accessor is dereferenced unchecked, so each case must ask for the
// accessor of its own kind. Scalars are told with their value, arrays and objects by their shape
// alone.
std::string value_found_text(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return *v.if_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::U64: return "integer `" + std::to_string(*v.if_u64()) + "`";
        case Kind::I64: return "integer `" + std::to_string(*v.if_i64()) + "`";
        case Kind::F64: return "floating point `" + float_found_text(*v.if_f64()) + "`";
        case Kind::String: return string_found_text(*v.if_string());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    // Reached only by a kind that has no case above.
    return {};
}

std::string invalid_value_text(std::string_view found, std::string_view wanted) {
    std::string out = "invalid value: ";
    out += found;
    out += ", expected ";
    out += wanted;
    return out;
}

// For n = 1, name "Point" and 2 fields: "invalid length 1, expected struct Point with 2 elements".
std::string invalid_length_text(std::size_t n, std::string_view name, std::size_t fields) {
    std::string out = "invalid length " + std::to_string(n) + ", expected struct ";
    out += name;
    out += " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
    return out;
}

// An empty table is answered before the list is built, so one_of_list is not called with nothing
// to name.
std::string unknown_field_text(std::string_view key, const std::string_view* names, std::size_t count) {
    std::string out = "unknown field `";
    out += key;
    if (count == 0) return out + "`, there are no fields";
    out += "`, expected ";
    out += one_of_list(names, count);
    return out;
}

std::string unknown_variant_text(std::string_view text, const std::string_view* names, std::size_t count) {
    std::string out = "unknown variant `";
    out += text;
    if (count == 0) return out + "`, there are no variants";
    out += "`, expected ";
    out += one_of_list(names, count);
    return out;
}

namespace detail {
namespace {

// Compares exact bytes, case included, in table order; -1 when no key matches. The index found
// serves t.ops and SeenFields as well.
int find_key(const RecordTable& t, std::string_view key) noexcept {
    for (std::size_t i = 0; i < t.count; ++i)
        if (t.keys[i] == key) return static_cast<int>(i);
    return -1;
}

// Which fields an object gave; records rarely have more than a few dozen.
class SeenFields {
public:
    // Up to 64 fields use the inline flags and take no allocation; from 65 on they come from the
    // heap. Both start out false, which settle_missing relies on.
    explicit SeenFields(std::size_t count) {
        if (count > kInline) {
            heap_ = std::make_unique<bool[]>(count);
            seen_ = heap_.get();
        }
    }
    bool& operator[](std::size_t i) { return seen_[i]; }

private:
    static constexpr std::size_t kInline = 64;
    bool inline_[kInline]{};
    std::unique_ptr<bool[]> heap_;
    // Points into the object itself while the inline flags are used, so the object has to stay
    // where it was made; it is handed on by reference.
    bool* seen_ = inline_;
};

// Settles the fields an object did not give; the first required one missing fails.
std::optional<std::string> settle_missing(const RecordTable& t, void* out, SeenFields& seen) {
    // Goes in table order, not in the input's: with a and b both required and absent, the error
    // names a. Defaults of fields before the failing one have been written by then.
    for (std::size_t i = 0; i < t.count; ++i) {
        if (seen[i]) continue;
        const FieldOps& f = t.ops[i];
        if (f.presence == Presence::Required) return "missing field `" + std::string(t.keys[i]) + "`";
        f.put_default(f.make_default, f.slot(f.field, out));
    }
    return std::nullopt;
}

// Once enter has succeeded, every way out calls leave exactly once; a new return here has to keep
// that balance.
Expected<void> read_record_object(Reader& r, const RecordTable& t, void* out) {
    TRY(r.enter());
    r.eat();
    SeenFields seen(t.count);
    // A failure of the record itself (not of a member) takes its position
    // after the closing step has looked at what follows.
    auto at_end = [&](std::string message) -> Expected<void> {
        r.leave();
        (void)r.end_object();
        // The result of end_object is dropped because the record's own failure is the one to tell;
        // the call matters only for where it leaves the reader.
        return std::unexpected(r.error(std::move(message)));
    };
    bool first = true;
    while (true) {
        auto next = next_member_key(r, first);
        if (!next) {
            r.leave();
            return std::unexpected(std::move(next).error());
        }
        // No error and no key: the object has ended.
        if (!*next) break;
        const std::string_view key = **next;
        int idx = find_key(t, key);
        if (idx < 0) {
            // The message copies the key before at_end moves the reader on.
            if (t.strictness == strict) return at_end(unknown_field_text(key, t.keys, t.count));
            // An unknown field is passed over, but its value still has to get through skip_value;
            // a failure there fails the record.
            auto skipped = r.expect_colon();
            if (skipped) skipped = r.skip_value();
            if (!skipped) {
                r.leave();
                return std::unexpected(std::move(skipped).error());
            }
            continue;
        }
        auto i = static_cast<std::size_t>(idx);
        // Checked before the value is read, so the first value stays in the slot. Only known keys
        // are tracked: an unknown one may repeat where the table is not strict.
        if (seen[i]) return at_end("duplicate field `" + std::string(key) + "`");
        seen[i] = true;
        auto status = r.expect_colon();
        if (status) status = t.ops[i].read(r, t.ops[i].slot(t.ops[i].field, out));
        if (!status) {
            r.leave();
            return std::unexpected(std::move(status).error());
        }
    }
    if (auto missing = settle_missing(t, out, seen)) return at_end(std::move(*missing));
    r.leave();
    return r.end_object();
}

// Element i goes to field i, so the table's order is part of the format here. Elements beyond the
// last field are left to end_array.
Expected<void> read_record_array(Reader& r, const RecordTable& t, void* out) {
    TRY(r.enter());
    r.eat();
    bool first = true;
    for (std::size_t i = 0; i < t.count; ++i) {
        const FieldOps& f = t.ops[i];
        auto more = r.next_element(first);
        if (!more) {
            r.leave();
            return std::unexpected(std::move(more).error());
        }
        if (*more) {
            if (auto v = f.read(r, f.slot(f.field, out)); !v) {
                r.leave();
                return v;
            }
            continue;
        }
        // Stricter than the object form, which gives a default to whatever is not Required: here
        // only Defaulted fields may be short. After the array's end, next_element is asked again
        // for each later field.
        if (f.presence == Presence::Defaulted) {
            f.put_default(f.make_default, f.slot(f.field, out));
            continue;
        }
        r.leave();
        (void)r.end_array();
        // The length told is the index of the field that found no element.
        return std::unexpected(r.error(invalid_length_text(i, t.name, t.count)));
    }
    r.leave();
    return r.end_array();
}

}  // namespace

// skip_ws only looks at the next byte, as the chosen reader eats the bracket itself; a negative
// result means the input has ended.
Expected<void> read_record(Reader& r, const RecordTable& t, void* out, std::string_view wanted) {
    int b = r.skip_ws();
    if (b < 0) return std::unexpected(eof_value(r));
    if (b == '{') return read_record_object(r, t, out);
    if (b == '[') return read_record_array(r, t, out);
    return std::unexpected(r.invalid_type(wanted));
}

// The same matching for a value already in memory. With no reader there is no position to attach,
// so the errors made here carry text only.
Expected<void> record_from_value(const Value& v, const RecordTable& t, void* out, std::string_view wanted) {
    if (auto* o = v.if_object()) {
        SeenFields seen(t.count);
        for (const auto& [key, val] : *o) {
            int idx = find_key(t, key);
            if (idx < 0) {
                if (t.strictness == strict) return std::unexpected(Error{unknown_field_text(key, t.keys, t.count)});
                continue;
            }
            auto i = static_cast<std::size_t>(idx);
            seen[i] = true;
            TRY(t.ops[i].from_value(val, t.ops[i].slot(t.ops[i].field, out)));
        }
        if (auto missing = settle_missing(t, out, seen)) return std::unexpected(Error{std::move(*missing)});
        return {};
    }
    if (auto* a = v.if_array()) {
        for (std::size_t i = 0; i < t.count; ++i) {
            const FieldOps& f = t.ops[i];
            if (i < a->size()) TRY(f.from_value((*a)[i], f.slot(f.field, out)));
            else if (f.presence == Presence::Defaulted) f.put_default(f.make_default, f.slot(f.field, out));
            else return std::unexpected(Error{invalid_length_text(i, t.name, t.count)});
        }
        // Checked after the fields are filled: 3 elements for 2 fields set both, then fail with
        // "invalid length 3, expected fewer elements in array".
        if (a->size() > t.count)
            return std::unexpected(
                Error{"invalid length " + std::to_string(a->size()) + ", expected fewer elements in array"});
        return {};
    }
    return std::unexpected(value_invalid_type(v, wanted));
}

namespace {

template <class W>
void write_fields(W& w, const RecordWrites& t, const void* record) {
    w.begin_object();
    for (std::size_t i = 0; i < t.count; ++i) {
        const FieldWrite& f = t.fields[i];
        const void* slot = f.slot(f.field, record);
        // A field without an is_none test is written whatever it holds; one whose test says none
        // is left out, key included, rather than written as null.
        if (f.is_none && f.is_none(slot)) continue;
        w.key(f.key);
        // Decided at compile time, since the two operations take different writer types and only
        // the matching call would compile.
        if constexpr (std::is_same_v<W, TextWriter>) f.text(w, slot);
        else f.value(w, slot);
    }
    w.end_object();
}

}  // namespace

void write_record(TextWriter& w, const RecordWrites& t, const void* record) { write_fields(w, t, record); }
void write_record(ValueBuilder& w, const RecordWrites& t, const void* record) { write_fields(w, t, record); }

}  // namespace detail

}  // namespace kavex::json
