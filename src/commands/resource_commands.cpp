#include "commands/resource_commands.hpp"

#include <array>

#include "app/app.hpp"
#include "codex/way_back.hpp"
#include "commands/dialog_wait.hpp"
#include "commands/provider_tray.hpp"
#include "providers/local_providers.hpp"
#include "resources/library_files.hpp"
#include "shell/app_handle.hpp"

namespace kavex::commands {

resources::McpLibrary open_owned_mcp_library() {
    resources::McpLibrary library = resources::open_mcp_library();
    library.codex_config_written = codex::record_user_codex_config_write;
    return library;
}

namespace {

using namespace resources;

template <class F>
auto blocking(const CommandCall& call, F work) {
    return async::run_blocking(call.runtime.blocking_pool(), std::move(work));
}

// A change, then the library listed again; a failed change answers its error and lists nothing.
template <class Change, class List>
auto then_list(Change change, List list) {
    auto changed = change();
    using Listed = decltype(list());
    if (!changed) return Listed(std::unexpected(std::move(changed).error()));
    return list();
}

void add_mcp_commands(CommandBodies& bodies, const ResourcePlaces& places) {
    auto open = places.mcp;
    bodies.add_task_result("list_local_mcp", [open](const CommandCall& call) -> async::Task<Result<McpServerList>> {
        auto work = [open] { return list_mcp_servers(open()); };
        co_return co_await blocking(call, std::move(work));
    });
    bodies.add_task_result("import_local_mcp", [open](const CommandCall& call) -> async::Task<Result<McpServerList>> {
        auto work = [open, id = call.args.string("id"), source = call.args.string("source")] {
            const McpLibrary library = open();
            return then_list([&] { return import_mcp_server(library, id, source); },
                             [&] { return list_mcp_servers(library); });
        };
        co_return co_await blocking(call, std::move(work));
    });
    bodies.add_task_result("toggle_local_mcp", [open](const CommandCall& call) -> async::Task<Result<McpServerList>> {
        const std::string source = call.args.string("source");
        auto work = [open, id = call.args.string("id"), source, enabled = call.args.boolean("enabled")] {
            const McpLibrary library = open();
            return then_list([&] { return set_mcp_server_enabled(library, id, source, enabled); },
                             [&] { return list_mcp_servers(library); });
        };
        // Codex's file changes with the connection's record, which the
        // connection's writers and ways back change under the same lock
        // (taken before the library's: resources/library_locks.hpp).
        if (source != "codex") co_return co_await blocking(call, std::move(work));
        auto core = call.states.core;
        auto operation = co_await core->operation_lock.lock();
        co_return co_await blocking(call, std::move(work));
    });
    bodies.add_task_result("remove_local_mcp", [open](const CommandCall& call) -> async::Task<Result<McpServerList>> {
        auto work = [open, id = call.args.string("id"), source = call.args.string("source")] {
            const McpLibrary library = open();
            return then_list([&] { return remove_mcp_server(library, id, source); },
                             [&] { return list_mcp_servers(library); });
        };
        co_return co_await blocking(call, std::move(work));
    });
    bodies.add_task_result("save_local_mcp", [open](const CommandCall& call) -> async::Task<Result<McpServerList>> {
        auto work = [open, input = call.args.record<SaveServer>("input")] {
            const McpLibrary library = open();
            return then_list([&] { return save_mcp_server(library, input); }, [&] { return list_mcp_servers(library); });
        };
        co_return co_await blocking(call, std::move(work));
    });
}

void add_prompt_commands(CommandBodies& bodies, const ResourcePlaces& places) {
    auto open = places.prompts;
    bodies.add_task_result("list_local_prompts", [open](const CommandCall& call) -> async::Task<Result<PromptListing>> {
        auto work = [open] { return list_prompts(open()); };
        co_return co_await blocking(call, std::move(work));
    });
    bodies.add_task_result("save_local_prompt", [open](const CommandCall& call) -> async::Task<Result<PromptListing>> {
        auto work = [open, input = call.args.record<SavePrompt>("input")] {
            const PromptLibrary library = open();
            return then_list([&] { return save_prompt(library, input); }, [&] { return list_prompts(library); });
        };
        co_return co_await blocking(call, std::move(work));
    });
    bodies.add_task_result("import_current_prompt",
                           [open](const CommandCall& call) -> async::Task<Result<PromptListing>> {
                               auto work = [open, client = call.args.string("client")] {
                                   const PromptLibrary library = open();
                                   return then_list([&] { return import_prompt_file(library, client); },
                                                    [&] { return list_prompts(library); });
                               };
                               co_return co_await blocking(call, std::move(work));
                           });
    bodies.add_task_result("toggle_local_prompt", [open](const CommandCall& call) -> async::Task<Result<PromptListing>> {
        auto work = [open, client = call.args.string("client"), id = call.args.string("id"),
                     enabled = call.args.boolean("enabled")] {
            const PromptLibrary library = open();
            return then_list([&] { return set_prompt_enabled(library, client, id, enabled); },
                             [&] { return list_prompts(library); });
        };
        co_return co_await blocking(call, std::move(work));
    });
    bodies.add_task_result("delete_local_prompt", [open](const CommandCall& call) -> async::Task<Result<PromptListing>> {
        auto work = [open, client = call.args.string("client"), id = call.args.string("id")] {
            const PromptLibrary library = open();
            return then_list([&] { return delete_prompt(library, client, id); }, [&] { return list_prompts(library); });
        };
        co_return co_await blocking(call, std::move(work));
    });
}

void add_project_commands(CommandBodies& bodies, const ResourcePlaces& places) {
    auto dir = places.projects;
    bodies.add_task_result("list_local_projects", [dir](const CommandCall& call) -> async::Task<Result<ProjectList>> {
        auto work = [dir] { return list_projects(dir()); };
        co_return co_await blocking(call, std::move(work));
    });
    bodies.add_task_result("save_local_project", [dir](const CommandCall& call) -> async::Task<Result<ProjectList>> {
        auto work = [dir, input = call.args.record<SaveProject>("input")] {
            const auto folder = dir();
            return then_list([&] { return save_project(folder, input); }, [&] { return list_projects(folder); });
        };
        co_return co_await blocking(call, std::move(work));
    });
    bodies.add_task_result("remove_local_project", [dir](const CommandCall& call) -> async::Task<Result<ProjectList>> {
        auto work = [dir, id = call.args.string("id")] {
            const auto folder = dir();
            return then_list([&] { return remove_project(folder, id); }, [&] { return list_projects(folder); });
        };
        co_return co_await blocking(call, std::move(work));
    });
    // The wait for the user's answer holds a pool thread, never the runtime.
    bodies.add_task_result("pick_project_folder",
                           [](const CommandCall& call) -> async::Task<Result<std::optional<std::string>>> {
                               auto work = [app = call.states.app]() -> Result<std::optional<std::string>> {
                                   auto picked = TRY(pick_folder(app, kProjectFolderTitle, kProjectFolderUnusable));
                                   if (!picked) return std::optional<std::string>();
                                   return std::optional<std::string>(path_text(*picked));
                               };
                               co_return co_await blocking(call, std::move(work));
                           });
}

constexpr std::array<std::string_view, 4> kSnapshotClients = {"codex", "claude", "gemini", "opencode"};

std::string line(std::string_view client, std::string_view rest) { return std::string(client) + std::string(rest); }

// Each client onto the provider its snapshot names, unless it already uses it.
async::Task<Status> apply_snapshot_providers(const CommandCall& call, const ProjectSnapshot& snapshot,
                                             SnapshotApplyResult& result) {
    ProviderCall p = provider_call(call.states, call.runtime);
    auto listing = co_await providers::list_agent_local_providers(*call.states.core, p.env.providers, std::nullopt);
    if (!listing) co_return std::unexpected(std::move(listing).error());
    for (std::string_view client : kSnapshotClients) {
        auto wanted = snapshot.providers.find(std::string(client));
        if (wanted == snapshot.providers.end()) {
            result.skipped.push_back(line(client, "：快照未保存服务商选择"));
            continue;
        }
        const providers::ProviderImportView* view = nullptr;
        for (const auto& v : *listing)
            if (v.profile.agent == client && v.profile.id == wanted->second) {
                view = &v;
                break;
            }
        if (view == nullptr) {
            result.errors.push_back(line(client, "：快照中的服务商已不存在"));
            continue;
        }
        bool in_use = view->status == "active";
        if ((client == "codex" || client == "claude") && p.env.modes.view) {
            auto viewing = p.env.modes.view(std::string(client));
            auto mode = co_await std::move(viewing);
            if (!mode) {
                result.errors.push_back(line(client, "：无法确认接入状态：") + mode.error().message());
                continue;
            }
            in_use = mode->status == "active" && mode->default_provider == view->profile.id;
        }
        if (in_use) {
            result.skipped.push_back(line(client, "：服务商已在使用"));
            continue;
        }
        // A named request: g++ 12 destroys a braced temporary inside the awaited call twice.
        providers::SwitchProvider request{view->profile.id, view->profile.revision, view->config_fingerprint};
        auto switching = providers::switch_client_provider(*call.states.core, p.env, std::move(request));
        auto switched = co_await std::move(switching);
        if (switched) result.applied.push_back(line(client, "：服务商"));
        else result.errors.push_back(line(client, "：服务商切换失败：") + switched.error().message());
    }
    co_return Status{};
}

void add_snapshot_command(CommandBodies& bodies, const ResourcePlaces& places) {
    bodies.add_task_result(
        "apply_project_snapshot", [places](const CommandCall& call) -> async::Task<Result<SnapshotApplyResult>> {
            if (!call.states.core) co_return fail(internal_error("the application state is not loaded"));
            // Each step's work is named before it is awaited: g++ 12 destroys a
            // temporary inside an awaited call twice.
            auto find = [dir = places.projects, id = call.args.string("id")] { return get_project(dir(), id); };
            auto project = co_await blocking(call, std::move(find));
            if (!project) co_return std::unexpected(std::move(project).error());
            if (!project->snapshot) co_return fail(refusal_error(kNoProjectSnapshot, RefusalReason::not_found));
            const ProjectSnapshot snapshot = std::move(*project->snapshot);
            SnapshotApplyResult result;
            auto switching = apply_snapshot_providers(call, snapshot, result);
            auto providers_done = co_await std::move(switching);
            if (!providers_done) co_return std::unexpected(std::move(providers_done).error());
            // Whatever the providers step switched, the tray and the provider pages read again.
            refresh_provider_tray(call.states, call.runtime);
            if (call.states.app && call.states.app->host)
                call.states.app->host->emit("local-providers-changed", json::Value());

            auto mcp_step = [&] { return apply_mcp_selection(places.mcp(), snapshot.mcp, result); };
            auto mcp = co_await blocking(call, std::move(mcp_step));
            if (!mcp) co_return std::unexpected(std::move(mcp).error());
            auto skill_step = [&] {
                return apply_skill_selection(skill_selection(places.skills()), snapshot.skills, result);
            };
            auto skills = co_await blocking(call, std::move(skill_step));
            if (!skills) co_return std::unexpected(std::move(skills).error());
            auto prompt_step = [&] { return apply_prompt_selection(places.prompts(), snapshot.prompts, result); };
            auto prompts = co_await blocking(call, std::move(prompt_step));
            if (!prompts) co_return std::unexpected(std::move(prompts).error());
            co_return result;
        });
}

}  // namespace

void add_resource_commands(CommandBodies& bodies, ResourcePlaces places) {
    add_mcp_commands(bodies, places);
    add_prompt_commands(bodies, places);
    add_project_commands(bodies, places);
    add_skill_commands(bodies, places);
    add_snapshot_command(bodies, places);
}

}  // namespace kavex::commands
