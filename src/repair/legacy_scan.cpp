#include "repair/legacy_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/atomic.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "migrate/index_db.hpp"
#include "migrate/rollout.hpp"
#include "repair/legacy_access.hpp"
#include "repair/legacy_config.hpp"

namespace kavex::repair {

namespace {

using legacy::FileChange;
using legacy::Plan;
using legacy::RowChange;


// The legacy provider recorded in the head, when it is a session_meta record.
std::optional<std::string> legacy_provider_of(const json::Value& head) {
    const json::Value* type = head.get("type");
    if (!type || !type->is_string() || type->as_str() != "session_meta") return std::nullopt;
    const json::Value* payload = head.get("payload");
    const json::Value* provider = payload ? payload->get("model_provider") : nullptr;
    if (!provider || !provider->is_string() || !is_legacy_provider_value(provider->as_str())) return std::nullopt;
    return std::string(provider->as_str());
}

// The head's FileChange, or none when the rollout records no legacy provider.
Result<std::optional<FileChange>> examine_head(const fs::path& home, const fs::path& file) {
    const fs::path path = TRY(resolve_repair_target(home, file));
    const std::string head = TRY(read_session_head(path));
    if (head.empty()) return std::optional<FileChange>();
    auto parsed = migrate::parse_rollout_line(head);
    if (!parsed) return refuse(kLegacyHeadNotJson);
    const auto provider = legacy_provider_of(*parsed);
    if (!provider) return std::optional<FileChange>();

    // Exactly one place in the raw line names a legacy provider; its six bytes
    // are what the repair overwrites.
    std::vector<migrate::FieldSpan> marks;
    for (const auto& span : migrate::find_provider_fields(head, "model_provider")) {
        const std::string_view literal = std::string_view(head).substr(span.begin, span.end - span.begin);
        if (literal == "\"openai\"" || literal == "\"OpenAI\"") marks.push_back(span);
    }
    if (marks.size() != 1) return refuse(kLegacyMarkerAmbiguous);
    const std::size_t offset = marks.front().begin + 1;
    if (head.compare(offset, 6, *provider) != 0) return refuse(kLegacyMarkerInconsistent);

    std::string edited = head;
    edited.replace(offset, 6, kLegacyTarget);
    auto reparsed = migrate::parse_rollout_line(edited);
    if (!reparsed) return refuse(kLegacyEditedHeadNotJson);
    json::Value expected = *parsed;
    (*expected.if_object())[std::string_view("payload")].if_object()->insert_or_assign(json::String("model_provider"),
                                                                                         json::Value(kLegacyTarget));
    if (!(*reparsed == expected)) return refuse(kLegacyEditedHeadDiffers);

    FileChange change;
    change.path = TRY(relative_repair_path(home, path));
    auto info = platform::stat_follow(path);
    if (!info) return fail(io_error(info.error()));
    change.old_head = base64_encode(head);
    change.new_head = base64_encode(edited);
    change.size = info->size;
    change.offset = offset;
    return std::optional<FileChange>(std::move(change));
}

Status add_heads(const fs::path& home, std::string_view root, std::vector<FileChange>& files) {
    const fs::path folder = TRY(resolve_repair_target(home, home / std::string(root)));
    if (!platform::stat_follow(folder)) return {};
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (!fs::is_regular_file(status) || it->path().extension() != ".jsonl") continue;
        if (auto change = TRY(examine_head(home, it->path()))) files.push_back(std::move(*change));
    }
    if (ec) return refuse(kLegacyFolderUnreadable);
    return {};
}

Result<std::string> row_text(const sqlite::Statement& row, int col) {
    auto text = migrate::column_text(row, col);
    if (!text) return fail(index_error());
    return std::move(*text);
}

struct IndexTable {
    std::string_view table;
    std::string_view key;
};
constexpr IndexTable kLegacyTables[] = {{"threads", "id"}, {"local_thread_catalog", "thread_id"}};

Status add_rows(const fs::path& home, const fs::path& listed, std::vector<RowChange>& rows) {
    const fs::path path = TRY(resolve_repair_target(home, listed));
    LegacyIndex index = TRY(open_codex_index(home, path, false));
    for (const auto& [table, key] : kLegacyTables) {
        const auto columns = TRY(read_table_columns(index, table));
        if (!columns.contains(key) || !columns.contains("model_provider")) continue;
        // Only the rows of this machine: another host's rows are its own.
        const bool by_host = columns.contains("host_id");
        const std::string key_column = sqlite::quote_identifier(key);
        const std::string sql = fmt::format(
            "SELECT {0}, \"model_provider\", {1} FROM {2} WHERE \"model_provider\" IN ('openai','OpenAI'){3} ORDER BY {0}",
            key_column, by_host ? "\"host_id\"" : "''", qualified_table(index, table),
            by_host ? " AND (\"host_id\"='local' OR \"host_id\"='')" : "");
        auto stmt = index.db.prepare(sql);
        if (!stmt || stmt->parameter_count() != 0) return fail(index_error());
        std::set<std::vector<std::pair<std::string, std::string>>> seen;
        for (;;) {
            auto more = stmt->step();
            if (!more) return fail(index_error());
            if (!*more) break;
            RowChange row;
            row.table = std::string(table);
            row.keys.emplace_back(std::string(key), TRY(row_text(*stmt, 0)));
            row.old = TRY(row_text(*stmt, 1));
            const std::string host = TRY(row_text(*stmt, 2));
            if (by_host) row.keys.emplace_back("host_id", host);
            if (!seen.insert(row.keys).second) return refuse(kLegacyDuplicateKeys);
            row.db = TRY(relative_repair_path(home, path));
            rows.push_back(std::move(row));
        }
    }
    return {};
}

}  // namespace

Result<Plan> scan_legacy_conversations(const fs::path& home, const LegacyRepairContext& context) {
    TRY(legacy_backup_root(home, context.site_id));
    const fs::path config_path = TRY(resolve_repair_target(home, home / "config.toml"));
    auto config = TRY(read_optional_file(config_path));
    if (!config) return fail(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    const fs::path auth_path = TRY(resolve_repair_target(home, home / "auth.json"));
    const auto auth = TRY(read_optional_file(auth_path));
    const std::string after = TRY(plan_legacy_config(*config, auth, context));

    Plan plan;
    plan.home = home;
    plan.site_id = context.site_id;
    plan.config_before = base64_encode(*config);
    plan.config_after = base64_encode(after);
    if (auth) plan.auth_hash = sha256_hex(*auth);
    for (std::string_view root : {"sessions", "archived_sessions"}) TRY(add_heads(home, root, plan.files));
    std::sort(plan.files.begin(), plan.files.end(),
              [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
    for (const fs::path& db : migrate::list_codex_index_databases(home)) TRY(add_rows(home, db, plan.rows));
    // With nothing to move, only a "custom" entry already named as ours is
    // refreshed; none is ever created for nothing.
    if (plan.files.empty() && plan.rows.empty() && !TRY(has_legacy_route_marker(*config, context)))
        plan.config_after = plan.config_before;
    return plan;
}

Result<std::string> legacy_scan_token(const Plan& plan) { return sha256_hex(TRY(legacy::plan_compact(plan))); }

}  // namespace kavex::repair
