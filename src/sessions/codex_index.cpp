/*
 * Keeps the Codex index databases in step with the session files when a session is archived,
 * restored or deleted, and reads thread titles from them. Moving and deleting share one order:
 * make sure Codex is not running, change the rows in an open transaction, rename the file, and
 * commit last. Until the commit a failure can be answered by renaming the file back. When no
 * database is found the optional connection is empty, and only the file is handled. Reading titles
 * is separate and lenient: a database that fails becomes a warning.
 */
#include "sessions/codex_index.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/file_error.hpp"
#include "core/text.hpp"
#include "migrate/codex_process.hpp"
#include "migrate/index_db.hpp"
#include "platform/file.hpp"
#include "sessions/discovery.hpp"

namespace kavex::sessions {

namespace {

using migrate::IndexConnection;

// The two texts with a placeholder are filled by index_failure with the inner message. The others
// are complete and go to refuse as they are.
constexpr std::string_view kIndexNotUpdated = "Codex 会话索引无法更新，未移动会话：{}";
constexpr std::string_view kIndexNotDeleted = "Codex 会话索引无法更新，未删除会话：{}";
constexpr std::string_view kRowElsewhere = "Codex 会话索引记录的文件位置与此会话不符，未移动会话。";
constexpr std::string_view kIndexChanged = "本地索引在提交前发生变化。";
constexpr std::string_view kUnsupportedIndex = "Codex 会话索引的结构不受支持。";

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The form arrives as a parameter, so fmt cannot check it at compile time and needs fmt::runtime.
// The inner error survives only as text: whatever its reason was, the result says
// system_unavailable.
KavexError index_failure(std::string_view form, const KavexError& e) {
    return refusal_error(fmt::format(fmt::runtime(form), e.message()), RefusalReason::system_unavailable);
}

// Whether the index's rollout_path names this file: the same file, or a file
// that is gone under the same name (a home that moved).
bool names_file(std::string_view stored, const fs::path& file) {
    const fs::path path(stored);
    auto a = platform::canonical_path(path);
    auto b = platform::canonical_path(file);
    // When both paths resolve, only the resolved place counts, so two spellings through a link
    // still match.
    if (a && b) return *a == *b;
    // The stored path must be the one that fails to resolve. If it still leads to a file while
    // ours does not, the row belongs to that file, even under the same name.
    return !a && path.filename() == file.filename();
}

// The stored path of the file's new place, written on the stored path's own
// base (Codex writes its home as it resolved it).
std::string moved_path_text(std::string_view stored, const fs::path& codex_home, const fs::path& from,
                            const fs::path& to) {
    const fs::path old_path(stored);
    // Both places are taken relative to the home, so that the tail can be looked for in the stored
    // path, whose home may be spelled differently.
    const fs::path rel_from = from.lexically_relative(codex_home);
    const fs::path rel_to = to.lexically_relative(codex_home);
    std::vector<fs::path> old_parts(old_path.begin(), old_path.end());
    std::vector<fs::path> rel_parts(rel_from.begin(), rel_from.end());
    // The stored path must end in the same components as the file below the home. The size check
    // comes first, because the backward comparison would otherwise run past the start of a shorter
    // stored path.
    if (!rel_parts.empty() && rel_parts.size() <= old_parts.size() &&
        std::equal(rel_parts.rbegin(), rel_parts.rend(), old_parts.rbegin())) {
        // What precedes the shared tail is the stored home. With
        // /mnt/h/.codex/sessions/2026/03/05/r.jsonl stored, the five-part tail is dropped, and
        // archiving gives /mnt/h/.codex/archived_sessions/r.jsonl.
        fs::path base;
        for (std::size_t i = 0; i < old_parts.size() - rel_parts.size(); ++i) base /= old_parts[i];
        return (base / rel_to).native();
    }
    // No shared tail means that no stored base can be told, so the new place is written as this
    // program knows it.
    return to.native();
}

// A row with the database it came from and the columns of its table, so that an update can be
// fitted to that table later.
struct ThreadRow {
    std::string alias;
    std::string rollout_path;
    std::set<std::string, std::less<>> columns;
};

// The threads rows of this id in every attached state index.
Result<std::vector<ThreadRow>> find_thread_rows(IndexConnection& index, const std::vector<fs::path>& state,
                                                std::string_view thread_id) {
    std::vector<ThreadRow> out;
    for (const auto& path : state) {
        // Every path in state must have been attached when the index was opened, since at() throws
        // for a missing key.
        const std::string& alias = index.aliases.at(path);
        auto columns = TRY(migrate::attached_table_columns(index.connection, alias, "threads"));
        // Without an id column no row can match the thread, so this database is passed over. With
        // an id but no rollout_path there is no telling which file a row means, and the whole
        // operation is refused.
        if (!columns.contains("id")) continue;
        if (!columns.contains("rollout_path")) return refuse(kUnsupportedIndex, RefusalReason::content_unsupported);
        // A schema name cannot be a bound parameter, so the alias is quoted into the text, while
        // the thread id is bound.
        auto stmt = index.connection.prepare(
            fmt::format("SELECT rollout_path FROM {}.threads WHERE id=?1", sqlite::quote_identifier(alias)));
        if (!stmt || !stmt->bind(1, thread_id)) return fail(migrate::index_unavailable_error());
        TRY(migrate::for_each_row(*stmt, [&](const sqlite::Statement& row) -> Status {
            out.push_back(ThreadRow{alias, TRY(migrate::column_text(row, 0)), columns});
            return {};
        }));
    }
    return out;
}

Result<std::vector<fs::path>> state_indexes(const fs::path& home) {
    return migrate::discover_index_databases(home, migrate::IndexKind::State);
}

Status run(sqlite::Database& db, const std::string& sql, const std::vector<migrate::SqliteValue>& values) {
    auto stmt = db.prepare(sql);
    // The count is compared before binding, so a statement and a value list that do not fit each
    // other fail without being run.
    if (!stmt || stmt->parameter_count() != static_cast<int>(values.size())) return fail(migrate::index_unavailable_error());
    // SQLite numbers its parameters from 1, the vector from 0.
    for (std::size_t i = 0; i < values.size(); ++i) TRY(migrate::bind_value(*stmt, static_cast<int>(i) + 1, values[i]));
    if (!stmt->step()) return fail(migrate::index_unavailable_error());
    return {};
}

// rename_replace gives an error code, which is false when all went well, so the negation is true
// on success.
bool rename_back(const fs::path& from, const fs::path& to) { return !platform::rename_replace(from, to); }


}  // namespace

CodexTitleIndex read_codex_thread_titles(const fs::path& codex_home, std::vector<std::string>& warnings) {
    CodexTitleIndex titles;
    auto found = state_indexes(codex_home);
    if (!found) {
        // A home that does not exist is no cause for a warning. Only one that is there and cannot
        // be searched is reported.
        if (platform::stat_nofollow(codex_home))
            warnings.push_back(path_warning(codex_home, fmt::format("Codex 会话索引不可读取，已使用会话正文标题：{}",
                                                                    found.error().message())));
        return titles;
    }
    for (const auto& path : *found) {
        // The lambda gives TRY a scope of its own: an error ends the reading of this database and
        // not the loop. Titles stored before the error stay.
        auto read = [&]() -> Status {
            auto db = TRY(migrate::open_index_read_only(path));
            auto columns = TRY(migrate::attached_table_columns(db, "main", "threads"));
            if (!columns.contains("id") || !columns.contains("title")) return {};
            auto stmt = db.prepare("SELECT id,title FROM threads");
            if (!stmt) return fail(migrate::index_unavailable_error());
            return migrate::for_each_row(*stmt, [&](const sqlite::Statement& row) -> Status {
                auto id = row.text_column(0);
                auto title = row.text_column(1);
                // An unusable row is skipped and the others are still read.
                if (!id || !title || !json::valid_utf8(*title)) return {};
                // Blank titles are not stored, so they cannot hide a title from an earlier
                // database. Otherwise a later database replaces an earlier one for the same id.
                if (!trim_unicode_space(*title).empty()) titles.insert_or_assign(std::string(*id), title_from(*title));
                return {};
            });
        }();
        if (!read)
            warnings.push_back(path_warning(path, fmt::format("Codex 会话索引不可读取，已使用会话正文标题：{}",
                                                              read.error().message())));
    }
    return titles;
}

Result<fs::path> codex_move_target(const fs::path& codex_home, const SessionFile& file, bool archive) {
    const fs::path name = file.path.filename();
    // The archive is flat: the date folders are dropped, and restoring has to find them again from
    // the name.
    if (archive) return codex_home / "archived_sessions" / name;
    // rollout-YYYY-MM-DDThh-mm-ss-<id>.jsonl
    const std::string& n = name.native();
    // The bounds are checked inside, so a name that is too short gives false instead of a read
    // past its end.
    auto digits = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i)
            if (i >= n.size() || n[i] < '0' || n[i] > '9') return false;
        return true;
    };
    // For rollout-2026-03-05T07-08-09-x.jsonl the year is at 8, the month at 13, the day at 16 and
    // the T at 18, which gives sessions/2026/03/05. Only digits are checked, not whether the date
    // exists.
    if (n.starts_with("rollout-") && digits(8, 4) && n.size() > 18 && n[12] == '-' && digits(13, 2) && n[15] == '-' &&
        digits(16, 2) && n[18] == 'T')
        return codex_home / "sessions" / n.substr(8, 4) / n.substr(13, 2) / n.substr(16, 2) / name;
    // A name without a date keeps the place it had below the archive folder.
    const fs::path root = codex_home / "archived_sessions";
    const fs::path relative = file.path.lexically_relative(root);
    // Emptiness is tested first, since the first component of an empty path cannot be read. A
    // leading .. means that the file lies outside the archive.
    if (relative.empty() || *relative.begin() == "..")
        return refuse("会话路径不在受支持的 Codex 目录中。", RefusalReason::unsafe_path);
    return codex_home / "sessions" / relative;
}

Status move_codex_session(const SessionRoots& roots, const SessionFile& file, std::string_view thread_id,
                          bool archive) {
    TRY(migrate::ensure_codex_not_running(roots.codex_processes, kCodexRunning));
    const fs::path target = TRY(codex_move_target(roots.codex_home, file, archive));
    // An early look, before any database is opened. It is repeated just before the rename, because
    // a file may appear in the meantime.
    if (platform::stat_nofollow(target))
        return refuse("目标归档位置已有同名会话，未覆盖现有文件。", RefusalReason::already_exists);
    // Read before the move, because archiving writes this time into the index as the session's
    // last update.
    auto before = platform::stat_nofollow(file.path);
    if (!before) return fail(io_error(before.error()));

    // The index first: when it cannot take the change, the file stays.
    auto prepared = [&]() -> Result<std::optional<IndexConnection>> {
        auto state = TRY(state_indexes(roots.codex_home));
        // An empty optional is a success without an index, unlike an error, which stops the move.
        if (state.empty()) return std::optional<IndexConnection>();
        auto index = TRY(migrate::open_index_connection(roots.codex_home, {state.begin(), state.end()}));
        TRY(migrate::begin_index_transaction(index));
        auto rows = TRY(find_thread_rows(index, state, thread_id));
        const std::int64_t now = now_ns();
        // Archiving keeps the session's own time, while restoring marks it as used now.
        const std::int64_t stamp = archive ? before->mtime_ns : now;
        for (const auto& row : rows) {
            // A row that points to some other file must not be redirected, so the move stops
            // before anything on disk has changed.
            if (!names_file(row.rollout_path, file.path))
                return refuse(kRowElsewhere, RefusalReason::changed_meanwhile);
            if (!row.columns.contains("archived") || !row.columns.contains("archived_at"))
                return refuse(kUnsupportedIndex, RefusalReason::content_unsupported);
            std::string sql = fmt::format("UPDATE {}.threads SET archived=?1,archived_at=?2,rollout_path=?3",
                                          sqlite::quote_identifier(row.alias));
            // These fill ?1 to ?3. The archive time is in whole seconds, and restoring writes a
            // null in its place.
            std::vector<migrate::SqliteValue> values{std::int64_t{archive ? 1 : 0},
                                                     archive ? migrate::SqliteValue{now / 1'000'000'000}
                                                             : migrate::SqliteValue{},
                                                     moved_path_text(row.rollout_path, roots.codex_home, file.path, target)};
            // Tables differ in which time columns they have, so only those present are set. The
            // nanoseconds are cut to seconds here and to milliseconds below: 1772694489123400000
            // gives 1772694489 and 1772694489123.
            if (row.columns.contains("updated_at")) {
                values.emplace_back(stamp / 1'000'000'000);
                sql += fmt::format(",updated_at=?{}", values.size());
            }
            if (row.columns.contains("updated_at_ms")) {
                values.emplace_back(stamp / 1'000'000);
                sql += fmt::format(",updated_at_ms=?{}", values.size());
            }
            // Each value is added before its number is taken from the size, so the numbers fit
            // whatever columns came before. With both time columns the id is ?6 and the stored
            // path ?7, with neither they are ?4 and ?5.
            values.emplace_back(std::string(thread_id));
            sql += fmt::format(" WHERE id=?{}", values.size());
            values.emplace_back(row.rollout_path);
            sql += fmt::format(" AND rollout_path IS ?{}", values.size());
            TRY(run(index.connection, sql, values));
            // The path that was read is part of the condition, so no match means the row is not as
            // it was read, and several mean duplicates. Both stop the move.
            if (index.connection.changes() != 1) return refuse(kIndexChanged, RefusalReason::changed_meanwhile);
        }
        return std::optional<IndexConnection>(std::move(index));
    }();
    if (!prepared) return fail(index_failure(kIndexNotUpdated, prepared.error()));

    TRY(ensure_session_dir(target.parent_path()));
    // The rename below replaces whatever is at the target, so this check has to come right before
    // it.
    if (platform::stat_nofollow(target))
        return refuse("目标归档位置已有同名会话，未覆盖现有文件。", RefusalReason::already_exists);
    if (auto ec = platform::rename_replace(file.path, target)) return fail(io_error(ec));
    std::error_code ec;
    // A rename keeps the modification time, so this is still the time from before the move. It is
    // needed if the commit fails.
    const auto old_time = fs::last_write_time(target, ec);
    // Codex restores a session as freshly used, so it sorts first again.
    if (!archive) fs::last_write_time(target, fs::file_time_type::clock::now(), ec);
    if (*prepared) {
        // The file is already in its new place when the rows become final. If the commit fails,
        // its time is put back first and then the file itself. Should that fail too, the message
        // says where the file is.
        if (auto committed = migrate::commit_index_transaction(**prepared); !committed) {
            fs::last_write_time(target, old_time, ec);
            if (!rename_back(target, file.path))
                return refuse(
                    fmt::format("Codex 会话索引未能更新，会话文件留在 {}，请手动移回原位置。", path_text(target)),
                    RefusalReason::partly_done);
            return fail(index_failure(kIndexNotUpdated, committed.error()));
        }
    }
    return {};
}

Status delete_codex_session(const SessionRoots& roots, const SessionFile& file, std::string_view thread_id,
                            std::uint64_t size, std::int64_t mtime_ns) {
    // Checked before anything is opened or renamed, so a refusal here leaves both the rows and the
    // file as they were.
    TRY(migrate::ensure_codex_not_running(roots.codex_processes, kCodexRunning));
    // Every row Codex keeps for one thread, by the column that names it.
    static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
        {"thread_dynamic_tools", "thread_id"},   {"thread_attachments", "thread_id"},
        {"guardian_review_feedback", "thread_id"}, {"thread_read_receipts", "thread_id"},
        {"session_model_ids", "session_id"},     {"thread_spawn_edges", "parent_thread_id"},
        {"thread_spawn_edges", "child_thread_id"}, {"threads", "id"},
        {"thread_turns", "thread_id"},           {"thread_items", "thread_id"},
        {"thread_realtime_items", "thread_id"},  {"thread_history_projection_state", "thread_id"},
        {"thread_goal_continuation_deferrals", "thread_id"}, {"thread_goals", "thread_id"},
        {"stage1_outputs", "thread_id"},         {"queued_items", "thread_id"},
    };
    auto prepared = [&]() -> Result<std::optional<IndexConnection>> {
        auto state = TRY(state_indexes(roots.codex_home));
        // A set, so that a database found by more than one search is attached once.
        std::set<fs::path> all(state.begin(), state.end());
        for (const auto& p : TRY(migrate::discover_index_databases(roots.codex_home, migrate::IndexKind::History)))
            all.insert(p);
        for (auto prefix : {"goals_", "memories_", "queue_"})
            for (const auto& p : TRY(migrate::discover_home_databases(roots.codex_home, prefix))) all.insert(p);
        if (all.empty()) return std::optional<IndexConnection>();
        auto index = TRY(migrate::open_index_connection(roots.codex_home, all));
        TRY(migrate::begin_index_transaction(index));
        // Rows that name another file that still exists are that file's.
        for (const auto& row : TRY(find_thread_rows(index, state, thread_id)))
            if (!names_file(row.rollout_path, file.path)) return std::optional<IndexConnection>(std::move(index));
        for (const auto& [path, alias] : index.aliases) {
            // A thread can be at either end of a spawn edge, so that table is listed twice, once
            // for each column.
            for (const auto& [table, column] : kRows) {
                auto columns = TRY(migrate::attached_table_columns(index.connection, alias, table));
                // Every pair is tried in every database, and those without the column are passed
                // over.
                if (!columns.contains(column)) continue;
                // Matching no row is fine here, unlike in the move, since a thread need not have
                // entries in each table.
                TRY(run(index.connection,
                        fmt::format("DELETE FROM {}.{} WHERE {}=?1", sqlite::quote_identifier(alias),
                                    sqlite::quote_identifier(table), sqlite::quote_identifier(column)),
                        {std::string(thread_id)}));
            }
        }
        return std::optional<IndexConnection>(std::move(index));
    }();
    if (!prepared) return fail(index_failure(kIndexNotDeleted, prepared.error()));

    // The file is set aside under a name no listing takes, and removed once
    // the rows are gone for good.
    const fs::path staged = file.path.parent_path() / ("." + file.path.filename().native() + ".kavex-delete-" + random_suffix());
    // The new name is in the same folder, so the file stays on its file system and can be renamed
    // back.
    if (auto ec = platform::rename_replace(file.path, staged)) return fail(io_error(ec));
    // Size and time are compared after the rename, so the file that is checked is the one that
    // will be removed. A rename changes neither value.
    auto after = platform::stat_nofollow(staged);
    const bool unchanged = after && after->size == size && after->mtime_ns == mtime_ns;
    if (!unchanged) {
        // The file differs from what the caller saw, so it gets its name back and the uncommitted
        // deletes are not carried through.
        if (!rename_back(staged, file.path))
            return refuse(fmt::format("会话文件留在 {}，请手动移回原位置。", path_text(staged)),
                          RefusalReason::partly_done);
        return refuse("会话已被更新，请重新读取后确认删除。", RefusalReason::changed_meanwhile);
    }
    if (*prepared) {
        // Until this succeeds the file still exists under its staged name, so a failed commit
        // costs neither the rows nor the content.
        if (auto committed = migrate::commit_index_transaction(**prepared); !committed) {
            if (!rename_back(staged, file.path))
                return refuse(
                    fmt::format("Codex 会话索引未能更新，会话文件留在 {}，请手动移回原位置。", path_text(staged)),
                    RefusalReason::partly_done);
            return fail(index_failure(kIndexNotDeleted, committed.error()));
        }
    }
    // The rows are gone for good by now, so a failure here is reported as partly done, with the
    // staged path, and nothing is rolled back.
    if (auto ec = platform::remove_file(staged))
        return refuse("会话已从 Codex 索引移除，但" + file_error(staged, FileStep::remove, ec).message(),
                      RefusalReason::partly_done);
    return {};
}

}  // namespace kavex::sessions
