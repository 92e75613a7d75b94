#pragma once
// The project library: named project folders, each with an optional saved
// selection of resources (a provider per client, the MCP servers, skills and
// prompts to have enabled), kept in project-library/projects.json. A
// project's id is the SHA-256 hex of its path text, so the path is its
// identity: a project cannot move, only be removed and saved again.
//
// Listing, saving and removing hold the project library lock from start to end.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "resources/library_records.hpp"
#include "resources/resource_views.hpp"

namespace kavex::resources {

// <data folder>/project-library
std::filesystem::path project_library_dir();

Result<ProjectStore> load_project_store(const std::filesystem::path& dir);
Status write_project_store(const std::filesystem::path& dir, const ProjectStore& store);

// Every record that can be shown; the others become warnings.
Result<ProjectList> list_projects(const std::filesystem::path& dir);
// A new project, or the one at the same path updated (its snapshot kept when none is given).
Result<ProjectView> save_project(const std::filesystem::path& dir, const SaveProject& input);
Status remove_project(const std::filesystem::path& dir, std::string_view id);
// The listed project of that id.
Result<ProjectView> get_project(const std::filesystem::path& dir, std::string_view id);

}  // namespace kavex::resources
