#pragma once
// The records of the legacy repair, which moves Codex conversations that an
// older release of this program left on the built-in providers "openai" and
// "OpenAI" onto the managed provider entry "custom" (six bytes for six, so no
// offset moves), and on from there to the verified provider through a
// provider migration of exactly those threads. The records: the repair
// context, the
// plan of one repair (every rollout head, index row and config.toml text it
// changes, old and new), the journal of its backup, the scan report and the
// result of a run or a restore.
//
// The compact form of a Plan is what the scan token is a digest of, so its
// members come out byte for byte in the declared order; journal.json is the
// pretty form. Readers take members in any order, skip unknown ones, refuse
// repeated and missing ones, and also take a record written as an array of
// its values. The plan holds config.toml, and so the relay key: plans,
// journals and contexts are never logged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"

namespace kavex::repair {

namespace fs = std::filesystem;

// What the command layer proves of the Codex binding the assistant verified.
struct LegacyRepairContext {
    std::string site_id;   // "morvane" or "veskapi"
    std::string provider;  // the verified provider's key under model_providers
    std::string endpoint;  // the relay base URL recorded for the binding
    SecretString api_key;  // the relay key of the binding
};
// Prints the context with its key redacted.
std::ostream& operator<<(std::ostream& out, const LegacyRepairContext& context);

namespace legacy {

// One rollout whose first line records a legacy provider.
struct FileChange {
    fs::path path;         // relative to the plan's home
    std::string old_head;  // "old": the first line as read, line end included, in padded base64
    std::string new_head;  // "new": the same with the six provider bytes replaced by "custom"
    std::uint64_t size = 0;    // the rollout's length when scanned
    std::uint64_t offset = 0;  // where the six provider bytes stand in the file

    static auto json_record() {
        using R = FileChange;
        return json::record<R>("FileChange", json::lenient, json::field("path", &R::path),
                               json::field("old", &R::old_head), json::field("new", &R::new_head),
                               json::field("size", &R::size), json::field("offset", &R::offset));
    }
    friend bool operator==(const FileChange&, const FileChange&) = default;
};

// One index row recorded under a legacy provider.
struct RowChange {
    fs::path db;        // the index database, relative to the plan's home
    std::string table;  // "threads" or "local_thread_catalog"
    // The row's identity: the key column with its value, then ("host_id", host)
    // when the table has a host column.
    std::vector<std::pair<std::string, std::string>> keys;
    std::string old;  // the row's model_provider

    static auto json_record() {
        using R = RowChange;
        return json::record<R>("RowChange", json::lenient, json::field("db", &R::db), json::field("table", &R::table),
                               json::field("keys", &R::keys), json::field("old", &R::old));
    }
    friend bool operator==(const RowChange&, const RowChange&) = default;
};

struct Plan {
    fs::path home;  // the canonical Codex home
    std::string site_id;
    std::string config_before;  // config.toml as read, in padded base64
    std::string config_after;   // config.toml as the repair writes it
    std::optional<std::string> auth_hash;  // SHA-256 of auth.json; none without one
    std::vector<FileChange> files;  // sorted by path
    std::vector<RowChange> rows;    // databases in path order, "threads" first, keys ascending
    static auto json_record() {
        using R = Plan;
        return json::record<R>("Plan", json::lenient, json::field("home", &R::home),
                               json::field("site_id", &R::site_id), json::field("config_before", &R::config_before),
                               json::field("config_after", &R::config_after), json::field("auth_hash", &R::auth_hash),
                               json::field("files", &R::files), json::field("rows", &R::rows));
    }
    friend bool operator==(const Plan&, const Plan&) = default;
};

inline constexpr std::uint32_t kJournalVersion = 1;
// A run, or a restore, whose writes may be partly on disk: the start takes it back.
inline constexpr std::string_view kStatusPrepared = "prepared";
inline constexpr std::string_view kStatusCompleted = "completed";
// A take-back that failed: it waits for the user's restore.
inline constexpr std::string_view kStatusRollbackFailed = "rollback_failed";
inline constexpr std::string_view kStatusRestored = "restored";

// journal.json of a backup folder.
struct Journal {
    std::uint32_t version = kJournalVersion;
    std::string created_at;
    std::string status;
    Plan plan;
    // The provider migration that moves the repaired threads on from "custom"
    // to the verified provider (its backup id), none before it is made or when
    // there was none to make. Today's Codex resumes a thread only under the
    // provider its index row names and lists it under the one its head names,
    // so the repair does not stop at "custom"; that migration's own backup
    // takes its part back, byte for byte, before the restore takes the rest.
    std::optional<std::string> migration_backup;

    static auto json_record() {
        using R = Journal;
        return json::record<R>("Journal", json::lenient, json::field("version", &R::version),
                               json::field("created_at", &R::created_at), json::field("status", &R::status),
                               json::field("plan", &R::plan),
                               json::field("migration_backup", &R::migration_backup).defaulted().omit_when_none());
    }
    friend bool operator==(const Journal&, const Journal&) = default;
};

// The plan's compact text (INTERNAL for a home that is not UTF-8).
Result<std::string> plan_compact(const Plan& plan);
// The journal's pretty text, two spaces per level, no final line break.
Result<std::string> journal_text(const Journal& journal);
// The reading of a journal.json text; the error says nothing a user is shown.
json::Expected<Journal> read_journal(std::string_view text);

}  // namespace legacy

// One earlier backup, as the scan lists it.
struct LegacyBackup {
    std::string id;
    std::string created_at;
    std::string status;

    static auto json_record() {
        using R = LegacyBackup;
        return json::record<R>("LegacyBackup", json::lenient, json::field("id", &R::id),
                               json::field("created_at", &R::created_at), json::field("status", &R::status));
    }
    friend bool operator==(const LegacyBackup&, const LegacyBackup&) = default;
};

// The reply of codex_legacy_repair_scan.
struct LegacyScanReport {
    std::string codex_home;
    std::string provider;
    std::string endpoint;
    std::uint64_t session_files = 0;
    std::uint64_t catalog_rows = 0;
    bool config_change = false;
    bool needs_repair = false;
    std::uint64_t offsets_changed = 0;  // history offsets the move on to the verified provider shifts
    std::vector<std::string> running_processes;
    std::string scan_token;
    std::vector<LegacyBackup> backups;  // newest first

    static auto json_record() {
        using R = LegacyScanReport;
        return json::record<R>("LegacyScanReport", json::lenient, json::field("codex_home", &R::codex_home),
                               json::field("provider", &R::provider), json::field("endpoint", &R::endpoint),
                               json::field("session_files", &R::session_files),
                               json::field("catalog_rows", &R::catalog_rows),
                               json::field("config_change", &R::config_change),
                               json::field("needs_repair", &R::needs_repair),
                               json::field("offsets_changed", &R::offsets_changed),
                               json::field("running_processes", &R::running_processes),
                               json::field("scan_token", &R::scan_token), json::field("backups", &R::backups));
    }
};

// The reply of codex_legacy_repair_run and codex_legacy_repair_restore.
struct LegacyRepairResult {
    std::string status;  // "already_repaired", "completed" or "restored"
    std::uint64_t session_files = 0;
    std::uint64_t catalog_rows = 0;
    bool config_change = false;
    std::uint64_t offsets_changed = 0;
    std::optional<std::string> backup_id;  // null when no backup was made

    static auto json_record() {
        using R = LegacyRepairResult;
        return json::record<R>("LegacyRepairResult", json::lenient, json::field("status", &R::status),
                               json::field("session_files", &R::session_files),
                               json::field("catalog_rows", &R::catalog_rows),
                               json::field("config_change", &R::config_change),
                               json::field("offsets_changed", &R::offsets_changed),
                               json::field("backup_id", &R::backup_id));
    }
    friend bool operator==(const LegacyRepairResult&, const LegacyRepairResult&) = default;
};

// The result for a plan: its counts and whether config.toml changes (the
// offsets a migration moved are the caller's to add).
LegacyRepairResult legacy_repair_outcome(const legacy::Plan& plan, std::string_view status,
                                         std::optional<std::string> backup_id);

}  // namespace kavex::repair
