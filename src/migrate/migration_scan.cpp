#include "migrate/migration_scan.hpp"

#include <algorithm>
#include <functional>

#include "core/json/reader.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "migrate/backup_meta.hpp"
#include "migrate/contained_path.hpp"
#include "migrate/index_db.hpp"
#include "migrate/migration_journal.hpp"
#include "migrate/rollout.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

constexpr std::string_view kSessionMeta = "session_meta";
constexpr std::string_view kModelProvider = "model_provider";

// The first line is read as the other rollout readers read it, 8 KiB at a
// time: a head is some 20 KiB, and a larger block only copies later lines.
constexpr std::size_t kMetaReadBlock = kRolloutReadBlock;

KavexError index_io_error(const sqlite::Error& e) { return KavexError(ErrorCode::IO, e.message); }

// A schema that cannot be read (a file that is no database, a damaged one, a
// write cut off) is an unreadable index, never a table that is missing: an
// empty inventory would pass for an index with nothing to move.
Result<bool> index_table_exists(sqlite::Database& db, std::string_view table) {
    auto stmt = db.prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1");
    if (!stmt) return fail(index_io_error(stmt.error()));
    if (auto bound = stmt->bind(1, table); !bound) return fail(index_io_error(bound.error()));
    auto row = stmt->step();
    if (!row) return fail(index_io_error(row.error()));
    return *row && stmt->column_int64(0) > 0;
}

// The column names in order, up to the first row that cannot be read.
std::vector<std::string> index_table_columns(sqlite::Database& db, std::string_view table) {
    std::vector<std::string> out;
    auto stmt = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
    if (!stmt) return out;
    for (;;) {
        auto more = stmt->step();
        if (!more || !*more) break;
        auto name = stmt->text_column(1);
        if (!name) break;
        out.emplace_back(*name);
    }
    return out;
}

bool has(const std::vector<std::string>& columns, std::string_view name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// Walks the rows of a provider query; unreadable rows are skipped and a failing step ends the walk.
template <class Each>
void each_readable_row(sqlite::Statement& stmt, Each&& each) {
    for (;;) {
        auto more = stmt.step();
        if (!more || !*more) return;
        auto key = stmt.text_column(0);
        const bool null_provider = stmt.column_type(1) == sqlite::ColumnType::Null;
        auto provider = stmt.text_column(1);
        if (!key || (!provider && !null_provider)) continue;
        std::optional<std::string_view> host;
        if (stmt.column_count() > 2) {
            host = stmt.text_column(2);
            if (!host) continue;
        }
        each(std::string(*key), provider ? std::optional<std::string>(*provider) : std::nullopt, host);
    }
}

}  // namespace

Result<IndexInventory> read_index_provider_inventory(const fs::path& db_path, std::string_view target) {
    auto db = sqlite::Database::open(db_path, {.write = false});
    if (!db) return fail(index_io_error(db.error()));
    if (auto busy = db->busy_timeout(kIndexBusyMs); !busy) return fail(index_io_error(busy.error()));
    IndexInventory out;
    auto count = [&](const std::optional<std::string>& provider) {
        ++out.providers[provider ? *provider : std::string(kMissingProvider)];
    };
    auto query = [&](std::string_view sql) -> Result<sqlite::Statement> {
        auto stmt = db->prepare(sql);
        if (!stmt) return fail(index_io_error(stmt.error()));
        if (stmt->parameter_count() != 0) return fail(KavexError(ErrorCode::IO, "unexpected parameters"));
        return std::move(*stmt);
    };
    if (TRY(index_table_exists(*db, "threads")) && has(index_table_columns(*db, "threads"), "model_provider")) {
        auto stmt = TRY(query("SELECT id, model_provider FROM threads"));
        each_readable_row(stmt, [&](std::string id, std::optional<std::string> provider, auto) {
            count(provider);
            if (provider != target) out.rows.push_back({db_path, "threads", {{"id", std::move(id)}}, std::move(provider)});
        });
    }
    if (TRY(index_table_exists(*db, "local_thread_catalog"))) {
        const auto columns = index_table_columns(*db, "local_thread_catalog");
        if (has(columns, "model_provider") && has(columns, "thread_id")) {
            const bool host = has(columns, "host_id");
            auto stmt = TRY(query(host ? "SELECT thread_id, model_provider, host_id FROM local_thread_catalog"
                                       : "SELECT thread_id, model_provider, '' FROM local_thread_catalog"));
            each_readable_row(stmt, [&](std::string id, std::optional<std::string> provider,
                                        std::optional<std::string_view> host_id) {
                count(provider);
                if (provider == target) return;
                ProviderRow row{db_path, "local_thread_catalog", {{"thread_id", std::move(id)}}, std::move(provider)};
                if (host) row.keys.emplace_back("host_id", std::string(*host_id));
                out.rows.push_back(std::move(row));
            });
        }
    }
    return out;
}

std::vector<fs::path> list_session_rollouts(const fs::path& home) {
    std::vector<fs::path> out;
    for (const char* folder : {"sessions", "archived_sessions"}) {
        const fs::path root = home / folder;
        if (!platform::stat_nofollow(root)) continue;
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // The kind comes with the listing (looked up only where the file system gives none).
            std::error_code kind_ec;
            if (it->is_symlink(kind_ec) || kind_ec || it->is_directory(kind_ec) || kind_ec) continue;
            if (it->path().extension() == ".jsonl") out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end(), walk_path_less);
    return out;
}

Result<std::optional<SessionMetaProvider>> read_session_meta_provider(const fs::path& rollout) {
    auto file = platform::open_read(rollout, true);
    if (!file) return fail(io_error(file.error()));
    // The plan's head limit: a longer first line is no head this scan reads.
    std::string head;
    char block[kMetaReadBlock];
    for (;;) {
        auto got = platform::read_some(*file, block, sizeof block);
        if (!got) return fail(io_error(got.error()));
        if (*got == 0) break;
        const std::string_view chunk(block, *got);
        const auto newline = chunk.find('\n');
        head.append(chunk.substr(0, newline));
        if (head.size() > kPlanHeadLimit) return std::optional<SessionMetaProvider>();
        if (newline != std::string_view::npos) break;
    }
    const std::string text = json::valid_utf8(head) ? std::move(head) : utf8_lossy(head);
    static const std::boyer_moore_horspool_searcher meta(kSessionMeta.begin(), kSessionMeta.end());
    static const std::boyer_moore_horspool_searcher provider(kModelProvider.begin(), kModelProvider.end());
    if (std::search(text.begin(), text.end(), meta) == text.end() ||
        std::search(text.begin(), text.end(), provider) == text.end())
        return std::optional<SessionMetaProvider>();
    std::string_view trimmed = without_leading_boms(text);
    while (!trimmed.empty() && is_unicode_space(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    auto fields = read_rollout_line_fields(trimmed);
    if (!fields || !fields->session_meta || !fields->payload_object || !fields->provider)
        return std::optional<SessionMetaProvider>();
    return std::optional<SessionMetaProvider>(SessionMetaProvider{std::move(*fields->provider), std::move(fields->id)});
}

ProviderInventory collect_provider_inventory(const fs::path& home, std::string_view target) {
    ProviderInventory out;
    out.target = std::string(target);
    for (const fs::path& rollout : list_session_rollouts(home)) {
        ++out.rollout_count;
        auto meta = read_session_meta_provider(rollout);
        if (!meta) {
            ++out.unreadable;
        } else if (!*meta) {
            ++out.rollouts_without_provider;
        } else {
            ++out.rollout_providers[(*meta)->provider];
            if ((*meta)->provider != target) out.rollouts_to_change.emplace_back(rollout, std::move(**meta));
        }
    }
    for (const fs::path& db : list_codex_index_databases(home)) {
        auto inventory = read_index_provider_inventory(db, target);
        if (!inventory) {
            ++out.unreadable;
            out.unreadable_indexes.push_back(db);
            continue;
        }
        for (auto& row : inventory->rows) out.rows_to_change.push_back(std::move(row));
        for (const auto& [name, n] : inventory->providers) out.index_providers[name] += n;
    }
    return out;
}

std::vector<ScanBackup> list_scan_backups(const fs::path& home) {
    std::vector<ScanBackup> out;
    for (auto& [folder, meta] : list_recovery_reports(home / kBackupsFolder))
        out.push_back({folder, std::move(meta.created_at), meta.finished});
    // This program's own backups are the ones a restore takes; without them
    // here the view could offer none.
    if (auto canonical = platform::canonical_path(home)) {
        std::error_code ec;
        const fs::path root = *canonical / kBackupsFolder / kEdition;
        for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            auto loaded = load_migration_journal(*canonical, it->path().filename().native());
            if (!loaded) continue;
            const std::string& status = loaded->second.status;
            out.push_back({loaded->first, loaded->second.created_at,
                           status == kStatusCompleted || status == kStatusRestored});
        }
    }
    std::sort(out.begin(), out.end(), [](const ScanBackup& a, const ScanBackup& b) { return b.folder < a.folder; });
    return out;
}

MigrationScan scan_provider_migration(const fs::path& home, std::string_view target, const ProcessLister& processes) {
    const ProviderInventory inventory = collect_provider_inventory(home, target);
    MigrationScan out;
    out.target = std::string(target);
    out.jsonl_files = inventory.rollout_count;
    out.jsonl_to_change = inventory.rollouts_to_change.size();
    out.sqlite_rows_to_change = inventory.rows_to_change.size();
    out.providers = inventory.rollout_providers;
    for (const auto& [name, n] : inventory.index_providers) out.providers["sqlite:" + name] += n;
    for (const fs::path& db : inventory.unreadable_indexes) {
        const fs::path relative = db.lexically_relative(home);
        out.unreadable_indexes.push_back(utf8_lossy((relative.empty() ? db : relative).native()));
    }
    out.codex_running = running_codex_processes(processes);
    out.backups = list_scan_backups(home);
    return out;
}

}  // namespace kavex::migrate
