#pragma once
// The prompt library: named instruction texts for the four clients, kept in
// prompt-library/prompts.json under "<client>:<id>". At most one prompt per
// client is enabled: enabling writes its text over the client's prompt file
// (AGENTS.md in the Codex home, CLAUDE.md in the Claude configuration folder,
// GEMINI.md in the Gemini home, AGENTS.md in the OpenCode configuration
// folder) and keeps what the file held; disabling puts that back byte for
// byte, or removes the file it created. The prompt file and prompts.json
// change together through the journaled client-file transaction
// (prompts.transaction.json), which the next load finishes or rolls back. A
// file someone else changed is never overwritten.
//
// Every operation holds the prompt library lock from start to end.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "resources/library_records.hpp"
#include "resources/resource_views.hpp"

namespace kavex::resources {

struct PromptLibrary {
    std::filesystem::path dir;  // <data folder>/prompt-library
    std::filesystem::path codex;
    std::filesystem::path claude;
    std::filesystem::path gemini;
    std::filesystem::path opencode;

    [[nodiscard]] std::filesystem::path store_path() const { return dir / "prompts.json"; }
    // The folders enabling a prompt created in the clients' homes (CreatedFolders).
    [[nodiscard]] std::filesystem::path created_folders() const { return dir / "created-folders.json"; }
};

// From the environment; reads nothing.
PromptLibrary open_prompt_library();

Result<std::filesystem::path> prompt_file_path(const PromptLibrary& library, std::string_view client);
// The client's prompt file and its text (none when there is no file).
Result<std::pair<std::filesystem::path, std::optional<std::string>>> read_client_prompt_file(
    const PromptLibrary& library, std::string_view client);

// Settles an interrupted enable or disable first; a missing file is the empty library.
Result<PromptStore> load_prompt_store(const PromptLibrary& library);
Result<std::string> encode_prompt_store(const PromptStore& store);

// The first rule the input breaks: client, id, name, description, content.
Status validate_save_prompt(const SavePrompt& input);

Result<PromptListing> list_prompts(const PromptLibrary& library);
Result<PromptView> save_prompt(const PromptLibrary& library, const SavePrompt& input);
// Takes the client's current prompt file into the library as a disabled prompt.
Result<PromptView> import_prompt_file(const PromptLibrary& library, std::string_view client);
Status delete_prompt(const PromptLibrary& library, std::string_view client, std::string_view id);
Status set_prompt_enabled(const PromptLibrary& library, std::string_view client, std::string_view id, bool enabled);

// The prompt library a backup carries, checked and put back in the state of a
// library never applied: every prompt disabled, its applied revision and kept
// text cleared, its revision made from its name, description and content.
Result<json::Value> normalize_backup_prompt_store(std::string_view text);

}  // namespace kavex::resources
