#include "repair/legacy_writes.hpp"

#include <fmt/format.h>

#include "core/atomic.hpp"
#include "migrate/index_db.hpp"

namespace kavex::repair {

namespace {

using legacy::FileChange;
using legacy::RowChange;

struct Heads {
    fs::path path;
    std::string old_head;
    std::string new_head;
};

Result<Heads> heads_of(const fs::path& home, const FileChange& change) {
    return Heads{TRY(resolve_repair_target(home, home / change.path)), TRY(decode_backup_bytes(change.old_head)),
                 TRY(decode_backup_bytes(change.new_head))};
}

// Up to `size` bytes from the start of the file.
Result<std::string> read_prefix(const platform::File& file, std::size_t size) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        auto n = platform::read_some(file, out.data() + got, size - got);
        if (!n) return fail(io_error(n.error()));
        if (*n == 0) break;
        got += *n;
    }
    out.resize(got);
    return out;
}

Status bind_text(sqlite::Statement& stmt, int index, std::string_view text) {
    if (!stmt.bind(index, text)) return fail(index_error());
    return {};
}

}  // namespace

Status check_session_head(const fs::path& home, const FileChange& change, bool restoring) {
    const Heads heads = TRY(heads_of(home, change));
    const std::string head = TRY(read_session_head(heads.path));
    if (head == heads.old_head) {
        if (restoring) return {};
        auto info = platform::stat_follow(heads.path);
        if (!info) return fail(io_error(info.error()));
        if (info->size == change.size) return {};
    } else if (restoring && head == heads.new_head) {
        return {};
    }
    return refuse(kLegacyHeadChanged, RefusalReason::changed_meanwhile);
}

Status rewrite_session_head(const fs::path& home, const FileChange& change, bool restoring) {
    TRY(check_session_head(home, change, restoring));
    const Heads heads = TRY(heads_of(home, change));
    const std::string& target = restoring ? heads.old_head : heads.new_head;
    auto file = platform::open_read_write(heads.path);
    if (!file) return fail(io_error(file.error()));
    const std::string now = TRY(read_prefix(*file, target.size()));
    if (now != heads.old_head && !(restoring && now == heads.new_head))
        return refuse(kLegacyHeadChangedBeforeWrite, RefusalReason::changed_meanwhile);
    if (change.offset + 6 > target.size())
        return refuse(kLegacyHeadChangedBeforeWrite, RefusalReason::changed_meanwhile);
    if (auto ec = platform::seek_to(*file, change.offset)) return fail(io_error(ec));
    if (auto ec = file_ops().write_all(*file, std::string_view(target).substr(change.offset, 6))) return fail(io_error(ec));
    if (auto ec = file_ops().sync(*file)) return fail(io_error(ec));
    if (auto ec = file->close()) return fail(io_error(ec));
    return {};
}

std::map<std::string, std::vector<const RowChange*>> group_rows_by_database(const std::vector<RowChange>& rows) {
    std::map<std::string, std::vector<const RowChange*>> out;
    for (const auto& row : rows) out[row.db.native()].push_back(&row);
    return out;
}

Result<std::string> row_key_predicate(const RowChange& row) {
    std::string_view key;
    if (row.table == "local_thread_catalog") key = "thread_id";
    else if (row.table == "threads") key = "id";
    else
        return refuse(kLegacyTableInvalid, RefusalReason::record_damaged);
    const bool host_ok = row.keys.size() < 2 ||
                         (row.keys[1].first == "host_id" && (row.keys[1].second == "local" || row.keys[1].second.empty()));
    if (row.keys.empty() || row.keys.size() > 2 || row.keys[0].first != key || !host_ok ||
        !is_legacy_provider_value(row.old))
        return refuse(kLegacyKeysInvalid, RefusalReason::record_damaged);
    std::string out;
    for (std::size_t i = 0; i < row.keys.size(); ++i)
        out += fmt::format("{}{}=?{}", i ? " AND " : "", sqlite::quote_identifier(row.keys[i].first), i + 1);
    return out;
}

Result<std::int64_t> update_row_provider(LegacyIndex& index, const RowChange& row, std::string_view value,
                                         std::string_view expected) {
    // The table is named only once the predicate has held it to the fixed set.
    const std::string where = TRY(row_key_predicate(row));
    const int k = static_cast<int>(row.keys.size());
    auto stmt = index.db.prepare(fmt::format("UPDATE {} SET \"model_provider\"=?{} WHERE {} AND \"model_provider\"=?{}",
                                             qualified_table(index, row.table), k + 1, where, k + 2));
    if (!stmt) return fail(index_error());
    for (int i = 0; i < k; ++i) TRY(bind_text(*stmt, i + 1, row.keys[static_cast<std::size_t>(i)].second));
    TRY(bind_text(*stmt, k + 1, value));
    TRY(bind_text(*stmt, k + 2, expected));
    auto done = stmt->step();
    if (!done) return fail(index_error());
    return index.db.changes();
}

Result<std::vector<std::optional<std::string>>> read_row_providers(LegacyIndex& index, const RowChange& row) {
    const std::string where = TRY(row_key_predicate(row));
    auto stmt = index.db.prepare(
        fmt::format("SELECT \"model_provider\" FROM {} WHERE {}", qualified_table(index, row.table), where));
    if (!stmt) return fail(index_error());
    for (std::size_t i = 0; i < row.keys.size(); ++i) TRY(bind_text(*stmt, static_cast<int>(i) + 1, row.keys[i].second));
    std::vector<std::optional<std::string>> out;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(index_error());
        if (!*more) return out;
        auto text = migrate::column_optional_text(*stmt, 0);
        if (!text) return fail(index_error());
        out.push_back(std::move(*text));
    }
}

Status commit_or_rollback(LegacyIndex& index) {
    if (index.db.exec("COMMIT")) return {};
    if (index.db.in_transaction()) (void)index.db.exec("ROLLBACK");
    return fail(index_error());
}

Status write_legacy_journal(const fs::path& folder, const legacy::Journal& journal) {
    return atomic_write(folder / "journal.json", TRY(legacy::journal_text(journal)), true);
}

}  // namespace kavex::repair
