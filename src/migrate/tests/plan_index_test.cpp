// The migration's guarded reads: path guard, the repair lock, the index
// listings, column and offset reads, file tails and stored head lines.
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "migrate/contained_path.hpp"
#include "migrate/plan_index.hpp"
#include "migrate/repair_lock.hpp"
#include "migrate/rollout.hpp"
#include "migrate_fixtures.hpp"

using namespace kavex;
using namespace kavex::migrate;
using namespace kavex::migrate::test;

namespace {

TEST(MigrationGuard, PathsStayBelowTheHomeWithoutLinks) {
    CodexHome home;
    const fs::path h = home.path();
    fs::create_directories(h / "sessions");
    fs::create_directory_symlink(h / "sessions", h / "linked");
    EXPECT_EQ(*resolve_in_codex_home(h, h), h);
    EXPECT_EQ(*resolve_in_codex_home(h, "sessions/new/r.jsonl"), h / "sessions/new/r.jsonl");
    EXPECT_EQ(*relative_to_codex_home(h, h / "sessions/r.jsonl"), fs::path("sessions/r.jsonl"));
    expect_refusal(resolve_in_codex_home(h, h / "sessions/../x"), kMigrationPathInvalid);
    expect_refusal(resolve_in_codex_home(h, "/etc/passwd"), kMigrationOutsideHome);
    expect_refusal(resolve_in_codex_home(h, h / "linked/missing/r.jsonl"), kMigrationThroughLink);
    expect_refusal(relative_to_codex_home(h, h), kMigrationPathInvalid);
    // The recovery wording takes absolute targets only.
    expect_refusal(resolve_contained_path(h, "sessions/r.jsonl"), kTargetOutsideHome);
}

TEST(MigrationGuard, TheRepairLockRefusesASecondHolderEvenInThisProcess) {
    CodexHome home;
    auto first = acquire_migration_lock(home.path());
    ASSERT_TRUE(first) << first.error().message();
    expect_refusal(acquire_migration_lock(home.path()), kRepairLockBusy);
    expect_refusal(lock_repair_file(home.path() / kRepairLockName), kRepairLockBusy);
    first->release();
    EXPECT_TRUE(acquire_migration_lock(home.path()));
    EXPECT_EQ(fs::file_size(home.path() / kRepairLockName), 0u);
}

TEST(PlanIndex, ListingsDifferOnlyInWhatTheyRefuse) {
    CodexHome home;
    const fs::path h = home.path();
    for (auto name : {"state_.sqlite", "state_10.sqlite", "state_2.sqlite", "STATE_1.SQLITE", "state_1.sqlite-wal",
                      "state_1.db", "thread_history_1.sqlite", "sqlite/x.db", "sqlite/y.sqlite", "sqlite/x.DB",
                      "sqlite/deeper/z.db"})
        write_file(h / name, "");
    const std::vector<fs::path> state = {h / "sqlite/x.db", h / "sqlite/y.sqlite", h / "state_.sqlite",
                                         h / "state_10.sqlite", h / "state_2.sqlite"};
    EXPECT_EQ(*list_plan_index_databases(h, IndexKind::State), state);
    EXPECT_EQ(list_codex_index_databases(h), state);
    EXPECT_EQ(*list_plan_index_databases(h, IndexKind::History), std::vector<fs::path>{h / "thread_history_1.sqlite"});

    // A folder of a matching name: refused by the plan's listing, listed by the inventory's.
    fs::create_directories(h / "sqlite/d.db");
    expect_refusal(list_plan_index_databases(h, IndexKind::State), kPlanIndexNotRegular);
    EXPECT_TRUE(discover_index_databases(h, IndexKind::State));  // the recovery's skips the sqlite folder's types
    EXPECT_EQ(list_codex_index_databases(h).size(), 6u);
    fs::remove(h / "sqlite/d.db");
    fs::create_directory_symlink(h / "sqlite", h / "state_9.sqlite");
    expect_refusal(list_plan_index_databases(h, IndexKind::State), kMigrationThroughLink);
    EXPECT_TRUE(list_codex_index_databases(CodexHome().path() / "missing").empty());
}

TEST(PlanIndex, ColumnsAndOffsetRowsReadStrictly) {
    CodexHome home;
    const fs::path p = home.history_index();
    exec(p, "INSERT INTO thread_turns VALUES('t','a',1,100,2,250),('u','b',1,7,1,8),('t','c',3,250,3,NULL)");
    auto db = open_plan_index(p, false);
    ASSERT_TRUE(db);
    EXPECT_TRUE(read_table_columns(*db, "thread_turns")->contains("rollout_end_byte_offset"));
    EXPECT_TRUE(read_table_columns(*db, "no_such")->empty());
    EXPECT_EQ(*select_thread_offset_rows(*db, "thread_turns", "rollout_end_byte_offset", "t"),
              (std::vector<OffsetRow>{{1, 250}, {3, std::nullopt}}));
    // Read-only means read-only.
    EXPECT_FALSE(db->exec("UPDATE thread_turns SET rollout_byte_offset=0"));
    exec(p, "UPDATE thread_turns SET rollout_byte_offset='x' WHERE turn_id='c'");
    expect_refusal(select_thread_offset_rows(*db, "thread_turns", "rollout_byte_offset", "t"), kPlanIndexFailed,
                   ErrorCode::IO);
    expect_refusal(open_plan_index(home.path() / "missing.sqlite", false), kPlanIndexFailed, ErrorCode::IO);
}

TEST(PlanIndex, TailsAndHeadLines) {
    TempDir dir;
    const fs::path p = dir.root() / "f";
    write_file(p, "head\nbody bytes");
    auto all = hash_file_tail(p, 5, std::nullopt);
    EXPECT_EQ(all->sha256, sha256_hex("body bytes"));
    EXPECT_EQ(all->bytes, 10u);
    EXPECT_EQ(hash_file_tail(p, 5, 4)->sha256, sha256_hex("body"));
    auto end = hash_file_tail(p, 15, std::nullopt);
    EXPECT_EQ(end->sha256, sha256_hex(""));
    EXPECT_EQ(end->bytes, 0u);
    // The lines a tail begins, as the line reader counts those of a whole file
    // (a way back leaves the lines a move found alone, and routes the later ones).
    for (std::string_view text : {"", "a", "\n", "a\n", "a\nb", "a\n\nb\n", "a\r\nb"}) {
        write_file(p, std::string(text));
        EXPECT_EQ(hash_file_tail(p, 0, std::nullopt)->lines, count_rollout_lines(p).value()) << text;
    }
    EXPECT_EQ(*decode_head_line("YWJjDQo="), "abc\r\n");
    for (auto bad : {"YWJjDQo", "YWJj DQo=", "YWJjDQp="}) expect_refusal(decode_head_line(bad), kHeadLineInvalid);
}

}  // namespace
