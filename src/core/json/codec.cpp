#include "core/json/codec.hpp"

namespace kavex::json {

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
    return {};
}

std::string invalid_value_text(std::string_view found, std::string_view wanted) {
    std::string out = "invalid value: ";
    out += found;
    out += ", expected ";
    out += wanted;
    return out;
}

std::string invalid_length_text(std::size_t n, std::string_view name, std::size_t fields) {
    std::string out = "invalid length " + std::to_string(n) + ", expected struct ";
    out += name;
    out += " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
    return out;
}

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

}  // namespace kavex::json
