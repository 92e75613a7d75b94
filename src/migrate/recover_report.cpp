#include "migrate/recover_report.hpp"

#include <utility>

namespace kavex::migrate {

void add_issue(RecoverReport& report, RecoverIssue issue) {
    ++report.issue_counts[issue.code];
    report.issues.push_back(std::move(issue));
    ++report.issue_count;
}

Result<RecoverReport> recover_outcome(RecoverReport report) {
    if (report.threads_recovered != 0 || report.unchanged_threads != 0 || report.issue_count == 0) return report;
    KavexError error(ErrorCode::CONFIG_AMBIGUOUS,
                     "未迁移任何对话，已保留原服务商配置。请查看未处理原因后重试。");
    auto value = json::to_value(report);
    if (!value) return fail(KavexError(value.error()));
    return fail(std::move(error).with_param("migration_report", std::move(*value)));
}

}  // namespace kavex::migrate
