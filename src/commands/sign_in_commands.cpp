#include "commands/sign_in_commands.hpp"

#include "app/sign_in.hpp"
#include "shell/app_handle.hpp"

namespace kavex::commands {

void add_sign_in_commands(CommandBodies& bodies) {
    bodies.add_task_result("login", [](const CommandCall& call) -> async::Task<Status> {
        std::shared_ptr<app::App> core = call.states.core;
        shell::AppHandle* handle = call.states.app;
        async::Runtime* runtime = &call.runtime;
        app::SignInEnv env;
        env.open_browser = [handle](const std::string& url) -> Status {
            if (handle == nullptr || !handle->facilities.open)
                return fail(ErrorCode::INTERNAL, "no browser can be opened here");
            return handle->facilities.open(url);
        };
        env.spawn = [runtime](async::Task<void> task) { runtime->spawn(std::move(task), "sign-in"); };
        co_return co_await app::login(std::move(core), call.args.opt_string("route"), std::move(env));
    });
    bodies.add_task_result("cancel_login", [](const CommandCall& call) -> async::Task<Status> {
        co_await app::cancel_pending_login(*call.states.core);
        co_return Status{};
    });
    bodies.add_task_result("logout", [](const CommandCall& call) -> async::Task<Status> {
        co_return co_await app::logout(*call.states.core);
    });
}

}  // namespace kavex::commands
