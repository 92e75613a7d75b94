/*
 * Holds the reads a migration plan is built on: the index databases with their columns and offset
 * rows, the body of a rollout, and a stored head line. The functions share no state. A statement
 * or cell that fails is reported as one general index error, while a rollout that cannot be read
 * keeps its own file error.
 */
#include "migrate/plan_index.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "migrate/contained_path.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

constexpr std::size_t kTailBlock = 65536;

}  // namespace

KavexError plan_index_error() { return KavexError(ErrorCode::IO, std::string(kPlanIndexFailed)); }

Result<std::vector<fs::path>> list_plan_index_databases(const fs::path& home, IndexKind kind) {
    return find_index_files(home, kind, IndexListing{resolve_in_codex_home, kPlanIndexNotRegular, true, true});
}

Result<sqlite::Database> open_plan_index(const fs::path& path, bool writable) {
    auto db = sqlite::Database::open(path, {.write = writable});
    // The timeout lets a read wait for a lock another process holds instead of failing at once.
    if (!db || !db->busy_timeout(kIndexBusyMs)) return fail(plan_index_error());
    return std::move(*db);
}

// Column 1 of table_info is the name. A table that does not exist gives no rows, hence an empty
// set and no error.
Result<std::set<std::string, std::less<>>> read_table_columns(sqlite::Database& db, std::string_view table) {
    auto stmt = db.prepare(fmt::format("PRAGMA table_info({})", sqlite::quote_identifier(table)));
    if (!stmt || stmt->parameter_count() != 0) return fail(plan_index_error());
    std::set<std::string, std::less<>> out;
    auto read = for_each_row(*stmt, [&](const sqlite::Statement& row) -> Status {
        out.insert(TRY(column_text(row, 1)));
        return {};
    });
    if (!read) return fail(plan_index_error());
    return out;
}

Result<std::vector<OffsetRow>> select_thread_offset_rows(sqlite::Database& db, std::string_view table,
                                                         std::string_view column, std::string_view thread_id) {
    // Names cannot be bound as parameters, so they are quoted into the text, while the thread id
    // is bound. A NULL offset is kept as a row without a value.
    auto query = db.prepare(fmt::format("SELECT rowid, {} FROM {} WHERE thread_id=?1 ORDER BY rowid",
                                        sqlite::quote_identifier(column), sqlite::quote_identifier(table)));
    if (!query || query->parameter_count() != 1 || !query->bind(1, thread_id)) return fail(plan_index_error());
    std::vector<OffsetRow> out;
    auto read = for_each_row(*query, [&](const sqlite::Statement& row) -> Status {
        out.push_back(OffsetRow{TRY(column_integer(row, 0)), TRY(column_optional_integer(row, 1))});
        return {};
    });
    if (!read) return fail(plan_index_error());
    return out;
}

// Without a length it reads to the end of the file. With one it can still stop early at the end,
// so `bytes` tells how much was really hashed.
Result<TailHash> hash_file_tail(const fs::path& path, std::uint64_t start, std::optional<std::uint64_t> length) {
    auto file = platform::open_read(path, true);
    if (!file) return fail(io_error(file.error()));
    if (auto ec = platform::seek_to(*file, start)) return fail(io_error(ec));
    Sha256 sha;
    std::string block(kTailBlock, '\0');
    TailHash out;
    // Starting from a line break makes an empty tail count no lines.
    char last = '\n';
    while (!length || out.bytes < *length) {
        std::size_t want = kTailBlock;
        if (length) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *length - out.bytes));
        auto got = platform::read_some(*file, block.data(), want);
        if (!got) return fail(io_error(got.error()));
        if (*got == 0) break;
        sha.update(std::string_view(block.data(), *got));
        out.bytes += *got;
        out.lines += static_cast<std::uint64_t>(std::count(block.data(), block.data() + *got, '\n'));
        last = block[*got - 1];
    }
    // A last line without its break counts too: "a\nb" holds one break but gives 2 lines.
    if (last != '\n') ++out.lines;
    out.sha256 = encode_hex(sha.finish());
    return out;
}

Result<std::string> decode_head_line(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes) return refuse(kHeadLineInvalid, RefusalReason::record_damaged);
    return std::move(*bytes);
}

}  // namespace kavex::migrate
