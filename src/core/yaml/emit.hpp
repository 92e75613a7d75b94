#pragma once
// Block YAML for values. Strings that another reader could take for something
// else (numbers, booleans in any YAML version, null, indicators, ": ", " #",
// leading or trailing spaces, line breaks) are double-quoted, so that what is
// written reads back as the same value here and in the clients' own readers.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/yaml/value.hpp"

namespace kavex::yaml {

// A whole document: a mapping or sequence in block style, a scalar on its own
// line; always ends with a line feed. Aliases, collection keys and nesting past
// the cap fail.
Result<std::string> emit_document(const Value& v);

// One mapping entry "key: value" whose key starts at `column` (the caller has
// written the indentation of its first line); ends with a line feed.
Result<std::string> emit_entry(const Value& key, const Value& value, std::size_t column);
// One sequence item "- value" whose dash stands at `column`; ends with a line feed.
Result<std::string> emit_item(const Value& value, std::size_t column);
// What follows the ":" of a key at `column` (" value\n", or "\n" and an indented
// block), or the "-" of an item with `after_dash`.
Result<std::string> emit_after_indicator(const Value& value, std::size_t column, bool after_dash);

// A scalar or empty collection on one line: plain when that reads back the same,
// else double-quoted; fails for non-empty collections and aliases.
Result<std::string> emit_inline(const Value& v);
// A string as a plain or double-quoted scalar.
std::string emit_string(std::string_view s);

}  // namespace kavex::yaml
