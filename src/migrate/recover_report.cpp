/*
 * Both ways of adding an issue raise the same two counters, so the totals stay complete even when
 * the list is cut short.
 */
#include "migrate/recover_report.hpp"

#include <utility>

#include "core/digest.hpp"

namespace kavex::migrate {

void add_issue(RecoverReport& report, RecoverIssue issue) {
    // The code is copied into the map key before the move below empties the issue.
    ++report.issue_counts[issue.code];
    report.issues.push_back(std::move(issue));
    ++report.issue_count;
}

void record_recover_issue(RecoverReport& report, std::string_view subject, std::string_view code,
                          std::string_view message) {
    ++report.issue_count;
    ++report.issue_counts[std::string(code)];
    // The cap comes after the counting: a 51st issue makes issue_count 51 while 50 stay listed.
    if (report.issues.size() >= kListedIssues) return;
    report.issues.push_back({sha256_hex(subject).substr(0, 12), std::string(code), std::string(message)});
}

Result<RecoverReport> recover_outcome(RecoverReport report) {
    if (report.threads_recovered != 0 || report.unchanged_threads != 0 || report.issue_count == 0) return report;
    KavexError error = refusal_error("未迁移任何对话，已保留原服务商配置。请查看未处理原因后重试。",
                                     RefusalReason::content_unsupported);
    auto value = json::to_value(report);
    if (!value) return fail(KavexError(value.error()));
    return fail(std::move(error).with_param("migration_report", std::move(*value)));
}

}  // namespace kavex::migrate
