/*
 * Checks an archive in a fixed order: version and counts, providers, gateways, library stores,
 * execute records and finally skills. Each step returns a Status, and TRY hands the first refusal
 * straight to the caller, so later steps may build on what earlier ones established. Both archive
 * forms run through the same templates, which differ only in how a skill file's content is
 * reached. Nothing in the archive is modified, and the one decoded copy made here is wiped after
 * use.
 */
#include "backup/validate.hpp"

#include <set>

#include "backup/library_stores.hpp"
#include "core/base64.hpp"
#include "core/json/reader.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "providers/provider_address.hpp"
#include "resources/skill_snapshot.hpp"
#include "resources/skill_tree.hpp"

namespace kavex::backup {

namespace {

// Plain ASCII ranges, independent of the locale; every byte of a multi-byte UTF-8 character is
// refused.
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// The limit is in bytes. An empty id passes, so a caller that needs one must test for it, as
// check_providers does.
bool is_plain_id(std::string_view id, std::size_t max_bytes) {
    if (id.size() > max_bytes) return false;
    for (char c : id)
        if (!is_id_char(c)) return false;
    return true;
}

// The map key must repeat the profile's own id. Trimming serves only to detect a blank key: spaces
// around other text are not refused here, while a tab or U+0085 is, as a control character.
Status check_providers(const std::map<std::string, BackupProvider>& providers) {
    for (const auto& [id, provider] : providers) {
        const std::string_view key = provider.key.view();
        if (id != provider.profile.id || id.empty() || !is_plain_id(id, 150) || trim_unicode_space(key).empty() ||
            key.size() > 8192 || has_control_character(key))
            return refuse("备份服务商或密钥格式无效。", RefusalReason::backup_invalid);
        const auto& p = provider.profile;
        // An empty api_format is handed on as no format at all, not as a format with an empty
        // name.
        const auto format = p.api_format.empty() ? std::nullopt : std::optional<std::string_view>(p.api_format);
        TRY(providers::validate_local_provider_fields(p.agent, format, p.name, p.model, p.base_url));
    }
    return {};
}

// Each profile entry maps a client kind to a provider id, and that provider must exist and have
// the same kind as its agent. An entry {"claude", "p1"} is refused when p1 belongs to "codex".
Status check_gateways(const std::map<std::string, settings::ProviderGateway>& gateways,
                      const std::map<std::string, BackupProvider>& providers) {
    for (const auto& [id, gateway] : gateways) {
        bool ok = id == gateway.id && is_plain_id(id, 150) && !gateway.name.empty() && gateway.name.size() <= 80 &&
                  !gateway.profiles.empty() && gateway.profiles.size() <= 4;
        for (const auto& [kind, provider_id] : gateway.profiles) {
            auto it = providers.find(provider_id);
            // The order of the tests matters: the iterator is dereferenced only after it is known
            // not to be end().
            ok = ok && it != providers.end() && it->second.profile.agent == kind;
        }
        if (!ok) return refuse("备份统一网关引用无效。", RefusalReason::backup_invalid);
    }
    return {};
}

template <class Content>
Status check_executable(const BasicArchive<Content>& archive) {
    for (const auto& record : archive.executable) {
        // The first slash separates skill from path: "demo/scripts/run.sh" becomes skill "demo"
        // and file "scripts/run.sh". Both are then looked up with their exact letter case.
        const auto slash = record.find('/');
        if (slash == std::string::npos) return refuse("技能执行权限记录无效。", RefusalReason::backup_invalid);
        auto skill = archive.skills.find(record.substr(0, slash));
        if (skill == archive.skills.end() || !skill->second.contains(record.substr(slash + 1)))
            return refuse("技能执行权限指向不存在的文件。", RefusalReason::backup_invalid);
    }
    return {};
}

// The text lower-cased for the case-insensitive comparisons; JSON texts are
// UTF-8, so the mapping always exists.
std::string folded(std::string_view text) { return unicode_lowercase(text).value_or(std::string(text)); }

// One instance lives in check_skills and is passed by reference to each check_skill call, so the
// limits over all skills accumulate across them.
struct SkillTotals {
    std::uint64_t bytes = 0;
    std::size_t files = 0;
};

// These overloads let check_skill read either archive form. The view borrows from the content,
// which must outlive it.
std::string_view content_text(const std::string& content) { return content; }
std::string_view content_text(const InputText& content) { return content.text(); }

template <class Content>
Status check_skill(const std::map<std::string, Content>& files, SkillTotals& all) {
    std::uint64_t skill_bytes = 0;
    // Holds the folded paths for two uses: a failed insert reveals two names that differ only in
    // case, and the search after the loop looks for each parent folder. For "a/b/c.txt" it looks
    // up "a/b" and then "a". That search has to wait until all paths are in.
    std::set<std::string> paths;
    for (const auto& [path, stored] : files) {
        const std::string_view content = content_text(stored);
        if (!resources::is_portable_relative_path(path) || !paths.insert(folded(path)).second)
            return refuse("备份技能路径无效或存在大小写冲突。", RefusalReason::backup_invalid);
        // Only the manifest's bytes are looked at; of the other files the
        // check and the size need no decoded copy.
        const auto decoded_size = base64_decoded_size(content);
        if (!decoded_size) return refuse("备份技能内容编码无效。", RefusalReason::backup_invalid);
        const std::uint64_t size = *decoded_size;
        if (path == "SKILL.md") {
            // The size is tested first, so a manifest above the cap is never decoded.
            bool manifest_ok = size <= kSkillManifestCap;
            if (manifest_ok) {
                std::string decoded = base64_decode(content).value_or(std::string());
                manifest_ok = json::valid_utf8(decoded);
                // Wiped on both outcomes of the UTF-8 test, before the string is released.
                wipe_string(decoded);
            }
            if (!manifest_ok)
                return refuse("技能说明必须是 512 KiB 以内的 UTF-8 文本。", RefusalReason::backup_invalid);
        }
        all.bytes += size;
        skill_bytes += size;
        ++all.files;
        // The sums are compared after adding, with ">", so a skill of exactly 33,554,432 bytes
        // passes and one more byte is refused. Testing after each file stops the walk at the first
        // one that goes over.
        if (all.bytes > kAllSkillBytesCap || skill_bytes > kSkillBytesCap || all.files > kAllSkillFilesCap)
            return refuse("备份技能内容超出容量限制。", RefusalReason::backup_invalid);
    }
    // No file may stand where another file's folder must be, in any letter case.
    for (const auto& path : paths)
        for (auto end = path.rfind('/'); end != std::string::npos && end > 0; end = path.rfind('/', end - 1))
            if (paths.contains(path.substr(0, end)))
                return refuse("技能文件与目录发生冲突。", RefusalReason::backup_invalid);
    return {};
}

template <class Content>
Status check_skills(const BasicArchive<Content>& archive) {
    SkillTotals all;
    std::set<std::string> names;
    for (const auto& [name, files] : archive.skills) {
        // Names are compared folded, but "SKILL.md" must be present with exactly this spelling.
        // The file count is limited before any content is looked at.
        if (!names.insert(folded(name)).second || !resources::is_valid_skill_dir_name(name) ||
            !files.contains("SKILL.md") || files.size() > kMaxSkillFiles)
            return refuse("备份技能目录或说明无效。", RefusalReason::backup_invalid);
        TRY(check_skill(files, all));
    }
    return {};
}

template <class Content>
Status validate_any(const BasicArchive<Content>& archive) {
    // The counts come first because they bound the work of all later steps. The number of stores
    // must match exactly, neither fewer nor more.
    if (archive.version != 1 || archive.providers.size() > kMaxProviders || archive.gateways.size() > kMaxGateways ||
        archive.skills.size() > kMaxSkills || archive.stores.size() != kLibraryStores.size())
        return refuse("备份版本或资源数量无效。", RefusalReason::backup_invalid);
    TRY(check_providers(archive.providers));
    TRY(check_gateways(archive.gateways, archive.providers));
    // With the count already right, a store under a foreign path shows up here as a library that
    // is not found.
    for (const auto& library : kLibraryStores) {
        auto it = archive.stores.find(std::string(library.path));
        if (it == archive.stores.end()) return refuse("备份缺少资源库。", RefusalReason::backup_invalid);
        TRY(check_backup_store(library.path, it->second));
    }
    TRY(check_executable(archive));
    return check_skills(archive);
}

}  // namespace

// Both overloads instantiate the same template, so a rule added there applies to both forms.
Status validate_archive(const Archive& archive) { return validate_any(archive); }

Status validate_archive(const ArchiveInPlace& archive) { return validate_any(archive); }

}  // namespace kavex::backup
