/*
 * Wraps the SQLite C API in move-only owners and turns its result codes into Expected values. A
 * Database opens the connection and prepares Statements; a Statement is bound, stepped and read,
 * and must be reset before it is bound again. Transaction borrows a Database by pointer, so that
 * object must neither move nor go away while the transaction is open. Failures pass through
 * error_of, which reads the connection's latest error and so has to run before another call on
 * that connection.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>

#include <mutex>

#include "core/json/reader.hpp"

namespace kavex::sqlite {

namespace {

Error error_of(sqlite3* db, int rc) {
    Error e;
    // With a connection, its own extended code replaces rc; rc counts only when there is no handle
    // to ask. The message is copied because SQLite owns the text and later calls overwrite it.
    e.code = db ? sqlite3_extended_errcode(db) : rc;
    const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    e.message = text ? text : "unknown SQLite error";
    return e;
}

// SQLite counts every allocation under a process-wide mutex for statistics
// nothing here reads; off, a usage row written costs some 6% fewer
// instructions. It can only be set before SQLite starts up, so it is set
// before the first connection opens (later, the call is refused and changes
// nothing).
void configure_sqlite_once() {
    static std::once_flag once;
    // call_once makes a second thread that opens at the same moment wait until the setting is
    // made, so its open cannot start SQLite up first.
    std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Expected<void> check(sqlite3* db, int rc) {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(error_of(db, rc));
}

}  // namespace

// --- Statement -----------------------------------------------------------

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Error Statement::error() const { return error_of(sqlite3_db_handle(stmt_), SQLITE_ERROR); }

int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

Expected<void> Statement::bind(int index, std::int64_t value) {
    return check(sqlite3_db_handle(stmt_), sqlite3_bind_int64(stmt_, index, value));
}

Expected<void> Statement::bind_double(int index, double value) {
    return check(sqlite3_db_handle(stmt_), sqlite3_bind_double(stmt_, index, value));
}

Expected<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text before returning, so the caller's buffer may go
    // at once. A default string_view has a null pointer and binds NULL, while "" binds an empty
    // text.
    return check(sqlite3_db_handle(stmt_),
                 sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Expected<void> Statement::bind_unowned(int index, std::string_view text) {
    return check(sqlite3_db_handle(stmt_),
                 sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Expected<void> Statement::bind_blob(int index, std::string_view bytes) {
    return check(sqlite3_db_handle(stmt_), sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Expected<void> Statement::bind_null(int index) { return check(sqlite3_db_handle(stmt_), sqlite3_bind_null(stmt_, index)); }

Expected<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
}

// The result ignored here only repeats a failure that the last step already reported.
void Statement::reset() noexcept { sqlite3_reset(stmt_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int col) const noexcept {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Float;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::int64_t Statement::column_int64(int col) const noexcept { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const noexcept { return sqlite3_column_double(stmt_, col); }

std::string_view Statement::column_text(int col) const noexcept {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (!p) return {};
    // The length is asked after the text: reading may convert the value, and the byte count must
    // describe the converted form. An integer 42 becomes "42" with length 2. NULL and an empty
    // text both come out as an empty view; text_column tells them apart.
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string_view Statement::column_blob(int col) const noexcept {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    if (!p) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::int64_t> Statement::integer_column(int col) const noexcept {
    // The type is checked before any read, since a conversion would blur it: the text '42' gives
    // none here, though column_int64 would return 42.
    if (column_type(col) != ColumnType::Integer) return std::nullopt;
    return column_int64(col);
}

std::optional<std::string_view> Statement::text_column(int col) const noexcept {
    if (column_type(col) != ColumnType::Text) return std::nullopt;
    return column_text(col);
}

// --- Database ------------------------------------------------------------

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

Database::~Database() {
    // With statements still alive, sqlite3_close_v2 defers the real close until the last one is
    // finalized, so a Statement may outlive its Database.
    if (db_) sqlite3_close_v2(db_);
}

Error Database::error() const { return error_of(db_, SQLITE_ERROR); }

bool needs_journal_rollback(const Error& e) noexcept { return e.code == SQLITE_READONLY_ROLLBACK; }

bool is_busy(const Error& e) noexcept {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
    // which is SQLITE_BUSY.
    const int primary = e.code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Expected<Database> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
    const std::string name = path.native();
    // c_str() would end at an inner NUL, so a name such as "a\0b" would open the file "a" instead.
    if (!json::valid_utf8(name) || name.find('\0') != std::string::npos)
        return std::unexpected(Error{SQLITE_CANTOPEN, "path is not valid UTF-8"});
    int flags = options.write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (options.write && options.create) flags |= SQLITE_OPEN_CREATE;
    if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
    if (options.uri) flags |= SQLITE_OPEN_URI;
    configure_sqlite_once();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The error is therefore read first; closing a null handle does nothing.
        Error e = error_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return Database(db);
}

Expected<Database> Database::open_memory() {
    configure_sqlite_once();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e = error_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    return Database(db);
}

Expected<void> Database::busy_timeout(int milliseconds) { return check(db_, sqlite3_busy_timeout(db_, milliseconds)); }

Expected<void> Database::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a string_view does not promise. It stops at
    // the first failing statement; earlier ones keep their effect unless a transaction surrounds
    // them.
    const std::string text(sql);
    return check(db_, sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr));
}

Expected<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so no terminator is needed. Only the first statement is compiled, and
    // text after it is ignored.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return std::unexpected(error_of(db_, rc));
    }
    // Empty text or a lone comment compiles without error to no statement at all; it is refused
    // here so that a returned Statement can be stepped.
    if (!stmt) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
    return Statement(stmt);
}

std::int64_t Database::changes() const noexcept { return sqlite3_changes64(db_); }
std::int64_t Database::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

void Database::reset_last_insert_rowid() noexcept { sqlite3_set_last_insert_rowid(db_, 0); }
bool Database::in_transaction() const noexcept { return db_ && sqlite3_get_autocommit(db_) == 0; }

Expected<void> Database::close() {
    if (!db_) return {};
    // Unlike the destructor's call, sqlite3_close refuses while statements are unfinished. The
    // handle is then kept, so the caller can finish them and close again.
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    db_ = nullptr;
    return {};
}

// --- Transaction ---------------------------------------------------------

Expected<Transaction> Transaction::begin(Database& db, std::string_view begin_sql) {
    // A failed BEGIN yields no Transaction, so starting one inside an open transaction cannot roll
    // back the outer one.
    if (auto r = db.exec(begin_sql); !r) return std::unexpected(std::move(r).error());
    return Transaction(&db);
}

Transaction::~Transaction() { rollback(); }

Expected<void> Transaction::commit() {
    if (!db_) return std::unexpected(Error{SQLITE_MISUSE, "transaction already ended"});
    auto r = db_->exec("COMMIT");
    if (!r) return r;  // still open: the destructor rolls back
    db_ = nullptr;
    return {};
}

void Transaction::rollback() noexcept {
    if (!db_) return;
    // Some failures, such as a full disk, can make SQLite roll back by itself; a ROLLBACK would
    // then only fail. Clearing db_ afterwards makes a later commit an error and the destructor
    // idle.
    if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
    db_ = nullptr;
}

// --- helpers -------------------------------------------------------------

Expected<void> copy_database(Database& from, Database& to, int pages, const std::function<void()>& pause,
                             int busy_retries) {
    sqlite3_backup* backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
    // SQLite records a failed backup start on the destination connection, so the error is read
    // from there.
    if (backup == nullptr) return std::unexpected(error_of(to.handle(), sqlite3_errcode(to.handle())));
    int busy = 0;
    int rc = SQLITE_OK;
    for (;;) {
        rc = sqlite3_backup_step(backup, pages);
        if (rc == SQLITE_DONE) break;
        const int primary = rc & 0xff;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
            // The count covers busy steps in a row, and a step that copies pages clears it. With
            // busy_retries 2, the first two busy steps are followed by a pause and another try,
            // and the third ends the copy.
            if (++busy > busy_retries) break;
        } else if (rc != SQLITE_OK) {
            break;
        } else {
            busy = 0;
        }
        if (pause) pause();
    }
    // The loop leaves by break so that the backup is released after success and failure alike. A
    // step that ended busy does not show in the finish result, so rc is checked first.
    const int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return std::unexpected(Error{rc, sqlite3_errstr(rc)});
    return check(to.handle(), finished);
}

Expected<bool> table_exists(Database& db, std::string_view name) {
    auto stmt = db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    if (auto b = stmt->bind(1, name); !b) return std::unexpected(std::move(b).error());
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    // EXISTS gives one row holding 0 or 1 even when nothing matches, so a missing row counts as an
    // error, not as "no table".
    if (!*row) return std::unexpected(Error{SQLITE_DONE, "no row"});
    return stmt->column_int64(0) != 0;
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // Doubling keeps an inner quote from ending the identifier: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace kavex::sqlite
