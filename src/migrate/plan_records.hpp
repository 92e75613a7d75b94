#pragma once
// The provider migration's plan and its journal, decided in full before
// anything is written: which rollout heads change (FileChange), which index
// cells (Cell) and which lists of stored byte offsets (OffsetScope). The
// compact form of a Plan is what its digest is taken over, so it comes out
// byte for byte as declared here; the pretty form is the journal meta.json of
// a migration's backup folder. Readers take members in any order, skip unknown
// ones, refuse repeated and missing ones, and also take a record written as an
// array of its values in declared order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "migrate/index_db.hpp"

namespace kavex::migrate {

namespace fs = std::filesystem;

inline constexpr std::string_view kEdition = "morvane";

// One cell's value: Null, Text or Integer (REAL and BLOB have no form).
// Written "Null", {"Text":"…"} and {"Integer":n}.
struct SqlValue {
    std::variant<std::monostate, std::string, std::int64_t> v;

    static SqlValue null() { return {}; }
    static SqlValue text(std::string s) { return SqlValue{std::move(s)}; }
    static SqlValue integer(std::int64_t i) { return SqlValue{i}; }
    [[nodiscard]] bool is_null() const { return std::holds_alternative<std::monostate>(v); }
    [[nodiscard]] const std::string* if_text() const { return std::get_if<std::string>(&v); }
    [[nodiscard]] const std::int64_t* if_integer() const { return std::get_if<std::int64_t>(&v); }
    [[nodiscard]] SqliteValue to_sqlite() const;
    friend bool operator==(const SqlValue&, const SqlValue&) = default;
};
// A cell read back as a plan value; REAL, BLOB and text that is not UTF-8 are refused (none).
std::optional<SqlValue> plan_value(const SqliteValue& cell);

// A key column of a Cell: written [name, value].
struct KeyColumn {
    std::string name;
    SqlValue value;
    friend bool operator==(const KeyColumn&, const KeyColumn&) = default;
};

// One row of an OffsetScope: written [rowid, offset or null].
struct OffsetEntry {
    std::int64_t rowid = 0;
    std::optional<std::int64_t> offset;
    friend bool operator==(const OffsetEntry&, const OffsetEntry&) = default;
};

struct Cell {
    fs::path db;  // relative to the plan's home
    std::string table;
    std::string column;
    std::vector<KeyColumn> key;
    SqlValue before;
    SqlValue after;

    static auto json_record();
    friend bool operator==(const Cell&, const Cell&) = default;
};

struct FileChange {
    fs::path path;  // relative to the plan's home
    std::string thread_id;
    std::string before;  // the old head in padded base64
    std::string after;   // the new head likewise
    std::uint64_t original_size = 0;
    std::string body_hash;  // SHA-256 of the bytes after the old head
    std::int64_t delta = 0;

    static auto json_record();
    friend bool operator==(const FileChange&, const FileChange&) = default;
};

struct OffsetScope {
    fs::path db;
    std::string table;
    std::string column;
    std::string thread_id;
    std::vector<OffsetEntry> before;
    std::vector<OffsetEntry> after;

    static auto json_record();
    friend bool operator==(const OffsetScope&, const OffsetScope&) = default;
};

struct Plan {
    fs::path home;  // canonical
    std::string edition;
    std::string target;
    bool rewrite_jsonl = false;
    std::optional<std::string> config_hash;
    std::vector<FileChange> files;
    std::vector<Cell> cells;
    std::vector<OffsetScope> offsets;
    std::uint64_t skipped = 0;

    static auto json_record();
    friend bool operator==(const Plan&, const Plan&) = default;
};

inline constexpr std::uint32_t kJournalFormat = 4;
inline constexpr std::string_view kStatusPrepared = "prepared";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusRecoveryRequired = "recovery_required";
inline constexpr std::string_view kStatusRestored = "restored";

// meta.json of a migration backup folder.
struct Journal {
    std::uint32_t format_version = kJournalFormat;
    std::string created_at;
    std::string status;
    Plan plan;

    static auto json_record();
    friend bool operator==(const Journal&, const Journal&) = default;
};

// Padded standard base64 of a head line.
std::string encode_head_line(std::string_view bytes);

// The plan's compact form and its SHA-256 (INTERNAL for a path that is not UTF-8).
Result<std::string> plan_compact(const Plan& plan);
Result<std::string> plan_digest(const Plan& plan);

// The journal's pretty form (no final line break), and its reading by the
// rules above (the error says nothing a user is shown).
Result<std::string> journal_text(const Journal& journal);
json::Expected<Journal> read_migration_journal(std::string_view text);

}  // namespace kavex::migrate

namespace kavex::json {

template <>
struct Codec<migrate::SqlValue> {
    static constexpr std::string_view wanted() { return "a SQL value"; }
    static Expected<migrate::SqlValue> read(Reader& r);
    static Expected<migrate::SqlValue> from_value(const Value& v);
    template <class W>
    static void write(W& w, const migrate::SqlValue& value) {
        if (value.is_null()) {
            w.string("Null");
            return;
        }
        w.begin_object();
        if (auto* t = value.if_text()) {
            w.key("Text");
            w.string(*t);
        } else {
            w.key("Integer");
            w.i64(*value.if_integer());
        }
        w.end_object();
    }
};

template <>
struct Codec<migrate::KeyColumn> {
    static constexpr std::string_view wanted() { return "a key pair"; }
    static Expected<migrate::KeyColumn> read(Reader& r);
    static Expected<migrate::KeyColumn> from_value(const Value& v);
    template <class W>
    static void write(W& w, const migrate::KeyColumn& k) {
        w.begin_array();
        w.string(k.name);
        Codec<migrate::SqlValue>::write(w, k.value);
        w.end_array();
    }
};

template <>
struct Codec<migrate::OffsetEntry> {
    static constexpr std::string_view wanted() { return "an offset pair"; }
    static Expected<migrate::OffsetEntry> read(Reader& r);
    static Expected<migrate::OffsetEntry> from_value(const Value& v);
    template <class W>
    static void write(W& w, const migrate::OffsetEntry& e) {
        w.begin_array();
        w.i64(e.rowid);
        if (e.offset) w.i64(*e.offset);
        else w.null();
        w.end_array();
    }
};

}  // namespace kavex::json

namespace kavex::migrate {

inline auto Cell::json_record() {
    using R = Cell;
    return json::record<R>("Cell", json::lenient, json::field("db", &R::db), json::field("table", &R::table),
                           json::field("column", &R::column), json::field("key", &R::key),
                           json::field("before", &R::before), json::field("after", &R::after));
}

inline auto FileChange::json_record() {
    using R = FileChange;
    return json::record<R>("FileChange", json::lenient, json::field("path", &R::path),
                           json::field("thread_id", &R::thread_id), json::field("before", &R::before),
                           json::field("after", &R::after), json::field("original_size", &R::original_size),
                           json::field("body_hash", &R::body_hash), json::field("delta", &R::delta));
}

inline auto OffsetScope::json_record() {
    using R = OffsetScope;
    return json::record<R>("OffsetScope", json::lenient, json::field("db", &R::db), json::field("table", &R::table),
                           json::field("column", &R::column), json::field("thread_id", &R::thread_id),
                           json::field("before", &R::before), json::field("after", &R::after));
}

inline auto Plan::json_record() {
    using R = Plan;
    return json::record<R>("Plan", json::lenient, json::field("home", &R::home), json::field("edition", &R::edition),
                           json::field("target", &R::target), json::field("rewrite_jsonl", &R::rewrite_jsonl),
                           json::field("config_hash", &R::config_hash), json::field("files", &R::files),
                           json::field("cells", &R::cells), json::field("offsets", &R::offsets),
                           json::field("skipped", &R::skipped));
}

inline auto Journal::json_record() {
    using R = Journal;
    return json::record<R>("Journal", json::lenient, json::field("format_version", &R::format_version),
                           json::field("created_at", &R::created_at), json::field("status", &R::status),
                           json::field("plan", &R::plan));
}

}  // namespace kavex::migrate
