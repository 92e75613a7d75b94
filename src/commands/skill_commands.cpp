// The skill library's commands. Library work runs on the blocking pool with
// a library context built afresh for each call; a remote command resolves
// and downloads in its own task first and hands the archive to the pool. A
// remote step that ends abnormally is reported with its own fixed text.

#include <utility>

#include "commands/dialog_wait.hpp"
#include "commands/resource_commands.hpp"
#include "resources/remote_skills.hpp"
#include "resources/skill_directory.hpp"

namespace kavex::commands {

namespace {

using namespace resources;

template <class F>
auto on_pool(const CommandCall& call, F work) {
    return async::run_blocking(call.runtime.blocking_pool(), std::move(work));
}

// The remote step on the pool; a join failure is reported as `lost`.
template <class F>
auto remote_step(const CommandCall& call, F work, std::string_view lost)
    -> async::Task<std::invoke_result_t<F>> {
    try {
        co_return co_await async::run_blocking(call.runtime.blocking_pool(), std::move(work));
    } catch (...) {
        co_return fail(refusal_error(lost, RefusalReason::system_unavailable));
    }
}

async::Task<Result<DownloadedArchive>> download(const CommandCall& call, const ResourcePlaces& places,
                                                RemoteSource source, std::optional<std::string> expected) {
    auto downloading =
        download_remote_skill_archive(places.skill_reach(), call.runtime.executor(), std::move(source), std::move(expected));
    co_return co_await std::move(downloading);
}

void add_local_skill_commands(CommandBodies& bodies, const ResourcePlaces& places) {
    auto open = places.skills;
    bodies.add_task_result("list_local_skills", [open](const CommandCall& call) -> async::Task<Result<SkillListing>> {
        auto work = [open] { return list_skills(open()); };
        co_return co_await on_pool(call, std::move(work));
    });
    bodies.add_task_result("read_local_skill", [open](const CommandCall& call) -> async::Task<Result<std::string>> {
        auto work = [open, id = call.args.string("id")] { return read_skill_document(open(), id); };
        co_return co_await on_pool(call, std::move(work));
    });
    bodies.add_task_result("toggle_local_skill", [open](const CommandCall& call) -> async::Task<Status> {
        auto work = [open, id = call.args.string("id"), revision = call.args.string("revision"),
                     agent = call.args.string("agent"), enabled = call.args.boolean("enabled")] {
            return set_skill_enabled(open(), id, revision, agent, enabled);
        };
        co_return co_await on_pool(call, std::move(work));
    });
    bodies.add_task_result("uninstall_local_skill", [open](const CommandCall& call) -> async::Task<Result<SkillBackup>> {
        auto work = [open, id = call.args.string("id"), revision = call.args.string("revision")] {
            return uninstall_skill(open(), id, revision);
        };
        co_return co_await on_pool(call, std::move(work));
    });
    bodies.add_task_result("restore_local_skill", [open](const CommandCall& call) -> async::Task<Result<SkillRecord>> {
        auto work = [open, id = call.args.string("id")] { return restore_skill_backup(open(), id); };
        co_return co_await on_pool(call, std::move(work));
    });
    bodies.add_task_result("import_existing_skill", [open](const CommandCall& call) -> async::Task<Result<SkillRecord>> {
        auto work = [open, id = call.args.string("id")] { return import_client_skill(open(), id); };
        co_return co_await on_pool(call, std::move(work));
    });
    bodies.add_task_result("remote_skill_source", [open](const CommandCall& call) -> async::Task<Result<RemoteSource>> {
        auto work = [open, id = call.args.string("id")] { return read_skill_remote_source(open(), id); };
        co_return co_await on_pool(call, std::move(work));
    });
    // The wait for the user's answer holds a pool thread, never the runtime.
    bodies.add_task_result("import_skill_folder",
                           [open](const CommandCall& call) -> async::Task<Result<std::optional<SkillRecord>>> {
                               auto work = [open, app = call.states.app]() -> Result<std::optional<SkillRecord>> {
                                   auto picked = TRY(pick_folder(app, kSkillFolderTitle, kSkillFolderUnusable));
                                   if (!picked) return std::optional<SkillRecord>();
                                   return std::optional<SkillRecord>(TRY(import_skill_directory(open(), *picked)));
                               };
                               co_return co_await on_pool(call, std::move(work));
                           });
}

void add_remote_skill_commands(CommandBodies& bodies, const ResourcePlaces& places) {
    bodies.add_task_result("preview_remote_skill",
                           [places](const CommandCall& call) -> async::Task<Result<RemoteSkillPreview>> {
                               auto source = call.args.record<RemoteSource>("source");
                               auto downloading = download(call, places, source, std::nullopt);
                               auto got = co_await std::move(downloading);
                               if (!got) co_return std::unexpected(std::move(got).error());
                               auto work = [source, archive = std::move(*got)] {
                                   return preview_remote_archive(source, archive.commit, archive.bytes);
                               };
                               auto previewing = remote_step(call, std::move(work), "技能预览未完成。");
                               co_return co_await std::move(previewing);
                           });
    bodies.add_task_result("preview_discovered_skill",
                           [places](const CommandCall& call) -> async::Task<Result<RemoteSkillPreview>> {
                               auto source = call.args.record<RemoteSource>("source");
                               auto downloading = download(call, places, source, std::nullopt);
                               auto got = co_await std::move(downloading);
                               if (!got) co_return std::unexpected(std::move(got).error());
                               auto work = [source, skill_id = call.args.string("skillId"), archive = std::move(*got)] {
                                   return preview_discovered_archive(source, skill_id, archive.commit, archive.bytes);
                               };
                               auto previewing = remote_step(call, std::move(work), "目录技能预览未完成。");
                               co_return co_await std::move(previewing);
                           });
    bodies.add_task_result(
        "install_remote_skill", [places](const CommandCall& call) -> async::Task<Result<SkillRecord>> {
            auto source = call.args.record<RemoteSource>("source");
            auto commit = call.args.string("commit");
            const SkillLibrary library = places.skills();
            auto downloading = download(call, places, source, commit);
            auto got = co_await std::move(downloading);
            if (!got) co_return std::unexpected(std::move(got).error());
            auto work = [library, source, preview = call.args.string("previewRevision"), archive = std::move(*got)] {
                return install_remote_archive(library, source, archive.commit, preview, archive.bytes);
            };
            auto installing = remote_step(call, std::move(work), "技能安装未完成。");
            co_return co_await std::move(installing);
        });
    bodies.add_task_result(
        "update_remote_skill", [places](const CommandCall& call) -> async::Task<Result<SkillRecord>> {
            const SkillLibrary library = places.skills();
            const std::string id = call.args.string("id");
            // The recorded source is read from the library's files, so on the
            // pool as well; a skill without one fails before any download.
            auto read = [library, id] { return read_skill_remote_source(library, id); };
            auto reading = remote_step(call, std::move(read), "技能更新未完成。");
            auto source = co_await std::move(reading);
            if (!source) co_return std::unexpected(std::move(source).error());
            auto downloading = download(call, places, *source, call.args.string("commit"));
            auto got = co_await std::move(downloading);
            if (!got) co_return std::unexpected(std::move(got).error());
            auto work = [library, id, revision = call.args.string("revision"), source = *source,
                         preview = call.args.string("previewRevision"), archive = std::move(*got)] {
                return update_remote_archive(library, id, revision, source, archive.commit, preview, archive.bytes);
            };
            auto updating = remote_step(call, std::move(work), "技能更新未完成。");
            co_return co_await std::move(updating);
        });
    bodies.add_task_result(
        "search_skill_directory", [places](const CommandCall& call) -> async::Task<Result<SkillSearchResult>> {
            auto searching = search_skill_directory(places.skill_reach(), call.runtime.executor(),
                                                    call.args.string("query"), call.args.u64("offset"));
            co_return co_await std::move(searching);
        });
}

}  // namespace

SkillSelection skill_selection(const SkillLibrary& library) {
    SkillSelection selection;
    selection.list = [library]() -> Result<std::vector<SnapshotSkill>> {
        std::vector<SnapshotSkill> out;
        for (auto& record : TRY(list_skills(library)).managed)
            out.push_back(SnapshotSkill{std::move(record.id), std::move(record.revision), std::move(record.targets)});
        return out;
    };
    selection.set_enabled = [library](const SnapshotSkill& skill, std::string_view client, bool enabled) {
        return set_skill_enabled(library, skill.id, skill.revision, client, enabled);
    };
    return selection;
}

void add_skill_commands(CommandBodies& bodies, const ResourcePlaces& places) {
    add_local_skill_commands(bodies, places);
    add_remote_skill_commands(bodies, places);
}

}  // namespace kavex::commands
