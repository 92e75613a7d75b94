/*
 * Two readers turn a variant name into its index in the caller's names array and pass that index
 * to one of two callbacks, so the caller alone decides what a variant builds. One works on the
 * input stream and consumes it as it goes; the other walks a value already parsed. A failing
 * callback's error is passed on unchanged.
 */
#pragma once
// Enumerations written in the externally tagged form: a bare name, or an
// object whose one member is named after the variant and holds its content.

#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace kavex::install {

// The result is the position in names, so a caller's callbacks depend on the order of that array.
inline json::Expected<std::size_t> read_variant_name(json::Reader& r, const std::string_view* names,
                                                     std::size_t count) {
    auto text = TRY(r.read_str());
    for (std::size_t i = 0; i < count; ++i)
        if (names[i] == text) return i;
    return std::unexpected(r.error(json::unknown_variant_text(text, names, count)));
}

// on_name(index) handles a bare name; on_member(index) reads the member's content.
// Only whitespace may follow the content before the closing brace.
template <class OnName, class OnMember>
json::Expected<void> read_tagged(json::Reader& r, const std::string_view* names, std::size_t count, OnName on_name,
                                 OnMember on_member) {
    int b = r.skip_ws();
    if (b < 0) return std::unexpected(json::eof_value(r));
    if (b == '"') return on_name(TRY(read_variant_name(r, names, count)));
    if (b != '{') return std::unexpected(r.peek_error("expected value"));
    TRY(r.enter());
    r.eat();
    // The body runs as a lambda so that a TRY inside it returns only from here; leave() below then
    // pairs with enter() on failure too.
    auto body = [&]() -> json::Expected<void> {
        int c = r.skip_ws();
        if (c < 0) return std::unexpected(json::eof_value(r));
        if (c != '"') return std::unexpected(r.invalid_type("variant identifier"));
        std::size_t index = TRY(read_variant_name(r, names, count));
        TRY(r.expect_colon());
        TRY(on_member(index));
        int d = r.skip_ws();
        if (d == '}') {
            r.eat();
            return {};
        }
        if (d < 0) return std::unexpected(r.error("EOF while parsing an object"));
        // A second member ends here: after {"A":1 the comma is neither a closing brace nor the end
        // of input.
        return std::unexpected(r.error("expected value"));
    }();
    r.leave();
    return body;
}

// Here on_member also receives the content as a value, since there is no reader to take it from.
template <class OnName, class OnMember>
json::Expected<void> tagged_from_value(const json::Value& v, const std::string_view* names, std::size_t count,
                                       OnName on_name, OnMember on_member) {
    auto index_of = [&](std::string_view text) -> json::Expected<std::size_t> {
        for (std::size_t i = 0; i < count; ++i)
            if (names[i] == text) return i;
        return std::unexpected(json::Error{json::unknown_variant_text(text, names, count)});
    };
    if (auto* s = v.if_string()) return on_name(TRY(index_of(*s)));
    if (auto* o = v.if_object()) {
        // Checked before at_index(0), so an empty object is refused rather than indexed.
        if (o->size() != 1) return std::unexpected(json::Error{"invalid value: map, expected map with a single key"});
        const auto& [key, inner] = o->at_index(0);
        return on_member(TRY(index_of(key)), inner);
    }
    return std::unexpected(json::value_invalid_type(v, "string or map"));
}

}  // namespace kavex::install
