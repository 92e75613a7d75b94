#include "repair/legacy_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "core/atomic.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "migrate/index_db.hpp"
#include "migrate/plan_builder.hpp"
#include "migrate/rollout.hpp"
#include "migrate/thread_origins.hpp"
#include "repair/legacy_access.hpp"
#include "repair/legacy_config.hpp"

namespace kavex::repair {

namespace {

using legacy::FileChange;
using legacy::Plan;
using legacy::RowChange;


// The threads a move of this program put on a legacy provider (the official
// move to "openai"), with where it put them: they are the user's choice and
// the record's to take back, not an older release's leftovers, so the
// repair never takes them (and never records their provider as an origin).
class MovedByUs {
public:
    explicit MovedByUs(const fs::path& home) {
        // An unreadable record names none: the repair's own write keeps it aside.
        auto recorded = migrate::read_thread_origins(home);
        if (!recorded) return;
        for (const migrate::ThreadOrigin& origin : recorded->threads) {
            left_[origin.thread].insert(origin.moved_to);
            if (origin.earlier) left_[origin.thread].insert(origin.earlier->moved_to);
        }
    }
    bool contains(std::string_view thread, std::string_view provider) const {
        const auto found = left_.find(thread);
        return found != left_.end() && found->second.contains(provider);
    }

private:
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> left_;
};

// What the walk of the rollout folders keeps from one file to the next: the
// folders the path guard found plain, the room of the head's buffer, and
// (when `heads` is set) what the migration after the repair needs of each
// changing head, so that it never reads one again.
struct HeadWalk {
    HeadWalk(const fs::path& h, const MovedByUs& ours, std::vector<migrate::ReadHead>* read = nullptr)
        : home(h), guard(h, kLegacyTexts), moved(ours), heads(read) {}
    const fs::path& home;
    migrate::BelowResolver guard;
    const MovedByUs& moved;
    std::string head;
    std::vector<migrate::ReadHead>* heads;
};

// The edited head must read as the head with only its provider changed. The
// scan proves that without a second reading when the six bytes are the whole
// text of the provider's own member; anything else is read and compared.
Status check_edited_head(const std::string& head, std::size_t offset) {
    auto parsed = migrate::parse_rollout_line(head);
    if (!parsed) return refuse(kLegacyHeadNotJson, RefusalReason::content_unsupported);
    std::string edited = head;
    edited.replace(offset, 6, kLegacyTarget);
    auto reparsed = migrate::parse_rollout_line(edited);
    if (!reparsed) return refuse(kLegacyEditedHeadNotJson, RefusalReason::content_unsupported);
    json::Value expected = *parsed;
    (*expected.if_object())[std::string_view("payload")].if_object()->insert_or_assign(json::String("model_provider"),
                                                                                         json::Value(kLegacyTarget));
    if (!(*reparsed == expected)) return refuse(kLegacyEditedHeadDiffers, RefusalReason::content_unsupported);
    return {};
}

// The head's FileChange, or none when the rollout records no legacy provider.
// `file` was just listed by the walk as a regular file.
Result<std::optional<FileChange>> examine_head(HeadWalk& walk, const fs::path& file) {
    const fs::path path = TRY(walk.guard.resolve(file, true));
    auto opened = platform::open_read(path, true);
    if (!opened) return fail(io_error(opened.error()));
    const std::string& head = walk.head;
    TRY(migrate::read_head_line_into(*opened, migrate::kPlanHeadLimit, kLegacyHeadTooLarge, walk.head));
    if (head.empty()) return std::optional<FileChange>();
    if (!json::valid_utf8(head)) return refuse(kLegacyHeadNotJson, RefusalReason::content_unsupported);
    const std::string_view text = without_leading_boms(head);
    auto fields = migrate::read_rollout_line_fields(text);
    if (!fields) return refuse(kLegacyHeadNotJson, RefusalReason::content_unsupported);
    if (!fields->session_meta || !fields->provider || !is_legacy_provider_value(*fields->provider))
        return std::optional<FileChange>();
    if (fields->id && walk.moved.contains(*fields->id, *fields->provider)) return std::optional<FileChange>();

    // Exactly one place in the raw line names a legacy provider; its six bytes
    // are what the repair overwrites.
    std::vector<migrate::FieldSpan> fields_found = migrate::find_provider_fields(head, "model_provider");
    std::vector<migrate::FieldSpan> marks;
    for (const auto& span : fields_found) {
        const std::string_view literal = std::string_view(head).substr(span.begin, span.end - span.begin);
        if (literal == "\"openai\"" || literal == "\"OpenAI\"") marks.push_back(span);
    }
    if (marks.size() != 1) return refuse(kLegacyMarkerAmbiguous, RefusalReason::content_unsupported);
    const std::size_t offset = marks.front().begin + 1;
    if (head.compare(offset, 6, *fields->provider) != 0)
        return refuse(kLegacyMarkerInconsistent, RefusalReason::content_unsupported);
    // The quotes around the six bytes are the provider member's own: the edit
    // changes that text and nothing else.
    const std::size_t lead = head.size() - text.size();
    const bool own_member = fields->provider_token.begin + lead + 1 == offset &&
                            fields->provider_token.end + lead == offset + 7;
    if (!own_member) TRY(check_edited_head(head, offset));

    FileChange change;
    change.path = path.lexically_relative(walk.home);
    auto info = platform::stat_open(*opened);
    if (!info) return fail(io_error(info.error()));
    change.old_head = base64_encode(head);
    change.new_head = base64_encode_replaced(change.old_head, head, offset, kLegacyTarget);
    change.size = info->size;
    change.offset = offset;
    if (walk.heads)
        walk.heads->push_back(migrate::ReadHead{change.path, fields->id.value_or(std::string()), *fields->provider,
                                                head.size(), std::move(fields_found)});
    return std::optional<FileChange>(std::move(change));
}

// Whether the walk's entry is a regular file (no link) named *.jsonl; its kind
// comes with the listing, looked up only where the file system gives none.
// Set `ec` ends the walk.
bool listed_rollout(const fs::directory_entry& entry, std::error_code& ec) {
    if (entry.is_symlink(ec) || ec) return false;
    if (!entry.is_regular_file(ec) || ec) return false;
    return entry.path().extension() == ".jsonl";
}

Status add_heads(HeadWalk& walk, std::string_view root, std::vector<FileChange>& files) {
    const fs::path folder = TRY(walk.guard.resolve(walk.home / std::string(root)));
    if (!platform::stat_follow(folder)) return {};
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!listed_rollout(*it, ec)) continue;
        if (auto change = TRY(examine_head(walk, it->path()))) files.push_back(std::move(*change));
    }
    if (ec) return refuse(kLegacyFolderUnreadable, RefusalReason::content_unsupported);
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

Status add_rows(const fs::path& home, const fs::path& listed, const MovedByUs& moved, std::vector<RowChange>& rows) {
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
        std::optional<fs::path> db;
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
            if (!seen.insert(row.keys).second) return refuse(kLegacyDuplicateKeys, RefusalReason::content_unsupported);
            if (moved.contains(row.keys.front().second, row.old)) continue;
            if (!db) db = TRY(relative_repair_path(home, path));
            row.db = *db;
            rows.push_back(std::move(row));
        }
    }
    return {};
}

// The plan's first members (steps up to the configuration), and the config.toml read.
Result<Plan> start_plan(const fs::path& home, const LegacyRepairContext& context, std::string& config_text) {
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
    config_text = std::move(*config);
    return plan;
}

// With nothing to move, only a "custom" entry already named as ours is
// refreshed; none is ever created for nothing.
Status settle_empty_plan(Plan& plan, std::string_view config, const LegacyRepairContext& context) {
    if (plan.files.empty() && plan.rows.empty() && !TRY(has_legacy_route_marker(config, context)))
        plan.config_after = plan.config_before;
    return {};
}


// The regular *.jsonl files below the two folders, as the scan's walk finds
// them (false when a folder or entry could not be read).
Result<bool> list_heads(HeadWalk& walk, std::vector<fs::path>& out) {
    for (std::string_view root : {"sessions", "archived_sessions"}) {
        const fs::path folder = TRY(walk.guard.resolve(walk.home / std::string(root)));
        if (!platform::stat_follow(folder)) continue;
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (listed_rollout(*it, ec)) out.push_back(it->path());
        if (ec) return false;
    }
    return true;
}

// The token without the plan held: the heads are read in the plan's order and
// each FileChange digested as it is made. Any refusal on the way sends the
// caller to the scan itself, whose order decides which refusal is the first.
Result<std::optional<LegacyScanDigest>> digest_in_plan_order(const fs::path& home, const LegacyRepairContext& context,
                                                             std::vector<migrate::ReadHead>& heads_read) {
    using None = std::optional<LegacyScanDigest>;
    std::string config;
    Plan plan = TRY(start_plan(home, context, config));
    const MovedByUs moved(home);
    HeadWalk walk(home, moved, &heads_read);
    std::vector<fs::path> heads;
    auto listed = list_heads(walk, heads);
    if (!listed || !*listed) return None();
    for (const fs::path& db : migrate::list_codex_index_databases(home))
        if (!add_rows(home, db, moved, plan.rows)) return None();
    std::sort(heads.begin(), heads.end(), migrate::walk_path_less);

    // The plan's text with no file is its text with every file between the
    // brackets of "files", which no other member can hold unescaped.
    auto text = legacy::plan_compact(plan);
    if (!text) return None();
    const std::string& shell = *text;
    constexpr std::string_view kFiles = "\"files\":[]";
    const std::size_t files_at = shell.find(kFiles);
    if (files_at == std::string::npos) return None();
    const std::size_t inside = files_at + kFiles.size() - 1;

    Sha256 digest;
    digest.update(std::string_view(shell).substr(0, inside));
    auto spill = [&digest](std::string_view text) { digest.update(text); };
    LegacyScanDigest out;
    std::uint64_t files = 0;
    for (const fs::path& path : heads) {
        auto change = examine_head(walk, path);
        if (!change) return None();
        if (!*change) continue;
        if (files++ > 0) digest.update(",");
        json::TextWriter writer;
        writer.spill_to(spill, std::size_t{1} << 16);
        json::Codec<FileChange>::write(writer, **change);
        if (auto failure = writer.failure()) return fail(internal_error(*failure));
        digest.update(writer.text());
    }
    if (files == 0 && plan.rows.empty()) {
        TRY(settle_empty_plan(plan, config, context));
        return None(LegacyScanDigest{0, 0, plan.config_before != plan.config_after, TRY(legacy_scan_token(plan))});
    }
    digest.update(std::string_view(shell).substr(inside));
    out.session_files = files;
    out.catalog_rows = plan.rows.size();
    out.config_change = plan.config_before != plan.config_after;
    out.token = encode_hex(digest.finish());
    return None(std::move(out));
}

Result<Plan> scan_plan(const fs::path& home, const LegacyRepairContext& context, std::vector<migrate::ReadHead>* heads) {
    std::string config;
    Plan plan = TRY(start_plan(home, context, config));
    const MovedByUs moved(home);
    HeadWalk walk(home, moved, heads);
    for (std::string_view root : {"sessions", "archived_sessions"}) TRY(add_heads(walk, root, plan.files));
    std::sort(plan.files.begin(), plan.files.end(),
              [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
    for (const fs::path& db : migrate::list_codex_index_databases(home)) TRY(add_rows(home, db, moved, plan.rows));
    TRY(settle_empty_plan(plan, config, context));
    return plan;
}

}  // namespace

Result<Plan> scan_legacy_conversations(const fs::path& home, const LegacyRepairContext& context,
                                       std::vector<migrate::ReadHead>* heads) {
    return scan_plan(home, context, heads);
}

Result<std::string> legacy_scan_token(const Plan& plan) {
    // The digest of plan_compact's text, taken as it is written: a plan holds
    // every changing head twice, too much to write out whole first.
    Sha256 digest;
    json::TextWriter writer;
    writer.spill_to([&digest](std::string_view text) { digest.update(text); }, std::size_t{1} << 16);
    json::Codec<Plan>::write(writer, plan);
    if (auto failure = writer.failure()) return fail(internal_error(*failure));
    digest.update(writer.text());
    return encode_hex(digest.finish());
}

Result<LegacyScanFindings> legacy_scan_findings(const fs::path& home, const LegacyRepairContext& context) {
    LegacyScanFindings out;
    if (auto digest = TRY(digest_in_plan_order(home, context, out.heads))) {
        out.digest = std::move(*digest);
        return out;
    }
    out.heads.clear();
    const Plan plan = TRY(scan_plan(home, context, &out.heads));
    LegacyScanDigest& digest = out.digest;
    digest = {plan.files.size(), plan.rows.size(), plan.config_before != plan.config_after, TRY(legacy_scan_token(plan))};
    return out;
}

Result<LegacyScanDigest> legacy_scan_digest(const fs::path& home, const LegacyRepairContext& context) {
    return std::move(TRY(legacy_scan_findings(home, context)).digest);
}

}  // namespace kavex::repair
