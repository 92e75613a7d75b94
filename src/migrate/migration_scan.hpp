#pragma once
// The inventory behind the migration view: which providers the conversations
// record (rollout heads and index rows), how many would change for a target,
// which Codex processes run, and the backups found. It only reads, takes no
// lock, and a rollout or index it cannot read is left uncounted rather than
// failing the whole scan.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "migrate/codex_process.hpp"

namespace kavex::migrate {

namespace fs = std::filesystem;

inline constexpr std::string_view kMissingProvider = "<missing>";

// One index row whose provider is not the target.
struct ProviderRow {
    fs::path db;
    std::string table;
    std::vector<std::pair<std::string, std::string>> keys;
    std::optional<std::string> old;
};

struct IndexInventory {
    std::vector<ProviderRow> rows;
    std::map<std::string, std::uint64_t> providers;  // a NULL provider under kMissingProvider
};

// Reads one index read-only; IO with the library's text when it cannot be
// opened, its schema read or its queries prepared. Missing tables and
// unreadable rows are no error.
Result<IndexInventory> read_index_provider_inventory(const fs::path& db, std::string_view target);

// The regular *.jsonl files below sessions and archived_sessions, sorted;
// unreadable folders and entries are left out.
std::vector<fs::path> list_session_rollouts(const fs::path& home);

struct SessionMetaProvider {
    std::string provider;
    std::optional<std::string> id;
};
// The provider a rollout's head records as text, or none.
Result<std::optional<SessionMetaProvider>> read_session_meta_provider(const fs::path& rollout);

struct ProviderInventory {
    std::string target;
    std::vector<std::pair<fs::path, SessionMetaProvider>> rollouts_to_change;
    std::vector<ProviderRow> rows_to_change;
    std::uint64_t rollout_count = 0;
    std::map<std::string, std::uint64_t> rollout_providers;
    std::map<std::string, std::uint64_t> index_providers;
    std::uint64_t rollouts_without_provider = 0;
    std::uint64_t unreadable = 0;
    std::vector<fs::path> unreadable_indexes;  // counted in `unreadable` too
};
ProviderInventory collect_provider_inventory(const fs::path& home, std::string_view target);

// One backup folder as the view lists it: written [folder, created_at, finished].
struct ScanBackup {
    fs::path folder;
    std::string created_at;
    bool finished = false;
};

// The result of migrate_scan.
struct MigrationScan {
    std::string target;
    std::uint64_t jsonl_files = 0;
    std::uint64_t jsonl_to_change = 0;
    std::uint64_t sqlite_rows_to_change = 0;
    std::map<std::string, std::uint64_t> providers;  // rollout providers, and "sqlite:" + index providers
    // The indexes that could not be read (relative to the home): their rows
    // are in no count above, which the view must say.
    std::vector<std::string> unreadable_indexes;
    std::vector<std::string> codex_running;
    std::vector<ScanBackup> backups;

    static auto json_record() {
        using R = MigrationScan;
        return json::record<R>("MigrationInventory", json::lenient, json::field("target", &R::target),
                               json::field("jsonl_files", &R::jsonl_files),
                               json::field("jsonl_to_change", &R::jsonl_to_change),
                               json::field("sqlite_rows_to_change", &R::sqlite_rows_to_change),
                               json::field("providers", &R::providers),
                               json::field("unreadable_indexes", &R::unreadable_indexes),
                               json::field("codex_running", &R::codex_running), json::field("backups", &R::backups));
    }
};

// The backups of the home: the report folders earlier versions left in
// provider_migration_backups, and this program's migration backups in its
// morvane folder (finished once completed or restored), by path, greatest first.
std::vector<ScanBackup> list_scan_backups(const fs::path& home);

MigrationScan scan_provider_migration(const fs::path& home, std::string_view target, const ProcessLister& processes);

}  // namespace kavex::migrate

namespace kavex::json {

template <>
struct Codec<migrate::ScanBackup> {
    static constexpr std::string_view wanted() { return "a backup entry"; }
    static constexpr std::string_view ts_type() { return "[string, string, boolean]"; }
    template <class W>
    static void write(W& w, const migrate::ScanBackup& b) {
        w.begin_array();
        Codec<std::filesystem::path>::write(w, b.folder);
        w.string(b.created_at);
        w.boolean(b.finished);
        w.end_array();
    }
};

}  // namespace kavex::json
