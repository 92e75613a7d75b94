/*
 * Connects the front end's update commands to the shared update state in `call.states.updates`.
 * Checking, downloading and reading the status answer inline, while installing is a task that is
 * awaited. Except for the plain status read, each command also hands over a callback from
 * `publisher`, through which later status changes reach the front end as events.
 */
#include "commands/update_commands.hpp"

#include "app/app.hpp"
#include "shell/app_handle.hpp"
#include "shell/app_updates.hpp"

namespace kavex::commands {

namespace {

// "app-update" carries every change of the status to the front end.
shell::AppUpdates::Publish publisher(shell::AppHandle* app) {
    // The handle is captured as a plain pointer, so it must outlive every copy of this callback.
    // Without a handle or a host the event is dropped, and so is a status that cannot be turned
    // into JSON; the command's own reply does not depend on it.
    return [app](const shell::AppUpdateStatus& status) {
        if (app == nullptr || app->host == nullptr) return;
        if (auto value = json::to_value(status)) app->host->emit(shell::kAppUpdateEvent, *value);
    };
}

}  // namespace

void add_update_commands(CommandBodies& bodies) {
    // Inline: each only looks at the state and starts background work.
    bodies.add_inline_result("check_app_update", [](const CommandCall& call) -> Result<shell::AppUpdateStatus> {
        return call.states.updates->start_check(call.args.boolean("force"), call.runtime, publisher(call.states.app));
    });
    bodies.add_inline_result("download_app_update", [](const CommandCall& call) -> Result<shell::AppUpdateStatus> {
        return call.states.updates->start_download(call.runtime, publisher(call.states.app));
    });
    bodies.add_inline_result("get_app_update_status", [](const CommandCall& call) -> Result<shell::AppUpdateStatus> {
        return call.states.updates->snapshot();
    });
    bodies.add_task_result("install_app_update",
                           [](const CommandCall& call) -> async::Task<Result<shell::AppUpdateStatus>> {
                               // Taken out of `call` before the wait, so the coroutine's own frame
                               // holds them; `core` owns the operation lock that the install is
                               // given by reference.
                               auto updates = call.states.updates;
                               auto core = call.states.core;
                               auto publish = publisher(call.states.app);
                               co_return co_await updates->install(core->operation_lock,
                                                                   call.runtime.blocking_pool(), publish);
                           });
}

}  // namespace kavex::commands
