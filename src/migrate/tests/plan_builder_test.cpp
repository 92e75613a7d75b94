// The migration plan on generated homes and on the home Codex CLI 0.177.3
// wrote: head rewrites and their refusals, provider cells, and the history
// offsets a changed head shifts.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "migrate/offset_scopes.hpp"
#include "migrate/plan_builder.hpp"
#include "migrate/rollout.hpp"
#include "migrate_fixtures.hpp"

using namespace kavex;
using namespace kavex::migrate;
using namespace kavex::migrate::test;

namespace {

constexpr std::string_view kT1 = "0199a1b2-c3d4-7e5f-8a9b-000000000001";
constexpr std::string_view kT2 = "0199a1b2-c3d4-7e5f-8a9b-000000000002";

Result<Plan> plan_for(const CodexHome& home, std::string target = "newer", bool rewrite = true) {
    return build_migration_plan(MigrationParams{home.path(), std::move(target), rewrite, true});
}

std::string decoded(const std::string& text) { return *base64_decode(text); }

TEST(PlanBuilder, HeadsMoveToTheTargetAndNothingElseChanges) {
    CodexHome home;
    auto plain = home.rollout("sessions/2026/01/02", kT1, meta_line(kT1, "\"old\""));
    auto null_provider = home.rollout("sessions/2026/01/02", kT2, meta_line(kT2, "null"));
    auto absent = home.rollout("archived_sessions", "0199a1b2-c3d4-7e5f-8a9b-000000000003",
                               meta_line("", std::nullopt), {.bom = true, .crlf = true});
    home.rollout("sessions/2026/01/03", "0199a1b2-c3d4-7e5f-8a9b-000000000004", meta_line("t4", "\"newer\""));
    write_file(home.path() / "sessions/empty.jsonl", "");
    write_file(home.path() / "sessions/other.jsonl", R"({"type":"response_item"})" "\n");
    write_file(home.path() / "sessions/skip.jsonl.zst", "not read");

    auto plan = plan_for(home);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->home, fs::canonical(home.path()));
    EXPECT_EQ(plan->edition, "morvane");
    EXPECT_FALSE(plan->config_hash);
    EXPECT_EQ(plan->skipped, 2u);  // the empty file and the other type, not the one already moved
    ASSERT_EQ(plan->files.size(), 3u);
    // Sorted by path: archived_sessions before sessions.
    const FileChange& a = plan->files[0];
    EXPECT_EQ(a.path, fs::path("archived_sessions") / absent.path.filename());
    EXPECT_EQ(decoded(a.after), "\xEF\xBB\xBF" + meta_line("", "\"newer\"").substr(0, meta_line("", "\"newer\"").size() - 1) + "\r\n");
    EXPECT_EQ(a.thread_id, "");
    const FileChange& p = plan->files[1];
    EXPECT_EQ(p.thread_id, kT1);
    EXPECT_EQ(decoded(p.before), plain.head);
    EXPECT_EQ(decoded(p.after), meta_line(kT1, "\"newer\""));
    EXPECT_EQ(p.delta, 2);
    EXPECT_EQ(p.original_size, plain.size);
    EXPECT_EQ(p.body_hash, sha256_hex(read_file(plain.path).substr(plain.head.size())));
    EXPECT_EQ(decoded(plan->files[2].after), meta_line(kT2, "\"newer\""));
    EXPECT_EQ(plan->files[2].delta, 3);  // null -> "newer"
    EXPECT_EQ(plan->files[2].original_size, null_provider.size);

    // Deterministic: the same files give the same digest; a change of one byte does not.
    EXPECT_EQ(*plan_digest(*plan), *plan_digest(*plan_for(home)));
    write_file(home.path() / "config.toml", "model = \"x\"\n");
    auto with_config = plan_for(home);
    EXPECT_EQ(with_config->config_hash, sha256_hex("model = \"x\"\n"));
    EXPECT_NE(*plan_digest(*plan), *plan_digest(*with_config));

    // Without rewriting no rollout is read.
    auto indexes_only = plan_for(home, "newer", false);
    EXPECT_TRUE(indexes_only->files.empty());
    EXPECT_EQ(indexes_only->skipped, 0u);
}

TEST(PlanBuilder, HeadsThatCannotBeMovedSafelyStopThePlan) {
    struct Case {
        std::string head;
        std::string_view refusal;
    };
    const std::vector<Case> cases = {
        {meta_line(kT1, "\"old\"", R"(,"nested":{"model_provider":"x"})"), kPlanProviderAmbiguous},
        {meta_line(kT1, std::nullopt, R"(,"nested":{"model_provider":"x"})"), kPlanProviderElsewhere},
        {meta_line(kT1, "7"), kPlanProviderType},
        {R"({"type":"session_meta","payload":"x"})" "\n", kPlanPayloadNotObject},
        {"\n", kPlanHeadNotJson},
        {"{\"type\":\"session_meta\",\"payload\":{\"a\":\"\xff\"}}\n", kPlanHeadNotUtf8},
        // One match, but not the payload's own member.
        {R"({"type":"session_meta","payload":{"model_provider":"a","x":{"model_provider":null}}})" "\n", kPlanProviderAmbiguous},
        {R"({"type":"session_meta","other":{"model_provider":"x"},"payload":{"model\u005fprovider":"a"}})" "\n",
         kPlanReplacementUnconfirmed},
    };
    for (const auto& c : cases) {
        CodexHome home;
        home.rollout("sessions", kT1, c.head);
        expect_refusal(plan_for(home), c.refusal);
    }
    CodexHome home;
    for (std::string target : {std::string(129, 'a'), std::string("   "), std::string("a\tb"), std::string("a\xC2\x85")})
        expect_refusal(plan_for(home, target), kTargetInvalid);
    EXPECT_TRUE(plan_for(home, "with inner spaces"));
    EXPECT_EQ(build_migration_plan({home.path() / "missing", "b", true, true}).error().code(), ErrorCode::IO);
    const std::string big = meta_line(kT1, "\"old\"", ",\"pad\":\"" + std::string(kPlanHeadLimit, 'x') + "\"");
    home.rollout("sessions", kT1, big);
    expect_refusal(plan_for(home), kPlanHeadTooLarge);
}

TEST(PlanBuilder, ProviderCellsOfLocalRowsAndThreadIdsFromTheIndex) {
    CodexHome home;
    auto nameless = home.rollout("sessions", kT1, meta_line("", "\"old\""));
    const fs::path state = home.state_index("state_5.sqlite");
    exec(state, "INSERT INTO threads(id, rollout_path, model_provider, host_id) VALUES"
                "('a','sessions/" + nameless.path.filename().string() + "','old','local'),"
                "('b',NULL,NULL,''),('c',NULL,'newer','local'),('remote',NULL,'old','other-host');"
                "INSERT INTO local_thread_catalog VALUES('a','local','old'),('z',NULL,'old')");
    const fs::path bare = home.state_index("sqlite/legacy.db", false);
    exec(bare, "INSERT INTO threads(id, model_provider) VALUES('x','old')");
    auto plan = plan_for(home);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->files.at(0).thread_id, "a");  // named by its one threads row
    std::vector<std::string> keys;
    for (const Cell& c : plan->cells) {
        std::string k = c.db.string() + ":" + c.table + ":";
        for (const auto& key : c.key) k += key.name + "=" + *key.value.if_text() + ";";
        keys.push_back(k + (c.before.is_null() ? "NULL" : *c.before.if_text()));
        EXPECT_EQ(c.after, SqlValue::text("newer"));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"sqlite/legacy.db:threads:id=x;old",
                                              "state_5.sqlite:threads:id=a;host_id=local;old",
                                              "state_5.sqlite:threads:id=b;host_id=;NULL",
                                              "state_5.sqlite:local_thread_catalog:thread_id=a;host_id=local;old"}));

    // Two rows naming the rollout leave its thread unknown; a repeated key stops the plan.
    exec(state, "INSERT INTO threads(id, rollout_path, model_provider) VALUES('a2','" + nameless.path.string() + "','old')");
    EXPECT_EQ(plan_for(home)->files.at(0).thread_id, "");
    exec(state, "INSERT INTO local_thread_catalog VALUES('a','local','x')");
    expect_refusal(plan_for(home), kPlanDuplicateKey);
}

// A migration of chosen conversations: the other threads' heads and rows stay
// out of the plan, and a file that would stop a whole-home plan is not read.
TEST(PlanBuilder, OnlyTheChosenThreadsMove) {
    CodexHome home;
    auto chosen = home.rollout("sessions", kT1, meta_line(kT1, "\"old\""));
    home.rollout("sessions", kT2, meta_line(kT2, "\"old\""));
    write_file(home.path() / "sessions/broken.jsonl", "{not json\n");
    const fs::path state = home.state_index();
    home.thread(state, kT1, "old", chosen.path);
    home.thread(state, kT2, "old");
    expect_refusal(plan_for(home), kPlanHeadNotJson);

    MigrationParams params{home.path(), "newer", true, true};
    params.only_rollouts = std::set<fs::path>{fs::path("sessions") / chosen.path.filename()};
    params.only_threads = std::set<std::string>{std::string(kT1)};
    auto plan = build_migration_plan(params);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->files.size(), 1u);
    EXPECT_EQ(plan->files[0].thread_id, kT1);
    ASSERT_EQ(plan->cells.size(), 1u);
    EXPECT_EQ(plan->cells[0].key.at(0).value, SqlValue::text(std::string(kT1)));
}

// A head of 100 bytes naming the thread "t1".
std::string hundred_byte_head() {
    std::string head = R"({"type":"session_meta","payload":{"id":"t1","model_provider":"old","p":"")";
    head.insert(head.size() - 1, std::string(100 - head.size() - 3, 'x'));
    return head + "}}\n";
}

TEST(OffsetScopes, OffsetsBehindAMovingHeadShiftWithIt) {
    CodexHome home;
    auto r = home.rollout("sessions", kT1, hundred_byte_head());
    ASSERT_EQ(r.head.size(), 100u);
    const fs::path history = home.history_index();
    exec(history, "INSERT INTO thread_turns(rowid, thread_id, turn_id, rollout_byte_offset, rollout_end_byte_offset) VALUES"
                  "(10,'t1','a',100,250),(11,'t1','b',250,NULL),(12,'t2','c',100,0)");
    auto plan = plan_for(home, "olderxy");  // 100 -> 104 bytes
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->files.at(0).delta, 4);
    ASSERT_EQ(plan->cells.size(), 3u);
    EXPECT_EQ(plan->cells[0], (Cell{"thread_history_1.sqlite", "thread_turns", "rollout_byte_offset",
                                    {{"rowid", SqlValue::integer(10)}}, SqlValue::integer(100), SqlValue::integer(104)}));
    EXPECT_EQ(plan->cells[2].after, SqlValue::integer(254));
    ASSERT_EQ(plan->offsets.size(), 2u);
    EXPECT_EQ(plan->offsets[1].before, (std::vector<OffsetEntry>{{10, 250}, {11, std::nullopt}}));
    EXPECT_EQ(plan->offsets[1].after, (std::vector<OffsetEntry>{{10, 254}, {11, std::nullopt}}));

    // An offset inside the old head, or a head that keeps its length.
    exec(history, "UPDATE thread_turns SET rollout_byte_offset=50 WHERE rowid=11");
    auto inside = plan_for(home, "olderxy");
    expect_refusal(inside, kOffsetOutsideBody, ErrorCode::OFFSET_PRECONDITION_FAILED);
    auto same_length = plan_for(home, "new");
    ASSERT_TRUE(same_length);
    EXPECT_TRUE(same_length->offsets.empty());
}

TEST(OffsetScopes, OffsetsMustBelongToOneKnownRollout) {
    CodexHome home;
    auto live = home.rollout("sessions", kT1, meta_line(kT1, "\"old\""));
    // Its archived copy moves by a different amount.
    home.rollout("archived_sessions", kT1, meta_line(kT1, "\"o\""));
    const fs::path history = home.history_index();
    exec(history, "INSERT INTO thread_turns(thread_id, turn_id, rollout_byte_offset) VALUES('" + std::string(kT1) +
                      "','a'," + std::to_string(live.size) + ")");
    expect_refusal(plan_for(home), kOffsetsAmbiguousFile, ErrorCode::OFFSET_PRECONDITION_FAILED);
    // A threads row naming the live copy settles it.
    const fs::path state = home.state_index();
    home.thread(state, kT1, "old", live.path);
    auto plan = plan_for(home);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->offsets.at(0).after.at(0).offset, static_cast<std::int64_t>(live.size) + 2);

    // A moving rollout without a thread id: allowed while every offset of the column is NULL.
    CodexHome nameless;
    nameless.rollout("sessions", kT2, meta_line("", "\"old\""));
    const fs::path h2 = nameless.history_index();
    exec(h2, "INSERT INTO thread_turns(thread_id, turn_id, rollout_byte_offset) VALUES('x','a',NULL)");
    EXPECT_TRUE(plan_for(nameless));
    exec(h2, "INSERT INTO thread_turns(thread_id, turn_id, rollout_byte_offset) VALUES('y','b',7)");
    expect_refusal(plan_for(nameless), kOffsetsWithoutThread, ErrorCode::OFFSET_PRECONDITION_FAILED);
}

TEST(PlanBuilder, TheHomeCodexWroteIsPlannedWhole) {
    CodexHome home;
    home.copy_fixture();
    auto plan = plan_for(home, "kavex");
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->files.size(), 3u);
    for (const FileChange& f : plan->files) EXPECT_EQ(f.delta, 1);  // "fake" -> "kavex"
    std::size_t provider = 0, offsets = 0;
    for (const Cell& c : plan->cells) (c.column == "model_provider" ? provider : offsets)++;
    EXPECT_EQ(provider, 3u);
    // Every turn's two offsets and every projection point behind the head.
    EXPECT_EQ(offsets, 9u);
    EXPECT_EQ(plan->offsets.size(), 9u);
    EXPECT_EQ(*plan_digest(*plan), *plan_digest(*plan_for(home, "kavex")));
}

}  // namespace
