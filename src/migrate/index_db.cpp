/*
 * Locates index files by name, attaches them to one in-memory SQLite connection and gives callers
 * the pieces for a write: a transaction, cached statements, column sets, predicates and strict
 * cell conversions. A write run lists its files, opens an IndexConnection, begins a transaction,
 * works through cached statements, then commits or rolls back; the column cache lives only as long
 * as that transaction. Separate read-only connections first find out whether a file is locked or
 * holds an interrupted write, because a writable connection would change it merely by reading.
 * Most SQLite errors are folded into one fixed refusal, so the busy and interrupted cases have to
 * be picked out before that happens.
 */
#include "migrate/index_db.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "migrate/contained_path.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

// Entries of a folder as (path, file name as text), or the listing's I/O error.
Result<std::vector<std::pair<fs::path, std::string>>> list_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(io_error(ec));
    std::vector<std::pair<fs::path, std::string>> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(io_error(ec));
        out.emplace_back(it->path(), utf8_lossy(it->path().filename().native()));
    }
    // A directory iterator that reports an error becomes the end iterator, so a failed increment
    // leaves the loop through its condition. Without this check a half-read folder would pass for
    // a complete listing.
    if (ec) return fail(io_error(ec));
    return out;
}

// Drops SQLite's own error code. A caller that must tell a lock from other failures has to test
// the result with is_busy before passing it here.
Status sqlite_ok(const sqlite::Expected<void>& r) {
    if (!r) return fail(index_unavailable_error());
    return {};
}

// True for bytes that index_file_uri must percent-encode. '%' is among them so that a name holding
// the literal text "%41" is not decoded to "A", and '?' because it would start the URI's query.
// Control and non-ASCII bytes are encoded one by one.
bool in_segment_set(unsigned char c) {
    if (c < 0x20 || c >= 0x7F) return true;
    switch (c) {
        case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case '%':
            return true;
        default: return false;
    }
}

}  // namespace

KavexError index_unavailable_error() { return refusal_error(kIndexUnavailable, RefusalReason::busy); }
KavexError index_busy_error() { return refusal_error(kIndexBusy, RefusalReason::busy); }
// Unavailable and busy errors both carry RefusalReason::busy, so the message text is what tells
// them apart. An error rebuilt with other wording no longer counts as busy.
bool is_index_busy(const KavexError& error) { return error.message() == kIndexBusy; }

namespace {

// Adds `path` after the caller's guard; a matching name that is a folder or a
// link stops the search rather than being passed over silently.
Status take_index_file(const fs::path& home, const fs::path& path, bool check_type, const IndexListing& rules,
                       std::vector<fs::path>& out) {
    fs::path resolved = TRY(rules.guard(home, path));
    if (check_type) {
        // Asks about the path as listed, not the one the guard returned, and without following, so
        // that a link shows up as a link.
        auto info = platform::stat_nofollow(path);
        if (!info) return fail(io_error(info.error()));
        if (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink)
            return refuse(rules.not_regular, RefusalReason::unsafe_path);
    }
    out.push_back(std::move(resolved));
    return {};
}

// The suffix test keeps SQLite's side files out: with prefix "state_", "state_5.sqlite" matches
// and "state_5.sqlite-wal" does not. Matches here get the type check whatever check_folder_entries
// says, so one folder or link with a matching name fails the whole listing.
Status add_home_matches(const fs::path& home, std::string_view prefix, const IndexListing& rules,
                        std::vector<fs::path>& out) {
    for (const auto& [path, name] : TRY(list_folder(home)))
        if (name.starts_with(prefix) && name.ends_with(".sqlite")) TRY(take_index_file(home, path, true, rules, out));
    return {};
}

// The two flags: entries of the sqlite folder are guarded but not checked for their type, and the
// folder itself is looked up without following a link.
constexpr IndexListing kRecordListing{resolve_contained_path, kIndexNotRegular, false, false};

}  // namespace

Result<std::vector<fs::path>> find_index_files(const fs::path& codex_home, IndexKind kind, const IndexListing& rules) {
    std::vector<fs::path> out;
    TRY(add_home_matches(codex_home, kind == IndexKind::State ? "state_" : "thread_history_", rules, out));
    if (kind == IndexKind::State) {
        // The guard runs before the folder is known to exist, so its refusal fails the listing
        // even then. A folder whose lookup fails counts as absent, which is no error.
        const fs::path folder = TRY(rules.guard(codex_home, codex_home / "sqlite"));
        const bool present =
            rules.follow_folder ? platform::stat_follow(folder).has_value() : platform::stat_nofollow(folder).has_value();
        if (present) {
            for (const auto& [path, name] : TRY(list_folder(folder))) {
                // Only the text after the last dot counts: "a.backup.db" gives "db" and is taken,
                // "a.db-wal" gives "db-wal" and is passed over. A file named just ".db" is taken
                // too, since the dot at position 0 is accepted.
                const auto dot = name.rfind('.');
                if (dot == std::string::npos) continue;
                const std::string_view ext = std::string_view(name).substr(dot + 1);
                if (ext == "db" || ext == "sqlite")
                    TRY(take_index_file(codex_home, path, rules.check_folder_entries, rules, out));
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

Result<std::vector<fs::path>> discover_index_databases(const fs::path& codex_home, IndexKind kind) {
    return find_index_files(codex_home, kind, kRecordListing);
}

// Uses the same matching and checks as the home part of find_index_files, but never looks into the
// sqlite folder.
Result<std::vector<fs::path>> discover_home_databases(const fs::path& codex_home, std::string_view prefix) {
    std::vector<fs::path> out;
    TRY(add_home_matches(codex_home, prefix, kRecordListing, out));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<fs::path> list_codex_index_databases(const fs::path& codex_home) {
    std::vector<fs::path> out;
    // Unreadable folders and entries only shorten the list.
    auto add = [&out](const fs::path& folder, bool sqlite_folder) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        // A folder that cannot be opened leaves ec set, so the loop does not start; an error
        // further on keeps what was found so far.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = utf8_lossy(it->path().filename().native());
            const bool match = sqlite_folder ? name.ends_with(".db") || name.ends_with(".sqlite")
                                             : name.starts_with("state_") && name.ends_with(".sqlite");
            if (match) out.push_back(it->path());
        }
    };
    add(codex_home, false);
    add(codex_home / "sqlite", true);
    std::stable_sort(out.begin(), out.end());
    return out;
}

Result<std::string> index_file_uri(const fs::path& path) {
    if (!path.is_absolute()) return refuse(kIndexPathUnusable, RefusalReason::unsafe_path);
    std::string uri = "file://";
    bool any = false;
    for (const auto& part : path.relative_path()) {
        const std::string& raw = part.native();
        // A path that ends in a separator has an empty last component, which would add a stray
        // '/'.
        if (raw.empty()) continue;
        // SQLite ends a URI's path at '#'; such a name is refused rather than
        // trusted to the encoding.
        if (!json::valid_utf8(raw) || raw.find('#') != std::string::npos)
            return refuse(kIndexPathUnusable, RefusalReason::unsafe_path);
        uri += '/';
        // The byte has to be unsigned: 0xE4 is then compared as 228 and written as "%E4", where a
        // signed char would be negative.
        for (unsigned char c : raw) {
            if (in_segment_set(c)) uri += fmt::format("%{:02X}", c);
            else uri += static_cast<char>(c);
        }
        any = true;
    }
    // Reached without a component for the root itself, which names no file.
    if (!any) return refuse(kIndexPathUnusable, RefusalReason::unsafe_path);
    // An attached file takes over the open flags of its connection, and open_index_connection
    // allows creation for its in-memory main database. mode=rw overrides that, so a missing index
    // fails to attach instead of appearing as an empty file.
    uri += "?mode=rw";
    return uri;
}

Result<IndexConnection> open_index_connection(const fs::path& codex_home, const std::set<fs::path>& paths,
                                              int wait_ms) {
    // The main database is only a carrier for the attached ones. The uri flag is needed for ATTACH
    // to read the bound text as a URI and not as a plain file name.
    auto db = sqlite::Database::open(":memory:", {.write = true, .create = true, .no_mutex = false, .uri = true});
    if (!db) return fail(index_unavailable_error());
    IndexConnection index{{}, std::move(*db), {}, {}};
    // Schema code stays trusted here: Codex's own indexes use json_extract,
    // which SQLite does not mark harmless, and a write must keep them current.
    TRY(sqlite_ok(index.connection.busy_timeout(wait_ms)));
    int n = 0;
    for (const auto& path : paths) {
        // Containment and file kind are checked again right before attaching, as the file may have
        // changed since it was listed. A file whose lookup fails is reported as moved, like one
        // replaced by a folder or link.
        TRY(resolve_contained_path(codex_home, path));
        auto info = platform::stat_nofollow(path);
        if (!info || info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink)
            return refuse(kIndexMoved, RefusalReason::changed_meanwhile);
        std::string alias = fmt::format("d{}", n++);
        const std::string uri = TRY(index_file_uri(path));
        // The alias is generated here and can stand in the SQL text; the URI comes from a file
        // name, which may hold quotes, and so is bound.
        auto stmt = index.connection.prepare(fmt::format("ATTACH DATABASE ?1 AS \"{}\"", alias));
        // step() holds an error or a bool telling whether a row came. ATTACH yields no row, so
        // only the error is tested.
        if (!stmt || stmt->parameter_count() != 1 || !stmt->bind(1, std::string_view(uri)) || !stmt->step())
            return fail(index_unavailable_error());
        // SQLite reads an attached file lazily: its schema is read now, so
        // that a file that is no database fails here and not half-way through.
        auto schema = index.connection.prepare(fmt::format("SELECT count(*) FROM \"{}\".sqlite_master", alias));
        if (!schema || !schema->step()) return fail(index_unavailable_error());
        index.aliases.emplace(path, std::move(alias));
    }
    return index;
}

namespace {

// The schema read of a read-only connection: what fails first on an index
// that cannot be read.
sqlite::Expected<void> read_schema(sqlite::Database& db) {
    // Preparing and stepping can each be the first to touch the file, so both hand their SQLite
    // error on unchanged; callers need it to tell a hot journal from a lock.
    auto stmt = db.prepare("SELECT count(*) FROM sqlite_master");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    return {};
}

}  // namespace

Result<sqlite::Database> open_index_read_only(const fs::path& path, int wait_ms) {
    auto db = sqlite::Database::open(path, {.write = false});
    if (!db) return fail(index_unavailable_error());
    // Set before the first read, so that a lock met there is waited for.
    TRY(sqlite_ok(db->busy_timeout(wait_ms)));
    // Reading runs none of the file's own schema code but what SQLite marks harmless.
    TRY(sqlite_ok(db->exec("PRAGMA trusted_schema=OFF")));
    // Other failures of the schema read are left to the reads the caller makes.
    if (auto schema = read_schema(*db); !schema) {
        if (sqlite::needs_journal_rollback(schema.error())) return refuse(kIndexWriteInterrupted, RefusalReason::step_first);
        if (sqlite::is_busy(schema.error())) return fail(index_busy_error());
    }
    return std::move(*db);
}

// A read-only connection cannot roll a hot journal back, so SQLite reports it as an error; that
// error is the answer here, and asking leaves the file as it was. A lock also gives false, so
// false does not mean that the file can be read.
bool index_write_interrupted(const fs::path& path, int wait_ms) {
    auto db = sqlite::Database::open(path, {.write = false});
    if (!db || !db->busy_timeout(wait_ms)) return false;
    auto schema = read_schema(*db);
    return !schema && sqlite::needs_journal_rollback(schema.error());
}

// Works file by file and stops at the first failure; files already rolled back stay so, and their
// count is not returned. A repeated call skips them, since they no longer probe as interrupted.
// With three paths of which only the second is interrupted, the result is 1.
Result<std::size_t> roll_back_interrupted_index_writes(const fs::path& codex_home, const std::vector<fs::path>& paths,
                                                       int wait_ms) {
    std::size_t rolled_back = 0;
    for (const fs::path& path : paths) {
        if (!index_write_interrupted(path, wait_ms)) continue;
        // The schema read of open_index_connection is the first read of the
        // file on a writable connection: SQLite rolls the journal back there.
        IndexConnection index = TRY(open_index_connection(codex_home, {path}, wait_ms));
        // Closed by hand so that a failure is noticed, and so that the probe below runs with no
        // writable connection of this function left on the file.
        if (!index.connection.close()) return fail(index_unavailable_error());
        if (index_write_interrupted(path, wait_ms)) return fail(index_unavailable_error());
        ++rolled_back;
    }
    return rolled_back;
}

// Goes from the harmless question to the stronger one: a read-only schema read, then a request for
// the write lock. Each connection has its own busy wait, so a call may take up to about twice
// wait_ms.
Result<IndexHold> index_hold(const fs::path& codex_home, const fs::path& path, int wait_ms) {
    TRY(resolve_contained_path(codex_home, path));
    // Read first, where nothing can change: a writable connection would roll
    // an interrupted write back as it reads.
    {
        auto db = sqlite::Database::open(path, {.write = false});
        if (!db || !db->busy_timeout(wait_ms)) return fail(index_unavailable_error());
        if (auto schema = read_schema(*db); !schema) {
            if (sqlite::needs_journal_rollback(schema.error())) return IndexHold::interrupted;
            if (sqlite::is_busy(schema.error())) return IndexHold::held;
            return IndexHold::free;  // not a lock: the move says what it is
        }
    }
    const std::string uri = TRY(index_file_uri(path));
    auto db = sqlite::Database::open(uri, {.write = true, .create = false, .no_mutex = true, .uri = true});
    if (!db || !db->busy_timeout(wait_ms)) return fail(index_unavailable_error());
    // IMMEDIATE takes the write lock now; a plain BEGIN would put it off until the first write and
    // so tell nothing. Failures other than a lock count as free, as in the read above.
    auto begun = db->exec("BEGIN IMMEDIATE");
    if (!begun) return sqlite::is_busy(begun.error()) ? IndexHold::held : IndexHold::free;
    (void)db->exec("ROLLBACK");
    return IndexHold::free;
}

// BEGIN IMMEDIATE starts a write transaction on every attached file, so one locked index makes the
// whole call fail. The column cache is emptied first because its entries hold only under the write
// lock.
Status begin_index_transaction(IndexConnection& index) {
    index.columns.clear();
    auto begun = index.connection.exec("BEGIN IMMEDIATE");
    if (!begun && sqlite::is_busy(begun.error())) return fail(index_busy_error());
    return sqlite_ok(begun);
}
// In SQLite a COMMIT that fails as busy leaves the transaction open, so after an error the caller
// still has to roll back.
Status commit_index_transaction(IndexConnection& index) {
    index.columns.clear();
    return sqlite_ok(index.connection.exec("COMMIT"));
}
// The result is dropped: with no transaction open, ROLLBACK merely reports an error, so this may
// follow a failed begin or commit.
void rollback_index_transaction(IndexConnection& index) noexcept {
    index.columns.clear();
    (void)index.connection.exec("ROLLBACK");
}

// Map nodes do not move, so the returned pointer stays valid while other statements are added.
// Callers asking for the same text share one statement: a second request resets it and would cut
// short a loop still stepping through it.
sqlite::Expected<sqlite::Statement*> cached_statement(IndexConnection& index, std::string_view sql) {
    auto found = index.statements.find(sql);
    if (found == index.statements.end()) {
        auto stmt = index.connection.prepare(sql);
        if (!stmt) return std::unexpected(std::move(stmt).error());
        found = index.statements.emplace(std::string(sql), std::move(*stmt)).first;
    }
    // Puts the statement back at its start but keeps the old bindings, so a caller must bind each
    // parameter anew.
    found->second.reset();
    return &found->second;
}

namespace {

std::string table_info_sql(std::string_view schema, std::string_view table) {
    return fmt::format("PRAGMA {}.table_info({})", sqlite::quote_identifier(schema), sqlite::quote_identifier(table));
}

Result<std::set<std::string, std::less<>>> column_names(sqlite::Statement& stmt) {
    if (stmt.parameter_count() != 0) return fail(index_unavailable_error());
    std::set<std::string, std::less<>> out;
    TRY(for_each_row(stmt, [&](const sqlite::Statement& row) -> Status {
        // Column 1 of a table_info row is the column's name; column 0 is its position.
        out.insert(TRY(column_text(row, 1)));
        return {};
    }));
    return out;
}

}  // namespace

Result<std::set<std::string, std::less<>>> attached_table_columns(sqlite::Database& db, std::string_view schema,
                                                                   std::string_view table) {
    auto stmt = db.prepare(table_info_sql(schema, table));
    if (!stmt) return fail(index_unavailable_error());
    return column_names(*stmt);
}

Result<std::set<std::string, std::less<>>> attached_table_columns(IndexConnection& index, std::string_view schema,
                                                                   std::string_view table) {
    auto key = std::pair(std::string(schema), std::string(table));
    if (auto known = index.columns.find(key); known != index.columns.end()) return known->second;
    auto stmt = cached_statement(index, table_info_sql(schema, table));
    if (!stmt) return fail(index_unavailable_error());
    const CachedStatement use(**stmt);
    auto names = TRY(column_names(*use));
    // Outside a transaction another program could alter the table between two calls, so nothing is
    // kept then. An empty set is stored too: a missing table counts as missing until the cache is
    // cleared.
    if (index.connection.in_transaction()) index.columns.emplace(std::move(key), names);
    return names;
}

// keys[i] belongs to parameter i + 1, so further parameters of the same statement start after
// keys.size(). No keys give an empty string, which cannot follow a WHERE.
std::string build_key_predicates(const std::vector<RowKey>& keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += " AND ";
        out += fmt::format("{} IS ?{}", sqlite::quote_identifier(keys[i].column), i + 1);
    }
    return out;
}

// `base` is the number of parameters already used: after two row keys, base 2 gives the first pair
// ?3 and the second ?4. Used as a comparison, '=' matches no NULL, unlike the IS of
// build_key_predicates.
std::pair<std::vector<std::string>, std::vector<SqliteValue>> build_equality_predicates(
    const std::vector<std::pair<std::string, SqliteValue>>& pairs, int base) {
    std::pair<std::vector<std::string>, std::vector<SqliteValue>> out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        out.first.push_back(fmt::format("{}=?{}", sqlite::quote_identifier(pairs[i].first), base + static_cast<int>(i) + 1));
        out.second.push_back(pairs[i].second);
    }
    return out;
}

namespace {

// SQLite leaves reading a column outside the row undefined, so the conversions ask this first.
bool column_in_range(const sqlite::Statement& stmt, int col) { return col >= 0 && col < stmt.column_count(); }

}  // namespace

Result<std::string> column_text(const sqlite::Statement& stmt, int col) {
    // The type is tested before the text is read, because SQLite would otherwise convert a number
    // to text without a word. The result is a copy, as the view ends with the next step or reset.
    if (!column_in_range(stmt, col) || stmt.column_type(col) != sqlite::ColumnType::Text)
        return fail(index_unavailable_error());
    const std::string_view text = stmt.column_text(col);
    if (!json::valid_utf8(text)) return fail(index_unavailable_error());
    return std::string(text);
}

Result<std::optional<std::string>> column_optional_text(const sqlite::Statement& stmt, int col) {
    // Only a real NULL gives an empty optional; a column out of range falls through to column_text
    // and is refused there.
    if (column_in_range(stmt, col) && stmt.column_type(col) == sqlite::ColumnType::Null)
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(column_text(stmt, col)));
}

// Neither a REAL 3.0 nor a TEXT "5" is accepted as an integer.
Result<std::int64_t> column_integer(const sqlite::Statement& stmt, int col) {
    if (!column_in_range(stmt, col) || stmt.column_type(col) != sqlite::ColumnType::Integer)
        return fail(index_unavailable_error());
    return stmt.column_int64(col);
}

Result<std::optional<std::int64_t>> column_optional_integer(const sqlite::Statement& stmt, int col) {
    if (column_in_range(stmt, col) && stmt.column_type(col) == sqlite::ColumnType::Null)
        return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(TRY(column_integer(stmt, col)));
}

Result<SqliteValue> column_value(const sqlite::Statement& stmt, int col) {
    if (!column_in_range(stmt, col)) return fail(index_unavailable_error());
    switch (stmt.column_type(col)) {
        case sqlite::ColumnType::Null: return SqliteValue{};
        case sqlite::ColumnType::Integer: return SqliteValue{stmt.column_int64(col)};
        case sqlite::ColumnType::Float: return SqliteValue{stmt.column_double(col)};
        case sqlite::ColumnType::Text: return SqliteValue{TRY(column_text(stmt, col))};
        case sqlite::ColumnType::Blob: return SqliteValue{Blob{std::string(stmt.column_blob(col))}};
    }
    return fail(index_unavailable_error());
}

// Parameter indexes start at 1, while the column numbers of the readers above start at 0. The last
// branch takes Blob; a new alternative of SqliteValue would land there too and compile only if it
// has `bytes`.
Status bind_value(sqlite::Statement& stmt, int index, const SqliteValue& value) {
    const auto bound = std::visit(
        [&](const auto& v) -> sqlite::Expected<void> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return stmt.bind_null(index);
            else if constexpr (std::is_same_v<T, std::int64_t>) return stmt.bind(index, v);
            else if constexpr (std::is_same_v<T, double>) return stmt.bind_double(index, v);
            else if constexpr (std::is_same_v<T, std::string>) return stmt.bind(index, std::string_view(v));
            else return stmt.bind_blob(index, v.bytes);
        },
        value);
    return sqlite_ok(bound);
}

Result<std::int64_t> read_single_integer(sqlite::Statement& stmt) {
    auto more = stmt.step();
    if (!more || !*more) {
        stmt.reset();
        return fail(index_unavailable_error());
    }
    // The cell is read before the reset, which discards the row. Resetting on each way out ends
    // the read, so the statement holds no lock afterwards.
    auto value = column_integer(stmt, 0);
    stmt.reset();
    return value;
}

}  // namespace kavex::migrate
