/*
 * Turns the plan's hand-shaped JSON values back into records, and whole plans and journals into
 * text or a digest. Each codec has two ways in: read consumes input straight from a Reader,
 * from_value takes a Value that is already parsed, and both accept the same forms. Two-element
 * arrays go through one helper on each path, so the element count is settled there before a record
 * is returned. plan_digest hashes exactly what plan_compact returns, so any change to how a field
 * is written also changes the digest.
 */
#include "migrate/plan_records.hpp"

#include "core/base64.hpp"
#include "core/digest.hpp"

namespace kavex::json {

namespace {

using migrate::KeyColumn;
using migrate::OffsetEntry;
using migrate::SqlValue;

// Reads "[" a "," b "]" with exactly two elements.
template <class First, class Second>
Expected<void> read_pair(Reader& r, std::string_view wanted, First&& first, Second&& second) {
    // Counts the elements as they arrive and picks the callback by position; a third element is
    // refused before anything reads it.
    std::size_t n = 0;
    TRY(read_array_with(r, wanted, [&]() -> Expected<void> {
        ++n;
        if (n == 1) return first();
        if (n == 2) return second();
        return std::unexpected(r.error("a pair holds two elements"));
    }));
    // An array such as [] or [1] ends without an error from the callback, so a count of 0 or 1 has
    // to be caught here.
    if (n != 2) return std::unexpected(r.error("a pair holds two elements"));
    return {};
}

const Array* pair_of(const Value& v) {
    const Array* a = v.if_array();
    return a && a->size() == 2 ? a : nullptr;
}

}  // namespace

// Null is taken in two forms, the bare string "Null" that the writer emits and an object whose
// Null member is null; Text and Integer are taken only as one-member objects.
Expected<SqlValue> Codec<SqlValue>::read(Reader& r) {
    int b = r.skip_ws();
    if (b < 0) return std::unexpected(eof_value(r));
    if (b == '"') {
        if (TRY(r.read_str()) != "Null") return std::unexpected(r.error("unknown SQL value"));
        return SqlValue::null();
    }
    if (b != '{') return std::unexpected(r.invalid_type(wanted()));
    TRY(r.enter());
    r.eat();
    // A TRY in this lambda returns from the lambda only, so leave() below also runs after a
    // failure and balances enter().
    auto inner = [&]() -> Expected<SqlValue> {
        bool first = true;
        if (!TRY(r.next_member(first))) return std::unexpected(r.error("a SQL value has one member"));
        const std::string name(TRY(r.read_str()));
        TRY(r.expect_colon());
        SqlValue out;
        if (name == "Null") {
            if (r.skip_ws() != 'n') return std::unexpected(r.invalid_type("unit"));
            r.eat();
            TRY(r.expect_ident("ull"));
        } else if (name == "Text") {
            out = SqlValue::text(TRY(Codec<std::string>::read(r)));
        } else if (name == "Integer") {
            out = SqlValue::integer(TRY(Codec<std::int64_t>::read(r)));
        } else {
            return std::unexpected(r.error("unknown SQL value"));
        }
        // A second member is refused rather than replacing the first, as in
        // {"Integer":1,"Text":"a"}.
        if (TRY(r.next_member(first))) return std::unexpected(r.error("a SQL value has one member"));
        return out;
    }();
    r.leave();
    if (!inner) return inner;
    TRY(r.end_object());
    return inner;
}

Expected<SqlValue> Codec<SqlValue>::from_value(const Value& v) {
    if (v.as_str() == "Null" && v.is_string()) return SqlValue::null();
    const Object* o = v.if_object();
    // The size is checked before at_index(0), so an empty object is refused without being indexed.
    if (!o || o->size() != 1) return std::unexpected(Error{"unknown SQL value"});
    const auto& [name, content] = o->at_index(0);
    if (name == "Null" && content.is_null()) return SqlValue::null();
    if (name == "Text") return SqlValue::text(TRY(Codec<std::string>::from_value(content)));
    if (name == "Integer") return SqlValue::integer(TRY(Codec<std::int64_t>::from_value(content)));
    return std::unexpected(Error{"unknown SQL value"});
}

Expected<KeyColumn> Codec<KeyColumn>::read(Reader& r) {
    KeyColumn out;
    TRY(read_pair(
        r, wanted(),
        [&]() -> Expected<void> {
            out.name = TRY(Codec<std::string>::read(r));
            return {};
        },
        [&]() -> Expected<void> {
            out.value = TRY(Codec<SqlValue>::read(r));
            return {};
        }));
    return out;
}

Expected<KeyColumn> Codec<KeyColumn>::from_value(const Value& v) {
    const Array* a = pair_of(v);
    if (!a) return std::unexpected(value_invalid_type(v, wanted()));
    // Braced initializers run left to right, so a bad name is reported before a bad value.
    return KeyColumn{TRY(Codec<std::string>::from_value((*a)[0])), TRY(Codec<SqlValue>::from_value((*a)[1]))};
}

Expected<OffsetEntry> Codec<OffsetEntry>::read(Reader& r) {
    OffsetEntry out;
    TRY(read_pair(
        r, wanted(),
        [&]() -> Expected<void> {
            out.rowid = TRY(Codec<std::int64_t>::read(r));
            return {};
        },
        [&]() -> Expected<void> {
            out.offset = TRY(Codec<std::optional<std::int64_t>>::read(r));
            return {};
        }));
    return out;
}

Expected<OffsetEntry> Codec<OffsetEntry>::from_value(const Value& v) {
    const Array* a = pair_of(v);
    if (!a) return std::unexpected(value_invalid_type(v, wanted()));
    return OffsetEntry{TRY(Codec<std::int64_t>::from_value((*a)[0])),
                       TRY(Codec<std::optional<std::int64_t>>::from_value((*a)[1]))};
}

}  // namespace kavex::json

namespace kavex::migrate {

SqliteValue SqlValue::to_sqlite() const {
    if (auto* t = if_text()) return SqliteValue{*t};
    if (auto* i = if_integer()) return SqliteValue{*i};
    return SqliteValue{};
}

// No result is different from a null result: SQL NULL gives a SqlValue holding null, while a cell
// kind the plan cannot express gives nullopt.
std::optional<SqlValue> plan_value(const SqliteValue& cell) {
    if (std::holds_alternative<std::monostate>(cell)) return SqlValue::null();
    if (auto* t = std::get_if<std::string>(&cell)) return SqlValue::text(*t);
    if (auto* i = std::get_if<std::int64_t>(&cell)) return SqlValue::integer(*i);
    return std::nullopt;
}

std::string encode_head_line(std::string_view bytes) { return base64_encode(bytes); }

Result<std::string> plan_compact(const Plan& plan) {
    auto text = json::to_compact(plan);
    if (!text) return fail(internal_error(text.error().message));
    return std::move(*text);
}

// The whole plan is covered, skipped count and config hash included, so two plans that differ only
// there have different digests.
Result<std::string> plan_digest(const Plan& plan) { return sha256_hex(TRY(plan_compact(plan))); }

Result<std::string> journal_text(const Journal& journal) {
    auto text = json::to_pretty(journal);
    if (!text) return fail(internal_error(text.error().message));
    return std::move(*text);
}

// The parse error is passed on as it is, not turned into a KavexError; the caller decides what to
// report.
json::Expected<Journal> read_migration_journal(std::string_view text) { return json::parse_text<Journal>(text); }

}  // namespace kavex::migrate
