#pragma once
// Small builders shared by the conversion files.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "dialect/dialect.hpp"

namespace kavex::dialect::detail {

bool is_text_kind(std::string_view type);
// {"type":"text","text": text}
Value text_part(Value text);
// {"type":"image_url","image_url":{"url": url}}
Value image_part(std::string url);
// {"id","type":"function","function":{"name","arguments"}}
Value tool_call(Value id, Value name, std::string arguments);
// {"role":"tool","tool_call_id","content"}
Value tool_message(std::string call_id, Value content);
// {"type":"object"}
Value type_object();
// Compact JSON text of the value, or "null" when there is none.
std::string compact_or_null(const Value* v);
// The value of a text holding exactly one JSON value (white space around it allowed).
std::optional<Value> parse_one_value(std::string_view text);
// Whether the request asks for an output format no other dialect can express.
bool has_response_format(const Value& request);

}  // namespace kavex::dialect::detail
