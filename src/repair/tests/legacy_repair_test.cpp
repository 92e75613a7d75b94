// The legacy repair on generated legacy homes: the plan and its token, a run
// that changes nothing but the provider values (six bytes for six, then on to
// the verified provider with a migration of its own), failures in the
// middle that end in the automatic restore (or in "rollback_failed"), the
// restore by id and its refusals, the journal's form and its proofs, the
// home the real Codex wrote, and a real child killed at every write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../../core/tests/interrupted_write.hpp"
#include "../../core/tests/step_faults.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "legacy_home.hpp"
#include "repair/legacy_access.hpp"
#include "repair/legacy_config.hpp"
#include "repair/legacy_scan.hpp"
#include "repair/legacy_writes.hpp"
#include "migrate/conversation_transition.hpp"
#include "migrate/guarded_writes.hpp"
#include "migrate/index_db.hpp"
#include "migrate/offset_scopes.hpp"
#include "migrate/plan_builder.hpp"
#include "migrate/provider_migration.hpp"
#include "migrate/thread_origins.hpp"
#include "support/build_tree.hpp"

namespace kavex::repair {
namespace {

using namespace test;
using legacy::Journal;
using legacy::Plan;

std::string rollout_id(int n) { return uuid(100 + n); }

// Two legacy conversations (one ending in CRLF, one archived), one of another
// provider, and their rows: threads with a host column, the catalog, a
// second database in the sqlite folder; rows of another host stay out.
struct Legacy : LegacyHome {
    std::vector<fs::path> rollouts;
    Legacy() {
        rollouts.push_back(rollout(1, legacy_head(rollout_id(1), R"("model_provider": "openai")", "\r\n") + later_line()));
        rollouts.push_back(rollout(2, legacy_head(rollout_id(2), R"("model_provider":"OpenAI")") + later_line(),
                                   false, "archived_sessions"));
        rollout(3, legacy_head(rollout_id(3), R"("model_provider":"OPENAI")") + later_line());
        index("state_5.sqlite", "INSERT INTO threads VALUES('" + rollout_id(1) + "','p1','openai','local');"
                                "INSERT INTO threads VALUES('" + rollout_id(2) + "','p2','OpenAI','');"
                                "INSERT INTO threads VALUES('" + rollout_id(4) + "','p4','openai','remote');"
                                "INSERT INTO local_thread_catalog VALUES('" + rollout_id(1) + "','local','openai');");
        fs::create_directories(home / "sqlite");
        index("sqlite/b.db", "INSERT INTO threads VALUES('" + rollout_id(2) + "','p2','openai');", false);
    }
};

Plan plan_of(const LegacyHome& h) {
    auto plan = scan_legacy_conversations(h.canonical(), legacy_context());
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().message());
    return plan ? *plan : Plan{};
}

std::string refusal_of(const auto& r) { return r ? std::string() : std::string(r.error().message()); }

Journal journal_at(const fs::path& folder) {
    return legacy::read_journal(read_file(folder / "journal.json")).value();
}

// What the report's digest must say of a plan: its counts and its token.
LegacyScanDigest digest_of(const Plan& plan, std::string token) {
    return {plan.files.size(), plan.rows.size(), plan.config_before != plan.config_after, std::move(token)};
}

TEST(LegacyScan, PlansTheHeadsRowsAndConfigOfALegacyHome) {
    Legacy h;
    const Plan plan = plan_of(h);
    EXPECT_EQ(plan.home, h.canonical());
    ASSERT_EQ(plan.files.size(), 2u);
    // archived_sessions sorts before sessions.
    EXPECT_EQ(plan.files[0].path, h.rollouts[1]);
    EXPECT_EQ(plan.files[1].path, h.rollouts[0]);
    for (const auto& change : plan.files) {
        const std::string old_head = base64_decode(change.old_head).value();
        const std::string new_head = base64_decode(change.new_head).value();
        EXPECT_EQ(change.size, fs::file_size(h.home / change.path));
        EXPECT_TRUE(read_file(h.home / change.path).starts_with(old_head));
        EXPECT_EQ(new_head.substr(change.offset, 6), "custom");
        EXPECT_EQ(std::string(old_head).replace(change.offset, 6, "custom"), new_head);
    }
    EXPECT_TRUE(base64_decode(plan.files[1].old_head)->ends_with("\r\n")) << "the line end is kept";
    std::vector<std::string> rows;
    for (const auto& r : plan.rows) {
        std::string keys;
        for (const auto& [column, value] : r.keys) keys += column + "=" + value + ",";
        rows.push_back(r.db.string() + ":" + r.table + ":" + keys + r.old);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "sqlite/b.db:threads:id=" + rollout_id(2) + ",openai",
                        "state_5.sqlite:threads:id=" + rollout_id(1) + ",host_id=local,openai",
                        "state_5.sqlite:threads:id=" + rollout_id(2) + ",host_id=,OpenAI",
                        "state_5.sqlite:local_thread_catalog:thread_id=" + rollout_id(1) + ",host_id=local,openai"}));
    EXPECT_EQ(base64_decode(plan.config_before).value(), connected_config());
    EXPECT_NE(base64_decode(plan.config_after)->find("[model_providers.custom]"), std::string::npos);
    EXPECT_FALSE(plan.auth_hash);

    // The report, and a token that holds while nothing changes.
    const auto report = scan_legacy_repair(h.home, legacy_context(), quiet_env()).value();
    EXPECT_EQ(json::to_compact(report).value(),
              R"({"codex_home":")" + h.canonical().string() +
                  R"(","provider":"morvane","endpoint":"https://www.morvane.example","session_files":2,"catalog_rows":4,)"
                  R"("config_change":true,"needs_repair":true,"offsets_changed":0,"running_processes":[],"scan_token":")" +
                  report.scan_token + R"(","backups":[]})");
    EXPECT_EQ(report.scan_token, legacy_scan_token(plan).value());
    EXPECT_EQ(legacy_token(h.home), report.scan_token);
    for (const auto& touch : std::vector<std::function<void()>>{
             [&] { write_file(h.home / h.rollouts[0], read_file(h.home / h.rollouts[0]) + later_line()); },
             [&] { exec_sql(h.home / "sqlite/b.db", "UPDATE threads SET model_provider='OpenAI'"); },
             [&] { write_file(h.home / "auth.json", "{}"); },
             [&] { write_file(h.home / "config.toml", connected_config("# edited\n")); }}) {
        const std::string before = legacy_token(h.home);
        touch();
        EXPECT_NE(legacy_token(h.home), before);
    }
    EXPECT_TRUE(fs::exists(h.home / "config.toml"));
    EXPECT_FALSE(fs::exists(h.home / "kavex_401_backups")) << "a scan writes nothing";
    EXPECT_FALSE(fs::exists(h.home / ".kavex-401-repair.lock"));
}

TEST(LegacyScan, WhatIsTakenPassedOverOrRefused) {
    struct Case {
        const char* name;
        std::function<void(LegacyHome&)> make;
        std::string expected;  // the refusal, or "files/rows" planned
    };
    const std::string id = rollout_id(1);
    const std::vector<Case> cases{
        {"white space around the colon", [&](auto& h) { h.rollout(1, legacy_head(id, "\"model_provider\" \t:\r \"openai\"")); }, "1/0"},
        {"other spellings", [&](auto& h) {
             h.rollout(1, legacy_head(id, R"("model_provider":" openai")"));
             h.rollout(2, legacy_head(id, R"("model_provider":"openai-compatible")"));
             h.rollout(3, "");
             h.rollout(4, R"({"type":"turn_context","payload":{"model_provider":"openai"}})" "\n");
         }, "0/0"},
        {"names that are no plain rollout", [&](auto& h) {
             write_file(h.home / "sessions/a.JSONL", legacy_head(id));
             write_file(h.home / "sessions/b.jsonl.zst", legacy_head(id));
             write_file(h.home / "elsewhere/c.jsonl", legacy_head(id));
             fs::create_symlink(h.home / "elsewhere/c.jsonl", h.home / "sessions/d.jsonl");
             fs::create_directory_symlink(h.home / "elsewhere", h.home / "sessions/linked");
         }, "0/0"},
        {"a head of 4 MiB", [&](auto& h) {
             std::string head = legacy_head(id);
             head.insert(head.size() - 3, ",\"pad\":\"" + std::string(4194304 - head.size() - 9, 'x') + "\"");
             h.rollout(1, head + later_line());
         }, "1/0"},
        {"a head one byte longer", [&](auto& h) {
             std::string head = legacy_head(id);
             head.insert(head.size() - 3, ",\"pad\":\"" + std::string(4194305 - head.size() - 9, 'x') + "\"");
             h.rollout(1, head);
         }, std::string(kLegacyHeadTooLarge)},
        {"a first line that is not JSON", [&](auto& h) { h.rollout(1, "{not json\n"); }, std::string(kLegacyHeadNotJson)},
        {"a second legacy provider in the line", [&](auto& h) {
             h.rollout(1, legacy_head(id, R"("model_provider":"openai","git":{"model_provider":"OpenAI"})"));
         }, std::string(kLegacyMarkerAmbiguous)},
        {"an escaped letter", [&](auto& h) { h.rollout(1, legacy_head(id, R"("model_provider":"open\u0061i")")); },
         std::string(kLegacyMarkerAmbiguous)},
        // The one marker is a member the recorded value replaced, or stands in
        // another object: the edit would not move the recorded provider.
        {"the marker's member given again", [&](auto& h) {
             h.rollout(1, legacy_head(id, R"("model_provider":"openai","model_provider":"op\u0065nai")"));
         }, std::string(kLegacyEditedHeadDiffers)},
        {"the marker in another object", [&](auto& h) {
             h.rollout(1, legacy_head(id, R"("model_provider":"op\u0065nai","x":{"model_provider":"openai"})"));
         }, std::string(kLegacyEditedHeadDiffers)},
        {"two refusals, the first as the walk meets them", [&](auto& h) {
             h.rollout(1, "{not json\n");
             h.rollout(2, legacy_head(id, R"("model_provider":"openai","git":{"model_provider":"OpenAI"})"));
             h.rollout(3, legacy_head(id), false, "archived_sessions");
         }, "未修改旧对话"},
        {"the raw marker is not the recorded one", [&](auto& h) {
             h.rollout(1, legacy_head(id, R"("model_provider":"openai","x":{"model_provider":"other"},"y":"\"model_provider\":\"OpenAI\"")"));
         }, "1/0"},
        {"hosts and keys of the index", [&](auto& h) {
             h.index("state_5.sqlite", "INSERT INTO threads VALUES('a','p','openai','local');"
                                       "INSERT INTO threads VALUES('b','p','openai','laptop');"
                                       "INSERT INTO local_thread_catalog VALUES('a','local','OpenAI');"
                                       "INSERT INTO local_thread_catalog VALUES('a','other','OpenAI');");
             h.index("state_6.sqlite", "INSERT INTO threads VALUES('a','p','openai','local');");
         }, "0/3"},
        {"the same keys twice in one table", [&](auto& h) {
             h.index("state_5.sqlite", "INSERT INTO local_thread_catalog VALUES('a','local','openai');"
                                       "INSERT INTO local_thread_catalog VALUES('a','local','OpenAI');");
         }, std::string(kLegacyDuplicateKeys)},
        {"a key that is NULL", [&](auto& h) {
             h.index("state_5.sqlite", "INSERT INTO local_thread_catalog VALUES(NULL,'local','openai');");
         }, std::string(kLegacyIndexError)},
        {"a database that is none", [&](auto& h) { write_file(h.home / "state_9.sqlite", "not a database"); },
         std::string(kLegacyIndexError)},
        {"a sessions folder that is a link", [&](auto& h) {
             fs::create_directories(h.dir / "real");
             fs::create_directory_symlink(h.dir / "real", h.home / "sessions");
         }, std::string(kLegacyThroughLink)},
        {"config.toml missing", [&](auto& h) { fs::remove(h.home / "config.toml"); }, "No such file or directory"},
        {"config.toml a link", [&](auto& h) {
             write_file(h.dir / "config.toml", connected_config());
             fs::remove(h.home / "config.toml");
             fs::create_symlink(h.dir / "config.toml", h.home / "config.toml");
         }, std::string(kLegacyThroughLink)},
    };
    for (const auto& c : cases) {
        LegacyHome h;
        c.make(h);
        auto plan = scan_legacy_conversations(h.canonical(), legacy_context());
        const std::string got = plan ? std::to_string(plan->files.size()) + "/" + std::to_string(plan->rows.size())
                                     : plan.error().message();
        EXPECT_NE(got.find(c.expected), std::string::npos) << c.name << ": " << got;
        // The report's digest, made without the plan, says the same.
        auto digest = legacy_scan_digest(h.canonical(), legacy_context());
        if (plan) {
            ASSERT_TRUE(digest) << c.name << ": " << digest.error().message();
            EXPECT_EQ(*digest, digest_of(*plan, legacy_scan_token(*plan).value())) << c.name;
        } else {
            ASSERT_FALSE(digest) << c.name;
            EXPECT_EQ(digest.error(), plan.error()) << c.name;
        }
    }
    LegacyHome h;
    LegacyRepairContext other = legacy_context();
    other.site_id = "Morvane";
    EXPECT_EQ(refusal_of(scan_legacy_conversations(h.canonical(), other)), kLegacySiteUnknown);
    EXPECT_EQ(scan_legacy_repair(h.dir / "missing", legacy_context(), quiet_env()).error().code(), ErrorCode::IO);
    EXPECT_FALSE(fs::exists(h.dir / "missing"));
}

TEST(LegacyScan, TheTokenIsTheDigestOfTheCompactPlan) {
    // Heads of 20 KiB, as Codex writes them now: the plan's text runs to
    // megabytes and is digested as it is written.
    Legacy h;
    for (int n = 10; n < 110; ++n) {
        std::string head = legacy_head(rollout_id(n), n % 2 ? R"("model_provider":"openai")" : R"("model_provider":"OpenAI")");
        head.insert(head.size() - 3, ",\"base_instructions\":\"" + std::string(20000 + n, 'i') + "\"");
        h.rollout(n, head + later_line());
    }
    const Plan plan = plan_of(h);
    ASSERT_EQ(plan.files.size(), 102u);
    const std::string compact = legacy::plan_compact(plan).value();
    ASSERT_GT(compact.size(), std::size_t{4} << 20);
    EXPECT_EQ(legacy_scan_token(plan).value(), sha256_hex(compact));
    const LegacyScanDigest digest = legacy_scan_digest(h.canonical(), legacy_context()).value();
    EXPECT_EQ(digest, digest_of(plan, sha256_hex(compact)));
    EXPECT_EQ(digest.session_files, 102u);
    EXPECT_EQ(digest.catalog_rows, 4u);
    EXPECT_TRUE(digest.config_change);
    const Plan small = plan_of(Legacy());
    EXPECT_EQ(legacy_scan_token(small).value(), sha256_hex(legacy::plan_compact(small).value()));

    Plan foreign = plan;
    foreign.home = fs::path("/home/\xff");
    const auto token = legacy_scan_token(foreign);
    const auto text = legacy::plan_compact(foreign);
    ASSERT_FALSE(token);
    ASSERT_FALSE(text);
    EXPECT_EQ(token.error().code(), ErrorCode::INTERNAL);
    EXPECT_EQ(token.error().message(), text.error().message());
}

TEST(LegacyScan, NothingToMoveRefreshesOnlyAnEntryAlreadyOurs) {
    LegacyHome h;
    Plan plan = plan_of(h);
    EXPECT_EQ(plan.config_after, plan.config_before) << "no custom entry is made for nothing";
    write_file(h.home / "config.toml",
               connected_config("\n[model_providers.custom]\nname = \"Kavex legacy route: morvane\"\nbase_url = \"https://old.example/v1\"\n"));
    plan = plan_of(h);
    EXPECT_NE(plan.config_after, plan.config_before);
    const auto run = run_legacy_repair(h.home, legacy_context(), legacy_scan_token(plan).value(), quiet_env());
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status, "completed");
    EXPECT_EQ(read_file(h.home / "config.toml").find("old.example"), std::string::npos);
}

// Given no owner to record its write of config.toml, the repair and its undo
// change nothing: the file is never written past the connection's record.
TEST(LegacyScan, WithoutTheOwnersWriteNothingChanges) {
    LegacyHome h;
    // The repair's alias of the provider to bring up to date: a config.toml write.
    write_file(h.home / "config.toml",
               connected_config("\n[model_providers.custom]\nname = \"Kavex legacy route: morvane\"\nbase_url = \"https://old.example/v1\"\n"));
    const auto before = h.snapshot();
    const std::string token = legacy_token(h.home);
    for (const bool put_back_only : {false, true}) {
        LegacyRepairEnv env = quiet_env();
        if (put_back_only) env.put_back_config = nullptr;
        else env.write_config = nullptr;
        EXPECT_FALSE(run_legacy_repair(h.home, legacy_context(), token, env));
        EXPECT_FALSE(restore_legacy_repair(h.home, "morvane", "x", env));
        EXPECT_EQ(h.snapshot(), before);
        EXPECT_FALSE(fs::exists(h.home / "kavex_401_backups"));
    }
}

TEST(LegacyScan, TheHomeTheRealCodexWroteHasNothingToDo) {
    LegacyHome h;
    copy_codex_fixture(h.home);
    const auto before = h.snapshot();
    const auto report = scan_legacy_repair(h.home, legacy_context(), quiet_env()).value();
    EXPECT_FALSE(report.needs_repair);
    EXPECT_EQ(report.session_files + report.catalog_rows, 0u);
    EXPECT_FALSE(report.config_change);
    const auto run = run_legacy_repair(h.home, legacy_context(), report.scan_token, quiet_env()).value();
    EXPECT_EQ(run, (LegacyRepairResult{"already_repaired", 0, 0, false, 0, std::nullopt}));
    EXPECT_EQ(h.snapshot(), before);
    EXPECT_FALSE(fs::exists(h.home / "kavex_401_backups"));
}

// A migration of exactly the repair's rollouts and rows, planned from the store itself.
Result<migrate::Plan> migration_of(const LegacyHome& h, const Plan& plan) {
    migrate::MigrationParams params{h.home, "morvane", true, true};
    params.only_rollouts.emplace();
    params.only_threads.emplace();
    for (const auto& change : plan.files) params.only_rollouts->insert(change.path);
    for (const auto& row : plan.rows) params.only_threads->insert(row.keys.front().second);
    return migrate::build_migration_plan(params);
}

// The offsets the report tells are those the migration after the repair
// plans for exactly its rollouts and rows, refusals included; the scan plans
// them from the heads it read.
Result<std::uint64_t> migration_offsets(const LegacyHome& h) {
    const Plan plan = TRY(scan_legacy_conversations(h.canonical(), legacy_context()));
    return migrate::plan_outcome(TRY(migration_of(h, plan))).offset_cells;
}

TEST(LegacyScan, ReportsTheOffsetsTheMigrationAfterItMoves) {
    // A rollout of `id` whose head records `provider`, two later lines, and
    // one turn over those lines with its projection point: three offsets
    // behind the head.
    auto conversation = [](LegacyHome& h, int n, std::string_view id, std::string head) {
        const std::string first = later_line("one"), second = later_line("two");
        const fs::path rel = h.rollout(n, head + first + second);
        const std::string end = std::to_string(head.size() + first.size() + second.size());
        exec_sql(h.home / "thread_history_1.sqlite",
                 "CREATE TABLE IF NOT EXISTS thread_turns(thread_id TEXT, turn_id TEXT, rollout_ordinal INTEGER,"
                 " rollout_byte_offset INTEGER, rollout_end_ordinal INTEGER, rollout_end_byte_offset INTEGER);"
                 "CREATE TABLE IF NOT EXISTS thread_history_projection_state(thread_id TEXT PRIMARY KEY,"
                 " next_rollout_byte_offset INTEGER, next_rollout_ordinal INTEGER);"
                 "INSERT INTO thread_turns VALUES('" + std::string(id) + "','t" + std::to_string(n) + "',1," +
                     std::to_string(head.size()) + ",2," + end + ");"
                 "INSERT OR REPLACE INTO thread_history_projection_state VALUES('" + std::string(id) + "'," + end + ",3);");
        return rel;
    };
    auto thread_row = [](LegacyHome& h, std::string_view id, const fs::path& rel, std::string_view provider) {
        h.index("state_5.sqlite", "INSERT INTO threads VALUES('" + std::string(id) + "','" + (h.home / rel).string() +
                                      "','" + std::string(provider) + "','local');");
    };
    const std::string a = rollout_id(1), b = rollout_id(2), c = rollout_id(3);
    struct Case {
        const char* name;
        std::function<void(LegacyHome&)> make;
        std::string expected;  // the offsets, or the refusal
    };
    const std::vector<Case> cases{
        {"two moving threads and one that stays", [&](auto& h) {
             thread_row(h, a, conversation(h, 1, a, legacy_head(a)), "openai");
             thread_row(h, b, conversation(h, 2, b, legacy_head(b, R"("model_provider" : "OpenAI")", "\r\n")), "OpenAI");
             thread_row(h, c, conversation(h, 3, c, legacy_head(c, R"("model_provider":"morvane")")), "morvane");
         }, "6"},
        {"a head that names no thread, owned by the row that names its file", [&](auto& h) {
             const std::string head =
                 R"({"timestamp":"2025-06-01T08:00:00.000Z","type":"session_meta","payload":{"cwd":"/w","model_provider":"openai"}})" "\n";
             thread_row(h, a, conversation(h, 1, a, head), "openai");
         }, "3"},
        {"a thread with two moving rollouts, its row naming one", [&](auto& h) {
             const fs::path named = conversation(h, 1, a, legacy_head(a));
             h.rollout(2, legacy_head(a, R"("model_provider":  "openai")") + later_line());
             thread_row(h, a, named, "openai");
         }, "3"},
        {"a thread with two moving rollouts of other lengths, no row naming one", [&](auto& h) {
             conversation(h, 1, a, legacy_head(a));
             h.rollout(2, legacy_head(a, R"("model_provider":  "openai")") + later_line());
         }, std::string(migrate::kOffsetsAmbiguousFile)},
        {"an offset inside the head", [&](auto& h) {
             thread_row(h, a, conversation(h, 1, a, legacy_head(a)), "openai");
             exec_sql(h.home / "thread_history_1.sqlite", "UPDATE thread_turns SET rollout_byte_offset=5");
         }, std::string(migrate::kOffsetOutsideBody)},
        {"the head names another provider field too", [&](auto& h) {
             conversation(h, 1, a, legacy_head(a, R"("model_provider":"openai","x":{"model_provider":"other"})"));
         }, std::string(migrate::kPlanProviderAmbiguous)},
        {"rows that move without a head", [&](auto& h) {
             thread_row(h, a, "sessions/gone.jsonl", "openai");
             conversation(h, 1, a, legacy_head(a, R"("model_provider":"morvane")"));
         }, "0"},
    };
    for (const auto& c : cases) {
        LegacyHome h;
        c.make(h);
        const auto report = scan_legacy_repair(h.home, legacy_context(), quiet_env());
        const std::string got = report ? std::to_string(report->offsets_changed) : std::string(report.error().message());
        EXPECT_EQ(got, c.expected) << c.name;
        const auto expected = migration_offsets(h);
        EXPECT_EQ(got, expected ? std::to_string(*expected) : std::string(expected.error().message())) << c.name;
    }
}

TEST(LegacyRun, TheHomeCodexWroteOnALegacyProviderMovesTheOffsetsItsScanTold) {
    LegacyHome h;
    copy_codex_fixture(h.home);
    for (const auto& entry : fs::recursive_directory_iterator(h.home)) {
        if (entry.path().extension() != ".jsonl") continue;
        std::string text = read_file(entry.path());
        const std::size_t at = text.find("\"model_provider\":\"fake\"");
        ASSERT_LT(at, text.find('\n')) << entry.path();
        write_file(entry.path(), text.replace(at, 23, "\"model_provider\":\"openai\""));
    }
    exec_sql(h.home / "state_5.sqlite", "UPDATE threads SET model_provider='openai'");
    const auto report = scan_legacy_repair(h.home, legacy_context(), quiet_env()).value();
    EXPECT_EQ(report.session_files, 3u);
    EXPECT_GT(report.offsets_changed, 0u);
    EXPECT_EQ(report.offsets_changed, migration_offsets(h).value());
    const Plan repaired = plan_of(h);
    const auto run = run_legacy_repair(h.home, legacy_context(), report.scan_token, quiet_env());
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->offsets_changed, report.offsets_changed);

    // The move on, planned from the heads the run read, is the plan a
    // migration of those threads makes from the store itself.
    const auto journal = journal_at(h.backups() / *run->backup_id);
    ASSERT_TRUE(journal.migration_backup);
    const auto moved = migrate::load_migration_journal(h.canonical(), *journal.migration_backup).value().second.plan;
    ASSERT_TRUE(migrate::restore_migration_backup(h.home, *journal.migration_backup, quiet_env()));
    EXPECT_EQ(migration_of(h, repaired).value(), moved);
    EXPECT_EQ(moved.files.size(), 3u);
}

// --- the run and the restore -----------------------------------------------------

TEST(LegacyRun, CompletesOnTheVerifiedProviderAndRestoresByIdOnce) {
    Legacy h;
    const auto before = h.snapshot();
    const Plan plan = plan_of(h);
    const auto result = run_legacy_repair(h.home, legacy_context(), legacy_token(h.home), quiet_env());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->status, "completed");
    EXPECT_EQ(result->session_files, 2u);
    EXPECT_EQ(result->catalog_rows, 4u);
    EXPECT_TRUE(result->config_change);
    ASSERT_TRUE(result->backup_id);

    // Each rollout: only its provider value changed, to the one Codex runs
    // with (the heads and rows today's Codex lists and resumes a thread by).
    for (const auto& change : plan.files) {
        const std::string was = before.at(change.path.string());
        EXPECT_EQ(std::string(was).replace(change.offset, 6, "morvane"), read_file(h.home / change.path));
    }
    EXPECT_EQ(index_rows(h.home / "sqlite/b.db"), "threads:" + rollout_id(2) + "|p2|morvane|;local_thread_catalog:");
    EXPECT_NE(index_rows(h.home / "state_5.sqlite").find(rollout_id(1) + "|p1|morvane|local"), std::string::npos);
    EXPECT_NE(index_rows(h.home / "state_5.sqlite").find(rollout_id(4) + "|p4|openai|remote"), std::string::npos);
    EXPECT_EQ(read_file(h.home / "config.toml"), base64_decode(plan.config_after).value());
    // It holds the relay key, twice now: the owner's alone.
    EXPECT_EQ(fs::status(h.home / "config.toml").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(scan_legacy_repair(h.home, legacy_context(), quiet_env())->needs_repair);

    // The backup: private, complete, in the order of the databases' names.
    const fs::path folder = h.backups() / *result->backup_id;
    const Journal journal = journal_at(folder);
    EXPECT_EQ(journal.status, "completed");
    EXPECT_EQ(journal.plan, plan);
    // The move on from "custom" has a backup of its own, which the restore takes first.
    ASSERT_TRUE(journal.migration_backup);
    EXPECT_TRUE(fs::exists(h.home / "provider_migration_backups" / "morvane" / *journal.migration_backup / "meta.json"));
    EXPECT_EQ(read_file(folder / "config.toml.before"), connected_config());
    EXPECT_EQ(index_rows(folder / "catalog-0.sqlite"), "threads:" + rollout_id(2) + "|p2|openai|;local_thread_catalog:");
    EXPECT_EQ(index_rows(folder / "catalog-1.sqlite"), before.at("state_5.sqlite"));
    for (const char* f : {"journal.json", "config.toml.before", "catalog-0.sqlite"})
        EXPECT_EQ(fs::status(folder / f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    const auto listed = scan_legacy_repair(h.home, legacy_context(), quiet_env())->backups;
    EXPECT_EQ(listed, (std::vector<LegacyBackup>{LegacyBackup{*result->backup_id, journal.created_at, "completed"}}));

    const auto restored = restore_legacy_repair(h.home, "morvane", *result->backup_id, quiet_env());
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(*restored, (LegacyRepairResult{"restored", 2, 4, true, 0, result->backup_id}));
    EXPECT_EQ(h.snapshot(), before);
    // The second time is only reported: config.toml is not even read.
    fs::remove(h.home / "config.toml");
    EXPECT_EQ(restore_legacy_repair(h.home, "morvane", *result->backup_id, quiet_env()).value(), *restored);
}

// A failure while the plan is applied ends in the automatic restore, or, when
// that cannot run, in "rollback_failed" with the recovery asked of the user.
TEST(LegacyRun, AFailureInTheMiddleIsRestoredOrLeftForRecovery) {
    struct Case {
        const char* name;
        std::string_view at;  // the step before which it happens
        std::function<void(Legacy&, bool& codex)> act;
        std::string_view expected;
        bool recovery_required;
    };
    const std::vector<Case> cases{
        {"a row deleted before the indexes were locked", "index lock",
         [](Legacy& h, bool&) { exec_sql(h.home / "state_5.sqlite", "DELETE FROM local_thread_catalog"); },
         kLegacyChangedWhileBackingUp, false},
        {"a rollout grown after the rescan", "head",
         [](Legacy& h, bool&) { write_file(h.home / h.rollouts[0], read_file(h.home / h.rollouts[0]) + later_line()); },
         kLegacyHeadChanged, false},
        {"config.toml edited", "config",
         [](Legacy& h, bool&) { write_file(h.home / "config.toml", connected_config("# mine\n")); },
         kLegacyConfigChanged, false},
        {"Codex started", "index", [](Legacy&, bool& codex) { codex = true; }, kLegacyCodexRunning, true},
        // Nothing would take the threads home: none moves.
        {"the record of where the threads came from cannot be written", "thread origins",
         [](Legacy& h, bool&) { fs::create_directories(h.home / std::string(migrate::kThreadOriginsName) / "in-the-way"); },
         kLegacyOriginsUnwritten, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Legacy h;
        const auto before = h.snapshot();
        bool codex = false;
        bool acted = false;
        LegacyRepairEnv env = quiet_env();
        env.processes = [&codex] {
            return codex ? std::vector<platform::ProcessEntry>{{4120, "codex"}}
                         : std::vector<platform::ProcessEntry>();
        };
        env.before_step = [&](std::string_view step) {
            if (step == c.at && !acted) {
                acted = true;
                c.act(h, codex);
            }
        };
        const auto run = run_legacy_repair(h.home, legacy_context(), legacy_token(h.home), env);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message(), c.expected);
        const auto* id = run.error().param("backup_id");
        ASSERT_TRUE(id && id->is_string());
        EXPECT_EQ(*run.error().param("recovery_required"), json::Value(c.recovery_required));
        const Journal journal = journal_at(h.backups() / std::string(id->as_str()));
        EXPECT_EQ(journal.status, c.recovery_required ? "rollback_failed" : "restored");
        if (c.recovery_required) {
            EXPECT_NE(h.snapshot(), before);
            codex = false;
            ASSERT_TRUE(restore_legacy_repair(h.home, "morvane", std::string(id->as_str()), env));
            EXPECT_EQ(h.snapshot(), before);
        } else {
            // Everything of ours went back; what the user did stays.
            for (const auto& [name, bytes] : h.snapshot()) {
                EXPECT_EQ(bytes.find("custom"), std::string::npos) << name;
                if (name.ends_with(".sqlite") || name.ends_with(".db")) {
                    EXPECT_EQ(bytes.find("|morvane|"), std::string::npos) << name;
                }
            }
        }
        if (c.at == "config") {
            EXPECT_EQ(read_file(h.home / "config.toml"), connected_config("# mine\n"));
        }
    }
}

TEST(LegacyRun, RefusalsBeforeAnythingIsWritten) {
    Legacy h;
    const auto before = h.snapshot();
    const std::string token = legacy_token(h.home);
    LegacyRepairEnv running = quiet_env();
    running.processes = [] { return std::vector<platform::ProcessEntry>{{12, "Codex.exe"}, {7, "codex"}}; };
    // A scan while Codex runs lists it; a run or restore refuses before the lock.
    EXPECT_EQ(scan_legacy_repair(h.home, legacy_context(), running)->running_processes,
              (std::vector<std::string>{"Codex.exe (PID 12)", "codex (PID 7)"}));
    const auto refused = run_legacy_repair(h.home, legacy_context(), token, running);
    EXPECT_EQ(refused.error().code(), ErrorCode::CODEX_RUNNING);
    EXPECT_EQ(refused.error().message(), kLegacyCodexRunning);
    EXPECT_EQ(json::compact_text(*refused.error().param("processes")), R"x(["Codex.exe (PID 12)","codex (PID 7)"])x");
    EXPECT_EQ(restore_legacy_repair(h.home, "morvane", "x", running).error().code(), ErrorCode::CODEX_RUNNING);
    EXPECT_FALSE(fs::exists(h.home / ".kavex-401-repair.lock"));
    {
        // Another repair holds the lock: refused at once.
        const auto held = acquire_repair_lock(h.canonical()).value();
        EXPECT_EQ(refusal_of(run_legacy_repair(h.home, legacy_context(), token, quiet_env())), kLegacyLockBusy);
        EXPECT_EQ(refusal_of(restore_legacy_repair(h.home, "morvane", "x", quiet_env())), kLegacyLockBusy);
    }
    EXPECT_EQ(refusal_of(run_legacy_repair(h.home, legacy_context(), token + "0", quiet_env())), kLegacyTokenStale);
    write_file(h.home / "config.toml", connected_config("# edited after the scan\n"));
    EXPECT_EQ(refusal_of(run_legacy_repair(h.home, legacy_context(), token, quiet_env())), kLegacyTokenStale);
    write_file(h.home / "config.toml", connected_config());
    // A folder with the new backup's name: the I/O error of making it.
    ManualClock clock(parse_rfc3339("2026-03-14T08:15:30.123456789Z")->instant);
    LegacyRepairEnv fixed = quiet_env();
    fixed.clock = &clock;
    fixed.pid = 4120;
    EXPECT_EQ(new_legacy_backup_id(clock.now(), 4120), "20260314T081530123456789-4120");
    fs::create_directories(h.backups() / "20260314T081530123456789-4120");
    EXPECT_EQ(run_legacy_repair(h.home, legacy_context(), token, fixed).error().code(), ErrorCode::IO);
    EXPECT_EQ(h.snapshot(), before);
    EXPECT_TRUE(fs::is_empty(h.backups() / "20260314T081530123456789-4120"));
    EXPECT_EQ(std::distance(fs::directory_iterator(h.backups()), fs::directory_iterator()), 1);
}

// Another writer holds an index: the run stops before the first head changes,
// so the restore it ends in has nothing to put back.
TEST(LegacyRun, AnIndexAnotherWriterHoldsStopsTheRunBeforeAnyHeadChanges) {
    Legacy h;
    const auto before = h.snapshot();
    const std::string token = legacy_token(h.home);
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((h.home / "state_5.sqlite").c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto run = run_legacy_repair(h.home, legacy_context(), token, quiet_env());
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), kLegacyIndexError);
    EXPECT_EQ(*run.error().param("recovery_required"), json::Value(false));
    EXPECT_EQ(h.snapshot(), before);
    EXPECT_EQ(journal_at(h.backups() / std::string(run.error().param("backup_id")->as_str())).status, "restored");
    // Once the writer is done, the same scan runs.
    EXPECT_TRUE(run_legacy_repair(h.home, legacy_context(), token, quiet_env()));
}

// A writer killed inside its transaction left an index no read-only scan can
// read: the scan rolls it back when Codex is not running (the writer it would
// be), and says so when it is; the rows are the ones before that write.
TEST(LegacyScan, AnIndexAKilledWriterLeftIsRolledBackUnderTheGuard) {
    Legacy h;
    kavex::test::leave_interrupted_write(h.home / "state_5.sqlite", "UPDATE threads SET model_provider = 'half';");
    LegacyRepairEnv running = quiet_env();
    running.processes = [] { return std::vector<platform::ProcessEntry>{{7, "codex"}}; };
    const auto refused = scan_legacy_repair(h.home, legacy_context(), running);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::CODEX_RUNNING);
    EXPECT_TRUE(fs::exists(h.home / "state_5.sqlite-journal"));
    // Read alone, the index says what is wrong with it.
    auto read_only = open_codex_index(h.canonical(), h.canonical() / "state_5.sqlite", false);
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error().message(), migrate::kIndexWriteInterrupted);

    const auto report = scan_legacy_repair(h.home, legacy_context(), quiet_env());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->catalog_rows, 4u);
    EXPECT_EQ(index_rows(h.home / "state_5.sqlite").find("half"), std::string::npos);
    const auto run = run_legacy_repair(h.home, legacy_context(), report->scan_token, quiet_env());
    ASSERT_TRUE(run) << run.error().message();

    // The restore meets the same after a killed write, and rolls it back too.
    kavex::test::leave_interrupted_write(h.home / "sqlite/b.db", "UPDATE threads SET model_provider = 'half';");
    const auto restored = restore_legacy_repair(h.home, "morvane", *run->backup_id, quiet_env());
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(index_rows(h.home / "sqlite/b.db"), "threads:" + rollout_id(2) + "|p2|openai|;local_thread_catalog:");
}

// A journal too large to be read back could not undo the repair: refused
// before anything of Codex is touched.
TEST(LegacyRun, APlanWhoseJournalCouldNotBeReadBackIsRefused) {
    LegacyHome h;
    Plan plan;
    plan.home = h.canonical();
    plan.site_id = "morvane";
    plan.config_before = base64_encode(connected_config());
    plan.config_after = plan.config_before;
    std::string head = legacy_head(rollout_id(1));
    head.insert(head.size() - 3, ",\"pad\":\"" + std::string(4194304 - head.size() - 9, 'x') + "\"");
    const std::size_t offset = head.find("openai");
    std::string edited = head;
    edited.replace(offset, 6, "custom");
    for (int n = 0; n < 7; ++n)
        plan.files.push_back({fs::path("sessions") / rollout_name(n), base64_encode(head), base64_encode(edited),
                              head.size(), offset});
    const auto refused = execute_legacy_repair(plan.home, legacy_context(), plan, [] { return Status{}; }, quiet_env());
    EXPECT_EQ(refusal_of(refused), kLegacyJournalTooLargeToWrite);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(h.backups()), fs::recursive_directory_iterator()), 1);
}

TEST(LegacyRun, TheContextPrintsWithoutItsKey) {
    std::ostringstream out;
    out << legacy_context();
    EXPECT_EQ(out.str(), "{site_id: morvane, provider: morvane, endpoint: https://www.morvane.example, api_key: <redacted>}");
}

TEST(LegacyRestore, RefusesWhatChangedSinceTheRepairAndAcceptsWhatCodexDropped) {
    struct Case {
        const char* name;
        std::function<void(Legacy&)> change;
        std::string_view expected;  // empty: restored
    };
    const std::vector<Case> cases{
        {"the custom URL replaced", [](Legacy& h) {
             std::string text = read_file(h.home / "config.toml");
             const auto at = text.rfind("https://www.morvane.example/v1");
             write_file(h.home / "config.toml", text.replace(at, 30, "https://www.morvane.example/v2"));
         }, kLegacyRestoreConfigEdited},
        {"a provider set to a third value", [](Legacy& h) {
             exec_sql(h.home / "sqlite/b.db", "UPDATE threads SET model_provider='mine'");
         }, migrate::kCellChangedSincePreview},
        {"a head rewritten", [](Legacy& h) {
             std::string text = read_file(h.home / h.rollouts[1]);
             write_file(h.home / h.rollouts[1], text.replace(text.find("0.20.0"), 6, "0.21.0"));
         }, migrate::kHeadChangedSinceMigration},
        {"a row Codex deleted", [](Legacy& h) { exec_sql(h.home / "sqlite/b.db", "DELETE FROM threads"); }, ""},
        {"a rollout that grew", [](Legacy& h) {
             write_file(h.home / h.rollouts[0], read_file(h.home / h.rollouts[0]) + later_line("more"));
         }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Legacy h;
        const auto result = run_legacy_repair(h.home, legacy_context(), legacy_token(h.home), quiet_env());
        ASSERT_TRUE(result) << result.error().message();
        c.change(h);
        const auto changed = h.snapshot();
        const auto restored = restore_legacy_repair(h.home, "morvane", *result->backup_id, quiet_env());
        if (c.expected.empty()) {
            ASSERT_TRUE(restored) << restored.error().message();
            EXPECT_EQ(read_file(h.home / "config.toml"), connected_config());
        } else {
            EXPECT_EQ(refusal_of(restored), c.expected);
            EXPECT_EQ(h.snapshot(), changed) << "a refused restore changes nothing";
            EXPECT_EQ(journal_at(h.backups() / *result->backup_id).status, "completed");
        }
    }
}

// The threads the repair moved on come home with every way back: the move
// back of the conversations (each head byte for byte, each row as it was),
// after which the restore finds nothing left to take back; or a disconnect
// alone, which gives config.toml back without the repair's entry, after
// which the restore still takes them home and leaves config.toml alone.
TEST(LegacyRestore, EveryWayBackTakesTheRepairedThreadsHome) {
    const std::string own_config = "model = \"o3\"\n";
    for (bool moved_back : {true, false}) {
        SCOPED_TRACE(moved_back ? "moved back, then disconnected" : "disconnected alone");
        Legacy h;
        auto before = h.snapshot();
        before["config.toml"] = own_config;
        const auto result = run_legacy_repair(h.home, legacy_context(), legacy_token(h.home), quiet_env());
        ASSERT_TRUE(result) << result.error().message();
        const auto offered = migrate::summarize_move_back(h.canonical());
        ASSERT_TRUE(offered) << offered.error().message();
        EXPECT_EQ(offered->threads, 2u);
        EXPECT_EQ(offered->by_provider, (std::map<std::string, std::uint64_t>{{"openai", 2}}));
        auto now = [&] {
            auto shot = h.snapshot();
            shot.erase(std::string(migrate::kTransitionLockName));
            return shot;
        };

        if (moved_back) {
            migrate::TransitionEnv env;
            env.processes = [] { return std::vector<platform::ProcessEntry>(); };
            env.codex_home = [&] { return h.home; };
            const auto back = migrate::move_conversations_back(env);
            ASSERT_TRUE(back) << back.error().message();
            EXPECT_EQ(back->threads_recovered, 2u);
            EXPECT_EQ(back->issue_count, 0u);
        }
        write_file(h.home / "config.toml", own_config);
        if (moved_back) {
            EXPECT_EQ(now(), before);
        }
        const auto restored = restore_legacy_repair(h.home, "morvane", *result->backup_id, quiet_env());
        ASSERT_TRUE(restored) << restored.error().message();
        EXPECT_EQ(restored->status, "restored");
        EXPECT_EQ(now(), before);
        EXPECT_EQ(migrate::summarize_move_back(h.canonical())->threads, 0u);
    }
}

// A thread a move of this program put on "openai" (the official move) is the
// user's, with its way back recorded: the scan takes neither its head nor
// its rows, the repair leaves it and its record as they are, and the restore
// of the repair gives the record of what it moved back as it was.
TEST(LegacyScan, ThreadsAMoveOfOursPutOnOpenaiAreNotTaken) {
    Legacy h;
    migrate::ThreadOrigin official;
    official.thread = rollout_id(1);
    official.provider = "fake";
    official.moved_to = "openai";
    official.earlier = migrate::EarlierMove{"morvane", std::nullopt, {}};
    migrate::ThreadOrigin stale = official;  // a record of a move the thread is no longer where it put it
    stale.thread = rollout_id(2);
    stale.moved_to = "morvane-old";
    stale.earlier.reset();
    ASSERT_TRUE(migrate::write_thread_origins(h.canonical(), {migrate::kThreadOriginsFormat, {official, stale}}));

    const Plan plan = plan_of(h);
    ASSERT_EQ(plan.files.size(), 1u);
    EXPECT_EQ(plan.files[0].path.filename(), h.rollouts[1].filename());
    for (const legacy::RowChange& row : plan.rows) EXPECT_EQ(row.keys.front().second, rollout_id(2));
    EXPECT_EQ(plan.rows.size(), 2u);
    const std::string untouched = read_file(h.rollouts[0]);

    const auto result = run_legacy_repair(h.home, legacy_context(), legacy_token(h.home), quiet_env());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(h.rollouts[0]), untouched);
    auto recorded = migrate::origins_by_thread(migrate::read_thread_origins(h.canonical()).value());
    EXPECT_EQ(recorded.at(rollout_id(1)), official);
    EXPECT_EQ(recorded.at(rollout_id(2)).provider, "openai");
    EXPECT_EQ(recorded.at(rollout_id(2)).moved_to, "morvane");

    const auto restored = restore_legacy_repair(h.home, "morvane", *result->backup_id, quiet_env());
    ASSERT_TRUE(restored) << restored.error().message();
    recorded = migrate::origins_by_thread(migrate::read_thread_origins(h.canonical()).value());
    EXPECT_EQ(recorded, (std::map<std::string, migrate::ThreadOrigin>{{rollout_id(1), official}}));
}

// --- the journal ----------------------------------------------------------------

TEST(LegacyJournal, TheFormThatIsWrittenAndRead) {
    Journal journal;
    journal.created_at = "2026-03-14T08:15:30.123+00:00";
    journal.status = "prepared";
    journal.plan.home = "/h";
    journal.plan.site_id = "morvane";
    journal.plan.config_before = journal.plan.config_after = base64_encode("a = 1\n");
    journal.plan.rows.push_back({"state_5.sqlite", "threads", {{"id", "t"}}, "openai"});
    const std::string text = legacy::journal_text(journal).value();
    EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"created_at\": \"2026-03-14T08:15:30.123+00:00\",\n  \"status\": \"prepared\",\n"
                    "  \"plan\": {\n    \"home\": \"/h\",\n    \"site_id\": \"morvane\",\n    \"config_before\": \"YSA9IDEK\",\n"
                    "    \"config_after\": \"YSA9IDEK\",\n    \"auth_hash\": null,\n    \"files\": [],\n    \"rows\": [\n"
                    "      {\n        \"db\": \"state_5.sqlite\",\n        \"table\": \"threads\",\n        \"keys\": [\n"
                    "          [\n            \"id\",\n            \"t\"\n          ]\n        ],\n        \"old\": \"openai\"\n"
                    "      }\n    ]\n  }\n}");
    EXPECT_EQ(legacy::read_journal(text).value(), journal);
    EXPECT_EQ(legacy::plan_compact(journal.plan).value(),
              R"({"home":"/h","site_id":"morvane","config_before":"YSA9IDEK","config_after":"YSA9IDEK","auth_hash":null,"files":[],"rows":[{"db":"state_5.sqlite","table":"threads","keys":[["id","t"]],"old":"openai"}]})");
    // Other orders, unknown members and the array form read the same.
    EXPECT_EQ(legacy::read_journal(R"({"plan":{"rows":[["state_5.sqlite","threads",[["id","t"]],"openai"]],"files":[],)"
                                   R"("home":"/h","site_id":"morvane","config_before":"YSA9IDEK","config_after":"YSA9IDEK",)"
                                   R"("x":[1]},"status":"prepared","created_at":"2026-03-14T08:15:30.123+00:00","version":1})")
                  .value(),
              journal);
    const char* refused[] = {
        "\xEF\xBB\xBF{}",
        R"({"version":-1,"created_at":"","status":"","plan":["/h","m","","",null,[],[]]})",
        R"({"version":1.0,"created_at":"","status":"","plan":["/h","m","","",null,[],[]]})",
        R"({"version":1,"created_at":"","status":"","plan":["/h","m","","",[],[]]})",
        R"({"version":1,"version":1,"created_at":"","status":"","plan":["/h","m","","",null,[],[]]})",
        R"({"version":1,"created_at":"","status":"","plan":["/h","m","","",null,[],[["d","threads",[["id"]],"openai"]]]})",
        R"({"version":1,"created_at":"","status":"","plan":["/h","m","","",null,[],[["d","threads",[["id","t",1]],"openai"]]]})",
        R"({"version":1,"created_at":"","status":"","plan":["/h","m","","",null,[],[["d","threads",[["id","t"]],null]]]})",
        R"({"version":1,"created_at":"","status":"","plan":["/h","m","","",null,[],[]]} x)",
    };
    for (const char* t : refused) EXPECT_FALSE(legacy::read_journal(t)) << t;
    EXPECT_TRUE(legacy::read_journal(R"({"version":2,"created_at":"","status":"","plan":["/h","m","","",null,[],[]]})"));
}

// Journals edited by hand: each is refused with its own sentence, and not listed.
TEST(LegacyJournal, OnlyAHarmlessJournalIsTrusted) {
    Legacy h;
    const auto result = run_legacy_repair(h.home, legacy_context(), legacy_token(h.home), quiet_env());
    ASSERT_TRUE(result) << result.error().message();
    const fs::path folder = h.backups() / *result->backup_id;
    const Journal good = journal_at(folder);
    auto with = [&](const std::function<void(Journal&)>& edit) {
        Journal j = good;
        edit(j);
        return j;
    };
    auto config_after = [&](const std::string& text) {
        return [text](Journal& j) { j.plan.config_after = base64_encode(text); };
    };
    const std::string after = base64_decode(good.plan.config_after).value();
    struct Case {
        const char* name;
        Journal journal;
        std::string_view expected;
    };
    const std::vector<Case> cases{
        {"another home", with([](Journal& j) { j.plan.home = "/elsewhere"; }), kLegacyBackupForeign},
        {"the other site", with([](Journal& j) { j.plan.site_id = "veskapi"; }), kLegacyBackupForeign},
        {"an unknown status", with([](Journal& j) { j.status = "done"; }), kLegacyBackupForeign},
        {"version 2", with([](Journal& j) { j.version = 2; }), kLegacyBackupForeign},
        {"a target outside the histories", with([](Journal& j) { j.plan.files[0].path = "config.jsonl"; }),
         kLegacyBackupSessionTarget},
        {"a target above the home", with([](Journal& j) { j.plan.files[0].path = "sessions/../../x.jsonl"; }),
         kLegacyPathInvalid},
        {"a marker elsewhere", with([](Journal& j) { j.plan.files[0].offset += 1; }), kLegacyBackupMarkerPlace},
        {"one more byte changed", with([](Journal& j) {
             std::string head = base64_decode(j.plan.files[0].new_head).value();
             head[1] = 'X';
             j.plan.files[0].new_head = base64_encode(head);
         }), kLegacyBackupHeadChange},
        {"padding that is not canonical", with([](Journal& j) { j.plan.files[0].old_head += "=="; }),
         kLegacyBackupMalformed},
        {"an index of another home", with([](Journal& j) { j.plan.rows[0].db = "sqlite/c.db"; }), kLegacyBackupForeignIndex},
        {"another table", with([](Journal& j) { j.plan.rows[0].table = "sqlite_master"; }), kLegacyTableInvalid},
        {"another key column", with([](Journal& j) { j.plan.rows[0].keys[0].first = "rowid"; }), kLegacyKeysInvalid},
        {"another host", with([](Journal& j) { j.plan.rows[1].keys[1].second = "laptop"; }), kLegacyKeysInvalid},
        {"config not UTF-8", with(config_after("\xFF")), kLegacyBackupConfigEncoding},
        {"config not TOML", with(config_after("[x")), kLegacyBackupConfigInvalid},
        {"the model changed too", with(config_after(std::string(after).replace(after.find("gpt-6-astra"), 11, "gpt-7"))),
         kLegacyBackupConfigChange},
        {"only re-indented with a comment", with(config_after("# note\n" + after)), ""},
        {"a migration that is not one of ours", with([](Journal& j) { j.migration_backup = "20260101-1"; }),
         kLegacyBackupMigrationInvalid},
        {"a migration named outside its folder", with([](Journal& j) { j.migration_backup = "migration-../x"; }),
         kLegacyBackupMigrationInvalid},
        {"an older release's, whose threads stayed on custom", with([](Journal& j) { j.migration_backup.reset(); }), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal_of(validate_legacy_journal(h.canonical(), "morvane", c.journal)), c.expected);
        ASSERT_TRUE(write_legacy_journal(folder, c.journal));
        const auto listed = list_legacy_backups(h.canonical(), "morvane").value();
        EXPECT_EQ(listed.size(), c.expected.empty() ? 1u : 0u);
    }
    for (const char* id : {"a.b", "a/b", ""}) EXPECT_EQ(refusal_of(legacy_backup_dir(h.canonical(), "morvane", id)), kLegacyBackupIdInvalid);
    EXPECT_EQ(refusal_of(legacy_backup_dir(h.canonical(), "morvane", std::string(81, 'a'))), kLegacyBackupIdInvalid);
    EXPECT_TRUE(legacy_backup_dir(h.canonical(), "morvane", std::string(80, 'a')));
    EXPECT_EQ(refusal_of(legacy_backup_dir(h.canonical(), "other", "a")), kLegacySiteUnknown);
    // Newest first; an unreadable journal is left out without an error.
    write_legacy_journal(folder, good).value();
    for (const char* id : {"20991231T000000000000000-1", "20000101T000000000000000-1"}) {
        fs::create_directories(h.backups() / id);
        fs::copy_file(folder / "journal.json", h.backups() / id / "journal.json");
    }
    write_file(h.backups() / "20990101T000000000000000-1" / "journal.json", "{");
    std::vector<std::string> ids;
    const auto backups = list_legacy_backups(h.canonical(), "morvane").value();
    for (const auto& b : backups) ids.push_back(b.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"20991231T000000000000000-1", *result->backup_id, "20000101T000000000000000-1"}));
    EXPECT_TRUE(list_legacy_backups(h.canonical(), "veskapi").value().empty());
}

// --- a real child killed at every write --------------------------------------------

// Two conversations and their rows in one index: every kind of write, few of each.
struct Small : LegacyHome {
    Small() {
        rollout(1, legacy_head(rollout_id(1), R"("model_provider":"openai")", "\r\n") + later_line());
        rollout(2, legacy_head(rollout_id(2), R"("model_provider":"OpenAI")") + later_line(), false, "archived_sessions");
        index("state_5.sqlite", "INSERT INTO threads VALUES('" + rollout_id(1) + "','p1','openai','local');"
                                "INSERT INTO local_thread_catalog VALUES('" + rollout_id(2) + "','','OpenAI');");
    }
};

// Every journal of the site's backups, by id.
std::map<std::string, std::string> journal_statuses(const LegacyHome& h) {
    std::map<std::string, std::string> out;
    if (fs::exists(h.backups()))
        for (const auto& entry : fs::directory_iterator(h.backups()))
            if (fs::exists(entry.path() / "journal.json"))
                out[entry.path().filename().string()] = journal_at(entry.path()).status;
    return out;
}

using Snapshot = std::map<std::string, std::string>;

// A real child runs the repair ("legacy-run"), or the restore of one made
// here ("legacy-restore"), on a fresh home and is killed before its first
// step, its second, ... until it finishes; `after` then gets each home as the
// kill left it, what the home held before the repair, and whether the child
// finished. The steps it took.
int kill_at_every_step(std::string_view mode, const std::function<void(Small&, const Snapshot&, bool)>& after) {
    bool finished = false;
    int step = 1;
    for (; !finished && step < 60; ++step) {
        SCOPED_TRACE(std::string(mode) + " killed at step " + std::to_string(step));
        Small h;
        const auto before = h.snapshot();
        if (mode == "legacy-restore") {
            EXPECT_TRUE(run_legacy_repair(h.home, legacy_context(), legacy_token(h.home), quiet_env()));
        }
        finished = kavex::test::run_killable_helper(
            {kavex::test::built(KAVEX_REPAIR_CRASH_HELPER), std::string(mode), h.home.string(), std::to_string(step)},
            std::string(mode) + " at step " + std::to_string(step));
        after(h, before, finished);
    }
    EXPECT_TRUE(finished) << mode;
    return step;
}

TEST(LegacyKilled, AtEveryWriteTheRestoreReturnsEveryByte) {
    for (const char* mode : {"legacy-run", "legacy-restore"}) {
        int undone = 0;  // kills after which a restore had something to put back
        const int steps = kill_at_every_step(mode, [&](Small& h, const Snapshot& before, bool) {
            // Whatever the kill left, the restore of its backup (if it has
            // one yet) gives every byte and row back.
            for (const auto& [id, status] : journal_statuses(h)) {
                if (h.snapshot() != before) ++undone;
                const auto restored = restore_legacy_repair(h.home, "morvane", id, quiet_env());
                ASSERT_TRUE(restored) << restored.error().message();
            }
            EXPECT_EQ(h.snapshot(), before);
        });
        EXPECT_GT(undone, 3) << mode;
        EXPECT_GT(steps, 8) << mode;
    }
}

// What a repair leaves, without the record of where the threads came from
// (which says when they moved).
Snapshot without_origins(Snapshot shot) {
    shot.erase(std::string(migrate::kThreadOriginsName));
    return shot;
}

// Whatever a kill of a run or of its restore left, the next start leaves no
// journal "prepared": the repair is whole, or taken back byte for byte (a
// restore finished); never a conversation on "custom". The repair run after
// that puts every conversation on the verified provider.
TEST(LegacyKilled, TheNextStartTakesBackWhatAKillLeftAndTheRepairThenCompletes) {
    const auto repaired = [] {
        Small h;
        EXPECT_TRUE(run_legacy_repair(h.home, legacy_context(), legacy_token(h.home), quiet_env()));
        return without_origins(h.snapshot());
    }();
    for (const char* mode : {"legacy-run", "legacy-restore"}) {
        std::size_t taken_back = 0;
        kill_at_every_step(mode, [&](Small& h, const Snapshot& before, bool) {
            const auto settled = settle_legacy_repairs_at_start(h.home, quiet_env());
            ASSERT_TRUE(settled) << settled.error().message();
            EXPECT_TRUE(settled->left.empty());
            taken_back += settled->restored.size();
            for (const auto& [id, status] : journal_statuses(h)) EXPECT_NE(status, "prepared") << id;
            const auto now = h.snapshot();
            if (now != before) {
                EXPECT_EQ(without_origins(now), repaired);
            }
            const auto scan = scan_legacy_repair(h.home, legacy_context(), quiet_env());
            ASSERT_TRUE(scan) << scan.error().message();
            EXPECT_EQ(scan->needs_repair, now == before);
            const auto ran = run_legacy_repair(h.home, legacy_context(), scan->scan_token, quiet_env());
            ASSERT_TRUE(ran) << ran.error().message();
            EXPECT_EQ(without_origins(h.snapshot()), repaired);
        });
        EXPECT_GT(taken_back, 3u) << mode;
    }
}

// A repair a kill stopped after its config.toml write, met by a scan, a run
// or the start given no owner to record config.toml's put-back: they refuse,
// nothing changes, and it waits "prepared" for a start that has one.
TEST(LegacyKilled, GivenNoOwnerAKilledRepairWaitsAsItIs) {
    LegacyHome h;
    write_file(h.home / "config.toml",
               connected_config("\n[model_providers.custom]\nname = \"Kavex legacy route: morvane\"\nbase_url = \"https://old.example/v1\"\n"));
    const auto ran = run_legacy_repair(h.home, legacy_context(), legacy_token(h.home), quiet_env());
    ASSERT_TRUE(ran) << ran.error().message();
    ASSERT_TRUE(ran->backup_id);
    auto [folder, journal] = read_legacy_backup(h.canonical(), "morvane", *ran->backup_id).value();
    journal.status = "prepared";
    ASSERT_TRUE(write_legacy_journal(folder, journal));
    const auto before = h.snapshot();
    for (const bool put_back_only : {true, false}) {
        LegacyRepairEnv env = quiet_env();
        if (put_back_only) env.put_back_config = nullptr;
        else env.write_config = nullptr;
        EXPECT_FALSE(scan_legacy_repair(h.home, legacy_context(), env));
        EXPECT_FALSE(run_legacy_repair(h.home, legacy_context(), "x", env));
        EXPECT_FALSE(settle_legacy_repairs_at_start(h.home, env));
        EXPECT_EQ(h.snapshot(), before);
        EXPECT_EQ(journal_statuses(h).at(*ran->backup_id), "prepared");
    }
}

// A kill the start cannot settle yet: a Codex running, or an index another
// writer holds, leaves it for the next start; once the user edited the
// repaired config.toml it is offered for the user's restore, whose refusal
// says what changed and what to do, and doing that brings the conversations
// back.
TEST(LegacyKilled, WhatTheStartCannotTakeBackIsOfferedForTheRestore) {
    // Killed once config.toml holds the repair's text, before any thread moved on.
    std::unique_ptr<Small> killed;
    for (int step = 1; step < 60 && !killed; ++step) {
        auto h = std::make_unique<Small>();
        const bool finished = kavex::test::run_killable_helper(
            {kavex::test::built(KAVEX_REPAIR_CRASH_HELPER), "legacy-run", h->home.string(), std::to_string(step)},
            "legacy-run");
        ASSERT_FALSE(finished);
        bool moved_on = false;
        for (const auto& [name, bytes] : h->snapshot()) moved_on |= name.ends_with(".jsonl") && bytes.contains("morvane");
        if (read_file(h->home / "config.toml") != connected_config() && !moved_on) killed = std::move(h);
    }
    ASSERT_TRUE(killed);
    Small& h = *killed;
    const auto left = h.snapshot();

    // Codex runs at the start: nothing is touched, the journal waits; the
    // scan says to quit Codex first rather than read what is half done.
    LegacyRepairEnv running = quiet_env();
    running.processes = [] { return std::vector<platform::ProcessEntry>{{4120, "codex"}}; };
    const auto skipped = settle_legacy_repairs_at_start(h.home, running);
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_TRUE(skipped->restored.empty());
    EXPECT_EQ(h.snapshot(), left);
    EXPECT_EQ(refusal_of(scan_legacy_repair(h.home, legacy_context(), running)), kLegacyCodexRunning);
    // An index another writer holds: tried again at the next start.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((h.home / "state_5.sqlite").c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto busy = settle_legacy_repairs_at_start(h.home, quiet_env());
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    ASSERT_TRUE(busy) << busy.error().message();
    ASSERT_EQ(busy->left.size(), 1u);
    EXPECT_EQ(busy->left.front().second.message(), kLegacyIndexError);
    EXPECT_EQ(h.snapshot(), left);
    for (const auto& [id, status] : journal_statuses(h)) EXPECT_EQ(status, "prepared") << id;

    // The user edits the repaired config.toml: the start cannot take it back,
    // and offers it for the restore.
    write_file(h.home / "config.toml", read_file(h.home / "config.toml") + "# mine\n");
    const auto edited = h.snapshot();
    const auto settled = settle_legacy_repairs_at_start(h.home, quiet_env());
    ASSERT_TRUE(settled) << settled.error().message();
    ASSERT_EQ(settled->left.size(), 1u);
    EXPECT_EQ(settled->left.front().second.message(), kLegacyRestoreConfigEdited);
    EXPECT_EQ(h.snapshot(), edited);
    const std::string id = settled->left.front().first;
    EXPECT_EQ(journal_statuses(h), (std::map<std::string, std::string>{{id, "rollback_failed"}}));
    EXPECT_EQ(refusal_of(restore_legacy_repair(h.home, "morvane", id, quiet_env())), kLegacyRestoreConfigEdited);
    EXPECT_EQ(h.snapshot(), edited);

    // As the refusal says: with the repair's entry taken out, the restore
    // brings the conversations back and leaves config.toml as the user has it.
    std::string text = read_file(h.home / "config.toml");
    const auto entry = text.find("[model_providers.custom]");
    ASSERT_NE(entry, std::string::npos);
    const auto next = text.find("\n[", entry + 1);
    text.erase(entry, next == std::string::npos ? std::string::npos : next + 1 - entry);
    write_file(h.home / "config.toml", text);
    const auto restored = restore_legacy_repair(h.home, "morvane", id, quiet_env());
    ASSERT_TRUE(restored) << restored.error().message();
    for (const auto& [name, bytes] : h.snapshot()) EXPECT_FALSE(bytes.contains("custom")) << name;
    EXPECT_EQ(read_file(h.home / "config.toml"), text);
}

}  // namespace
}  // namespace kavex::repair
