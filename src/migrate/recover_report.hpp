#pragma once
// The tally of a run that moves Codex conversations to the target provider:
// the result of migration_recover, the content of the recovery report file,
// and the `migration_report` parameter of a run that moved nothing.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex::migrate {

struct RecoverIssue {
    std::string item_id;  // the conversation or file concerned
    std::string code;     // upper snake case, e.g. "MALFORMED_SESSION"
    std::string message;

    static auto json_record() {
        using R = RecoverIssue;
        return json::record<R>("RecoverIssue", json::lenient, json::field("item_id", &R::item_id),
                               json::field("code", &R::code), json::field("message", &R::message));
    }
    friend bool operator==(const RecoverIssue&, const RecoverIssue&) = default;
};

struct RecoverReport {
    std::uint64_t scanned_files = 0;
    std::uint64_t threads_recovered = 0;
    std::uint64_t session_files_updated = 0;
    std::uint64_t sqlite_rows_updated = 0;
    std::uint64_t history_offsets_repaired = 0;
    std::uint64_t history_caches_reset = 0;
    std::uint64_t files_skipped = 0;
    std::uint64_t unchanged_threads = 0;
    std::uint64_t issue_count = 0;
    std::map<std::string, std::uint64_t> issue_counts;  // by code, in byte order
    std::vector<RecoverIssue> issues;

    static auto json_record() {
        using R = RecoverReport;
        return json::record<R>(
            "RecoverReport", json::lenient, json::field("scanned_files", &R::scanned_files),
            json::field("threads_recovered", &R::threads_recovered),
            json::field("session_files_updated", &R::session_files_updated),
            json::field("sqlite_rows_updated", &R::sqlite_rows_updated),
            json::field("history_offsets_repaired", &R::history_offsets_repaired),
            json::field("history_caches_reset", &R::history_caches_reset),
            json::field("files_skipped", &R::files_skipped), json::field("unchanged_threads", &R::unchanged_threads),
            json::field("issue_count", &R::issue_count), json::field("issue_counts", &R::issue_counts),
            json::field("issues", &R::issues));
    }
    friend bool operator==(const RecoverReport&, const RecoverReport&) = default;
};

inline constexpr std::size_t kListedIssues = 50;

// Adds an issue and keeps `issue_count` and `issue_counts` in step with the
// list, however long the list already is (the assistant's own issue).
void add_issue(RecoverReport& report, RecoverIssue issue);

// Counts an issue the recovery met and lists it while fewer than 50 are
// listed. The item is named by the first 12 hex digits of the SHA-256 of its
// subject (a path, a thread id, "operation"), never by the subject itself.
void record_recover_issue(RecoverReport& report, std::string_view subject, std::string_view code,
                          std::string_view message);

// The report as the command's result; a run that moved no conversation, found
// none already in place and met at least one issue fails with
// CONFIG_AMBIGUOUS, carrying the report as `migration_report`.
Result<RecoverReport> recover_outcome(RecoverReport report);

}  // namespace kavex::migrate
