#pragma once
// The agents page's other binding commands: remembering the credential
// chosen per tool, and taking the program's changes back out of the clients
// (disconnect, restore of the first-seen originals, the revert before an
// uninstall).

#include <filesystem>
#include <string>
#include <vector>

#include "agents/binding_flow.hpp"

namespace kavex::agents {

async::Task<Status> save_credential_selection(app::App& app, const BindingEnv& env, std::vector<std::string> tools,
                                              settings::CredentialRef credential);

async::Task<Status> disconnect_agent(app::App& app, const BindingEnv& env, std::string agent, bool keep_provider_id);
async::Task<Status> restore_agent_original(app::App& app, const BindingEnv& env, std::string agent);
// The report lines of what was reverted.
async::Task<Result<std::vector<std::string>>> uninstall_revert(app::App& app, const BindingEnv& env);

// The folders an install of this system writes into; an uninstall deletes
// nothing outside them.
std::vector<std::filesystem::path> installed_roots();
// The path lies inside one of the roots (after resolving the links of its
// folder), with no ".." on the way.
bool inside_installed_roots(const std::filesystem::path& path);
// No recorded digest, unreadable (missing included) or changed: keep it.
bool is_binary_user_modified(const std::filesystem::path& path, const std::optional<std::string>& sha256);

}  // namespace kavex::agents
