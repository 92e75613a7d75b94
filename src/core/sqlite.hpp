#pragma once
// A thin owner of SQLite connections and statements. It adds no policy:
// callers choose the open flags, bind every outside value as a parameter and
// turn failures into their own messages (the engine's text is kept for logs
// and tests, never shown as it is).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kavex::sqlite {

struct Error {
    int code = 0;          // the extended result code
    std::string message;   // the engine's text
};

template <class T>
using Expected = std::expected<T, Error>;

enum class ColumnType : std::uint8_t { Integer, Float, Text, Blob, Null };

struct OpenOptions {
    bool write = false;     // read-write instead of read-only
    bool create = false;    // create a missing file (needs write)
    bool no_mutex = true;   // one connection per thread (SQLITE_OPEN_NOMUTEX)
    bool uri = false;       // accept "file:" names
};

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    [[nodiscard]] int parameter_count() const noexcept;
    Expected<void> bind(int index, std::int64_t value);
    Expected<void> bind(int index, std::string_view text);
    Expected<void> bind_double(int index, double value);
    // Binds the text without a copy: it must stay unchanged until the
    // statement's last step with this binding.
    Expected<void> bind_unowned(int index, std::string_view text);
    Expected<void> bind_blob(int index, std::string_view bytes);
    Expected<void> bind_null(int index);

    // True with a row to read, false when the statement is done.
    Expected<bool> step();
    // Back to the start; bindings stay.
    void reset() noexcept;

    [[nodiscard]] int column_count() const noexcept;
    [[nodiscard]] ColumnType column_type(int col) const noexcept;
    [[nodiscard]] std::int64_t column_int64(int col) const noexcept;
    [[nodiscard]] double column_double(int col) const noexcept;
    // Valid until the next step, reset or column conversion of this column.
    [[nodiscard]] std::string_view column_text(int col) const noexcept;
    [[nodiscard]] std::string_view column_blob(int col) const noexcept;
    // The column when it holds that type exactly, else none (no conversion).
    [[nodiscard]] std::optional<std::int64_t> integer_column(int col) const noexcept;
    [[nodiscard]] std::optional<std::string_view> text_column(int col) const noexcept;

private:
    friend class Database;
    explicit Statement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
    Error error() const;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
public:
    Database() = default;
    Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // A path that is not UTF-8 is refused before SQLite sees it.
    static Expected<Database> open(const std::filesystem::path& path, const OpenOptions& options);
    static Expected<Database> open_memory();

    [[nodiscard]] bool is_open() const noexcept { return db_ != nullptr; }
    Expected<void> busy_timeout(int milliseconds);
    // Runs one or more statements without results.
    Expected<void> exec(std::string_view sql);
    Expected<Statement> prepare(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    [[nodiscard]] std::int64_t changes() const noexcept;
    [[nodiscard]] std::int64_t last_insert_rowid() const noexcept;
    // Zero again, so a later statement that inserts nothing leaves it at zero.
    void reset_last_insert_rowid() noexcept;
    [[nodiscard]] bool in_transaction() const noexcept;
    // Closes now; the error of an unfinished statement is reported.
    Expected<void> close();
    sqlite3* handle() const noexcept { return db_; }

private:
    explicit Database(sqlite3* db) noexcept : db_(db) {}
    Error error() const;
    sqlite3* db_ = nullptr;
};

// A writer was cut off inside a transaction and left its journal hot: only a
// writable connection rolls it back, and until then a read-only one reads nothing.
[[nodiscard]] bool needs_journal_rollback(const Error& e) noexcept;
// Another connection holds a lock that keeps this one out (after its busy wait).
[[nodiscard]] bool is_busy(const Error& e) noexcept;

// A transaction begun with `begin_sql` ("BEGIN", "BEGIN IMMEDIATE", ...),
// rolled back when it goes away without a commit.
class Transaction {
public:
    static Expected<Transaction> begin(Database& db, std::string_view begin_sql = "BEGIN");
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    Expected<void> commit();
    void rollback() noexcept;

private:
    explicit Transaction(Database* db) noexcept : db_(db) {}
    Database* db_ = nullptr;
};

// Copies the main database of `from` into `to` with the online backup, `pages`
// pages per step, calling `pause` between steps; a step that meets a busy or
// locked source is tried again after the pause, at most `busy_retries` times
// in a row.
Expected<void> copy_database(Database& from, Database& to, int pages, const std::function<void()>& pause,
                             int busy_retries);

// Whether a table of that name exists ("sqlite_master", name bound).
Expected<bool> table_exists(Database& db, std::string_view name);

// "name" with inner quotes doubled, for the rare identifier that must be spliced.
std::string quote_identifier(std::string_view name);

}  // namespace kavex::sqlite
