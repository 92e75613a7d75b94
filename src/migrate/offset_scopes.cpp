#include "migrate/offset_scopes.hpp"

#include <fmt/format.h>

#include <limits>

#include "migrate/contained_path.hpp"
#include "migrate/plan_index.hpp"

namespace kavex::migrate {

namespace {

// (old head length, delta) of a moving rollout.
using Shift = std::pair<std::uint64_t, std::int64_t>;

struct Moving {
    const fs::path* path;  // relative to the home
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

}  // namespace

Status plan_history_offset_scopes(Plan& plan, const std::vector<MovingRollout>& moving,
                                  RolloutPathsByThread& paths) {
    const auto indexes = TRY(list_plan_index_databases(plan.home, IndexKind::History));
    if (indexes.empty()) return {};
    std::map<std::string, std::vector<Moving>> groups;
    for (const MovingRollout& rollout : moving) {
        if (rollout.delta == 0) continue;
        Moving m{&rollout.path, std::nullopt};
        if (rollout.head_bytes) m.shift = Shift{*rollout.head_bytes, rollout.delta};
        groups[rollout.thread_id].push_back(m);
    }
    for (const fs::path& index : indexes) {
        const fs::path path = TRY(resolve_in_codex_home(plan.home, index));
        auto db = TRY(open_plan_index(path, false));
        std::optional<fs::path> db_rel;  // resolved once, when a scope first needs it
        // One read of the index for all its queries (the connection's close
        // ends it), not a lock taken and checked again for each thread's.
        if (!db.exec("BEGIN")) return fail(plan_index_error());
        for (const auto& [table, columns] : kOffsetTables) {
            const auto present = TRY(read_table_columns(db, table));
            if (!present.contains("thread_id")) continue;
            for (std::string_view column : columns) {
                if (!present.contains(column)) continue;
                if (groups.contains("")) {
                    auto count = db.prepare(fmt::format("SELECT count(*) FROM {} WHERE {} IS NOT NULL",
                                                        sqlite::quote_identifier(table), sqlite::quote_identifier(column)));
                    if (!count) return fail(plan_index_error());
                    auto n = read_single_integer(*count);
                    if (!n) return fail(plan_index_error());
                    if (*n > 0) return fail(offset_refusal(kOffsetsWithoutThread));
                }
                std::optional<sqlite::Statement> query;
                for (const auto& [thread, group] : groups) {
                    if (thread.empty()) continue;
                    if (!query) query.emplace(TRY(prepare_thread_offset_rows(db, table, column)));
                    const auto rows = TRY(select_thread_offset_rows(*query, thread));
                    if (rows.empty()) continue;
                    std::vector<const Moving*> candidates;
                    const std::set<fs::path>* known = paths.find(thread);
                    if (known && known->size() == 1) {
                        for (const Moving& m : group)
                            if (plan.home / *m.path == *known->begin()) candidates.push_back(&m);
                        // The offsets belong to a rollout that does not move.
                        if (candidates.empty()) continue;
                    } else {
                        for (const Moving& m : group) candidates.push_back(&m);
                    }
                    const Shift shift = TRY(common_shift(candidates));
                    if (!db_rel) db_rel = TRY(relative_to_codex_home(plan.home, path));
                    OffsetScope scope{*db_rel, std::string(table), std::string(column), thread, {}, {}};
                    for (const OffsetRow& row : rows) {
                        const auto moved = TRY(shifted(row.value, shift));
                        scope.before.push_back({row.rowid, row.value});
                        scope.after.push_back({row.rowid, moved});
                        if (row.value && moved != row.value)
                            plan.cells.push_back(Cell{*db_rel, std::string(table), std::string(column),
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
