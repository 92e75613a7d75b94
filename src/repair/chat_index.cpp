/*
 * Turns recorded index scopes and cells into SQL against attached SQLite files. Opening resolves
 * each distinct database name, attaches the files to one connection and begins a transaction;
 * verifying and writing then run on that session, and committing ends it. The shared state is the
 * alias map, which leads from a recorded name to the schema name used in each statement. Writing
 * does not compare old values, so a caller has to verify the scopes first, in the same session.
 */
#include "repair/chat_index.hpp"

#include <fmt/format.h>

#include <set>

#include "core/sqlite.hpp"
#include "platform/file.hpp"
#include "repair/chat_paths.hpp"

namespace kavex::repair {

namespace {

constexpr int kBusyMs = 3000;

// Table and column names cannot be bound as parameters and become part of the UPDATE text, so this
// fixed list decides what such a statement may name.
bool writable_column(std::string_view table, std::string_view column) {
    return (table == "thread_turns" && (column == "rollout_byte_offset" || column == "rollout_end_byte_offset")) ||
           (table == "thread_history_projection_state" && column == "next_rollout_byte_offset");
}

Result<const std::string*> alias_of(const ChatIndexSession& session, const fs::path& db) {
    auto it = session.aliases.find(db);
    if (it == session.aliases.end()) return refuse(kIndexUnsafe, RefusalReason::busy);
    return &it->second;
}

// Reads by rowid order because the result is compared with a recorded list position by position.
Result<std::vector<ScopeRow>> read_scope_rows(ChatIndexSession& session, const Scope& scope) {
    const std::string* alias = TRY(alias_of(session, scope.db));
    auto stmt = session.index.connection.prepare(
        fmt::format("SELECT rowid,{} FROM {}.{} WHERE thread_id=?1 ORDER BY rowid", sqlite::quote_identifier(scope.column),
                    sqlite::quote_identifier(*alias), sqlite::quote_identifier(scope.table)));
    if (!stmt || stmt->parameter_count() != 1 || !stmt->bind(1, std::string_view(scope.thread)))
        return refuse(kIndexUnsafe, RefusalReason::busy);
    std::vector<ScopeRow> rows;
    auto read = migrate::for_each_row(*stmt, [&](const sqlite::Statement& row) -> Status {
        ScopeRow r;
        r.row = TRY(migrate::column_integer(row, 0));
        r.value = TRY(migrate::column_optional_integer(row, 1));
        rows.push_back(r);
        return {};
    });
    if (!read) return refuse(kIndexUnsafe, RefusalReason::busy);
    return rows;
}

}  // namespace

Result<ChatIndexSession> open_chat_indexes(const fs::path& chat_dir, const std::vector<Scope>& scopes) {
    std::set<fs::path> dbs;
    for (const auto& s : scopes) dbs.insert(s.db);
    if (dbs.size() > 8) return refuse(kTooManyIndexes, RefusalReason::too_large);
    std::set<fs::path> resolved;
    std::map<fs::path, fs::path> by_db;
    for (const auto& db : dbs) {
        const fs::path path = TRY(resolve_chat_path(chat_dir, db));
        auto info = platform::stat_follow(path);
        if (!info || info->kind != platform::FileKind::regular)
            return refuse(kIndexMovedSinceScan, RefusalReason::changed_meanwhile);
        // Two recorded names may resolve to one file: the set then attaches it once, while by_db
        // keeps both names, so both end up with the same alias.
        resolved.insert(path);
        by_db.emplace(db, path);
    }
    auto index = migrate::open_index_connection(chat_dir, resolved);
    if (!index) return refuse(kIndexUnsafe, RefusalReason::busy);
    ChatIndexSession session{std::move(*index), {}};
    for (const auto& [db, path] : by_db) session.aliases.emplace(db, session.index.aliases.at(path));
    // The timeout is set first so that beginning the transaction can already wait for another
    // writer.
    if (!session.index.connection.busy_timeout(kBusyMs) || !migrate::begin_index_transaction(session.index))
        return refuse(kIndexUnsafe, RefusalReason::busy);
    return session;
}

// A scope passes only as a whole list, so an added or missing row fails it too. With before (7,
// 100) and after (7, 140), a value of 120 is refused even under accept_either. That flag is
// applied scope by scope, so one may hold its before list and another its after list.
Status verify_index_scopes(ChatIndexSession& session, const std::vector<Scope>& scopes, bool after, bool accept_either) {
    for (const auto& scope : scopes) {
        const std::vector<ScopeRow> rows = TRY(read_scope_rows(session, scope));
        const auto& expected = after ? scope.after : scope.before;
        if (rows == expected) continue;
        if (accept_either && (rows == scope.before || rows == scope.after)) continue;
        return refuse(kIndexRowsChanged, RefusalReason::changed_meanwhile);
    }
    return {};
}

Status write_index_cells(ChatIndexSession& session, const std::vector<Cell>& cells, bool after) {
    for (const auto& cell : cells) {
        if (!writable_column(cell.table, cell.column)) return refuse(kCellColumnInvalid, RefusalReason::record_damaged);
        const std::string* alias = TRY(alias_of(session, cell.db));
        auto stmt = session.index.connection.prepare(
            fmt::format("UPDATE {}.{} SET {}=?1 WHERE rowid=?2", sqlite::quote_identifier(*alias),
                        sqlite::quote_identifier(cell.table), sqlite::quote_identifier(cell.column)));
        if (!stmt || stmt->parameter_count() != 2 || !stmt->bind(1, after ? cell.after : cell.before) ||
            !stmt->bind(2, cell.row))
            return refuse(kIndexUnsafe, RefusalReason::busy);
        auto done = stmt->step();
        if (!done || *done) return refuse(kIndexUnsafe, RefusalReason::busy);
        // SQLite counts a matched row even when the value stays the same, so anything but 1 means
        // the rowid is gone. Cells updated earlier in the loop stay pending in the transaction, so
        // a caller must not commit after a refusal.
        if (session.index.connection.changes() != 1) return refuse(kCellRowChanged, RefusalReason::changed_meanwhile);
    }
    return {};
}

Status commit_chat_indexes(ChatIndexSession session) {
    if (!migrate::commit_index_transaction(session.index)) return refuse(kIndexUnsafe, RefusalReason::busy);
    return {};
}

}  // namespace kavex::repair
