/*
 * Decodes origin record bytes through Origin's json_record, returning the parser's result
 * unchanged.
 */
#include "resources/skill_origin.hpp"

namespace kavex::resources {

json::Expected<Origin> parse_skill_origin_json(std::string_view bytes) { return json::parse_text<Origin>(bytes); }

}  // namespace kavex::resources
