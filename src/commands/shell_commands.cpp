#include "commands/shell_commands.hpp"

#include "commands/account_commands.hpp"
#include "commands/agent_commands.hpp"
#include "commands/argument_records.hpp"
#include "commands/backup_commands.hpp"
#include "commands/provider_commands.hpp"
#include "commands/connection_mode_commands.hpp"
#include "commands/diagnose_commands.hpp"
#include "commands/line_commands.hpp"
#include "commands/migration_commands.hpp"
#include "commands/official_commands.hpp"
#include "commands/proxy_commands.hpp"
#include "commands/repair_commands.hpp"
#include "commands/resource_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/tool_commands.hpp"
#include "commands/transition_commands.hpp"
#include "commands/user_key_commands.hpp"
#include "commands/sign_in_commands.hpp"
#include "commands/update_commands.hpp"
#include "shell/resource_links.hpp"
#include "shell/utility_commands.hpp"

namespace kavex::commands {

// The system opener and the notification service may take a while to answer
// (xdg-open, D-Bus): never on the window loop's thread.
void add_shell_commands(CommandBodies& bodies) {
    bodies.add_task_result("open_url", [](const CommandCall& call) -> async::Task<Status> {
        auto open = [&call] {
            return shell::open_with_system(*call.states.app, shell::OpenTargetKind::Url, call.args.string("url"));
        };
        co_return co_await async::run_blocking(call.runtime.blocking_pool(), open);
    });
    bodies.add_task_result("open_path", [](const CommandCall& call) -> async::Task<Status> {
        auto open = [&call] {
            return shell::open_with_system(*call.states.app, shell::OpenTargetKind::Path, call.args.string("path"));
        };
        co_return co_await async::run_blocking(call.runtime.blocking_pool(), open);
    });
    bodies.add_task_result("test_notification", [](const CommandCall& call) -> async::Task<Status> {
        auto notify = [&call] { return shell::show_test_notification(*call.states.app); };
        co_return co_await async::run_blocking(call.runtime.blocking_pool(), notify);
    });
    // Taking a link only reads the queue: the front end shows it and decides.
    bodies.add_inline_result("pending_resource_link", [](const CommandCall& call) -> Result<shell::PendingResourceLinkResult> {
        return call.states.state->peek();
    });
    bodies.add_inline_result("dismiss_resource_link", [](const CommandCall& call) -> Status {
        call.states.state->dismiss(call.args.u64("id"));
        return {};
    });
}

CommandBodies built_command_bodies(account::AccountEnv account) {
    CommandBodies bodies;
    add_account_commands(bodies, account_env_with(std::move(account)));
    add_shell_commands(bodies);
    add_settings_commands(bodies);
    add_session_commands(bodies);
    add_resource_commands(bodies);
    add_backup_commands(bodies);
    add_proxy_commands(bodies);
    add_official_commands(bodies);
    add_provider_commands(bodies);
    add_connection_mode_commands(bodies);
    add_user_key_commands(bodies);
    add_agent_commands(bodies);
    add_line_commands(bodies);
    add_sign_in_commands(bodies);
    add_update_commands(bodies);
    add_tool_commands(bodies);
    add_migration_commands(bodies);
    add_chat_repair_commands(bodies);
    add_transition_commands(bodies);
    add_diagnose_commands(bodies);
    add_legacy_repair_commands(bodies);
    return bodies;
}

RecordChecks built_record_checks() {
    RecordChecks checks;
    add_argument_records(checks);
    return checks;
}

}  // namespace kavex::commands
