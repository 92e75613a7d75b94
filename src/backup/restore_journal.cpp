/*
 * Turns journal text into records and decides whether the changes and handles in it may be acted
 * on. Parsing settles only the JSON shape; validation then checks the values themselves. A new
 * restore validates its journal before writing it and recovery validates after parsing, so both
 * apply the same rules before a file is changed or put back.
 */
#include "backup/restore_journal.hpp"

#include <filesystem>
#include <set>

#include "core/base64.hpp"
#include "core/client_files.hpp"

namespace kavex::backup {

namespace {

constexpr std::string_view kInstalledSkills = "skill-library/installed/";
constexpr std::string_view kHandlePrefix = "resource-backup-";

bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// With the 16 characters of the prefix, a handle is exactly 80 characters long; digits of either
// case pass.
bool is_restore_handle(std::string_view h) noexcept {
    if (h.size() != kHandlePrefix.size() + 64 || !h.starts_with(kHandlePrefix)) return false;
    for (char c : h.substr(kHandlePrefix.size()))
        if (!is_hex_digit(c)) return false;
    return true;
}

}  // namespace

json::Expected<StateCommitJournal> parse_state_commit_journal_json(std::string_view bytes) {
    return json::parse_text<StateCommitJournal>(bytes);
}

Status validate_state_commit_journal(const StateCommitJournal& journal, const std::filesystem::path& data_dir) {
    if (journal.version != 1 || journal.changes.empty() || journal.changes.size() > 10004 ||
        journal.handles.size() > 2000)
        return fail(refusal_error("资源恢复记录版本或数量无效。", RefusalReason::record_damaged));
    // Compared as resolved: "demo/./SKILL.md" is the file "demo/SKILL.md" names.
    std::set<std::filesystem::path> paths;
    ResourcePathResolver resolver(data_dir, ResourceTree::unchanged);
    for (const auto& change : journal.changes) {
        std::filesystem::path resolved = TRY(resolver.resolve(change.path));
        // The flag needs both conditions: set on settings.json, or on a skill file that has a
        // `before`, it refuses the whole journal.
        if (change.executable && (!change.path.starts_with(kInstalledSkills) || change.before))
            return fail(refusal_error("执行权限只适用于新建技能文件。", RefusalReason::record_damaged));
        // With two changes to one file, the second would find the bytes the first wrote instead of
        // its own `before`, and the commit would stop halfway.
        if (!paths.insert(std::move(resolved)).second)
            return fail(refusal_error("资源恢复记录含重复路径。", RefusalReason::record_damaged));
        if (!base64_decoded_size(change.after) || (change.before && !base64_decoded_size(*change.before)))
            return fail(refusal_error("资源恢复记录内容损坏。", RefusalReason::record_damaged));
    }
    for (const auto& handle : journal.handles)
        if (!is_restore_handle(handle))
            return fail(refusal_error("资源恢复凭据标识无效。", RefusalReason::record_damaged));
    return {};
}

}  // namespace kavex::backup
