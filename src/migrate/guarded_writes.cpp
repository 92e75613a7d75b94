/*
 * Moves rollout heads and index cells between the states a plan recorded, comparing what is on
 * disk with the record around each write. verify_migration_state checks a whole plan and writes
 * nothing. rewrite_rollout_head handles one file: check_rollout_file first, then
 * replace_rollout_head, which builds a full copy and renames it. write_index_cell handles one cell
 * by reading it, then updating it under the same condition. A state that doesn't match comes back
 * as a refusal, and an I/O or SQLite failure as an error. Leftover copies are recognised by the
 * name rewrite_rollout_head gives them.
 */
#include "migrate/guarded_writes.hpp"

#include <fmt/format.h>

#include <set>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/writer_mark.hpp"
#include "migrate/contained_path.hpp"
#include "migrate/plan_index.hpp"
#include "migrate/rollout_replace.hpp"
#include "migrate/rollout.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

constexpr std::size_t kCopyBlock = 65536;

// Ties each provider table to its own key column, so `threads` with `thread_id` is rejected as
// firmly as an unknown table.
bool is_provider_table(std::string_view table, std::string_view key) {
    return (table == "threads" && key == "id") || (table == "local_thread_catalog" && key == "thread_id");
}

// Keeps just rowid and value, the form in which a plan stores its lists, so the two can be
// compared with ==. That comparison also depends on row order.
std::vector<OffsetEntry> entries(const std::vector<OffsetRow>& rows) {
    std::vector<OffsetEntry> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.rowid, r.value});
    return out;
}

// Binds the key parts to parameters 1 to n in key order; the predicate from cell_key_predicate has
// to number them the same way.
Status bind_key(sqlite::Statement& stmt, const Cell& cell) {
    for (std::size_t i = 0; i < cell.key.size(); ++i)
        if (!bind_value(stmt, static_cast<int>(i) + 1, cell.key[i].value.to_sqlite())) return fail(plan_index_error());
    return {};
}

// Copies the rest of `from` into `to`, returning the byte count.
Result<std::uint64_t> copy_rest(const platform::File& from, const platform::File& to) {
    std::string block(kCopyBlock, '\0');
    std::uint64_t copied = 0;
    for (;;) {
        auto got = platform::read_some(from, block.data(), block.size());
        if (!got) return fail(io_error(got.error()));
        // A read of zero bytes marks the end of the file, so bytes appended while the copy runs
        // are copied and counted too. replace_rollout_head relies on that count to notice them.
        if (*got == 0) return copied;
        if (auto ec = platform::write_all(to, std::string_view(block.data(), *got))) return fail(io_error(ec));
        copied += *got;
    }
}

// A new temporary file; one left by a dead process of the same id is replaced.
// The copy is the owner's alone while it is written; it takes the rollout's
// bits once complete.
Result<platform::File> create_temp(const fs::path& temp) {
    auto file = platform::create_new(temp, 0600);
    // Only a name that is already taken leads to a second try, and just one; other errors go
    // straight back to the caller.
    if (!file && file.error() == std::errc::file_exists) {
        (void)platform::remove_file(temp);
        file = platform::create_new(temp, 0600);
    }
    if (!file) return fail(io_error(file.error()));
    return std::move(*file);
}

}  // namespace

// Damaged encoding and damaged JSON are refused with separate messages, and the encoding is tested
// first, on the bytes as stored.
Result<json::Value> parse_head_json(std::string_view bytes) {
    if (!json::valid_utf8(bytes)) return refuse(kStoredHeadNotUtf8, RefusalReason::record_damaged);
    auto value = json::parse_json_value(without_leading_boms(bytes));
    if (!value) return refuse(kStoredHeadNotJson, RefusalReason::record_damaged);
    return std::move(*value);
}

bool is_offset_column(std::string_view table, std::string_view column) noexcept {
    return (table == "thread_turns" && (column == "rollout_byte_offset" || column == "rollout_end_byte_offset")) ||
           (table == "thread_history_projection_state" && column == "next_rollout_byte_offset");
}

// The body is checked by its planned length from the end of the current head, since the two heads
// may differ in length. With original_size 1000 and a `before` head of 200 bytes, the body is 800
// bytes; if the file now carries a 230-byte `after` head, those 800 bytes are hashed from offset
// 230.
Result<std::string> check_rollout_file(const fs::path& home, const FileChange& change, bool allow_other) {
    const fs::path path = TRY(resolve_in_codex_home(home, change.path));
    std::string current = TRY(read_plan_head_line(path));
    const std::string before = TRY(decode_head_line(change.before));
    const std::string after = TRY(decode_head_line(change.after));
    if (current != before && !(allow_other && current == after))
        return refuse(kHeadChangedSinceMigration, RefusalReason::changed_meanwhile);
    // Without this, a recorded size smaller than its own head would wrap the unsigned subtraction
    // below into a huge body length.
    if (change.original_size < before.size()) return refuse(kBodyChanged, RefusalReason::changed_meanwhile);
    const std::uint64_t body = change.original_size - before.size();
    const TailHash tail = TRY(hash_file_tail(path, current.size(), body));
    if (tail.bytes != body || tail.sha256 != change.body_hash)
        return refuse(kBodyChanged, RefusalReason::changed_meanwhile);
    // Going forward, the file must not have grown since the plan. A restore skips this, so a
    // conversation continued after the migration can still get its old head back, with the added
    // bytes kept.
    if (!allow_other) {
        auto info = platform::stat_follow(path);
        if (!info) return fail(io_error(info.error()));
        if (info->size != change.original_size) return refuse(kBodyChanged, RefusalReason::changed_meanwhile);
    }
    return current;
}

namespace {

constexpr std::string_view kHeadCopyMark = ".migration-";

// Shared by the writer of copies and the sweep, so both derive the same name from a rollout. The
// leading dot and the mark are also what head_copy_owner looks for.
std::string head_copy_prefix(const fs::path& rollout) {
    return "." + utf8_lossy(rollout.filename().native()) + std::string(kHeadCopyMark);
}

}  // namespace

std::optional<WriterMark> head_copy_owner(std::string_view name) {
    // The last mark counts, because the rollout's own file name could contain the same text.
    const auto mark = name.rfind(kHeadCopyMark);
    if (!name.starts_with('.') || mark == std::string_view::npos || !name.ends_with(".tmp")) return std::nullopt;
    const std::size_t at = mark + kHeadCopyMark.size();
    if (at + 4 > name.size()) return std::nullopt;
    const auto owner = read_writer_mark(name.substr(at, name.size() - at - 4));
    // Text left over after the writer's mark means the name was not built by rewrite_rollout_head,
    // so it is not claimed as a copy.
    if (!owner || !owner->second.empty()) return std::nullopt;
    return owner->first;
}

// Prefixes are grouped by folder so each folder is listed once, however many of the plan's
// rollouts it holds. A file goes only if its name parses as a copy, its prefix belongs to a
// rollout of this plan and its writer is gone; the copy of a running writer stays.
void sweep_stale_head_copies(const Plan& plan) {
    std::map<fs::path, std::set<std::string>> prefixes;
    for (const FileChange& change : plan.files) {
        auto path = resolve_in_codex_home(plan.home, change.path);
        if (path) prefixes[path->parent_path()].insert(head_copy_prefix(*path));
    }
    for (const auto& [folder, names] : prefixes) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().native();
            const auto owner = head_copy_owner(name);
            if (!owner || !names.contains(name.substr(0, name.rfind(kHeadCopyMark) + kHeadCopyMark.size()))) continue;
            if (writer_gone(*owner)) (void)platform::remove_file(it->path());
        }
    }
}

// A restore of a file that already has its `before` head returns false without touching it.
// Forward, a file already holding a differing `after` head is refused by check_rollout_file
// instead.
Result<bool> rewrite_rollout_head(const fs::path& home, const FileChange& change, bool restore, const Guard& guard,
                                  const MigrationEnv& env) {
    const std::string current = TRY(check_rollout_file(home, change, restore));
    const std::string wanted = TRY(decode_head_line(restore ? change.before : change.after));
    if (current == wanted) return false;
    const fs::path path = TRY(resolve_in_codex_home(home, change.path));
    // The copy sits in the rollout's own folder because a rename can only replace a file within
    // one file system. The writer's mark in the name lets a later sweep tell whether its process
    // still runs.
    const std::string temp_name = head_copy_prefix(path) + writer_mark_text() + ".tmp";
    const fs::path temp = TRY(resolve_in_codex_home(home, path.parent_path() / temp_name));
    // replace_rollout_head returns early in many places without deleting its copy, so the cleanup
    // for all of them is here.
    if (auto replaced = replace_rollout_head(path, current, temp, wanted, guard, env); !replaced) {
        (void)platform::remove_file(temp);
        return fail(std::move(replaced).error());
    }
    return true;
}

// One read handle stays open from the first size check to just before the rename, so growth of the
// file is measured on the very file that was copied.
Status replace_rollout_head(const fs::path& path, std::string_view current_head, const fs::path& temp,
                            std::string_view new_head, const Guard& guard, const MigrationEnv& env) {
    auto rollout = platform::open_read(path, true);
    if (!rollout) return fail(io_error(rollout.error()));
    auto info = platform::stat_open(*rollout);
    if (!info) return fail(io_error(info.error()));
    const std::uint64_t opening = info->size;
    std::string head(current_head.size(), '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, hence the loop. It also leaves the handle
    // exactly at the end of the head, where copy_rest has to start.
    while (got < head.size()) {
        auto n = platform::read_some(*rollout, head.data() + got, head.size() - got);
        if (!n) return fail(io_error(n.error()));
        if (*n == 0) break;
        got += *n;
    }
    if (got != head.size() || head != current_head)
        return refuse(kHeadChangedBeforeReplace, RefusalReason::changed_meanwhile);

    env.step("create the rollout's new copy");
    auto copy = TRY(create_temp(temp));
    if (auto ec = platform::write_all(copy, new_head)) return fail(io_error(ec));
    const std::uint64_t copied = TRY(copy_rest(*rollout, copy));
    // The copy's contents must reach the disk before the rename; otherwise a crash could leave the
    // rollout's name on an incomplete file.
    if (auto ec = platform::sync(copy)) return fail(io_error(ec));
    if (auto ec = copy.close()) return fail(io_error(ec));
    // Catches growth during the copy as well as after it. With 1000 bytes at opening and a
    // 200-byte head, 800 must be copied; 50 bytes appended early make it 850, and 50 appended
    // later make the size 1050. Either one refuses.
    if (opening != copied + current_head.size() || TRY(open_file_size(*rollout)) != opening)
        return refuse(kRolloutStillWritten, RefusalReason::busy);

    // Asked after the copy, which can take long, so the caller's condition is fresh when the
    // rename follows.
    TRY(guard());
    // Reads through the path and not the open handle, so a different file put under that name
    // meanwhile is noticed if its head differs.
    if (TRY(read_plan_head_line(path)) != current_head)
        return refuse(kHeadChangedBeforeRename, RefusalReason::changed_meanwhile);
    // The last look before the rename: a file that grew since the copy keeps its new bytes.
    if (TRY(open_file_size(*rollout)) != opening) return refuse(kRolloutStillWritten, RefusalReason::busy);
    rollout->close();
    env.step("rename the rollout's new copy into place");
    // Done before the rename, so the rollout never appears under its own name with the copy's 0600
    // mode.
    TRY(give_mode_of(path, temp));
    // From here the new head is in place, so a failed sync of the folder is ignored and not
    // reported as a failed replacement.
    if (auto ec = platform::rename_replace(temp, path)) return fail(io_error(ec));
    (void)platform::sync_dir(path.parent_path());
    return {};
}

// Accepts two kinds of cell, an integer history offset keyed by rowid and a model provider keyed
// by its thread, and refuses the rest as a damaged record.
Status check_index_cell(const Cell& cell) {
    if (is_offset_column(cell.table, cell.column)) {
        if (cell.key.size() != 1 || cell.key[0].name != "rowid" || !cell.key[0].value.if_integer() ||
            !cell.before.if_integer() || !cell.after.if_integer())
            return refuse(kCellOffsetInvalid, RefusalReason::record_damaged);
        return {};
    }
    if (cell.column == "model_provider" && (cell.table == "threads" || cell.table == "local_thread_catalog")) {
        // `before` may be NULL, for a thread that had no provider recorded, while `after` has to
        // be text. A restore can therefore write NULL back.
        const bool ok = (cell.key.size() == 1 || cell.key.size() == 2) && is_provider_table(cell.table, cell.key[0].name) &&
                        cell.key[0].value.if_text() && (cell.before.if_text() || cell.before.is_null()) &&
                        cell.after.if_text();
        const bool host_ok = cell.key.size() == 1 ||
                             (cell.key[1].name == "host_id" && cell.key[1].value.if_text() &&
                              (*cell.key[1].value.if_text() == "local" || cell.key[1].value.if_text()->empty()));
        if (!ok || !host_ok) return refuse(kCellProviderInvalid, RefusalReason::record_damaged);
        return {};
    }
    return refuse(kCellUnsupported, RefusalReason::record_damaged);
}

Result<std::string> cell_key_predicate(const Cell& cell) {
    TRY(check_index_cell(cell));
    std::vector<std::pair<std::string, SqliteValue>> pairs;
    for (const auto& k : cell.key) pairs.emplace_back(k.name, k.value.to_sqlite());
    std::string out;
    for (const auto& item : build_equality_predicates(pairs, 0).first) out += (out.empty() ? "" : " AND ") + item;
    return out;
}

// Returns the value of every matching row, so callers can tell a missing row (empty) from an
// ambiguous key (more than one).
Result<std::vector<SqlValue>> read_index_cell(sqlite::Database& db, const Cell& cell) {
    const std::string predicate = TRY(cell_key_predicate(cell));
    auto stmt = db.prepare(fmt::format("SELECT {} FROM {} WHERE {}", sqlite::quote_identifier(cell.column),
                                       sqlite::quote_identifier(cell.table), predicate));
    // Each key part must own exactly one parameter, or bind_key would bind values to the wrong
    // places.
    if (!stmt || stmt->parameter_count() != static_cast<int>(cell.key.size())) return fail(plan_index_error());
    TRY(bind_key(*stmt, cell));
    std::vector<SqlValue> out;
    auto read = for_each_row(*stmt, [&](const sqlite::Statement& row) -> Status {
        auto value = plan_value(TRY(column_value(row, 0)));
        if (!value) return fail(plan_index_error());
        out.push_back(std::move(*value));
        return {};
    });
    if (!read) return fail(plan_index_error());
    return out;
}

Result<bool> write_index_cell(sqlite::Database& db, const Cell& cell, bool restore) {
    const auto found = TRY(read_index_cell(db, cell));
    if (found.size() == 1) {
        const SqlValue& wanted = restore ? cell.before : cell.after;
        const SqlValue& expected = restore ? cell.after : cell.before;
        // Tested before the expected value, so repeating a finished write succeeds without another
        // update.
        if (found[0] == wanted) return false;
        if (found[0] != expected) return refuse(kCellChangedSinceMigration, RefusalReason::changed_meanwhile);
        const std::size_t k = cell.key.size();
        const std::string column = sqlite::quote_identifier(cell.column);
        // The old value is part of the condition, which makes this a compare-and-set. With one key
        // part it reads SET column=?2 WHERE key AND column IS ?3. IS is needed because the
        // expected value may be NULL, and `= NULL` matches no row.
        auto stmt = db.prepare(fmt::format("UPDATE {} SET {}=?{} WHERE {} AND {} IS ?{}", sqlite::quote_identifier(cell.table),
                                           column, k + 1, TRY(cell_key_predicate(cell)), column, k + 2));
        if (!stmt || stmt->parameter_count() != static_cast<int>(k + 2)) return fail(plan_index_error());
        TRY(bind_key(*stmt, cell));
        if (!bind_value(*stmt, static_cast<int>(k + 1), wanted.to_sqlite()) ||
            !bind_value(*stmt, static_cast<int>(k + 2), expected.to_sqlite()) || !stmt->step())
            return fail(plan_index_error());
        // Zero changes mean the row stopped matching after it was read. The statement has already
        // run by now, so undoing anything is up to the caller's transaction.
        if (db.changes() != 1) return refuse(kCellChangedBeforeWrite, RefusalReason::changed_meanwhile);
        return true;
    }
    // A conversation deleted since the migration is left alone.
    if (found.empty() && restore && cell.column == "model_provider") return false;
    // Reached with several matching rows, with a missing row going forward, or with a missing
    // offset row in either direction.
    return refuse(kCellRowChanged, RefusalReason::changed_meanwhile);
}

Status check_offset_scopes(sqlite::Database& db, const std::vector<OffsetScope>& scopes, const fs::path& db_path,
                           bool allow_after) {
    for (const OffsetScope& scope : scopes) {
        if (scope.db != db_path) continue;
        if (!is_offset_column(scope.table, scope.column))
            return refuse(kScopeChangedInTransaction, RefusalReason::changed_meanwhile);
        const auto now = entries(TRY(select_thread_offset_rows(db, scope.table, scope.column, scope.thread_id)));
        // Whole lists are compared, so an added or removed row counts as much as a changed value.
        // If `before` is rowid 7 at 1200 and the thread now also has rowid 9 at 1500, the scope is
        // refused.
        if (now != scope.before && !(allow_after && now == scope.after))
            return refuse(kScopeChangedInTransaction, RefusalReason::changed_meanwhile);
    }
    return {};
}

// Stops at the first mismatch. It holds no lock between this look and the later writes, which is
// why those repeat their own checks.
Status verify_migration_state(const Plan& plan, bool restore) {
    if (!restore) {
        auto config = TRY(read_optional_file(TRY(resolve_in_codex_home(plan.home, plan.home / "config.toml"))));
        // A missing config file gives no hash, which matches only a plan that recorded none;
        // creating or deleting the file since the preview is therefore a change.
        const std::optional<std::string> hash = config ? std::optional(sha256_hex(*config)) : std::nullopt;
        if (hash != plan.config_hash) return refuse(kConfigChangedSincePreview, RefusalReason::changed_meanwhile);
    }
    for (const FileChange& change : plan.files) TRY(check_rollout_file(plan.home, change, restore));
    for (const auto& [db_path, cells] : group_cells_by_database(plan.cells)) {
        auto db = TRY(open_plan_index(TRY(resolve_in_codex_home(plan.home, db_path)), false));
        for (const Cell* cell : cells) {
            const auto found = TRY(read_index_cell(db, *cell));
            // Mirrors write_index_cell, which skips the provider of a deleted conversation on
            // restore, so such a row must not block the whole plan here.
            if (found.empty() && restore && cell->column == "model_provider") continue;
            if (found.size() == 1 && (found[0] == cell->before || (restore && found[0] == cell->after))) continue;
            return refuse(kCellChangedSincePreview, RefusalReason::changed_meanwhile);
        }
    }
    for (const OffsetScope& scope : plan.offsets) {
        if (!is_offset_column(scope.table, scope.column))
            return refuse(kScopeGrewSinceMigration, RefusalReason::changed_meanwhile);
        auto db = TRY(open_plan_index(TRY(resolve_in_codex_home(plan.home, scope.db)), false));
        const auto now = entries(TRY(select_thread_offset_rows(db, scope.table, scope.column, scope.thread_id)));
        if (now != scope.before && !(restore && now == scope.after))
            return refuse(kScopeGrewSinceMigration, RefusalReason::changed_meanwhile);
    }
    return {};
}

// The result points into `cells`, so that vector must outlive the map and must not be resized
// while it is in use.
std::map<fs::path, std::vector<const Cell*>> group_cells_by_database(const std::vector<Cell>& cells) {
    std::map<fs::path, std::vector<const Cell*>> out;
    for (const Cell& cell : cells) out[cell.db].push_back(&cell);
    return out;
}

}  // namespace kavex::migrate
