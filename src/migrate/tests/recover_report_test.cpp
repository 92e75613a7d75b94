// The recovery tally as written, as an error parameter, and the refusal of a
// run that moved nothing.

#include <gtest/gtest.h>

#include "migrate/recover_report.hpp"

using namespace kavex;
using namespace kavex::migrate;

TEST(RecoverReport, EmptyReportWritesZeroEmptyMapAndList) {
    EXPECT_EQ(json::to_compact(RecoverReport{}).value(),
              R"({"scanned_files":0,"threads_recovered":0,"session_files_updated":0,"sqlite_rows_updated":0,)"
              R"("history_offsets_repaired":0,"history_caches_reset":0,"files_skipped":0,"unchanged_threads":0,)"
              R"("issue_count":0,"issue_counts":{},"issues":[]})");
    auto ok = recover_outcome(RecoverReport{});
    ASSERT_TRUE(ok);
}

TEST(RecoverReport, RunThatMovedNothingFailsWithTheReport) {
    RecoverReport r;
    r.scanned_files = 3;
    r.files_skipped = 3;
    add_issue(r, {"t1", "OPERATION_PAUSED", "paused"});
    add_issue(r, {"f2", "MALFORMED_SESSION", "bad \"line\""});
    add_issue(r, {"f3", "MALFORMED_SESSION", "bad"});
    const std::string text =
        R"({"scanned_files":3,"threads_recovered":0,"session_files_updated":0,"sqlite_rows_updated":0,)"
        R"("history_offsets_repaired":0,"history_caches_reset":0,"files_skipped":3,"unchanged_threads":0,)"
        R"("issue_count":3,"issue_counts":{"MALFORMED_SESSION":2,"OPERATION_PAUSED":1},"issues":[)"
        R"({"item_id":"t1","code":"OPERATION_PAUSED","message":"paused"},)"
        R"({"item_id":"f2","code":"MALFORMED_SESSION","message":"bad \"line\""},)"
        R"({"item_id":"f3","code":"MALFORMED_SESSION","message":"bad"}]})";
    EXPECT_EQ(json::to_compact(r).value(), text);

    auto refused = recover_outcome(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(refused.error().message(),
              "未迁移任何对话，已保留原服务商配置。请查看未处理原因后重试。");
    const auto* param = refused.error().param("migration_report");
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(json::compact_text(*param), text);

    // A conversation already in place, or one moved, makes the run a result.
    r.unchanged_threads = 1;
    EXPECT_TRUE(recover_outcome(r));
    r.unchanged_threads = 0;
    r.threads_recovered = 1;
    EXPECT_TRUE(recover_outcome(r));
}
