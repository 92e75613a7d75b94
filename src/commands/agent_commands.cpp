#include "commands/agent_commands.hpp"

#include "account/await_try.hpp"
#include "account/credential_checks.hpp"
#include "agents/additional_clients.hpp"
#include "agents/agent_ops.hpp"
#include "agents/configure.hpp"
#include "app/desktop_config_refresh.hpp"
#include "binding/tool_files.hpp"

namespace kavex::commands {

namespace {

agents::BindingEnv binding_env(const CommandCall& call, const AccessTokens& tokens) {
    agents::BindingEnv env;
    env.token = tokens(call.states.core);
    env.blocking = &call.runtime.blocking_pool();
    return env;
}

}  // namespace

void add_agent_commands(CommandBodies& bodies, AccessTokens tokens) {
    bodies.add_task_result("preview_agent_config",
                           [tokens](const CommandCall& call) -> async::Task<Result<binding::BindingPreview>> {
                               auto core = call.states.core;
                               auto request = call.args.record<agents::ConfigRequest>("req");
                               CO_TRY(binding::check_multi_agent_target(request.target_tools,
                                                                        request.codex_multi_agent));
                               auto env = binding_env(call, tokens);
                               auto operation = co_await core->operation_lock.lock();
                               KAVEX_AWAIT_TRY(refreshed,
                                               app::refresh_published_desktop_config(*core, true, env.blocking));
                               co_return co_await agents::build_agent_config_preview(*core, env, std::move(request));
                           });
    bodies.add_task_result("apply_agent_config",
                           [tokens](const CommandCall& call) -> async::Task<Result<binding::ApplyResult>> {
                               auto core = call.states.core;
                               auto env = binding_env(call, tokens);
                               auto operation = co_await core->operation_lock.lock();
                               co_return co_await agents::apply_previewed_agent_config(
                                   *core, env, call.args.string("previewId"), std::nullopt);
                           });
    bodies.add_task_result("configure_agent",
                           [tokens](const CommandCall& call) -> async::Task<Result<agents::ConfigureResult>> {
                               auto core = call.states.core;
                               co_return co_await agents::check_target_tool_bindings(
                                   *core, binding_env(call, tokens), call.args.record<agents::ConfigRunRequest>("req"));
                           });
    bodies.add_task_result("connect_agent",
                           [tokens](const CommandCall& call) -> async::Task<Result<agents::ConnectResult>> {
                               auto core = call.states.core;
                               co_return co_await agents::connect_agent(*core, binding_env(call, tokens),
                                                                        call.args.record<agents::ConnectRequest>("req"));
                           });
    bodies.add_task_result("save_credential_selection", [tokens](const CommandCall& call) -> async::Task<Status> {
        auto core = call.states.core;
        co_return co_await agents::save_credential_selection(*core, binding_env(call, tokens),
                                                             call.args.string_list("targetTools"),
                                                             call.args.record<settings::CredentialRef>("credentialRef"));
    });
    bodies.add_task_result("default_credential_ref",
                           [](const CommandCall& call) -> async::Task<Result<settings::CredentialRef>> {
                               co_return co_await account::resolve_default_credential(*call.states.core);
                           });
    // disconnect_agent, restore_agent_original and uninstall_revert are ways
    // back: the transition commands hold them, with the move back.
    bodies.add_task_result("additional_client_configure",
                           [tokens](const CommandCall& call) -> async::Task<Result<agents::ClientConfigureResult>> {
                               auto core = call.states.core;
                               co_return co_await agents::additional_client_configure(
                                   *core, binding_env(call, tokens), call.args.record<agents::ConfigureRequest>("req"));
                           });
    for (std::string_view client : {"claude_desktop", "antigravity", "workbuddy"})
        bodies.add_task_result("restore_" + std::string(client),
                               [tokens, client](const CommandCall& call) -> async::Task<Status> {
                                   co_return co_await agents::restore_additional_client(
                                       *call.states.core, binding_env(call, tokens), std::string(client));
                               });
}

}  // namespace kavex::commands
