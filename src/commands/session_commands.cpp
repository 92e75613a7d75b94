#include "commands/session_commands.hpp"

#include "commands/save_export.hpp"
#include "sessions/discovery.hpp"
#include "sessions/operations.hpp"

namespace kavex::commands {

namespace {

using sessions::SessionRoots;
using RootsFn = std::function<SessionRoots()>;

}  // namespace

void add_session_commands(CommandBodies& bodies, RootsFn roots) {
    bodies.add_task_result("list_local_sessions",
                           [roots](const CommandCall& call) -> async::Task<Result<sessions::SessionList>> {
                               auto work = [roots] { return sessions::list_sessions(roots()); };
                               co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
                           });
    bodies.add_task_result(
        "read_local_session", [roots](const CommandCall& call) -> async::Task<Result<sessions::SessionDetail>> {
            std::string id = call.args.string("id");
            const std::uint64_t offset = call.args.u64("offset");
            const std::uint64_t limit = call.args.u64("limit");
            auto work = [roots, id, offset, limit] { return sessions::read_session(roots(), id, offset, limit); };
            co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
        });
    bodies.add_task_result("archive_local_session", [roots](const CommandCall& call) -> async::Task<Status> {
        std::string id = call.args.string("id");
        const bool archived = call.args.boolean("archived");
        auto work = [roots, id, archived] { return sessions::set_session_archived(roots(), id, archived); };
        co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
    });
    bodies.add_task_result("delete_local_session", [roots](const CommandCall& call) -> async::Task<Status> {
        std::string id = call.args.string("id");
        std::optional<std::string> revision = call.args.opt_string("revision");
        auto work = [roots, id, revision] { return sessions::delete_session(roots(), id, revision); };
        co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
    });
    bodies.add_task_result("copy_session_resume", [roots](const CommandCall& call) -> async::Task<Status> {
        std::string id = call.args.string("id");
        const shell::AppHandle* app = call.states.app;
        auto work = [roots, id, app]() -> Status {
            auto detail = TRY(sessions::read_session(roots(), id, 0, 1));
            if (!detail.resume_command) return fail(refusal_error(kNoResumeCommand, RefusalReason::unsupported));
            if (app == nullptr || !app->facilities.clipboard_write ||
                !app->facilities.clipboard_write(*detail.resume_command))
                return fail(ErrorCode::IO, std::string(kClipboardFailed));
            return {};
        };
        co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
    });
    bodies.add_task_result(
        "export_local_session", [roots](const CommandCall& call) -> async::Task<Result<std::optional<std::string>>> {
            std::string id = call.args.string("id");
            const shell::AppHandle* app = call.states.app;
            auto render = [roots, id] { return sessions::export_session_markdown(roots(), id); };
            auto markdown = co_await async::run_blocking(call.runtime.blocking_pool(), std::move(render));
            if (!markdown) co_return std::unexpected(std::move(markdown).error());
            // The wait for the user's answer holds a pool thread, never the runtime.
            auto save = [app, text = std::move(*markdown)] {
                return save_through_dialog(app, {"导出会话 Markdown", "session.md", "Markdown", {"md"}}, text);
            };
            co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(save));
        });
}

}  // namespace kavex::commands
