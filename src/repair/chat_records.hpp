#pragma once
// The records of the chat history scan and repair: what the scan saw and
// planned (its compact JSON is what the scan token digests, so member order
// is part of each record), the index cells and scopes a repair writes, and
// the replies of the three chat-repair commands.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex::repair {

namespace fs = std::filesystem;

// Bytes written as a JSON array of integers 0..255: rollout lines need not be UTF-8.
struct ByteArrayCodec {
    static constexpr std::string_view ts_type() { return "number[]"; }
    static constexpr std::string_view wanted() { return "a byte array"; }
    static json::Expected<std::string> read(json::Reader& r);
    static json::Expected<std::string> from_value(const json::Value& v);
    template <class W>
    static void write(W& w, const std::string& bytes) {
        w.begin_array();
        for (unsigned char c : bytes) w.u64(c);
        w.end_array();
    }
};

// One planned replacement of a whole line; `after` is as long as `before`, so
// no later byte offset of the rollout moves. Offsets count decompressed bytes.
struct ChatRepairEdit {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string before;
    std::string after;
    bool operator==(const ChatRepairEdit&) const = default;
    static auto json_record() {
        using R = ChatRepairEdit;
        return json::record<R>("ChatRepairEdit", json::lenient, json::field("start", &R::start),
                               json::field("end", &R::end), json::field_with<ByteArrayCodec>("before", &R::before),
                               json::field_with<ByteArrayCodec>("after", &R::after));
    }
};

struct ChatFileInfo {
    fs::path path;      // relative to the chat directory, as walked
    fs::path resolved;  // where it lay
    std::string file_identity;
    bool compressed = false;
    std::uint64_t logical_size = 0;
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::string> identity;
    std::optional<std::string> referenced;
    std::vector<ChatRepairEdit> edits;
    static auto json_record() {
        using R = ChatFileInfo;
        return json::record<R>(
            "ChatFileInfo", json::lenient, json::field("path", &R::path), json::field("resolved", &R::resolved),
            json::field("file_identity", &R::file_identity), json::field("compressed", &R::compressed),
            json::field("logical_size", &R::logical_size), json::field("sha256", &R::sha256),
            json::field("size", &R::size), json::field("identity", &R::identity),
            json::field("referenced", &R::referenced), json::field("edits", &R::edits));
    }
};

struct ChatRepairIssue {
    std::string file_id;
    std::uint64_t line = 0;
    std::string code;
    std::string message;
    bool repairable = false;
    bool informational = false;
    // What the finding is about (the file relative to the chat folder, a
    // folder, an index): kept for naming it to the user; not part of the
    // record's JSON, so not of the scan token either.
    fs::path subject;
    bool operator==(const ChatRepairIssue&) const = default;
    static auto json_record() {
        using R = ChatRepairIssue;
        return json::record<R>("ChatRepairIssue", json::lenient, json::field("file_id", &R::file_id),
                               json::field("line", &R::line), json::field("code", &R::code),
                               json::field("message", &R::message), json::field("repairable", &R::repairable),
                               json::field("informational", &R::informational));
    }
};

// One index value a repair writes, by rowid.
struct Cell {
    fs::path db;  // index file relative to the chat directory
    std::string table;
    std::string column;
    std::int64_t row = 0;
    std::int64_t before = 0;
    std::int64_t after = 0;
    bool operator==(const Cell&) const = default;
    static auto json_record() {
        using R = Cell;
        return json::record<R>("Cell", json::lenient, json::field("db", &R::db), json::field("table", &R::table),
                               json::field("column", &R::column), json::field("row", &R::row),
                               json::field("before", &R::before), json::field("after", &R::after));
    }
};

// One row of a scope: its rowid and its value (none for SQL NULL).
struct ScopeRow {
    std::int64_t row = 0;
    std::optional<std::int64_t> value;
    bool operator==(const ScopeRow&) const = default;
};

}  // namespace kavex::repair

namespace kavex::json {

// [rowid, value or null]
template <>
struct Codec<repair::ScopeRow> {
    static constexpr std::string_view ts_type() { return "[number, number | null]"; }
    static constexpr std::string_view wanted() { return "a scope row"; }
    static Expected<repair::ScopeRow> read(Reader& r);
    static Expected<repair::ScopeRow> from_value(const Value& v);
    template <class W>
    static void write(W& w, const repair::ScopeRow& row) {
        w.begin_array();
        w.i64(row.row);
        if (row.value) w.i64(*row.value);
        else w.null();
        w.end_array();
    }
};

}  // namespace kavex::json

namespace kavex::repair {

// The recorded rows of one thread in one offset column, ascending by rowid.
struct Scope {
    fs::path db;
    std::string table;
    std::string column;
    std::string thread;
    std::vector<ScopeRow> before;
    std::vector<ScopeRow> after;
    bool operator==(const Scope&) const = default;
    static auto json_record() {
        using R = Scope;
        return json::record<R>("Scope", json::lenient, json::field("db", &R::db), json::field("table", &R::table),
                               json::field("column", &R::column), json::field("thread", &R::thread),
                               json::field("before", &R::before), json::field("after", &R::after));
    }
};

// The whole result of one scan, in the order the scan leaves it.
struct ChatScanReport {
    fs::path home;
    std::string site;
    std::vector<ChatFileInfo> files;
    std::vector<Cell> cells;
    std::vector<Scope> scopes;
    std::vector<ChatRepairIssue> issues;
    static auto json_record() {
        using R = ChatScanReport;
        return json::record<R>("ChatScanReport", json::lenient, json::field("home", &R::home),
                               json::field("site", &R::site), json::field("files", &R::files),
                               json::field("cells", &R::cells), json::field("scopes", &R::scopes),
                               json::field("issues", &R::issues));
    }
};

// Findings that need no action.
bool is_informational_code(std::string_view code) noexcept;

// Appends a finding; its file id is the first 16 hex digits of the SHA-256 of
// `about` (the path as text, invalid UTF-8 replaced).
void push_chat_issue(ChatScanReport& report, const fs::path& about, std::uint64_t line, std::string_view code,
                     std::string_view message, bool repairable);

// The SHA-256 of the report's compact JSON; a path that is not UTF-8 is INTERNAL.
Result<std::string> chat_scan_token(const ChatScanReport& report);

// One earlier backup of the site, as the scan lists it.
struct RepairBackup {
    std::string id;
    std::string created_at;
    std::string status;
    std::uint64_t files = 0;
    static auto json_record() {
        using R = RepairBackup;
        return json::record<R>("RepairBackup", json::lenient, json::field("id", &R::id),
                               json::field("created_at", &R::created_at), json::field("status", &R::status),
                               json::field("files", &R::files));
    }
};

// The reply of codex_chat_repair_scan.
struct ChatRepairScan {
    fs::path codex_home;
    std::uint64_t scanned_files = 0;
    std::uint64_t affected_files = 0;
    std::uint64_t repairable_records = 0;
    std::uint64_t unresolved_records = 0;
    std::uint64_t ignored_records = 0;
    std::uint64_t missing_history = 0;
    std::vector<ChatRepairIssue> issues;
    std::string scan_token;
    std::vector<std::string> running_processes;
    std::vector<RepairBackup> backups;
    static auto json_record() {
        using R = ChatRepairScan;
        return json::record<R>(
            "ChatRepairScan", json::lenient, json::field("codex_home", &R::codex_home),
            json::field("scanned_files", &R::scanned_files), json::field("affected_files", &R::affected_files),
            json::field("repairable_records", &R::repairable_records),
            json::field("unresolved_records", &R::unresolved_records),
            json::field("ignored_records", &R::ignored_records), json::field("missing_history", &R::missing_history),
            json::field("issues", &R::issues), json::field("scan_token", &R::scan_token),
            json::field("running_processes", &R::running_processes), json::field("backups", &R::backups));
    }
};

// The reply of codex_chat_repair_run and codex_chat_repair_restore.
struct ChatRepairResult {
    std::string status;  // "repaired", "restored" or "unchanged"
    std::uint64_t files_repaired = 0;
    std::uint64_t records_repaired = 0;
    std::uint64_t unresolved_records = 0;
    std::optional<std::string> backup_id;
    bool restart_required = false;
    static auto json_record() {
        using R = ChatRepairResult;
        return json::record<R>("ChatRepairResult", json::lenient, json::field("status", &R::status),
                               json::field("files_repaired", &R::files_repaired),
                               json::field("records_repaired", &R::records_repaired),
                               json::field("unresolved_records", &R::unresolved_records),
                               json::field("backup_id", &R::backup_id),
                               json::field("restart_required", &R::restart_required));
    }
};

}  // namespace kavex::repair
