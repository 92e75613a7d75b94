/*
 * Turns the bytes of the library files and skill receipts into their record types; each function
 * only names the type, whose json_record decides which members are read and which have defaults.
 */
#include "resources/library_records.hpp"

namespace kavex::resources {

json::Expected<McpStore> parse_mcp_store_json(std::string_view bytes) { return json::parse_text<McpStore>(bytes); }

json::Expected<PromptStore> parse_prompt_store_json(std::string_view bytes) {
    return json::parse_text<PromptStore>(bytes);
}

json::Expected<ProjectStore> parse_project_store_json(std::string_view bytes) {
    return json::parse_text<ProjectStore>(bytes);
}

json::Expected<SkillReceipt> parse_skill_receipt_json(std::string_view bytes) {
    return json::parse_text<SkillReceipt>(bytes);
}

}  // namespace kavex::resources
