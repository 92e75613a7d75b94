#pragma once
// Codex's SQLite indexes beside its rollouts: which files there are, opening
// several of them together on one connection for one write transaction, the
// column set of a table, row-key predicates and the strict conversions of
// cells. Everything here blocks; a connection is used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"

namespace kavex::migrate {

namespace fs = std::filesystem;

inline constexpr std::string_view kIndexUnavailable = "本地会话索引暂时无法处理。";
inline constexpr std::string_view kIndexNotRegular = "本地索引不是普通文件。";
inline constexpr std::string_view kIndexMoved = "本地索引文件已移动或删除。";
inline constexpr std::string_view kIndexPathUnusable = "本地索引路径无法打开。";
inline constexpr std::string_view kIndexWriteInterrupted =
    "Codex 本地索引中有一次被中断的写入尚未回滚，暂时无法读取。请重新打开 Codex 一次（它会自动回滚），然后重试。";
inline constexpr std::string_view kIndexBusy = "本地会话索引正被其他程序占用。";
inline constexpr int kIndexBusyMs = 5000;

enum class IndexKind { State, History };

// The index files of one kind, sorted by path: state_*.sqlite (and the .db and
// .sqlite files of the home's sqlite folder), or thread_history_*.sqlite.
Result<std::vector<fs::path>> discover_index_databases(const fs::path& codex_home, IndexKind kind);

// How one listing of index files guards and checks what it finds.
struct IndexListing {
    // The caller's path guard (its refusals are returned unchanged).
    Result<fs::path> (*guard)(const fs::path& home, const fs::path& target);
    std::string_view not_regular;  // the refusal of a matching folder or link
    bool check_folder_entries;     // the sqlite folder's entries get that check too
    bool follow_folder;            // the sqlite folder's presence is read through a link
};
Result<std::vector<fs::path>> find_index_files(const fs::path& codex_home, IndexKind kind, const IndexListing& rules);

// The state indexes of the home for the provider inventory: matching names
// only, unchecked; unreadable folders and entries only shorten the list.
std::vector<fs::path> list_codex_index_databases(const fs::path& codex_home);

// Files of the home named prefix*.sqlite that are plain files, sorted; Codex's
// other per-thread stores (goals_, memories_, queue_) are found this way.
Result<std::vector<fs::path>> discover_home_databases(const fs::path& codex_home, std::string_view prefix);

struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};
// One cell: Null, Integer, Real, Text (UTF-8) or Blob; equal when kind and content are.
using SqliteValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

struct RowKey {
    std::string column;
    SqliteValue value;
};

// Index files attached under d0, d1, ... (in path order) to one in-memory
// connection; dropping it closes everything and rolls back an open transaction.
struct IndexConnection {
    std::map<fs::path, std::string> aliases;
    sqlite::Database connection;
    // The statements a run prepares again for every thread, by their text
    // (they go before the connection does).
    std::map<std::string, sqlite::Statement, std::less<>> statements;
    // The columns of the tables read inside the open transaction, which
    // holds the write lock (nobody changes a schema meanwhile).
    std::map<std::pair<std::string, std::string>, std::set<std::string, std::less<>>> columns;
};

// The statement of `sql`, prepared on the connection the first time it is
// asked for; reset again (bindings kept) when the value goes.
class CachedStatement {
public:
    explicit CachedStatement(sqlite::Statement& stmt) noexcept : stmt_(&stmt) {}
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement() { stmt_->reset(); }
    sqlite::Statement& operator*() const noexcept { return *stmt_; }
    sqlite::Statement* operator->() const noexcept { return stmt_; }

private:
    sqlite::Statement* stmt_;
};
sqlite::Expected<sqlite::Statement*> cached_statement(IndexConnection& index, std::string_view sql);

KavexError index_unavailable_error();
// Another program holds the index (a transaction of its own) past the busy wait.
KavexError index_busy_error();
bool is_index_busy(const KavexError& error);

// Attaches each file read-write (never creating it) through its file URI;
// `wait_ms`: how long a lock another program holds is waited for.
Result<IndexConnection> open_index_connection(const fs::path& codex_home, const std::set<fs::path>& paths,
                                              int wait_ms = kIndexBusyMs);
// One index file alone, read-only, with schema code untrusted (for reading
// only). An index whose last writer was cut off inside a transaction cannot be
// read so until that write is rolled back: refused with kIndexWriteInterrupted;
// one another program keeps locked past the busy wait: index_busy_error.
Result<sqlite::Database> open_index_read_only(const fs::path& path, int wait_ms = kIndexBusyMs);

// Whether a writer was cut off inside a transaction of the index (its journal
// is hot). False when the file reads, or fails for any other reason.
bool index_write_interrupted(const fs::path& path, int wait_ms = kIndexBusyMs);
// Rolls back the interrupted writes of those of `paths` that have one, by
// reading each through a writable connection, as SQLite does for the first
// writer to come. The caller holds the repair lock and has checked that Codex
// is not running. Returns how many were rolled back.
Result<std::size_t> roll_back_interrupted_index_writes(const fs::path& codex_home, const std::vector<fs::path>& paths,
                                                       int wait_ms = kIndexBusyMs);

// Whether a write to the index could begin now, asked with nothing changed:
// held, another program keeps it locked past `wait_ms` (read or write);
// interrupted, a writer was cut off inside a transaction (the first writer
// rolls it back, as Codex does); else free. The write lock is asked for on a
// file that reads, and given up at once.
enum class IndexHold : std::uint8_t { free, held, interrupted };
Result<IndexHold> index_hold(const fs::path& codex_home, const fs::path& path, int wait_ms);

// BEGIN IMMEDIATE; an index another program holds past the wait: index_busy_error.
Status begin_index_transaction(IndexConnection& index);
Status commit_index_transaction(IndexConnection& index);
void rollback_index_transaction(IndexConnection& index) noexcept;

// Column names of schema.table; empty when there is no such table.
Result<std::set<std::string, std::less<>>> attached_table_columns(sqlite::Database& db, std::string_view schema,
                                                                   std::string_view table);
Result<std::set<std::string, std::less<>>> attached_table_columns(IndexConnection& index, std::string_view schema,
                                                                   std::string_view table);

// "col" IS ?1 AND "col2" IS ?2 ...: NULL keys match NULL cells.
std::string build_key_predicates(const std::vector<RowKey>& keys);
// "col"=?{base+1}, ... and the values in the same order.
std::pair<std::vector<std::string>, std::vector<SqliteValue>> build_equality_predicates(
    const std::vector<std::pair<std::string, SqliteValue>>& pairs, int base);

// The file URI SQLite receives for an index path (percent-encoded, ?mode=rw);
// a name holding '#' or bytes that are not UTF-8 is refused.
Result<std::string> index_file_uri(const fs::path& path);

// Strict cell conversions: no coercion between kinds, TEXT must be UTF-8.
Result<std::string> column_text(const sqlite::Statement& stmt, int col);
Result<std::optional<std::string>> column_optional_text(const sqlite::Statement& stmt, int col);
Result<std::int64_t> column_integer(const sqlite::Statement& stmt, int col);
Result<std::optional<std::int64_t>> column_optional_integer(const sqlite::Statement& stmt, int col);
Result<SqliteValue> column_value(const sqlite::Statement& stmt, int col);
Status bind_value(sqlite::Statement& stmt, int index, const SqliteValue& value);

// Steps through every row, handing each to `read`; the first error ends it.
template <class F>
Status for_each_row(sqlite::Statement& stmt, F&& read) {
    for (;;) {
        auto more = stmt.step();
        if (!more) {
            stmt.reset();
            return fail(index_unavailable_error());
        }
        if (!*more) return {};
        if (auto r = read(stmt); !r) {
            stmt.reset();
            return r;
        }
    }
}

// The first row's column 0 as an integer (counts); no row is an error.
Result<std::int64_t> read_single_integer(sqlite::Statement& stmt);

}  // namespace kavex::migrate
