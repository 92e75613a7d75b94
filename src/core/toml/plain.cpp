// The meaning of a document without its formatting: a JSON view for digests
// and displays, and an equality for comparing entries of two documents.

#include <algorithm>
#include <cmath>
#include <string>

#include "core/toml/document.hpp"

namespace kavex::toml {

namespace {

// Sorts a list of entry indices and leaves the table itself untouched. Nested values get the same
// order through to_json, which comes back here for tables at deeper levels.
json::Value table_json(const Table& t, KeyOrder order) {
    std::vector<std::size_t> idx(t.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Keys b, a, c stored at 0, 1, 2 give the indices 1, 0, 2. Without Sorted the stored order
    // stays.
    if (order == KeyOrder::Sorted)
        std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return t.key_at(a) < t.key_at(b); });
    json::Object o;
    o.reserve(idx.size());
    for (std::size_t i : idx) o.insert_or_assign(t.key_at(i), to_json(t.item_at(i), order));
    return json::Value(std::move(o));
}

// Arrays and arrays of tables seen alike: the number of elements and each one.
struct Elements {
    // Exactly one of the two pointers is set: size() falls back to tables without a check when
    // values is null.
    const std::vector<Value>* values = nullptr;
    const ArrayOfTables* tables = nullptr;
    [[nodiscard]] std::size_t size() const { return values ? values->size() : tables->size(); }
};

bool elements_equal(const Elements& a, const Elements& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a.values && b.values) {
            if (!plain_equal((*a.values)[i], (*b.values)[i])) return false;
            continue;
        }
        // At least one side holds tables here, so an element of a value array can match only as an
        // inline table: a = [{x = 1}] equals a single [[a]] with x = 1, while a = [1] gives a null
        // pointer and is unequal.
        const Table* ta = a.values ? (*a.values)[i].as_inline_table() : &a.tables->at(i);
        const Table* tb = b.values ? (*b.values)[i].as_inline_table() : &b.tables->at(i);
        if (!ta || !tb || !plain_equal(*ta, *tb)) return false;
    }
    return true;
}

}  // namespace

json::Value to_json(const Value& v, KeyOrder order) {
    switch (v.type()) {
        case ValueType::String: return json::Value(*v.as_string());
        case ValueType::Integer: return json::Value::from_i64(*v.as_integer());
        case ValueType::Float: return json::Value(*v.as_float());
        case ValueType::Boolean: return json::Value(*v.as_bool());
        case ValueType::Array: {
            json::Array a;
            a.reserve(v.elements().size());
            for (const auto& e : v.elements()) a.push_back(to_json(e, order));
            return json::Value(std::move(a));
        }
        case ValueType::InlineTable: return table_json(*v.as_inline_table(), order);
        default: break;
    }
    // Date-times: their text with "T" between date and time and "Z" upper case.
    std::string text(v.repr());
    // 1979-05-27 07:32:00z becomes 1979-05-27T07:32:00Z. Index 10 follows the ten characters of a
    // date, so a date alone is too short to be touched, and a time with a long fraction has a
    // digit there.
    if (text.size() > 10 && (text[10] == ' ' || text[10] == 't')) text[10] = 'T';
    if (!text.empty() && text.back() == 'z') text.back() = 'Z';
    return json::Value(std::move(text));
}

json::Value to_json(const Table& t, KeyOrder order) { return table_json(t, order); }

json::Value to_json(const Item& item, KeyOrder order) {
    if (const Value* v = item.as_value()) return to_json(*v, order);
    if (const Table* t = item.as_table_like()) return table_json(*t, order);
    if (const ArrayOfTables* a = item.as_array_of_tables()) {
        json::Array out;
        for (std::size_t i = 0; i < a->size(); ++i) out.push_back(table_json(a->at(i), order));
        return json::Value(std::move(out));
    }
    // An item holding nothing ends up here.
    return json::Value();
}

// Since keys are unique within a table, equal sizes and a match for each key of a leave no room
// for an extra key in b.
bool plain_equal(const Table& a, const Table& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Item* other = b.get_near(i, a.key_at(i));
        if (!other || !plain_equal(a.item_at(i), *other)) return false;
    }
    return true;
}

bool plain_equal(const Value& a, const Value& b) {
    // Taken before the switch, whose default case would compare inline tables as JSON.
    if (a.type() == ValueType::InlineTable && b.type() == ValueType::InlineTable)
        return plain_equal(*a.as_inline_table(), *b.as_inline_table());
    // No conversion between numbers: integer 1 and float 1.0 differ.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case ValueType::String: return *a.as_string() == *b.as_string();
        case ValueType::Integer: return *a.as_integer() == *b.as_integer();
        case ValueType::Float: {
            double x = *a.as_float(), y = *b.as_float();
            // NaN never equals itself under ==, so a nan entry would otherwise differ from its own
            // copy. 0.0 and -0.0 count as equal.
            return x == y || (std::isnan(x) && std::isnan(y));
        }
        case ValueType::Boolean: return *a.as_bool() == *b.as_bool();
        case ValueType::Array: return elements_equal({&a.elements(), nullptr}, {&b.elements(), nullptr});
        // Date-times compare by their normalized text, not by instant: 07:32:00Z and
        // 00:32:00-07:00 on the same day differ.
        default: return to_json(a) == to_json(b);
    }
}

bool plain_equal(const Item& a, const Item& b) {
    const Table* ta = a.as_table_like();
    const Table* tb = b.as_table_like();
    if (ta || tb) return ta && tb && plain_equal(*ta, *tb);
    const ArrayOfTables* aa = a.as_array_of_tables();
    const ArrayOfTables* ab = b.as_array_of_tables();
    // One side may still be an ordinary array value; elements_equal handles the mix.
    if (aa || ab) {
        const Value* va = a.as_value();
        const Value* vb = b.as_value();
        if ((va && va->type() != ValueType::Array) || (vb && vb->type() != ValueType::Array)) return false;
        // An empty item has no value, so it must leave before va or vb is dereferenced below.
        if (a.is_none() || b.is_none()) return false;
        Elements ea = aa ? Elements{nullptr, aa} : Elements{&va->elements(), nullptr};
        Elements eb = ab ? Elements{nullptr, ab} : Elements{&vb->elements(), nullptr};
        return elements_equal(ea, eb);
    }
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    // Tables, arrays of tables and empty items have all returned by now, so both sides hold a
    // value.
    return plain_equal(*a.as_value(), *b.as_value());
}

}  // namespace kavex::toml
