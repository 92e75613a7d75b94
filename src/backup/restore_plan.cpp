/*
 * Works out what restoring a backup would change on this machine and holds it as a plan: merged
 * settings, file contents, vault secrets and a preview of each decision. The merge only adds: a
 * local entry with the same identifier stays as it is. The backup's digest and the local state are
 * hashed into a token along the way; the restore builds the plan again and goes on only when its
 * token equals the confirmed one. A preview can also keep the opened backup, so that restoring the
 * same file with the same password need not open it again.
 */
#include "backup/restore_plan.hpp"

#include "backup/envelope.hpp"
#include "backup/export.hpp"
#include "backup/library_stores.hpp"
#include "core/base64.hpp"
#include "core/client_files.hpp"
#include "core/constant_time.hpp"
#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "platform/file.hpp"
#include "resources/library_locks.hpp"

namespace kavex::backup {

namespace {

constexpr std::uint64_t kSettingsReadCap = 67'108'864;

std::string_view action_text(bool add) { return add ? "add" : "skip"; }

// The view borrows the digest's raw bytes and is valid only as long as the digest lives.
std::string_view bytes_of(const Sha256Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// The item's "name" member when it is a text, else its identifier.
std::string item_name(std::string_view id, const json::Value& item) {
    if (const json::Value* name = item.get("name"); name && name->is_string()) return std::string(name->as_str());
    return std::string(id);
}

// A project path this machine can open: an absolute path of this system.
bool is_local_project(const json::Value& item) {
    // An item without a text path counts as not local, and so does a relative path; on a POSIX
    // system "C:\work" is relative.
    const json::Value* path = item.get("path");
    return path && path->is_string() && std::filesystem::path(std::string(path->as_str())).is_absolute();
}

Status check_settings_file(const std::filesystem::path& data_dir, const settings::Settings& current) {
    const std::filesystem::path file = TRY(resolve_resource_path(data_dir, "settings.json"));
    // A settings transaction left unfinished would, at the next start, put
    // client files back against the settings this restore is about to write.
    TRY(refuse_pending_transaction(file));
    auto bytes = TRY(read_regular_file_capped(file, kSettingsReadCap));
    // With no settings file there is nothing to compare, and `current` is taken as it stands.
    if (!bytes) return {};
    auto parsed = settings::parse_settings_json(*bytes);
    if (!parsed) return refuse("本机设置格式无效。", RefusalReason::record_damaged);
    // The plan merges into `current` and the result replaces the file, so a change another process
    // saved there would be lost.
    if (*parsed != current)
        return refuse("本机设置已被其他进程修改，请重新启动后重试。", RefusalReason::changed_meanwhile);
    return {};
}

// Adds the providers whose identifier is free here and that are bound to a platform. A different
// issuer only warns and does not stop the add; that warning also appears for a provider skipped
// because it exists.
void plan_providers(const settings::Settings& current, const Archive& archive, std::string_view digest,
                    RestorePlan& plan) {
    for (const auto& [id, provider] : archive.providers) {
        const auto& profile = provider.profile;
        const bool exists = current.local_providers.contains(id);
        const bool unbound = !profile.platform;
        if (unbound && !exists)
            plan.preview.warnings.push_back("历史第三方配置「" + profile.name + "」未在本机登记，已跳过；新配置仅接受平台绑定。");
        if (!unbound && profile.platform->issuer != current.issuer)
            plan.preview.warnings.push_back("「" + profile.name + "」的平台身份不同，恢复后需切换平台并重新绑定；不会自动启用。");
        const bool add = !exists && !unbound;
        plan.preview.entries.push_back({"服务商", profile.name, std::string(action_text(add))});
        if (!add) continue;
        settings::LocalProvider copy = profile;
        copy.masked_key = std::string(kAddedMaskedKey);
        // The settings get only the handle and a masked text; the key itself goes to
        // `plan.secrets`, which the commit puts into the vault under this handle.
        copy.vault_handle = restore_vault_handle(digest, id);
        plan.secrets.insert_or_assign(copy.vault_handle, provider.key);
        plan.settings.local_providers.insert_or_assign(id, std::move(copy));
    }
}

// Must run after plan_providers, because it reads the providers already merged into
// `plan.settings`.
void plan_gateways(const settings::Settings& current, const Archive& archive, RestorePlan& plan) {
    for (const auto& [id, gateway] : archive.gateways) {
        bool add = !current.provider_gateways.contains(id);
        // Each provider the gateway names must be one this plan adds: present in the merged
        // settings but not in `current`. A gateway naming a new p1 and an already local p2 is
        // skipped, since p2 here is the local profile and not the backup's. One that names no
        // provider needs only a free identifier.
        for (const auto& [kind, provider_id] : gateway.profiles)
            add = add && plan.settings.local_providers.contains(provider_id) &&
                  !current.local_providers.contains(provider_id);
        plan.preview.entries.push_back({"统一网关", gateway.name, std::string(action_text(add))});
        if (add) plan.settings.provider_gateways.insert_or_assign(id, gateway);
    }
}

Status plan_library(const std::filesystem::path& data_dir, const Archive& archive, const LibraryStore& library,
                    Sha256& token, RestorePlan& plan) {
    json::Value local = TRY(read_local_store(data_dir, library.path, library.member));
    // Hashed before the merge below changes `local`, so the token stands for the library as it is
    // on this machine.
    token.update(library.path);
    token.update(json::compact_text(local));
    // Points into `local`, so items inserted through it are part of the text written out at the
    // end.
    json::Value* local_items = local.if_object() ? local.if_object()->find(library.member) : nullptr;
    if (!local_items || !local_items->is_object()) return refuse("本机资源库结构无效。", RefusalReason::record_damaged);

    auto stored = archive.stores.find(std::string(library.path));
    if (stored == archive.stores.end()) return refuse("备份缺少资源库。", RefusalReason::backup_invalid);
    const json::Value backup = TRY(check_backup_store(library.path, stored->second));
    const json::Value* backup_items = backup.get(library.member);
    if (!backup_items || !backup_items->is_object())
        return refuse("备份资源库结构无效。", RefusalReason::backup_invalid);

    const bool projects = library.member == "projects";
    bool changed = false;
    json::Object& into = *local_items->if_object();
    for (const auto& [id, item] : *backup_items->if_object()) {
        const bool foreign = projects && !is_local_project(item);
        const bool exists = into.contains(id);
        plan.preview.entries.push_back({std::string(library.member), item_name(id, item),
                                        std::string(action_text(!foreign && !exists))});
        if (foreign) plan.preview.warnings.emplace_back("已跳过其他操作系统的项目路径，请在本机重新登记。");
        if (foreign || exists) continue;
        into.insert_or_assign(id, item);
        changed = true;
    }
    // A library that gains nothing is left out of the plan's files and so is not rewritten.
    if (!changed) return {};
    std::string text = json::pretty_text(local);
    // The cap applies to the merged text itself, before base64 makes it about a third longer.
    if (text.size() > library.merged_cap) return refuse("合并后的资源库超过容量限制。", RefusalReason::too_large);
    plan.files.insert_or_assign(std::string(library.path), base64_encode(text));
    return {};
}

Status plan_skills(const std::filesystem::path& data_dir, const Archive& archive, Sha256& token, PlanFor use,
                   RestorePlan& plan) {
    // Resolves a name inside the folder and takes its parent, which gives the folder's path
    // through the same path check as its files. Nothing of that name is opened here.
    const std::filesystem::path installed =
        TRY(resolve_resource_path(data_dir, "skill-library/installed/.boundary")).parent_path();
    // Every entry counts by name alone, even an empty folder; this is why a rollback removes the
    // skill folders it leaves empty.
    std::set<std::string> present;
    if (platform::stat_nofollow(installed)) {
        std::error_code ec;
        std::filesystem::directory_iterator it(installed, ec);
        if (ec) return fail(io_error(ec));
        for (const std::filesystem::directory_iterator end; it != end; it.increment(ec))
            present.insert(it->path().filename().string());
        // A failed increment turns the iterator into the end one, so the loop stops as if it were
        // done. Without this check a partial listing would pass as whole and an installed skill
        // could be planned as new.
        if (ec) return fail(io_error(ec));
    }
    ResourcePathResolver paths(data_dir, ResourceTree::unchanged);
    for (const auto& [name, files] : archive.skills) {
        const bool is_installed = present.contains(name);
        plan.preview.entries.push_back({"技能", name, std::string(action_text(!is_installed))});
        token.update(name);
        // The length is given because "\x00" read as a C string would be empty; this way one byte
        // is hashed in either case. Installing or removing a skill of this name after the preview
        // therefore changes the token.
        token.update(std::string_view(is_installed ? "\x01" : "\x00", 1));
        if (is_installed) continue;
        for (const auto& [relative, content] : files) {
            const std::string target = "skill-library/installed/" + name + "/" + relative;
            // Called only for its refusal: a path the resolver rejects ends the plan, in a preview
            // too.
            TRY(paths.resolve(target));
            if (archive.executable.contains(name + "/" + relative)) plan.executable.insert(target);
            if (!base64_decoded_size(content)) return refuse("技能内容无效。", RefusalReason::backup_invalid);
            // The archive's content is already base64 and is stored unchanged. A preview checks it
            // in the same way but keeps no copy, and the token does not depend on `use`.
            if (use == PlanFor::restore) plan.files.insert_or_assign(target, content);
        }
    }
    return {};
}

}  // namespace

// The contents may hold private text in base64, which is as readable as the text itself. Those the
// restore moved into its journal are no longer here.
RestorePlan::~RestorePlan() {
    for (auto& [path, content] : files) wipe_string(content);
}

// The same backup and provider give the same handle: digest "ab" and provider "p1" hash "ab:p1". A
// restore that finds the handle already in the vault is refused instead of overwriting the secret.
std::string restore_vault_handle(std::string_view file_digest, std::string_view provider_id) {
    std::string input(file_digest);
    input += ':';
    input += provider_id;
    return std::string(kRestoreHandlePrefix) + sha256_hex(input);
}

Result<RestorePlan> build_restore_plan(const std::filesystem::path& data_dir, const settings::Settings& current,
                                       const Archive& archive, std::string_view file_digest, PlanFor use) {
    TRY(check_settings_file(data_dir, current));
    RestorePlan plan;
    plan.preview.warnings = {std::string(kMergeOnlyNote), std::string(kNotIncludedNote)};
    plan.preview.created_at = archive.created_at;
    plan.settings = current;
    // Whatever a decision depends on has to be fed in, in a fixed order; otherwise local state
    // could change between preview and restore without changing the token.
    Sha256 token;
    token.update(file_digest);
    token.update(settings::settings_to_compact_json(current));

    plan_providers(current, archive, file_digest, plan);
    plan_gateways(current, archive, plan);
    for (const auto& library : kLibraryStores) TRY(plan_library(data_dir, archive, library, token, plan));
    TRY(plan_skills(data_dir, archive, token, use, plan));
    // Planned even when no provider or gateway was added, so the plan has at least this file. It
    // comes after both merges, because it writes out their result.
    plan.files.insert_or_assign("settings.json", base64_encode(settings::settings_to_pretty_json(plan.settings)));
    plan.preview.token = encode_hex(token.finish());
    return plan;
}

Result<OpenedBackup> open_backup_file(const std::filesystem::path& path, std::string_view password) {
    auto bytes = TRY(read_regular_file_capped_bytes(path, kBackupFileCap));
    if (!bytes) return refuse("备份文件不存在。", RefusalReason::not_found);
    // The digest is taken while the archive is decoded and opened where the
    // file's text stood; the room behind it is given back before it is read.
    const std::uint64_t size = bytes->size();
    std::string digest;
    // `text` is a range within the same buffer, so `bytes` must stay alive until the archive has
    // been read from it.
    const OpenedText text = TRY(open_backup_in_place(bytes->data(), bytes->size(), password, &digest));
    bytes->shrink_to(text.begin + text.size);
    return OpenedBackup{size, std::move(digest),
                        TRY(read_backup_archive(std::string_view(bytes->data() + text.begin, text.size)))};
}

std::optional<PreviewedBackup> PreviewedBackup::keep(std::filesystem::path path, std::string_view password,
                                                     OpenedBackup opened) {
    auto key = system_random(32);
    // Without random bytes nothing is kept, and the restore opens the file anew.
    if (!key) return std::nullopt;
    return PreviewedBackup(std::move(path), std::move(*key), password, std::move(opened));
}

// What is kept for the password is an HMAC under a random key. Members are initialized in the
// order the class declares them, so `key_` has to be declared before `password_check_`, which is
// computed from it.
PreviewedBackup::PreviewedBackup(std::filesystem::path path, std::string key, std::string_view password,
                                 OpenedBackup opened)
    : path_(std::move(path)),
      key_(std::move(key)),
      password_check_(bytes_of(hmac_sha256(key_.view(), password))),
      opened_(std::move(opened)) {}

// The restore runs this on another thread while it plans from the same object's opened backup, so
// it must not change any member. The checks go from cheap to costly, and the file is hashed only
// when path, password and size agree.
bool PreviewedBackup::serves(const std::filesystem::path& path, std::string_view password) const {
    if (path != path_ || !compare_bytes_constant_time(bytes_of(hmac_sha256(key_.view(), password)), password_check_))
        return false;
    // A file of another size needs no digest to tell it apart.
    const auto info = platform::stat_nofollow(path);
    if (!info || info->kind != platform::FileKind::regular || info->size != opened_.size) return false;
    const auto digest = restore_target_sha256_hex(path);
    // A failed read and an absent digest both count as no match, which sends the restore back to
    // opening the file.
    return digest && *digest && **digest == opened_.digest;
}

Result<RestorePreview> run_restore_preview(const std::filesystem::path& data_dir, const settings::Settings& current,
                                           const std::filesystem::path& backup, std::string_view password,
                                           std::optional<PreviewedBackup>* keep) {
    OpenedBackup opened = TRY(open_backup_file(backup, password));
    RestorePreview preview = TRY(preview_opened_backup(data_dir, current, opened));
    // Comes last because it moves `opened` away, which the preview above still reads. When opening
    // or planning fails, `*keep` is left untouched.
    if (keep) *keep = PreviewedBackup::keep(backup, password, std::move(opened));
    return preview;
}

Result<RestorePreview> preview_opened_backup(const std::filesystem::path& data_dir, const settings::Settings& current,
                                             const OpenedBackup& opened) {
    // Held until the preview is returned, so the libraries are read under one set of locks. The
    // restore takes them again later and relies on the token for what changed in between.
    auto locks = TRY(resources::lock_all_libraries(kBackupLockTexts));
    TRY(refuse_unfinished_restore(data_dir));
    RestorePlan plan = TRY(build_restore_plan(data_dir, current, opened.archive, opened.digest, PlanFor::preview));
    return std::move(plan.preview);
}

}  // namespace kavex::backup
