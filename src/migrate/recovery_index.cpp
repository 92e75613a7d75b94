/*
 * Reads thread rows from the state indexes, plans single-cell changes to them and to the history
 * tables, and writes those changes if the old values still stand. Rows carry the path of their
 * database and their key values; the planners turn the path into an attach alias through the
 * IndexConnection, so the databases concerned must be attached before planning. Each planned
 * change holds the cell's value before and after, and the apply step compares the former with the
 * cell again before it writes. Reading the catalog uses separate read-only connections, one per
 * index.
 */
#include "migrate/recovery_index.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "migrate/contained_path.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

// The same thread id sits under a different column name in each table, so the name travels with
// the table.
struct CatalogTable {
    std::string_view table;
    std::string_view id_column;
};
constexpr CatalogTable kCatalogTables[] = {{"threads", "id"}, {"local_thread_catalog", "thread_id"}};

// The canonical paths of the rows' rollouts, as realpath gives them, each
// folder resolved once: the rows of a home name thousands of files in a few
// hundred folders, and a file that is no link resolves to its resolved
// folder and its own name.
class RolloutPaths {
public:
    // For a/x and a/y the folder a is resolved once; after that each file costs one stat. The
    // result is empty when the file or its folder does not exist.
    std::optional<fs::path> canonical(const fs::path& path) {
        const fs::path name = path.filename();
        // These names are not plain entries of the folder: joining ".." to the resolved folder
        // would give a path that is not canonical, so the path is resolved as a whole.
        if (name.empty() || name == "." || name == "..") return whole(path);
        // Empty where the folder does not resolve: then nothing in it does.
        auto [folder, fresh] = folders_.try_emplace(path.parent_path().native());
        // A folder that fails to resolve keeps its empty entry, so later rows that name it fail
        // without another attempt.
        if (fresh)
            if (auto resolved = platform::canonical_path(path.parent_path())) folder->second = std::move(*resolved);
        if (folder->second.empty()) return std::nullopt;
        fs::path joined = folder->second / name;
        // The stat does two jobs: it proves that the file exists, and it shows whether the last
        // component is a link, whose target may lie in another folder.
        auto info = platform::stat_nofollow(joined);
        if (!info) return std::nullopt;
        if (info->kind == platform::FileKind::symlink) return whole(joined);
        return joined;
    }

private:
    static std::optional<fs::path> whole(const fs::path& path) {
        auto resolved = platform::canonical_path(path);
        if (!resolved) return std::nullopt;
        return std::move(*resolved);
    }
    // Keyed by the parent path as the row spells it, not by the resolved one. Entries are not
    // refreshed, so an instance should live no longer than one read of an index.
    std::unordered_map<std::string, fs::path> folders_;
};

// The row's rollout when it names a file that exists inside the home.
std::optional<fs::path> contained_rollout(const fs::path& home, const std::optional<std::string>& stored,
                                          RolloutPaths& paths) {
    if (!stored || stored->empty()) return std::nullopt;
    fs::path path(*stored);
    // A relative path is taken from the home, not from the process's working folder.
    if (!path.is_absolute()) path = home / path;
    auto canonical = paths.canonical(path);
    // Containment is tested on the resolved path, so a link or a ".." that leads out of the home
    // is caught. The row itself is still listed, just without a rollout.
    if (!canonical || !path_within(*canonical, home)) return std::nullopt;
    return std::move(*canonical);
}

// The threads of one state index; any failure abandons the whole index.
Result<std::vector<LocalThreadRow>> read_catalog_index(const fs::path& home, const fs::path& path, int wait_ms) {
    // SQLite takes file names as UTF-8, so a path in other bytes is refused before opening.
    if (!json::valid_utf8(path.native())) return fail(index_unavailable_error());
    auto db = TRY(open_index_read_only(path, wait_ms));
    std::vector<LocalThreadRow> rows;
    RolloutPaths paths;
    for (const auto& [table, id_column] : kCatalogTables) {
        const auto columns = TRY(attached_table_columns(db, "main", table));
        // A table that lacks either column adds no rows, and the other table is still read.
        if (!columns.contains(id_column) || !columns.contains("model_provider")) continue;
        const bool host = columns.contains("host_id");
        const bool rollout = table == "threads" && columns.contains("rollout_path");
        // Text only: what the way back puts again is what Codex wrote there.
        auto text_of = [&](std::string_view column) {
            // A CASE without ELSE yields NULL, so a cell holding the integer 5 reads as no value
            // instead of failing the row.
            return table == "threads" && columns.contains(column)
                       ? fmt::format("CASE WHEN typeof({0})='text' THEN {0} END", sqlite::quote_identifier(column))
                       : std::string("NULL");
        };
        // Missing columns are replaced by constants, so the result has six columns in the same
        // order under any schema and the indexes 0 to 5 below hold. With a host_id column, rows of
        // other hosts are left out, and so are rows whose host_id is NULL, since neither
        // comparison is then true.
        const std::string sql =
            fmt::format("SELECT {},model_provider,{},{},{},{} FROM {} {}", sqlite::quote_identifier(id_column),
                        host ? "host_id" : "''", rollout ? "rollout_path" : "NULL", text_of("model"),
                        text_of("reasoning_effort"), sqlite::quote_identifier(table),
                        host ? "WHERE host_id='local' OR host_id=''" : "");
        auto stmt = db.prepare(sql);
        if (!stmt || stmt->parameter_count() != 0) return fail(index_unavailable_error());
        // Declared inside the loop: one id may appear in both tables, but not twice in the same
        // table under the same host. The pairs (t1, "local") and (t1, "") are different keys.
        std::set<std::pair<std::string, std::string>> seen;
        TRY(for_each_row(*stmt, [&](const sqlite::Statement& row) -> Status {
            LocalThreadRow out;
            out.db = path;
            out.table = std::string(table);
            out.id = TRY(column_text(row, 0));
            out.model_provider = TRY(column_optional_text(row, 1));
            std::string host_id = TRY(column_text(row, 2));
            out.rollout_path = contained_rollout(home, TRY(column_optional_text(row, 3)), paths);
            out.model = TRY(column_optional_text(row, 4));
            out.reasoning_effort = TRY(column_optional_text(row, 5));
            // Two rows with one key could not be told apart by the later lookups, which demand
            // exactly one match. The pair is copied into the set, so host_id is still intact for
            // the key below.
            if (!seen.emplace(out.id, host_id).second)
                return refuse(kCatalogDuplicateKey, RefusalReason::content_unsupported);
            // The order of the keys is the order in which bind_all binds their values.
            out.keys.push_back({std::string(id_column), SqliteValue{out.id}});
            if (host) out.keys.push_back({"host_id", SqliteValue{std::move(host_id)}});
            rows.push_back(std::move(out));
            return {};
        }));
    }
    return rows;
}

// The lookup throws when the database is not attached, so attaching comes before any planning.
const std::string& alias_of(const IndexConnection& index, const fs::path& db) { return index.aliases.at(db); }

// SQLite numbers parameters from 1: with the default start, keys[0] goes to parameter 1 and
// keys[1] to parameter 2.
Status bind_all(sqlite::Statement& stmt, const std::vector<RowKey>& keys, int first = 1) {
    for (std::size_t i = 0; i < keys.size(); ++i) TRY(bind_value(stmt, first + static_cast<int>(i), keys[i].value));
    return {};
}

// The current value of one cell of a row keyed by `keys`: exactly one row.
Result<SqliteValue> read_one_cell(sqlite::Database& db, std::string_view alias, std::string_view table,
                                  std::string_view column, const std::vector<RowKey>& keys) {
    // Names cannot be bound as parameters, so they are quoted into the text; the key values are
    // bound.
    auto stmt = db.prepare(fmt::format("SELECT {} FROM {}.{} WHERE {}", sqlite::quote_identifier(column),
                                       sqlite::quote_identifier(alias), sqlite::quote_identifier(table),
                                       build_key_predicates(keys)));
    if (!stmt || stmt->parameter_count() != static_cast<int>(keys.size())) return fail(index_unavailable_error());
    TRY(bind_all(*stmt, keys));
    std::vector<SqliteValue> found;
    TRY(for_each_row(*stmt, [&](const sqlite::Statement& row) -> Status {
        found.push_back(TRY(column_value(row, 0)));
        return {};
    }));
    // No match means the row has gone or its key changed, and two or more mean the key no longer
    // singles out a row. Both are refused rather than guessed at.
    if (found.size() != 1) return refuse(kIndexChangedSinceScan, RefusalReason::changed_meanwhile);
    return std::move(found.front());
}

// Looks for the substrings that give a column text affinity in SQLite, in any letter case:
// "varchar(20)" passes, while "INTEGER" or an empty type does not.
bool text_type(std::string_view declared) {
    const std::string upper = ascii_upper(declared);
    return upper.find("TEXT") != std::string::npos || upper.find("CHAR") != std::string::npos ||
           upper.find("CLOB") != std::string::npos;
}

struct ColumnDecl {
    std::string type;
    bool not_null = false;
};

Result<std::map<std::string, ColumnDecl>> thread_column_decls(sqlite::Database& db, std::string_view alias) {
    // Columns 1, 2 and 3 of table_info are the name, the declared type and the NOT NULL flag. A
    // missing table gives no rows and so an empty map, not an error.
    auto stmt = db.prepare(fmt::format("PRAGMA {}.table_info(threads)", sqlite::quote_identifier(alias)));
    if (!stmt || stmt->parameter_count() != 0) return fail(index_unavailable_error());
    std::map<std::string, ColumnDecl> out;
    TRY(for_each_row(*stmt, [&](const sqlite::Statement& row) -> Status {
        std::string name = TRY(column_text(row, 1));
        std::string type = TRY(column_text(row, 2));
        out[std::move(name)] = {std::move(type), TRY(column_integer(row, 3)) != 0};
        return {};
    }));
    return out;
}

// Plans the target model for each "threads" row and clears its reasoning effort. With the target
// "b", a row holding "a" and "high" gives two changes, "a" to "b" and "high" to NULL; a row
// already at "b" and NULL gives none.
Result<std::vector<IndexCellChange>> model_cells(IndexConnection& index, const std::vector<LocalThreadRow>& rows,
                                                 const std::string& model) {
    std::vector<IndexCellChange> out;
    for (const LocalThreadRow& row : rows) {
        if (row.table != "threads") continue;
        const std::string& alias = alias_of(index, row.db);
        const auto decls = TRY(thread_column_decls(index.connection, alias));
        for (std::string_view column : {std::string_view("model"), std::string_view("reasoning_effort")}) {
            const auto decl = decls.find(std::string(column));
            // An absent column is passed over on its own; the other one is still planned.
            if (decl == decls.end()) continue;
            const bool effort = column == "reasoning_effort";
            // Clearing the effort writes NULL, which a NOT NULL column would reject. The schema is
            // judged before the value is read, so even a row that needs no change is refused.
            if (!text_type(decl->second.type) || (effort && decl->second.not_null))
                return refuse(kUnsupportedModelSchema, RefusalReason::content_unsupported);
            SqliteValue wanted = effort ? SqliteValue{} : SqliteValue{model};
            SqliteValue current = TRY(read_one_cell(index.connection, alias, "threads", column, row.keys));
            // SQLite lets a text column hold other types, such as a blob. Only text and NULL are
            // accepted as the old value.
            if (!std::holds_alternative<std::monostate>(current) && !std::holds_alternative<std::string>(current))
                return refuse(kUnsupportedModelSchema, RefusalReason::content_unsupported);
            if (current == wanted) continue;
            out.push_back({std::move(current), std::move(wanted), alias, "threads", std::string(column), row.keys,
                           CellKind::Row});
        }
    }
    return out;
}

// Pairs a byte offset column with the column that holds the ordinal of the line it points at. The
// ordinal is what lets the offset be worked out afresh.
struct OffsetScopeSpec {
    std::string_view table;
    std::string_view offset_column;
    std::string_view ordinal_column;
    bool line_end;  // the position is where the line ends
};
// thread_turns is visited twice, because its start and end offsets each have their own ordinal.
constexpr OffsetScopeSpec kOffsetScopes[] = {
    {"thread_turns", "rollout_byte_offset", "rollout_ordinal", false},
    {"thread_turns", "rollout_end_byte_offset", "rollout_end_ordinal", true},
    {"thread_history_projection_state", "next_rollout_byte_offset", "next_rollout_ordinal", false},
};

// The result holds a view, not a copy, so the code passed in must outlive it, as the constants of
// the header do.
std::unexpected<std::string_view> issue(std::string_view code) { return std::unexpected(code); }

PlannedCells offset_cells_of_scope(IndexConnection& index, const std::string& alias, const OffsetScopeSpec& scope,
                                   std::string_view thread_id, const RolloutBodyScan& scan,
                                   const RolloutRewrite& rewrite) {
    auto columns = attached_table_columns(index, alias, scope.table);
    if (!columns) return issue(kUnreadableIndex);
    // A table or offset column that is absent holds nothing to move, so this is an empty plan and
    // not an issue.
    if (columns->empty() || !columns->contains("thread_id") || !columns->contains(scope.offset_column))
        return std::vector<IndexCellChange>{};
    const std::string table = sqlite::quote_identifier(alias) + "." + sqlite::quote_identifier(scope.table);
    const std::string offset = sqlite::quote_identifier(scope.offset_column);
    // Without ordinals an offset cannot be tied to a line. That matters only if the thread has
    // stored offsets and the rewrite shifts positions; otherwise they can stay as they are.
    if (!columns->contains(scope.ordinal_column)) {
        auto count = cached_statement(
            index, fmt::format("SELECT count(*) FROM {} WHERE thread_id=?1 AND {} IS NOT NULL", table, offset));
        if (!count) return issue(kUnreadableIndex);
        const CachedStatement use(**count);
        if (!use->bind(1, thread_id)) return issue(kUnreadableIndex);
        auto n = read_single_integer(*use);
        if (!n) return issue(kUnreadableIndex);
        if (*n >= 1 && positions_shift(rewrite)) return issue(kUnsupportedHistorySchema);
        return std::vector<IndexCellChange>{};
    }
    // The rowid identifies the row for the update. A table created WITHOUT ROWID fails to prepare
    // here and is reported as an unsupported schema.
    auto prepared = cached_statement(index, fmt::format("SELECT rowid,{},{} FROM {} WHERE thread_id=?1 ORDER BY rowid",
                                                        sqlite::quote_identifier(scope.ordinal_column), offset, table));
    if (!prepared) return issue(kUnsupportedHistorySchema);
    const CachedStatement stmt(**prepared);
    if (stmt->parameter_count() != 1 || !stmt->bind(1, thread_id)) return issue(kUnreadableIndex);
    struct Row {
        std::int64_t rowid;
        std::optional<std::int64_t> ordinal, stored;
    };
    std::vector<Row> rows;
    auto read = for_each_row(*stmt, [&](const sqlite::Statement& row) -> Status {
        rows.push_back({TRY(column_integer(row, 0)), TRY(column_optional_integer(row, 1)), TRY(column_optional_integer(row, 2))});
        return {};
    });
    if (!read) return issue(kUnsupportedHistorySchema);
    std::vector<IndexCellChange> out;
    for (const Row& row : rows) {
        // A row with neither an ordinal nor an offset has no position to keep.
        if (!row.ordinal && !row.stored) continue;
        // An offset without an ordinal, a negative number or a malformed scan blocks the plan. The
        // scan's state counts only once such a row is met, so a thread with no positions passes
        // even with a malformed rollout. An ordinal without an offset is accepted, and its offset
        // is filled in.
        if (!row.ordinal || *row.ordinal < 0 || (row.stored && *row.stored < 0) || !scan.well_formed)
            return issue(kIncompleteRollout);
        const auto ordinal = static_cast<std::uint64_t>(*row.ordinal);
        std::uint64_t old_position = 0;
        // The next ordinal has no line yet, so it has no span; its position is the end of the old
        // file. Elsewhere the same ordinal must have a span or the plan fails.
        if (scope.table == "thread_history_projection_state" && ordinal == scan.next_ordinal) {
            old_position = scan.size;
        } else {
            const auto span = scan.ordinal_spans.find(ordinal);
            if (span == scan.ordinal_spans.end()) return issue(kIncompleteRollout);
            old_position = scope.line_end ? span->second.second : span->second.first;
        }
        auto moved = translate_offset(rewrite, old_position);
        // SQLite integers are signed 64-bit, so a larger position would turn negative in the cast
        // below.
        if (!moved || *moved > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return issue(kIncompleteRollout);
        const auto wanted = static_cast<std::int64_t>(*moved);
        // Skipping offsets that are already right makes a second plan over updated rows come out
        // empty.
        if (row.stored && *row.stored == wanted) continue;
        out.push_back({row.stored ? SqliteValue{*row.stored} : SqliteValue{}, SqliteValue{wanted}, alias,
                       std::string(scope.table), std::string(scope.offset_column),
                       {{"rowid", SqliteValue{row.rowid}}}, CellKind::Offset});
    }
    return out;
}

}  // namespace

// A failure inside one index is contained and reported, but a failure to discover the databases
// ends the whole call.
Result<LocalThreadCatalog> read_local_thread_catalog(const fs::path& home, RecoverReport& report, int wait_ms) {
    LocalThreadCatalog catalog;
    for (const fs::path& path : TRY(discover_index_databases(home, IndexKind::State))) {
        auto rows = read_catalog_index(home, path, wait_ms);
        if (!rows) {
            // The index is left as it is; its threads simply take no part.
            if (is_index_busy(rows.error()))
                record_recover_issue(report, utf8_lossy(path.native()), kIndexBusyCode, kCatalogBusy);
            else
                record_recover_issue(report, utf8_lossy(path.native()), kUnreadableIndex, kCatalogUnreadable);
            // Tells the caller that the row list may be incomplete, which the rows alone cannot
            // show.
            catalog.unreadable_index = true;
            continue;
        }
        for (auto& row : *rows) catalog.rows.push_back(std::move(row));
    }
    // The history databases are only listed at this point; their tables are read when offsets are
    // planned.
    catalog.history_databases = TRY(discover_index_databases(home, IndexKind::History));
    return catalog;
}

std::vector<IndexCellChange> plan_provider_cells(const IndexConnection& index, const std::vector<LocalThreadRow>& rows,
                                                 std::string_view target) {
    std::vector<IndexCellChange> out;
    for (const LocalThreadRow& row : rows) {
        // A row whose provider is NULL does not count as being at the target, so it gets a change
        // from NULL.
        if (row.model_provider && *row.model_provider == target) continue;
        out.push_back({row.model_provider ? SqliteValue{*row.model_provider} : SqliteValue{},
                       SqliteValue{std::string(target)}, alias_of(index, row.db), row.table, "model_provider", row.keys,
                       CellKind::Row});
    }
    return out;
}

std::vector<IndexCellChange> plan_provider_restore_cells(const IndexConnection& index, const fs::path& home,
                                                         const std::vector<LocalThreadRow>& rows,
                                                         const ThreadOrigin& origin) {
    std::vector<IndexCellChange> out;
    auto value = [](const std::optional<std::string>& text) { return text ? SqliteValue{*text} : SqliteValue{}; };
    for (const LocalThreadRow& row : rows) {
        // The origin is looked up by the database's path relative to the home, with forward
        // slashes, and by the table, so two rows of one thread can go back to different providers.
        const auto wanted = row_origin(origin, row.db.lexically_relative(home).generic_string(), row.table);
        // Two absent values compare equal, so a NULL that should be NULL gives no change; an
        // absent origin value is otherwise written back as NULL.
        if (row.model_provider == wanted) continue;
        out.push_back({value(row.model_provider), value(wanted), alias_of(index, row.db), row.table, "model_provider",
                       row.keys, CellKind::Row});
    }
    return out;
}

PlannedCells plan_model_cells(IndexConnection& index, const std::vector<LocalThreadRow>& rows,
                              const std::optional<std::string>& target_model) {
    // Without a target model both columns stay untouched, the reasoning effort included.
    if (!target_model) return std::vector<IndexCellChange>{};
    auto cells = model_cells(index, rows, *target_model);
    // Any failure inside model_cells ends up under this one code, including a row that vanished or
    // an index that could not be read.
    if (!cells) return issue(kUnsupportedModelSchema);
    return std::move(*cells);
}

PlannedCells plan_model_restore_cells(IndexConnection& index, const std::vector<LocalThreadRow>& rows,
                                      const ThreadOrigin& origin) {
    std::vector<IndexCellChange> out;
    // The moved model is the mark by which a row is recognised as still in the state the move
    // left, so without it nothing can be restored.
    if (!origin.moved_model) return out;
    auto text_or_null = [](const std::optional<std::string>& text) { return text ? SqliteValue{*text} : SqliteValue{}; };
    for (const LocalThreadRow& row : rows) {
        if (row.table != "threads") continue;
        const std::string& alias = alias_of(index, row.db);
        auto decls = thread_column_decls(index.connection, alias);
        if (!decls) return issue(kUnreadableIndex);
        const auto model = decls->find("model");
        if (model == decls->end()) continue;
        if (!text_type(model->second.type)) return issue(kUnsupportedModelSchema);
        auto current = read_one_cell(index.connection, alias, "threads", "model", row.keys);
        if (!current) return issue(kUnreadableIndex);
        // If the move wrote "b" over "a", a row at "b" goes back to "a", while a row now at "c" is
        // skipped along with its effort.
        if (*current != SqliteValue{*origin.moved_model}) continue;
        SqliteValue wanted = text_or_null(origin.model);
        // When the original model equals the moved one there is no model change, yet the effort
        // below may still need restoring.
        if (wanted != *current)
            out.push_back({std::move(*current), std::move(wanted), alias, "threads", "model", row.keys, CellKind::Row});
        const auto effort = decls->find("reasoning_effort");
        // With no recorded effort the NULL left by the move is already the right value.
        if (effort == decls->end() || !origin.reasoning_effort) continue;
        if (!text_type(effort->second.type)) return issue(kUnsupportedModelSchema);
        auto now = read_one_cell(index.connection, alias, "threads", "reasoning_effort", row.keys);
        if (!now) return issue(kUnreadableIndex);
        // The move cleared it; an effort set since stays.
        if (!std::holds_alternative<std::monostate>(*now)) continue;
        out.push_back({std::move(*now), SqliteValue{*origin.reasoning_effort}, alias, "threads", "reasoning_effort",
                       row.keys, CellKind::Row});
    }
    return out;
}

// The plan is all or nothing: an issue in one table of one database discards the cells gathered so
// far, so offsets are not moved in part.
PlannedCells plan_history_offset_cells(IndexConnection& index, const std::vector<fs::path>& history,
                                       std::string_view thread_id, const RolloutBodyScan& scan,
                                       const RolloutRewrite& rewrite) {
    std::vector<IndexCellChange> out;
    for (const fs::path& path : history) {
        const std::string& alias = alias_of(index, path);
        for (const OffsetScopeSpec& scope : kOffsetScopes) {
            auto cells = offset_cells_of_scope(index, alias, scope, thread_id, scan, rewrite);
            if (!cells) return cells;
            for (auto& cell : *cells) out.push_back(std::move(cell));
        }
    }
    return out;
}

Result<SqliteValue> read_cell_value(IndexConnection& index, const IndexCellChange& change) {
    // change.db is the attach alias here, not a path, so the change must come from a plan made on
    // the same connection.
    return read_one_cell(index.connection, change.db, change.table, change.column, change.keys);
}

Status apply_cell_changes(IndexConnection& index, const std::vector<IndexCellChange>& changes) {
    auto& db = index.connection;
    for (const IndexCellChange& change : changes) {
        const std::size_t n = change.keys.size();
        const std::string table = sqlite::quote_identifier(change.db) + "." + sqlite::quote_identifier(change.table);
        const std::string column = sqlite::quote_identifier(change.column);
        const std::string predicates = build_key_predicates(change.keys);
        // Key values are bound rather than written into the text, so changes that share a table,
        // column and key columns can reuse one cached statement.
        auto checking = cached_statement(index, fmt::format("SELECT {} FROM {} WHERE {}", column, table, predicates));
        if (!checking) return fail(index_unavailable_error());
        const CachedStatement check(**checking);
        if (check->parameter_count() != static_cast<int>(n)) return fail(index_unavailable_error());
        TRY(bind_all(*check, change.keys));
        std::vector<SqliteValue> found;
        TRY(for_each_row(*check, [&](const sqlite::Statement& row) -> Status {
            found.push_back(TRY(column_value(row, 0)));
            return {};
        }));
        // A row that is gone, a key that matches twice and a value that differs are all treated as
        // a change since the plan was made.
        if (found.size() != 1 || found.front() != change.before)
            return refuse(kIndexChangedSinceScan, RefusalReason::changed_meanwhile);
        // With two keys the new value is parameter 3 and the old one parameter 4. The old value is
        // compared with IS because "= NULL" is never true, and a cell planned from NULL would then
        // match no row.
        auto writing = cached_statement(index, fmt::format("UPDATE {} SET {}=?{} WHERE {} AND {} IS ?{}", table, column,
                                                           n + 1, predicates, column, n + 2));
        if (!writing) return fail(index_unavailable_error());
        const CachedStatement write(**writing);
        if (write->parameter_count() != static_cast<int>(n + 2)) return fail(index_unavailable_error());
        TRY(bind_all(*write, change.keys));
        TRY(bind_value(*write, static_cast<int>(n + 1), change.after));
        TRY(bind_value(*write, static_cast<int>(n + 2), change.before));
        // An UPDATE returns no rows, so a single step runs it to the end.
        if (!write->step()) return fail(index_unavailable_error());
        // The count proves that the guarded update hit its row; 0 means the old value no longer
        // matched, though the statement itself succeeded.
        if (db.changes() != 1) return refuse(kIndexChangedBeforeCommit, RefusalReason::changed_meanwhile);
    }
    return {};
}

}  // namespace kavex::migrate
