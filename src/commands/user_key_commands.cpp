/*
 * Binds the user-key commands to the account operations that carry them out. Each body takes the
 * App from the call, makes a token source for it with `tokens`, reads its arguments and awaits one
 * `account` function, whose result becomes the reply unchanged. Deleting and copying reply with a
 * bare Status, so they return no key to the front end.
 */
#include "commands/user_key_commands.hpp"

#include "account/user_key_ops.hpp"
#include "auth/session_service.hpp"
#include "shell/app_handle.hpp"

namespace kavex::commands {

account::AccessTokenSource session_access_token(std::shared_ptr<app::App> core) {
    // The shared pointer is held by the returned callable, not by the frame of the coroutine it
    // starts, so the callable must be kept until that task has finished. The session is looked up
    // on each call, not when the source is made.
    return [core]() -> async::Task<Result<SecretString>> {
        // Without a session service the task ends with AUTH_FAILED, before a token is requested.
        if (!core->sessions) co_return fail(ErrorCode::AUTH_FAILED, "请先登录账户");
        co_return co_await core->sessions->access_token();
    };
}

// Each body keeps its own copy of `tokens`, so the caller's function need not outlive the
// registration. Passing another one replaces where the tokens come from without touching the
// commands.
void add_user_key_commands(CommandBodies& bodies, AccessTokens tokens) {
    bodies.add_task_result("list_user_keys", [tokens](const CommandCall& call) -> async::Task<Result<api::UserKeyPage>> {
        // This local copy keeps the App alive across the await, since the account function
        // receives it by reference; the other bodies do the same.
        auto core = call.states.core;
        co_return co_await account::list_user_keys(*core, tokens(core), call.args.opt_i32("page"),
                                                   call.args.opt_i32("pageSize"));
    });
    bodies.add_task_result("get_user_key", [tokens](const CommandCall& call) -> async::Task<Result<api::UserKey>> {
        auto core = call.states.core;
        co_return co_await account::resolve_personal_user_key(*core, tokens(core), call.args.i64("keyId"));
    });
    bodies.add_task_result("create_user_key", [tokens](const CommandCall& call) -> async::Task<Result<api::UserKey>> {
        auto core = call.states.core;
        auto request = call.args.record<api::UserKeyCreateRequest>("req");
        co_return co_await account::create_user_key(*core, tokens(core), std::move(request));
    });
    bodies.add_task_result("select_user_key", [tokens](const CommandCall& call) -> async::Task<Result<api::UserKey>> {
        auto core = call.states.core;
        co_return co_await account::select_user_key(*core, tokens(core), call.args.i64("keyId"));
    });
    bodies.add_task_result("update_user_key", [tokens](const CommandCall& call) -> async::Task<Result<api::UserKey>> {
        auto core = call.states.core;
        auto request = call.args.record<api::UserKeyUpdateRequest>("req");
        // A missing "statusOnly" counts as false.
        const bool status_only = call.args.opt_bool("statusOnly").value_or(false);
        co_return co_await account::update_user_key(*core, tokens(core), std::move(request), status_only);
    });
    bodies.add_task_result("delete_user_key", [tokens](const CommandCall& call) -> async::Task<Status> {
        auto core = call.states.core;
        co_return co_await account::delete_user_key(*core, tokens(core), call.args.i64("keyId"));
    });
    bodies.add_task_result("get_user_key_options",
                           [tokens](const CommandCall& call) -> async::Task<Result<api::KeyOptions>> {
                               auto core = call.states.core;
                               co_return co_await account::get_user_key_options(*core, tokens(core));
                           });
    bodies.add_task_result("copy_user_key", [tokens](const CommandCall& call) -> async::Task<Status> {
        auto core = call.states.core;
        shell::AppHandle* handle = call.states.app;
        account::ClipboardWriter clipboard;
        // With no handle or no clipboard facility the writer stays empty, and `copy_user_key` is
        // still called with it, so that function must cope with an empty writer.
        if (handle && handle->facilities.clipboard_write) clipboard = handle->facilities.clipboard_write;
        co_return co_await account::copy_user_key(*core, tokens(core), call.args.i64("keyId"), std::move(clipboard));
    });
}

}  // namespace kavex::commands
