// The migration view's inventory: provider counts of rollouts and index rows,
// what would change, the running Codex processes and the backups found.
#include <gtest/gtest.h>

#include <functional>

#include "../../core/tests/interrupted_write.hpp"

#include "migrate/migration_scan.hpp"
#include "migrate/provider_migration.hpp"
#include "migrate/rollout.hpp"
#include "migrate_fixtures.hpp"

using namespace kavex;
using namespace kavex::migrate;
using namespace kavex::migrate::test;

namespace {

constexpr std::string_view kS1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000f1";
constexpr std::string_view kS2 = "0199a1b2-c3d4-7e5f-8a9b-0000000000f2";
constexpr std::string_view kS3 = "0199a1b2-c3d4-7e5f-8a9b-0000000000f3";
constexpr std::string_view kS4 = "0199a1b2-c3d4-7e5f-8a9b-0000000000f4";

const ProcessLister kNone = [] { return std::vector<platform::ProcessEntry>{}; };

TEST(MigrationScan, CountsProvidersOfRolloutsAndIndexRows) {
    CodexHome home;
    auto empty = scan_provider_migration(home.path(), "b", kNone);
    EXPECT_EQ(*json::to_compact(empty),
              R"({"target":"b","jsonl_files":0,"jsonl_to_change":0,"sqlite_rows_to_change":0,"providers":{},)"
              R"("unreadable_indexes":[],"codex_running":[],"backups":[]})");

    home.rollout("sessions/2026/01/02", kS1, meta_line(kS1, "\"a\""));
    home.rollout("sessions/2026/01/02", kS2, meta_line(kS2, "\"a\""), {.bom = true});
    home.rollout("archived_sessions", kS3, meta_line(kS3, "\"b\""));
    home.rollout("archived_sessions", kS4, meta_line(kS4, "null"));  // counted as a file only
    write_file(home.path() / "sessions/x.jsonl.zst", "not listed");
    const fs::path state = home.state_index();
    home.thread(state, kS1, "a");
    home.thread(state, kS2, "a");
    home.thread(state, kS3, std::nullopt);
    exec(state, "INSERT INTO local_thread_catalog VALUES('x',NULL,'a')");  // a NULL host is no readable row
    write_file(home.path() / "state_9.sqlite", std::string(2048, 'x'));  // no database: nothing counted, and said

    auto scan = scan_provider_migration(home.path(), "b", [] {
        return std::vector<platform::ProcessEntry>{{9, "codex", std::nullopt}, {3, "vim", std::nullopt}};
    });
    EXPECT_EQ(scan.jsonl_files, 4u);
    EXPECT_EQ(scan.jsonl_to_change, 2u);
    EXPECT_EQ(scan.sqlite_rows_to_change, 3u);
    EXPECT_EQ(scan.providers, (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 1}, {"sqlite:<missing>", 1}, {"sqlite:a", 2}}));
    EXPECT_EQ(scan.codex_running, std::vector<std::string>{"codex (PID 9)"});
    EXPECT_EQ(scan.unreadable_indexes, std::vector<std::string>{"state_9.sqlite"});

    auto rows = read_index_provider_inventory(state, "a");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->rows.size(), 1u);  // only the NULL one differs from "a"
    EXPECT_FALSE(rows->rows[0].old);
    EXPECT_EQ(rows->rows[0].keys, (std::vector<std::pair<std::string, std::string>>{{"id", std::string(kS3)}}));
    EXPECT_EQ(read_index_provider_inventory(home.path() / "missing.sqlite", "a").error().code(), ErrorCode::IO);
}

// An index whose schema cannot be read is unreadable, never one without the
// tables: the inventory fails for it and the scan names it.
TEST(MigrationScan, AnIndexThatCannotBeReadIsNamedNotCountedAsEmpty) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"no database at all", [](const fs::path& db) { write_file(db, std::string(4096, 'x')); }},
        {"its schema page overwritten", [](const fs::path& db) {
             std::string bytes = read_file(db);
             ASSERT_GT(bytes.size(), 4096u);
             bytes.replace(100, 3996, std::string(3996, '\xA5'));
             write_file(db, bytes);
         }},
        {"a write cut off inside its transaction", [](const fs::path& db) { kavex::test::leave_interrupted_write(db); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodexHome home;
        const fs::path state = home.state_index();
        home.thread(state, kS1, "a");
        c.damage(state);
        auto inventory = read_index_provider_inventory(state, "b");
        ASSERT_FALSE(inventory);
        EXPECT_EQ(inventory.error().code(), ErrorCode::IO);
        const auto scan = scan_provider_migration(home.path(), "b", kNone);
        EXPECT_EQ(scan.unreadable_indexes, std::vector<std::string>{state.filename().string()});
        EXPECT_EQ(scan.sqlite_rows_to_change, 0u);
    }
}

TEST(MigrationScan, HeadsAreReadAsTheScanNeedsThem) {
    CodexHome home;
    struct Case {
        std::string head;
        std::optional<std::string> provider;
    };
    const std::vector<Case> cases = {
        {meta_line(kS1, "\"a\""), "a"},
        {"\xEF\xBB\xBF" + meta_line(kS1, "\"a\"") + "  ", "a"},
        {meta_line(kS1, "7"), std::nullopt},
        {R"({"type":"response_item","payload":{"model_provider":"a"},"x":"session_meta"})" "\n", std::nullopt},
        {"{\"type\":\"session_meta\",\"payload\":{\"model_provider\":\"a\xff\"}}\n", "a\xEF\xBF\xBD"},
        {std::string(kPlanHeadLimit + 1, ' ') + "session_meta model_provider", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(home.path() / "r.jsonl", c.head);
        auto read = read_session_meta_provider(home.path() / "r.jsonl");
        ASSERT_TRUE(read);
        EXPECT_EQ(*read ? std::optional((*read)->provider) : std::nullopt, c.provider) << c.head.substr(0, 80);
    }
}

TEST(MigrationScan, ListsTheBackupsARestoreTakes) {
    CodexHome home;
    home.rollout("sessions", kS1, meta_line(kS1, "\"old\""));
    MigrationEnv env;
    env.processes = kNone;
    auto run = run_provider_migration(MigrationParams{home.path(), "newer", true, false}, env);
    ASSERT_TRUE(run && run->backup_dir);
    write_file(home.path() / "provider_migration_backups/report-1/meta.json",
               R"({"format_version":1,"target_provider":"x","created_at":"2024-05-01T00:00:00Z","finished":true})");
    auto scan = scan_provider_migration(home.path(), "newer", kNone);
    ASSERT_EQ(scan.backups.size(), 2u);
    EXPECT_EQ(scan.backups[0].folder, home.path() / "provider_migration_backups/report-1");
    EXPECT_EQ(scan.backups[1].folder, *run->backup_dir);
    EXPECT_TRUE(scan.backups[1].finished);
    const std::string text = *json::to_compact(scan);
    EXPECT_NE(text.find(R"("backups":[[")" + (home.path() / "provider_migration_backups/report-1").string() +
                        R"(","2024-05-01T00:00:00Z",true],[)"),
              std::string::npos)
        << text;
}

}  // namespace
