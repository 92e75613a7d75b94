// The provider migration carried out on generated homes and on the home Codex
// CLI 0.177.3 wrote: preview, apply from a backup folder, the automatic
// restore of a failed apply, the restore of a backup, and what each refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base64.hpp"
#include "migrate/backup_meta.hpp"
#include "migrate/contained_path.hpp"
#include "migrate/guarded_writes.hpp"
#include "migrate/provider_migration.hpp"
#include "migrate/repair_lock.hpp"
#include "migrate_fixtures.hpp"

using namespace kavex;
using namespace kavex::migrate;
using namespace kavex::migrate::test;

namespace {

constexpr std::string_view kA = "0199a1b2-c3d4-7e5f-8a9b-00000000000a";
constexpr std::string_view kB = "0199a1b2-c3d4-7e5f-8a9b-00000000000b";
constexpr std::string_view kC = "0199a1b2-c3d4-7e5f-8a9b-00000000000c";
constexpr std::string_view kD = "0199a1b2-c3d4-7e5f-8a9b-00000000000d";

// Rollouts of every shape (plain, CRLF with a byte order mark, no final line
// feed, a head over 1 MiB), two state indexes and a history index whose
// offsets point behind the heads; a compressed rollout is not touched.
struct GeneratedHome {
    CodexHome home;
    Rollout a, b, c, d;
    GeneratedHome() {
        a = home.rollout("sessions/2026/01/02", kA, meta_line(kA, "\"old\""), {.records = 4});
        b = home.rollout("sessions/2026/01/02", kB, meta_line(kB, "null"), {.bom = true, .crlf = true});
        c = home.rollout("archived_sessions", kC, meta_line(kC, std::nullopt), {.final_newline = false});
        d = home.rollout("sessions/2026/01/03", kD,
                         meta_line(kD, "\"old\"", ",\"big\":\"" + std::string(1'100'000, 'x') + "\""));
        write_file(home.path() / "sessions/2026/01/03/rollout-2026-01-02T03-04-05-x.jsonl.zst", "zstd bytes");
        write_file(home.path() / "config.toml", "model_provider = \"newer\"\n");
        const fs::path s5 = home.state_index("state_5.sqlite");
        const fs::path s6 = home.state_index("state_6.sqlite", false);
        home.thread(s5, kA, "old", a.path);
        home.thread(s5, kB, std::nullopt, b.path);
        home.thread(s6, kC, "old", c.path);
        home.thread(s6, kD, "newer", d.path);
        exec(s5, "INSERT INTO local_thread_catalog VALUES('" + std::string(kA) + "','local','old')");
        const fs::path h = home.history_index();
        home.turn(h, kA, a, 1, 2);
        home.turn(h, kA, a, 3, 4);
        home.turn(h, kD, d, 1, 3);
    }
    [[nodiscard]] const fs::path& path() const { return home.path(); }
};

struct Machine {
    std::vector<platform::ProcessEntry> processes;
    ManualClock clock{make_utc_time(2026, 1, 2, 3, 4, 5, 123456789)};
    MigrationEnv env;
    Machine() {
        env.processes = [this] { return processes; };
        env.clock = &clock;
        env.pid = 4242;
    }
};

MigrationParams params(const fs::path& home, bool dry_run, std::string target = "newer") {
    return MigrationParams{home, std::move(target), true, dry_run};
}

// A preview and the run behind it.
Result<MigrationRunOutcome> migrate(const fs::path& home, const MigrationEnv& env, std::string target = "newer") {
    auto preview = build_migration_preview(params(home, true, target), env);
    if (!preview) return fail(std::move(preview).error());
    return run_migration(params(home, false, target), preview->digest, env);
}

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// The model_provider value as the rollout's head writes it, quotes included.
std::string raw_head_provider(const fs::path& rollout) {
    auto head = read_file(rollout);
    head = head.substr(0, head.find('\n'));
    const auto at = head.find("\"model_provider\":");
    return head.substr(at + 17, head.find_first_of(",}", at) - at - 17);
}

TEST(ProviderMigration, ApplyMovesEveryThreadAndRestoreGivesBackEveryByte) {
    GeneratedHome g;
    Machine m;
    const auto before = home_state(g.path());
    const std::string a_body = read_file(g.a.path).substr(g.a.head.size());
    const std::string state_5 = index_rows(g.path() / "state_5.sqlite");
    auto preview = build_migration_preview(params(g.path(), true), m.env);
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(preview->outcome.file_changes, 4u);
    EXPECT_EQ(preview->outcome.provider_cells, 4u);  // d's row is on the target already
    EXPECT_EQ(preview->outcome.offset_cells, 8u);    // two offsets of each turn, and each projection point
    EXPECT_FALSE(preview->outcome.backup_dir);
    EXPECT_EQ(home_state(g.path()), before);  // a preview writes nothing

    auto run = run_migration(params(g.path(), false), preview->digest, m.env);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->backup_id);
    EXPECT_EQ(*run->backup_id, "migration-20260102T030405123456789-4242");
    EXPECT_EQ(*run->backup_dir, fs::canonical(g.path()) / "provider_migration_backups/morvane" / *run->backup_id);
    for (const Rollout* r : {&g.a, &g.b, &g.c, &g.d}) EXPECT_EQ(raw_head_provider(r->path), "\"newer\"") << r->path;
    EXPECT_TRUE(read_file(g.b.path).starts_with("\xEF\xBB\xBF"));
    EXPECT_TRUE(read_file(g.c.path).ends_with("}}"));
    EXPECT_EQ(read_file(g.a.path).substr(g.a.head.size() + 2), a_body);
    // The offsets moved by the heads' growth ("old" -> "newer").
    {
        auto offsets = open_db(g.path() / "thread_history_1.sqlite");
        auto rows = offsets.prepare("SELECT rollout_byte_offset, rollout_end_byte_offset FROM thread_turns ORDER BY rowid");
        ASSERT_TRUE(rows && *rows->step());
        EXPECT_EQ(rows->column_int64(0), static_cast<std::int64_t>(g.a.starts[1] + 2));
        EXPECT_EQ(rows->column_int64(1), static_cast<std::int64_t>(g.a.starts[3] + 2));
        ASSERT_TRUE(*rows->step() && *rows->step());
        EXPECT_EQ(rows->column_int64(0), static_cast<std::int64_t>(g.d.starts[1] + 2));
    }
    EXPECT_NE(index_rows(g.path() / "state_5.sqlite").find("'newer'"), std::string::npos);
    EXPECT_EQ(index_rows(g.path() / "state_5.sqlite").find("'old'"), std::string::npos);

    // The backup folder keeps the journal and one copy of each changed index, owner only.
    const fs::path folder = *run->backup_dir;
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "meta.json"), 0600u);
    for (auto copy : {"database-0.sqlite", "database-1.sqlite", "database-2.sqlite"})
        EXPECT_EQ(mode_of(folder / copy), 0600u) << copy;
    EXPECT_EQ(index_rows(folder / "database-0.sqlite"), state_5);
    auto journal = load_migration_journal(fs::canonical(g.path()), *run->backup_id);
    ASSERT_TRUE(journal) << journal.error().message();
    EXPECT_EQ(journal->second.status, kStatusCompleted);
    auto listed = list_migration_backups(fs::canonical(g.path()));
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(listed->front().restorable);

    // A second preview finds nothing more to do.
    EXPECT_EQ(build_migration_preview(params(g.path(), true), m.env)->outcome.file_changes, 0u);

    auto restored = restore_provider_migration(g.path(), folder, m.env);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(*restored, 4u);
    EXPECT_EQ(home_state(g.path()), before);
    EXPECT_EQ(*restore_provider_migration(g.path(), folder, m.env), 0u);
    EXPECT_FALSE(list_migration_backups(fs::canonical(g.path()))->front().restorable);
}

TEST(ProviderMigration, TheHomeCodexWroteMovesAndComesBack) {
    CodexHome home;
    home.copy_fixture();
    Machine m;
    const auto before = home_state(home.path());
    auto run = migrate(home.path(), m.env, "kavex");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->file_changes, 3u);
    EXPECT_EQ(run->provider_cells, 3u);
    EXPECT_EQ(run->offset_cells, 9u);
    for (auto id : {kFixtureLive, kFixtureOther})
        EXPECT_EQ(raw_head_provider(home.path() / "sessions/2026/12/18" /
                                ("rollout-2026-12-18T04-17-" + std::string(id == kFixtureLive ? "53-" : "58-") +
                                 std::string(id) + ".jsonl")),
                  "\"kavex\"");
    EXPECT_EQ(index_rows(home.path() / "state_5.sqlite").find("'fake'"), std::string::npos);
    ASSERT_TRUE(restore_migration_backup(home.path(), *run->backup_id, m.env));
    EXPECT_EQ(home_state(home.path()), before);
}

TEST(ProviderMigration, NothingIsWrittenWhileCodexRunsOrAnotherRunHoldsTheLock) {
    GeneratedHome g;
    Machine m;
    const auto before = home_state(g.path());
    auto preview = build_migration_preview(params(g.path(), true), m.env);
    ASSERT_TRUE(preview);
    m.processes = {{77, "codex", std::nullopt}};
    auto while_running = build_migration_preview(params(g.path(), true), m.env);
    ASSERT_TRUE(while_running);  // a preview only reads
    EXPECT_EQ(while_running->processes, std::vector<std::string>{"codex (PID 77)"});
    auto refused = run_migration(params(g.path(), false), preview->digest, m.env);
    expect_refusal(refused, kMigrationCodexRunning, ErrorCode::CODEX_RUNNING);
    EXPECT_EQ(json::compact_text(*refused.error().param("processes")), R"x(["codex (PID 77)"])x");
    expect_refusal(restore_migration_backup(g.path(), "migration-1", m.env), kMigrationCodexRunning,
                   ErrorCode::CODEX_RUNNING);
    m.processes.clear();
    expect_refusal(run_migration(params(g.path(), true), preview->digest, m.env), kPreviewIsNoRun);
    {
        auto held = acquire_migration_lock(fs::canonical(g.path()));
        ASSERT_TRUE(held);
        expect_refusal(run_migration(params(g.path(), false), preview->digest, m.env), kRepairLockBusy);
    }
    write_file(g.a.path, read_file(g.a.path) + record_line(9, "后来"));
    expect_refusal(run_migration(params(g.path(), false), preview->digest, m.env), kPlanChangedSincePreview);
    EXPECT_FALSE(fs::exists(g.path() / "provider_migration_backups"));
    fs::resize_file(g.a.path, g.a.size);
    EXPECT_EQ(home_state(g.path()), before);
}

TEST(ProviderMigration, AFailedApplyIsRestoredOrMarkedForRecovery) {
    for (const bool codex_starts : {false, true}) {
        SCOPED_TRACE(codex_starts ? "Codex starts during the apply" : "a rollout changes during the apply");
        GeneratedHome g;
        Machine m;
        const auto before = home_state(g.path());
        auto preview = build_migration_preview(params(g.path(), true), m.env);
        int renames = 0;
        m.env.before_step = [&](std::string_view step) {
            if (step != "rename the rollout's new copy into place" || ++renames != 2) return;
            if (codex_starts) m.processes = {{5, "Codex.exe", std::nullopt}};
            else write_file(g.d.path, read_file(g.d.path) + record_line(9, "新"));
        };
        auto run = run_migration(params(g.path(), false), preview->digest, m.env);
        ASSERT_FALSE(run);
        ASSERT_TRUE(run.error().param("backup_id"));
        const std::string id(run.error().param("backup_id")->as_str());
        auto journal = load_migration_journal(fs::canonical(g.path()), id);
        ASSERT_TRUE(journal);
        if (!codex_starts) {
            EXPECT_EQ(run.error().message(), kBodyChanged);
            EXPECT_EQ(*run.error().param("recovery_required"), json::Value(false));
            EXPECT_EQ(journal->second.status, kStatusRestored);
            auto now = home_state(g.path());
            now.erase(fs::relative(g.d.path, g.path()).string());
            auto was = before;
            was.erase(fs::relative(g.d.path, g.path()).string());
            EXPECT_EQ(now, was);
            continue;
        }
        // Codex came up: nothing more is written, the backup waits for a restore.
        EXPECT_EQ(run.error().code(), ErrorCode::CODEX_RUNNING);
        EXPECT_EQ(*run.error().param("recovery_required"), json::Value(true));
        EXPECT_EQ(journal->second.status, kStatusRecoveryRequired);
        EXPECT_NE(home_state(g.path()), before);
        m.processes.clear();
        m.env.before_step = nullptr;
        ASSERT_TRUE(restore_migration_backup(g.path(), id, m.env));
        EXPECT_EQ(home_state(g.path()), before);
    }
}

TEST(ProviderMigration, RestoreKeepsWhatTheUserDidSince) {
    GeneratedHome g;
    Machine m;
    auto run = migrate(g.path(), m.env);
    ASSERT_TRUE(run) << run.error().message();
    const std::string id = *run->backup_id;
    // A line appended to a moved conversation stays; a deleted thread row is left deleted.
    const std::string extra = record_line(5, "迁移后");
    write_file(g.a.path, read_file(g.a.path) + extra);
    exec(g.path() / "state_6.sqlite", "DELETE FROM threads WHERE id='" + std::string(kC) + "'");
    // The conversation that went on has a new history row: that backup is kept, nothing written.
    exec(g.path() / "thread_history_1.sqlite", "INSERT INTO thread_turns VALUES('" + std::string(kA) + "','t9',5,1,5,2)");
    const auto blocked = home_state(g.path());
    expect_refusal(restore_migration_backup(g.path(), id, m.env), kScopeGrewSinceMigration);
    EXPECT_EQ(home_state(g.path()), blocked);
    exec(g.path() / "thread_history_1.sqlite", "DELETE FROM thread_turns WHERE turn_id='t9'");
    auto restored = restore_migration_backup(g.path(), id, m.env);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_TRUE(read_file(g.a.path).starts_with(g.a.head));
    EXPECT_TRUE(read_file(g.a.path).ends_with(extra));
    EXPECT_TRUE(read_file(g.c.path).starts_with(g.c.head));  // its row went, its file is restored all the same
}

TEST(ProviderMigration, RestoreAcceptsOnlyThisHomesOwnBackups) {
    GeneratedHome g;
    Machine m;
    auto run = migrate(g.path(), m.env);
    ASSERT_TRUE(run);
    const fs::path home = fs::canonical(g.path());
    const fs::path folder = *run->backup_dir;
    auto restore = [&](const fs::path& dir) { return restore_provider_migration(g.path(), dir, m.env); };
    expect_refusal(restore(home / "provider_migration_backups/morvane"), kRestorePathInvalid,
                   ErrorCode::CONFIG_RESTORE_FAILED);
    expect_refusal(restore(home / "sessions"), kRestoreNotOurs, ErrorCode::CONFIG_RESTORE_FAILED);
    EXPECT_EQ(restore(home / "provider_migration_backups/morvane/gone").error().code(), ErrorCode::IO);
    expect_refusal(restore_migration_backup(home, "../x", m.env), kBackupIdInvalid);

    // Journals that do not fit this home are refused before anything is touched.
    const std::string original = read_file(folder / "meta.json");
    struct Case {
        std::string from, to;
        std::string_view refusal;
    };
    const std::vector<Case> cases = {
        {"\"edition\": \"morvane\"", "\"edition\": \"veskapi\"", kJournalForeign},
        {"\"format_version\": 4", "\"format_version\": 3", kJournalForeign},
        {"\"status\": \"completed\"", "\"status\": \"done\"", kJournalForeign},
        {"\"db\": \"state_5.sqlite\"", "\"db\": \"/etc/state_5.sqlite\"", kMigrationOutsideHome},
        {"\"db\": \"state_5.sqlite\"", "\"db\": \"state_9.sqlite\"", kJournalForeignDatabase},
        {"\"column\": \"model_provider\"", "\"column\": \"title\"", kCellUnsupported},
        {"\"path\": \"archived_sessions/", "\"path\": \"other/", kJournalSessionPath},
        {"\"delta\": 2", "\"delta\": 3", kJournalHeadLength},
        {"\"skipped\"", "\"skipped\": 0, \"skipped\"", kJournalUnreadable},
    };
    for (const auto& c : cases) {
        std::string text = original;
        const auto at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        write_file(folder / "meta.json", text);
        expect_refusal(restore_migration_backup(home, *run->backup_id, m.env), c.refusal);
    }
    write_file(folder / "meta.json", original);
    EXPECT_TRUE(restore_migration_backup(home, *run->backup_id, m.env));
}

TEST(ProviderMigration, BackupListsTakeOlderFoldersButRestoreNone) {
    CodexHome home;
    Machine m;
    const fs::path root = home.path() / "provider_migration_backups";
    write_file(root / "old-2/meta.json", R"({"format_version":2,"mode":"migrate","backup_entries_file":"entries.jsonl","codex_home":")" +
                                             home.path().string() + R"(","created_at":"2025-02-01T00:00:00Z"})");
    write_file(root / "old-2/entries.jsonl", "");
    write_file(root / "old-3/meta.json", R"({"format_version":3,"target_provider":"x","created_at":"2025-03-01T00:00:00Z","finished":true})");
    write_file(root / "elsewhere/meta.json", R"({"format_version":2,"mode":"migrate","backup_entries_file":"entries.jsonl","codex_home":"/tmp","created_at":"2025-04-01"})");
    write_file(root / "elsewhere/entries.jsonl", "");
    write_file(root / "broken/meta.json", "{");
    auto listed = list_migration_backups(fs::canonical(home.path()));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->at(0).id, "old-3");
    EXPECT_EQ(listed->at(0).format, 3u);
    EXPECT_EQ(listed->at(1).id, "old-2");
    EXPECT_FALSE(listed->at(1).restorable);
    expect_refusal(restore_provider_migration(home.path(), root / "old-3", m.env), kRestoreNotOurs,
                   ErrorCode::CONFIG_RESTORE_FAILED);

    // The summary record of such folders.
    EXPECT_FALSE(parse_backup_meta(R"({"format_version":3,"target_provider":"x","created_at":"a"})")->finished);
    EXPECT_FALSE(parse_backup_meta(R"({"format_version":3,"target_provider":"x","created_at":"a","report":null})")->report);
    EXPECT_TRUE(parse_backup_meta(R"({"format_version":4294967295,"target_provider":"x","created_at":"a","report":{}})")->report);
    for (auto bad : {R"({"format_version":4,"created_at":"a","status":"completed","plan":{}})",
                     R"({"format_version":-1,"target_provider":"x","created_at":"a"})",
                     R"({"format_version":4294967296,"target_provider":"x","created_at":"a"})",
                     R"({"format_version":3,"target_provider":"x","created_at":"a","created_at":"b"})",
                     R"({"format_version":3,"target_provider":"x","created_at":"a"} {})"})
        EXPECT_FALSE(parse_backup_meta(bad)) << bad;
    EXPECT_EQ(list_recovery_reports(root).front().first, root / "old-3");
}

TEST(GuardedWrites, CellsAreCheckedAgainstTheirKindsBeforeAnySql) {
    auto cell = [](std::string table, std::string column, std::vector<KeyColumn> key, SqlValue before, SqlValue after) {
        return Cell{"state_5.sqlite", std::move(table), std::move(column), std::move(key), std::move(before), std::move(after)};
    };
    const SqlValue t = SqlValue::text("x");
    struct Case {
        Cell cell;
        std::string_view refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {cell("threads", "model_provider", {{"id", t}}, SqlValue::null(), t), {}},
        {cell("local_thread_catalog", "model_provider", {{"thread_id", t}, {"host_id", SqlValue::text("")}}, t, t), {}},
        {cell("local_thread_catalog", "model_provider", {{"thread_id", t}, {"host_id", SqlValue::text("remote")}}, t, t),
         kCellProviderInvalid},
        {cell("threads", "model_provider", {{"thread_id", t}}, t, t), kCellProviderInvalid},
        {cell("threads", "model_provider", {{"id", t}}, t, SqlValue::null()), kCellProviderInvalid},
        {cell("thread_turns", "rollout_byte_offset", {{"rowid", SqlValue::integer(1)}}, SqlValue::integer(1),
              SqlValue::integer(2)),
         {}},
        {cell("thread_turns", "rollout_byte_offset", {{"rowid", t}}, SqlValue::integer(1), SqlValue::integer(2)),
         kCellOffsetInvalid},
        {cell("thread_turns", "next_rollout_byte_offset", {{"rowid", SqlValue::integer(1)}}, SqlValue::integer(1),
              SqlValue::integer(2)),
         kCellUnsupported},
        {cell("threads\"; DROP TABLE threads; --", "model_provider", {{"id", t}}, t, t), kCellUnsupported},
    };
    for (const auto& c : cases) {
        auto checked = cell_key_predicate(c.cell);
        if (c.refusal.empty()) EXPECT_TRUE(checked) << c.cell.table << "." << c.cell.column;
        else expect_refusal(checked, c.refusal);
    }
    EXPECT_EQ(*cell_key_predicate(cases[1].cell), R"("thread_id"=?1 AND "host_id"=?2)");
}

TEST(GuardedWrites, CellWritesCompareAndSet) {
    CodexHome home;
    const fs::path s = home.state_index();
    home.thread(s, "a", "old");
    home.thread(s, "b", "else");
    auto db = open_db(s);
    const Cell a{"state_5.sqlite", "threads", "model_provider", {{"id", SqlValue::text("a")}}, SqlValue::text("old"),
                 SqlValue::text("new")};
    EXPECT_TRUE(*write_index_cell(db, a, false));
    EXPECT_FALSE(*write_index_cell(db, a, false));  // already there
    Cell b = a;
    b.key[0].value = SqlValue::text("b");
    expect_refusal(write_index_cell(db, b, false), kCellChangedSinceMigration);
    Cell gone = a;
    gone.key[0].value = SqlValue::text("gone");
    expect_refusal(write_index_cell(db, gone, false), kCellRowChanged);
    EXPECT_FALSE(*write_index_cell(db, gone, true));  // a deleted conversation stays deleted
    EXPECT_TRUE(*write_index_cell(db, a, true));
    EXPECT_EQ(*read_index_cell(db, a), std::vector<SqlValue>{SqlValue::text("old")});
}

}  // namespace
