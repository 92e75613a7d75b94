// The plan and journal records: their exact compact and pretty bytes (the
// digest and meta.json depend on them) and the strict reading of meta.json.
#include <gtest/gtest.h>

#include <limits>

#include "migrate/plan_records.hpp"
#include "migrate_fixtures.hpp"

using namespace kavex;
using namespace kavex::migrate;

namespace {

Plan sample_plan() {
    Plan plan;
    plan.home = "/h/.codex";
    plan.edition = std::string(kEdition);
    plan.target = "新\"b\n";
    plan.rewrite_jsonl = true;
    plan.config_hash = std::string(64, 'a');
    plan.files.push_back(FileChange{"sessions/r.jsonl", "t1", encode_head_line("abc\n"), encode_head_line("abcd\r\n"),
                                    std::numeric_limits<std::uint64_t>::max(), std::string(64, 'b'), -25});
    plan.cells.push_back(Cell{"state_5.sqlite", "threads", "model_provider",
                              {{"id", SqlValue::text("t1")}, {"host_id", SqlValue::text("local")}}, SqlValue::null(),
                              SqlValue::text("b")});
    plan.cells.push_back(Cell{"thread_history_1.sqlite", "thread_turns", "rollout_byte_offset",
                              {{"rowid", SqlValue::integer(std::numeric_limits<std::int64_t>::min())}},
                              SqlValue::integer(100), SqlValue::integer(104)});
    plan.offsets.push_back(OffsetScope{"thread_history_1.sqlite", "thread_turns", "rollout_end_byte_offset", "t1",
                                       {{10, 250}, {11, std::nullopt}}, {{10, 254}, {11, std::nullopt}}});
    plan.skipped = 2;
    return plan;
}

TEST(PlanRecords, CompactBytesAreExact) {
    Plan empty;
    empty.home = "/h";
    empty.edition = "morvane";
    empty.target = "b";
    EXPECT_EQ(*plan_compact(empty),
              R"({"home":"/h","edition":"morvane","target":"b","rewrite_jsonl":false,"config_hash":null,)"
              R"("files":[],"cells":[],"offsets":[],"skipped":0})");
    EXPECT_EQ(*plan_compact(sample_plan()),
              R"({"home":"/h/.codex","edition":"morvane","target":"新\"b\n","rewrite_jsonl":true,"config_hash":")" +
                  std::string(64, 'a') +
                  R"(","files":[{"path":"sessions/r.jsonl","thread_id":"t1","before":"YWJjCg==","after":"YWJjZA0K",)"
                  R"("original_size":18446744073709551615,"body_hash":")" +
                  std::string(64, 'b') +
                  R"(","delta":-25}],"cells":[{"db":"state_5.sqlite","table":"threads","column":"model_provider",)"
                  R"("key":[["id",{"Text":"t1"}],["host_id",{"Text":"local"}]],"before":"Null","after":{"Text":"b"}},)"
                  R"({"db":"thread_history_1.sqlite","table":"thread_turns","column":"rollout_byte_offset",)"
                  R"("key":[["rowid",{"Integer":-9223372036854775808}]],"before":{"Integer":100},"after":{"Integer":104}}],)"
                  R"("offsets":[{"db":"thread_history_1.sqlite","table":"thread_turns","column":"rollout_end_byte_offset",)"
                  R"("thread_id":"t1","before":[[10,250],[11,null]],"after":[[10,254],[11,null]]}],"skipped":2})");

    // The digest ties a preview to its run: any change, even of order, changes it.
    Plan swapped = sample_plan();
    std::swap(swapped.cells[0], swapped.cells[1]);
    EXPECT_EQ(*plan_digest(sample_plan()), *plan_digest(sample_plan()));
    EXPECT_NE(*plan_digest(sample_plan()), *plan_digest(swapped));
    Plan bad = sample_plan();
    bad.home = "/h/\xff";
    auto refused = plan_digest(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::INTERNAL);
    EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
}

TEST(PlanRecords, JournalIsPrettyAndReadsBack) {
    Journal journal{kJournalFormat, "2026-01-02T03:04:05.123+00:00", std::string(kStatusPrepared), sample_plan()};
    const std::string text = *journal_text(journal);
    EXPECT_TRUE(text.starts_with("{\n  \"format_version\": 4,\n  \"created_at\": \"2026-01-02T03:04:05.123+00:00\",\n"));
    EXPECT_NE(text.find("\"before\": {\n          \"Integer\": 100\n        },"), std::string::npos) << text;
    EXPECT_NE(text.find("\"files\": [\n      {\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\"skipped\": 2\n  }\n}"));
    EXPECT_EQ(*read_migration_journal(text), journal);

    Journal empty = journal;
    empty.plan.files.clear();
    empty.plan.cells.clear();
    empty.plan.offsets.clear();
    empty.plan.config_hash.reset();
    EXPECT_NE(journal_text(empty)->find("\"files\": [],"), std::string::npos);
    EXPECT_EQ(*read_migration_journal(*journal_text(empty)), empty);
}

TEST(PlanRecords, JournalReadingIsStrictAboutFormNotOrder) {
    const std::string plan_members =
        R"("home":"/h","edition":"morvane","target":"b","rewrite_jsonl":false,"files":[],"cells":[],"offsets":[],"skipped":0)";
    auto journal = [&](std::string head, std::string plan = "") {
        return "{" + head + R"(,"plan":{)" + (plan.empty() ? plan_members : plan) + "}}";
    };
    const std::string ok_head = R"("status":"completed","created_at":"x","format_version":4)";
    struct Case {
        std::string text;
        bool reads;
    };
    const std::vector<Case> cases = {
        {journal(ok_head), true},  // reordered, config_hash missing
        {journal(ok_head + R"(,"note":1)"), true},
        {"  " + journal(ok_head) + " \n", true},
        {journal(ok_head + R"(,"note":[1,)"), false},
        {journal(R"("status":"completed","status":"restored","created_at":"x","format_version":4)"), false},
        {journal(R"("status":"completed","created_at":"x","format_version":4.0)"), false},
        {journal(R"("status":"completed","created_at":"x","format_version":-1)"), false},
        {journal(R"("status":"completed","created_at":"x","format_version":4294967296)"), false},
        {journal(R"("status":null,"created_at":"x","format_version":4)"), false},
        {journal(R"("created_at":"x","format_version":4)"), false},
        {journal(ok_head) + "{}", false},
        {"\xEF\xBB\xBF" + journal(ok_head), false},
        {R"([4,"x","completed",["/h","morvane","b",false,null,[],[],[],0]])", true},
        {R"([4,"x","completed",["/h","morvane","b",false,[],[],[],0]])", false},
        {journal(ok_head, R"("home":"/h","edition":"morvane","target":"b","rewrite_jsonl":false,"config_hash":null,)"
                          R"("files":[],"cells":[],"offsets":[{"db":"d","table":"t","column":"c","thread_id":"x",)"
                          R"("before":[[1,null]],"after":[[1]]}],"skipped":0)"),
         false},
        {std::string(200, '[') + std::string(200, ']'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_migration_journal(c.text).has_value(), c.reads) << c.text;
}

TEST(PlanRecords, SqlValuesReadInTheirOneForm) {
    const std::string key = R"({"db":"d","table":"t","column":"c","key":[["k",)";
    auto cell = [&](std::string value) {
        return json::parse_text<Cell>(key + value + R"(]],"before":"Null","after":"Null"})");
    };
    EXPECT_EQ(cell(R"("Null")")->key[0].value, SqlValue::null());
    EXPECT_EQ(cell(R"({"Null":null})")->key[0].value, SqlValue::null());
    EXPECT_EQ(cell(R"({"Text":"x"})")->key[0].value, SqlValue::text("x"));
    EXPECT_EQ(cell(R"({"Integer":-3})")->key[0].value, SqlValue::integer(-3));
    for (std::string bad : {R"("Text")", R"({"Real":1})", R"({"Text":"x","Integer":1})", "null", "{}", R"({"Integer":1.5})"})
        EXPECT_FALSE(cell(bad)) << bad;
    EXPECT_FALSE(json::parse_text<Cell>(key + R"("Null","x"]],"before":"Null","after":"Null"})"));
}

}  // namespace
