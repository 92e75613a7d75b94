#pragma once
// Small checks other parts of the program call: the project library carried
// in a resource backup, a Messages reply's text, a skill's sub-path.

#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "resources/remote_source.hpp"

namespace kavex::providers {

// The backup's project-library/projects.json within the library's limits
// (5000 projects; each id the SHA-256 hex of its path; safe paths; names of at
// most 160 characters; at most 4 providers and 10000 resources a project),
// read back as a JSON value.
Result<json::Value> check_backup_project_store(std::string_view text);

// One element is a text block ("type" "text") whose text is not blank.
bool has_nonblank_text_block(const json::Value& blocks);

// The skill sub-path check belongs to the skill library.
using resources::has_invalid_skill_path_segment;

}  // namespace kavex::providers
