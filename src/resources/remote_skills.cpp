/*
 * Previews, installs and updates skills from an archive of a GitHub repository that the caller
 * passes in. A preview unpacks the archive and returns the digest of the skill's tree as its
 * revision; install and update get that revision back, unpack again and refuse a tree with another
 * digest. Both hold the skill library lock throughout and write the origin record last, once the
 * folder is in place. Previews take no lock, as they do not use the library.
 */
#include "resources/remote_skills.hpp"

#include <fmt/format.h>

#include "core/atomic.hpp"
#include "core/json/codec.hpp"
#include "platform/file.hpp"
#include "resources/library_files.hpp"
#include "resources/library_locks.hpp"
#include "resources/remote_source.hpp"
#include "resources/skill_archive.hpp"
#include "resources/skill_tree.hpp"

namespace kavex::resources {

namespace fs = std::filesystem;

namespace {

Status write_origin(const fs::path& path, const RemoteSource& source, std::string_view commit,
                    std::string_view revision) {
    auto text = json::to_compact(Origin{source, std::string(commit), std::string(revision)});
    if (!text) return fail(internal_error(text.error().message));
    return atomic_write(path, *text, false);
}

// The unpacked skill, refused unless it is the one the preview showed.
Result<ExtractedSkill> extract_previewed(std::string_view archive, const RemoteSource& source,
                                         std::string_view preview_revision) {
    ExtractedSkill extracted = TRY(extract_remote_skill_archive(archive, source));
    if (TRY(digest_skill_tree(extracted.root)).digest != preview_revision)
        return refuse(kPreviewMismatch, RefusalReason::changed_meanwhile);
    return extracted;
}

// Where the skill's SKILL.md lies, as the user named the repository.
std::string manifest_in_repository(const RemoteSource& source) {
    // With the path "tools/demo" the text names "tools/demo/SKILL.md"; with an empty path, a skill
    // at the root, just "SKILL.md" without a leading slash.
    return fmt::format("GitHub 仓库 {} 中的 {}SKILL.md", source.repository, source.path.empty() ? "" : source.path + "/");
}

}  // namespace

Result<RemoteSkillPreview> preview_remote_archive(const RemoteSource& source, std::string_view commit,
                                                  std::string_view archive) {
    const ExtractedSkill extracted = TRY(extract_remote_skill_archive(archive, source));
    const std::string shown = manifest_in_repository(source);
    SkillFrontMatter front = TRY(read_skill_front_matter(extracted.root, shown));
    RemoteSkillPreview preview;
    preview.source = source;
    preview.commit = std::string(commit);
    // install_remote_archive takes the same folder name for the installed skill, so the preview
    // shows the name it will get.
    preview.directory = extracted.root.filename().string();
    preview.name = std::move(front.name);
    preview.description = std::move(front.description);
    preview.document = TRY(read_skill_manifest(extracted.root, shown));
    preview.revision = TRY(digest_skill_tree(extracted.root)).digest;
    return preview;
}

Result<RemoteSkillPreview> preview_discovered_archive(RemoteSource source, std::string_view skill_id,
                                                      std::string_view commit, std::string_view archive) {
    source.path = TRY(locate_skill_in_archive(archive, skill_id));
    // The path has just come out of the archive, so the completed source is parsed once more, for
    // its verdict alone.
    TRY(parse_remote_source(source));
    return preview_remote_archive(source, commit, archive);
}

Result<SkillRecord> install_remote_archive(const SkillLibrary& library, const RemoteSource& source,
                                           std::string_view commit, std::string_view preview_revision,
                                           std::string_view archive) {
    auto guard = TRY(lock_library(Library::Skill));
    const ExtractedSkill extracted = TRY(extract_previewed(archive, source, preview_revision));
    const std::string name = extracted.root.filename().string();
    const fs::path origin = library.origin_path(skill_id_for_name(name));
    // The skill's id follows from its folder name, so the origin path is known and checked for
    // links before anything is installed.
    TRY(reject_linked_path(origin));
    if (TRY(entry_kind(library.installed() / name)) != EntryKind::missing)
        return refuse("已有同名技能，请从更新入口操作。", RefusalReason::already_exists);
    SkillRecord record = TRY(install_skill_folder(library, extracted.root, name));
    // When only this write fails the skill stays installed, and partly_done tells the caller so;
    // remote is set only after the record exists.
    if (auto written = write_origin(origin, source, commit, record.revision); !written)
        return refuse(
            fmt::format("技能已导入，但来源记录保存失败：{}。可从本地技能库使用。", written.error().message()),
            RefusalReason::partly_done);
    record.remote = true;
    return record;
}

Result<SkillRecord> update_remote_archive(const SkillLibrary& library, std::string_view id, std::string_view revision,
                                          const RemoteSource& source, std::string_view commit,
                                          std::string_view preview_revision, std::string_view archive) {
    auto guard = TRY(lock_library(Library::Skill));
    const fs::path installed = TRY(find_installed_skill(library, id));
    const SkillRecord before = TRY(describe_installed_skill(library, installed));
    if (before.revision != revision) return refuse("技能已变化，请刷新后再更新。", RefusalReason::changed_meanwhile);
    for (const auto& [client, state] : before.targets)
        if (state == "enabled" || state == "changed")
            return refuse("请先停用所有客户端副本，再更新技能。", RefusalReason::still_enabled);
    // Unpacked and compared before the old folder moves, so an unreadable archive or a mismatch
    // leaves the installed skill in place.
    const ExtractedSkill extracted = TRY(extract_previewed(archive, source, preview_revision));

    const fs::path backup = library.backups() / update_backup_id(id, library.clock->now());
    TRY(reject_linked_path(backup));
    if (auto ec = platform::create_dirs(backup, 0755)) return fail(io_error(ec));
    const fs::path kept = backup / before.directory;
    // A move and not a copy: it makes the backup and frees the folder name, which the install
    // below needs.
    TRY(move_skill_folder(installed, kept));

    // Installs under the old folder name, not the archive's, so the skill keeps its place even if
    // its folder was renamed in the repository. TRY would return at once here; a failure must
    // first bring the old folder back.
    auto record = install_skill_folder(library, extracted.root, before.directory);
    if (!record) {
        if (!move_skill_folder(kept, installed))
            return refuse("更新失败，旧技能保留在卸载备份中，可从备份恢复。", RefusalReason::partly_done);
        // Emptied again: not a backup any more, so it would only show as an incomplete one.
        std::error_code ec;
        // Removes the folder only if it is empty, and drops its own error so that the caller gets
        // the reason the install failed.
        fs::remove(backup, ec);
        return fail(std::move(record).error());
    }
    const fs::path origin = library.origin_path(id);
    TRY(reject_linked_path(origin));
    if (auto written = write_origin(origin, source, commit, record->revision); !written)
        return refuse(fmt::format("技能已更新并保留备份，但来源记录保存失败：{}。", written.error().message()),
                      RefusalReason::partly_done);
    // Reached only with the new version and its origin record in place, so an update that fails
    // earlier prunes no older backup.
    prune_skill_backups(library, before.directory);
    record->remote = true;
    return record;
}

}  // namespace kavex::resources
