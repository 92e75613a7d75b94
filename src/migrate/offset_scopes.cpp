#include "migrate/offset_scopes.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>
#include <utility>

#include "migrate/contained_path.hpp"
#include "migrate/plan_index.hpp"
#include "migrate/route_rewrite.hpp"

namespace kavex::migrate {

namespace {

// (old head length, delta) of a moving rollout.
using Shift = std::pair<std::uint64_t, std::int64_t>;

struct Moving {
    fs::path path;  // in the home
    std::optional<Shift> shift;
};

struct OffsetTable {
    std::string_view table;
    std::vector<std::string_view> columns;
};
const OffsetTable kOffsetTables[] = {
    {"thread_turns", {"rollout_byte_offset", "rollout_end_byte_offset"}},
    {"thread_history_projection_state", {"next_rollout_byte_offset"}},
};

KavexError offset_refusal(std::string_view message) {
    return KavexError(ErrorCode::OFFSET_PRECONDITION_FAILED, std::string(message));
}

// The one shift the candidates share.
Result<Shift> common_shift(const std::vector<const Moving*>& candidates) {
    std::optional<Shift> shift;
    for (const Moving* m : candidates) {
        if (!m->shift || (shift && *shift != *m->shift)) return fail(offset_refusal(kOffsetsAmbiguousFile));
        shift = m->shift;
    }
    if (!shift) return fail(offset_refusal(kOffsetsAmbiguousFile));
    return *shift;
}

Result<std::optional<std::int64_t>> shifted(std::optional<std::int64_t> value, const Shift& shift) {
    if (!value || *value == 0) return value;
    const auto [length, delta] = shift;
    if (*value < 0 || static_cast<std::uint64_t>(*value) < length) return fail(offset_refusal(kOffsetOutsideBody));
    std::int64_t out = 0;
    if (__builtin_add_overflow(*value, delta, &out)) return refuse(kOffsetOverflow, RefusalReason::content_unsupported);
    return std::optional<std::int64_t>(out);
}

// The offset rows of the threads in `columns` of the table: for each of
// `threads`, one list per column, each in rowid order, as a query of one
// thread's rows finds them (the ids go in as one JSON array: a query per
// thread costs most of the planning of a large store); none for a thread
// without rows. A value that is neither an integer nor NULL is the index
// failure there too.
using ColumnRows = std::vector<std::vector<OffsetRow>>;
Result<std::vector<ColumnRows>> select_threads_offset_rows(sqlite::Database& db, std::string_view table,
                                                           const std::vector<std::string_view>& columns,
                                                           const std::vector<std::string_view>& threads) {
    std::string ids = "[";
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(threads.size());
    for (std::size_t i = 0; i < threads.size(); ++i) {
        if (ids.size() > 1) ids += ',';
        ids += json_quoted(threads[i]);
        position.emplace(threads[i], i);
    }
    ids += ']';
    std::string selected;
    for (std::string_view column : columns) selected += ",t." + sqlite::quote_identifier(column);
    // Each row under every id it equals, by the rules `thread_id=?1` compares by.
    auto query = db.prepare(fmt::format(
        "SELECT j.value,t.rowid{} FROM json_each(?1) AS j JOIN {} AS t ON t.thread_id=j.value ORDER BY t.rowid",
        selected, sqlite::quote_identifier(table)));
    if (!query || query->parameter_count() != 1 || !query->bind(1, std::string_view(ids))) return fail(plan_index_error());
    std::vector<ColumnRows> out(threads.size());
    auto read = for_each_row(*query, [&](const sqlite::Statement& row) -> Status {
        const auto at = position.find(row.column_text(0));
        if (at == position.end()) return fail(plan_index_error());
        ColumnRows& rows = out[at->second];
        rows.resize(columns.size());
        const std::int64_t rowid = TRY(column_integer(row, 1));
        for (std::size_t c = 0; c < columns.size(); ++c)
            rows[c].push_back(OffsetRow{rowid, TRY(column_optional_integer(row, static_cast<int>(c) + 2))});
        return {};
    });
    if (!read) return fail(plan_index_error());
    return out;
}

}  // namespace

Status plan_history_offset_scopes(Plan& plan, const std::vector<MovingRollout>& moving,
                                  RolloutPathsByThread& paths, std::uint64_t* cells) {
    const auto indexes = TRY(list_plan_index_databases(plan.home, IndexKind::History));
    if (indexes.empty()) return {};
    std::map<std::string, std::vector<Moving>, std::less<>> groups;
    for (const MovingRollout& rollout : moving) {
        if (rollout.delta == 0) continue;
        // Its path went through the plan's guard: a row naming it needs no look of its own.
        Moving m{plan.home / rollout.path, std::nullopt};
        paths.know_resolved(m.path);
        if (rollout.head_bytes) m.shift = Shift{*rollout.head_bytes, rollout.delta};
        groups[rollout.thread_id].push_back(std::move(m));
    }
    // The moving threads in the groups' order, and what each one's offsets
    // do: decided when its first rows are met, the same in every table and
    // column (none: they belong to a rollout of its that does not move).
    std::vector<std::string_view> threads;
    std::vector<const std::pair<const std::string, std::vector<Moving>>*> thread_groups;
    for (const auto& entry : groups) {
        if (entry.first.empty()) continue;
        threads.push_back(entry.first);
        thread_groups.push_back(&entry);
    }
    std::vector<std::optional<std::optional<Shift>>> decided(threads.size());
    auto shift_of = [&](std::size_t i) -> Result<std::optional<Shift>> {
        if (decided[i]) return *decided[i];
        const auto& [thread, group] = *thread_groups[i];
        std::vector<const Moving*> candidates;
        const std::set<fs::path>* known = paths.find(thread);
        if (known && known->size() == 1) {
            for (const Moving& m : group)
                if (m.path == *known->begin()) candidates.push_back(&m);
        } else {
            for (const Moving& m : group) candidates.push_back(&m);
        }
        std::optional<Shift> shift;
        if (!candidates.empty()) shift = TRY(common_shift(candidates));
        decided[i] = shift;
        return shift;
    };
    for (const fs::path& index : indexes) {
        const fs::path path = TRY(resolve_in_codex_home(plan.home, index));
        auto db = TRY(open_plan_index(path, false));
        std::optional<fs::path> db_rel;  // resolved once, when a scope first needs it
        // One read of the index for all its queries (the connection's close
        // ends it), not a lock taken and checked again for each.
        if (!db.exec("BEGIN")) return fail(plan_index_error());
        for (const auto& [table, declared] : kOffsetTables) {
            const auto present = TRY(read_table_columns(db, table));
            if (!present.contains("thread_id")) continue;
            std::vector<std::string_view> columns;
            for (std::string_view column : declared)
                if (present.contains(column)) columns.push_back(column);
            if (columns.empty()) continue;
            if (groups.contains("")) {
                for (std::string_view column : columns) {
                    auto count = db.prepare(fmt::format("SELECT count(*) FROM {} WHERE {} IS NOT NULL",
                                                        sqlite::quote_identifier(table), sqlite::quote_identifier(column)));
                    if (!count) return fail(plan_index_error());
                    auto n = read_single_integer(*count);
                    if (!n) return fail(plan_index_error());
                    if (*n > 0) return fail(offset_refusal(kOffsetsWithoutThread));
                }
            }
            if (threads.empty()) continue;
            const auto found = TRY(select_threads_offset_rows(db, table, columns, threads));
            for (std::size_t c = 0; c < columns.size(); ++c) {
                for (std::size_t i = 0; i < threads.size(); ++i) {
                    if (found[i].empty()) continue;
                    const std::optional<Shift> moves = TRY(shift_of(i));
                    if (!moves) continue;
                    const Shift& shift = *moves;
                    const std::string& thread = thread_groups[i]->first;
                    const std::vector<OffsetRow>& rows = found[i][c];
                    if (cells) {
                        for (const OffsetRow& row : rows)
                            if (const auto moved = TRY(shifted(row.value, shift)); row.value && moved != row.value) ++*cells;
                        continue;
                    }
                    if (!db_rel) db_rel = TRY(relative_to_codex_home(plan.home, path));
                    OffsetScope scope{*db_rel, std::string(table), std::string(columns[c]), thread, {}, {}};
                    for (const OffsetRow& row : rows) {
                        const auto moved = TRY(shifted(row.value, shift));
                        scope.before.push_back({row.rowid, row.value});
                        scope.after.push_back({row.rowid, moved});
                        if (row.value && moved != row.value)
                            plan.cells.push_back(Cell{*db_rel, std::string(table), std::string(columns[c]),
                                                      {{"rowid", SqlValue::integer(row.rowid)}},
                                                      SqlValue::integer(*row.value), SqlValue::integer(*moved)});
                    }
                    plan.offsets.push_back(std::move(scope));
                }
            }
        }
    }
    return {};
}

}  // namespace kavex::migrate
