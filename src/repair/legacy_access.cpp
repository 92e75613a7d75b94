#include "repair/legacy_access.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "migrate/index_db.hpp"
#include "migrate/repair_lock.hpp"
#include "migrate/rollout.hpp"

namespace kavex::repair {

Result<fs::path> resolve_repair_target(const fs::path& home, const fs::path& target) {
    return migrate::resolve_below(home, target, kLegacyTexts);
}

Result<fs::path> relative_repair_path(const fs::path& home, const fs::path& target) {
    const fs::path resolved = TRY(resolve_repair_target(home, target));
    if (!migrate::path_within(resolved, home)) return refuse(kLegacyNotBelowHome, RefusalReason::unsafe_path);
    // The resolved path is the home joined with plain names only.
    fs::path rest = resolved.lexically_relative(home);
    if (rest == ".") rest.clear();
    return rest;
}

Result<platform::FileLock> acquire_repair_lock(const fs::path& home) {
    return migrate::lock_repair_file(TRY(resolve_repair_target(home, home / migrate::kRepairLockName)), kLegacyLockBusy);
}

Result<fs::path> legacy_backup_root(const fs::path& home, std::string_view site) {
    if (std::find(std::begin(kLegacySites), std::end(kLegacySites), site) == std::end(kLegacySites))
        return refuse(kLegacySiteUnknown, RefusalReason::unsupported);
    return home / kLegacyBackupsFolder / std::string(site);
}

Result<std::string> read_session_head(const fs::path& path) {
    return migrate::read_head_line(path, migrate::kPlanHeadLimit, kLegacyHeadTooLarge);
}

Result<std::string> decode_backup_bytes(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes) return refuse(kLegacyBackupMalformed, RefusalReason::record_damaged);
    return std::move(*bytes);
}

bool is_legacy_provider_value(std::string_view text) { return text == "openai" || text == "OpenAI"; }

KavexError index_error() { return KavexError(ErrorCode::IO, std::string(kLegacyIndexError)); }

Result<LegacyIndex> open_codex_index(const fs::path& home, const fs::path& path, bool writable) {
    if (!writable) {
        auto db = migrate::open_index_read_only(path);
        // An interrupted write is said as what it is, not as a Codex that runs.
        if (!db && db.error().reason() == refusal_reason_name(RefusalReason::step_first)) return fail(std::move(db).error());
        if (!db) return fail(index_error());
        return LegacyIndex{std::move(*db), "main"};
    }
    auto attached = migrate::open_index_connection(home, {path});
    if (!attached) return fail(index_error());
    return LegacyIndex{std::move(attached->connection), attached->aliases.begin()->second};
}

Result<std::set<std::string, std::less<>>> read_table_columns(LegacyIndex& index, std::string_view table) {
    auto columns = migrate::attached_table_columns(index.db, index.schema, table);
    if (!columns) return fail(index_error());
    return std::move(*columns);
}

std::string qualified_table(const LegacyIndex& index, std::string_view table) {
    return sqlite::quote_identifier(index.schema) + "." + sqlite::quote_identifier(table);
}

}  // namespace kavex::repair
