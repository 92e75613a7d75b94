#pragma once
// The checks that decide whether one rollout record may be touched at all.
// None recurses on outside input: nesting is walked with an explicit stack
// and capped as every reader here caps it (the 128th level fails).

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace kavex::repair {

// Empty when the text is one JSON value whose objects repeat no member name
// (names compared after their escapes are decoded); otherwise the first failure.
std::string duplicate_json_member_failure(std::string_view bytes);

// A tool call or output whose call id is absent, not a string, or blank.
bool tool_call_id_missing(const json::Value& payload);

// Some member name of the object is none of the allowed ones.
bool has_unlisted_member(const json::Object& object, std::initializer_list<std::string_view> allowed);

// Dashes at 8, 13, 18 and 23, hexadecimal digits (either case) elsewhere; 36 characters.
bool is_uuid_text(std::string_view text);

// The number literals of a JSON text in the order they stand (strings skipped).
std::vector<std::string_view> number_lexemes(std::string_view text);

}  // namespace kavex::repair
