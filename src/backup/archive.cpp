/*
 * Parses backup JSON and gathers this machine's settings, provider keys, library stores and
 * installed skills into one Archive. collect_archive fills the archive in that order and then puts
 * it through validate_archive; the first failure ends the run, and no partly filled archive is
 * returned. Skill limits are also checked during the directory walk, where the skill that crossed
 * them is still known.
 */
#include "backup/archive.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "backup/library_stores.hpp"
#include "backup/validate.hpp"
#include "core/client_files.hpp"
#include "core/json/reader.hpp"
#include "core/json/wipe.hpp"
#include "platform/file.hpp"
#include "resources/skill_snapshot.hpp"
#include "resources/skill_tree.hpp"

namespace kavex::backup {

json::Expected<BackupEnvelope> parse_backup_envelope_json(std::string_view bytes) {
    return json::parse_text<BackupEnvelope>(bytes);
}

json::Expected<Archive> parse_backup_archive_json(std::string_view bytes) { return json::parse_text<Archive>(bytes); }

json::Expected<ArchiveInPlace> parse_backup_archive_in_place(std::string_view bytes) {
    return json::parse_text<ArchiveInPlace>(bytes);
}

// Sums the entries of the library stores only; providers and skills are not counted. A store that
// is absent, lacks its member or holds something other than an object there adds 0, so stores with
// 3 and 4 entries and a missing third give 7.
std::size_t count_archive_library_entries(const Archive& archive) {
    auto count = [&](std::string_view file, std::string_view member) -> std::size_t {
        auto it = archive.stores.find(std::string(file));
        if (it == archive.stores.end()) return 0;
        const json::Value* entries = it->second.get(member);
        const json::Object* o = entries ? entries->if_object() : nullptr;
        return o ? o->size() : 0;
    };
    std::size_t n = 0;
    for (const auto& library : kLibraryStores) n += count(library.path, library.member);
    return n;
}

namespace {

// The limits of the archive's check, met while collecting: named with the
// skill that passed them, as a library over them is no damaged backup.
std::string skill_too_large(std::string_view skill, std::uint64_t size) {
    return fmt::format("技能“{}”合计 {}，超过了备份对每个技能的容量限制（{}），未创建备份。", skill,
                       resources::size_words(size), resources::size_words(kSkillBytesCap));
}

std::string too_many_files(std::string_view skill, std::size_t files) {
    return fmt::format("全部技能合计超过了备份的条目限制（{} 个文件）：加入技能“{}”时已有 {} 个，未创建备份。",
                       kAllSkillFilesCap, skill, files);
}

std::string too_many_skills(std::string_view skill) {
    // The named skill is the first one past the limit, hence its number is the limit plus one.
    return fmt::format("技能超过了备份的条目限制（{} 个技能）：技能“{}”已是第 {} 个，未创建备份。", kMaxSkills, skill,
                       kMaxSkills + 1);
}

Status collect_skills(const std::filesystem::path& data_dir, Archive& archive) {
    // Only the parent of the resolved path is used; nothing here opens the .boundary name itself.
    const std::filesystem::path installed =
        TRY(resolve_resource_path(data_dir, "skill-library/installed/.boundary")).parent_path();
    // A missing folder means no skills are installed, which is no reason to refuse a backup.
    if (!platform::stat_nofollow(installed)) return {};
    std::error_code ec;
    std::filesystem::directory_iterator it(installed, ec);
    if (ec) return fail(io_error(ec));
    std::uint64_t bytes = 0;
    std::size_t all_files = 0;
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished. Only the check of ec after the loop tells a half-read folder from a complete one.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        const std::filesystem::path entry = it->path();
        const std::string name = entry.filename().string();
        if (!json::valid_utf8(name)) return refuse("技能目录名无效。", RefusalReason::content_unsupported);
        // Links are not followed, so a link to a directory is not taken for a directory and is
        // refused below.
        auto info = platform::stat_nofollow(entry);
        if (!info) return fail(io_error(info.error()));
        if (info->kind != platform::FileKind::directory || !resources::is_valid_skill_dir_name(name))
            // One stray entry blocks every backup: name it.
            return fail(refusal_error("技能目录含不受支持的内容。" + name, RefusalReason::content_unsupported)
                            .with_param_str("path", name));
        // Tested before the snapshot, so no files are read for a skill that cannot be added.
        if (archive.skills.size() >= kMaxSkills) return refuse(too_many_skills(name), RefusalReason::too_large);
        resources::SkillFileMap files;
        // bytes runs on across all skills, and the difference is this skill's own size: 300 before
        // and 450 after make 150.
        const std::uint64_t before = bytes;
        TRY(resources::snapshot_skill_tree(entry, entry, files, bytes));
        if (bytes - before > kSkillBytesCap)
            return refuse(skill_too_large(name, bytes - before), RefusalReason::too_large);
        all_files += files.size();
        // The total already includes the skill just read, and that is the count the message shows.
        if (all_files > kAllSkillFilesCap) return refuse(too_many_files(name, all_files), RefusalReason::too_large);
        archive.skills.insert_or_assign(name, std::move(files));
    }
    if (ec) return fail(io_error(ec));
    return {};
}

}  // namespace

Result<Archive> collect_archive(const std::filesystem::path& data_dir, const settings::Settings& settings,
                                const Vault& vault, const Clock& clock) {
    Archive archive;
    archive.created_at = format_rfc3339_utc(clock.now(), UtcStyle::numeric);
    archive.gateways = settings.provider_gateways;
    for (const auto& [id, profile] : settings.local_providers) {
        auto key = TRY(vault_get(vault, profile.vault_handle));
        // Reading the vault can succeed and still find no key. That is refused too, so each
        // provider in the archive has its key.
        if (!key) return refuse("有服务商密钥缺失，请补齐密钥后再备份。", RefusalReason::record_damaged);
        archive.providers.insert_or_assign(id, BackupProvider{profile, std::move(*key)});
    }
    for (const auto& library : kLibraryStores) {
        json::Value local = TRY(read_local_store(data_dir, library.path, library.member));
        // Stored under the library's path, the same key count_archive_library_entries looks up.
        archive.stores.insert_or_assign(std::string(library.path), TRY(check_backup_store(library.path, local)));
        json::wipe_value(local);
    }
    TRY(collect_skills(data_dir, archive));
    // Runs on the finished archive. Only the reason backup_invalid is replaced, with the message
    // kept; other failures pass through unchanged.
    if (auto checked = validate_archive(archive); !checked) {
        // The restore's own check: what it refuses here is this machine's
        // library, not a damaged backup file.
        if (checked.error().reason() == refusal_reason_name(RefusalReason::backup_invalid))
            return refuse(checked.error().message(), RefusalReason::content_unsupported);
        return std::unexpected(std::move(checked).error());
    }
    return archive;
}

}  // namespace kavex::backup
