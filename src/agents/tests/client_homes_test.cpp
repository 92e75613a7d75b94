// The start's sweep of the clients' folders: beside every file the program
// writes there, what a killed writer left goes and a live writer's stays;
// the backup folders a killed repair or move left empty go. Then real
// children killed at every file step of a legacy repair, its restore, a
// conversation move to the site and its way back: after the next start
// nothing they left stays in the Codex home (no temporary, no copy of a
// rollout), and every backup folder left holds its journal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../core/tests/step_faults.hpp"
#include "../../core/tests/temp_dir.hpp"
#include "../../migrate/tests/config_owner.hpp"
#include "../../migrate/tests/migrate_fixtures.hpp"
#include "../../repair/tests/legacy_home.hpp"
#include "agents/client_homes.hpp"
#include "binding_harness.hpp"
#include "clients/antigravity.hpp"
#include "clients/claude_desktop.hpp"
#include "clients/local_dispatch.hpp"
#include "clients/workbuddy.hpp"
#include "binding/connection_mode_files.hpp"
#include "codex/way_back.hpp"
#include "core/paths.hpp"
#include "core/writer_mark.hpp"
#include "migrate/conversation_transition.hpp"
#include "migrate/guarded_writes.hpp"
#include "migrate/recovery_journal.hpp"
#include "migrate/thread_origins.hpp"
#include "migrate/thread_recovery.hpp"
#include "platform/process.hpp"
#include "providers/dsh_library.hpp"
#include "repair/legacy_access.hpp"
#include "repair/legacy_repair.hpp"
#include "support/build_tree.hpp"

namespace kavex::agents {
namespace {

namespace fs = std::filesystem;
using kavex::test::read_file;
using kavex::test::write_file;

// Every file the program writes in the clients' homes, by its writers' own names.
std::vector<fs::path> written_files() {
    std::vector<fs::path> out{codex_config_path(),
                              codex_auth_path(),
                              codex_home() / "config.toml.kavex-original",
                              codex_home() / "AGENTS.md",
                              codex_home() / migrate::kRecoveryJournalName,
                              codex_home() / migrate::kThreadOriginsName,
                              claude_settings_path(),
                              claude_settings_path().string() + ".kavex-backup-20260101-000000-000",
                              claude_config_dir() / "config.json",
                              claude_config_dir() / "CLAUDE.md",
                              home_dir() / ".claude.json",
                              home_dir() / ".profile",
                              gemini_home() / "settings.json",
                              gemini_home() / "GEMINI.md",
                              clients::antigravity_config_path(),
                              opencode_config_path().value(),
                              clients::resolve_workbuddy_config_dir(clients::workbuddy_config_dir_setting()).value() /
                                  "models.json"};
    for (const auto& adapter : clients::local_client_adapters()) out.push_back(adapter.path().value());
    for (const fs::path& file : clients::claude_desktop_paths().value().list()) out.push_back(file);
    const std::vector<fs::path> dsh = providers::dsh_target_paths().value();
    out.insert(out.end(), dsh.begin(), dsh.end());
    return out;
}

fs::path temporary_of(const fs::path& file, std::string_view mark) {
    return file.parent_path() / ("." + file.filename().string() + ".kavex-tmp-" + std::string(mark) + "-17-0");
}

// 999999999 is above any process id the system hands out.
constexpr int kDeadPid = 999999999;
const std::string kDeadMark = std::to_string(kDeadPid) + ".4";

TEST(ClientHomes, TheStartTakesWhatKilledWritersLeftBesideEveryFileTheProgramWritesAndNothingElse) {
    kavex::test::TempDir root;
    bindingtest::point_env_at(root.path());
    const std::vector<fs::path> files = written_files();
    for (const fs::path& file : files) {
        write_file(file, "the user's");
        write_file(temporary_of(file, kDeadMark), "sk-a-killed-write");
        write_file(temporary_of(file, writer_mark_text()), "sk-a-write-under-way");
    }
    // The backups of a killed repair and a killed move, killed before their
    // journals were in place; one whose journal was; one still being made.
    const fs::path codex = codex_home();
    const SystemTime now = real_clock().now();
    const fs::path killed_repair = repair::legacy_backup_dir(codex, "morvane", repair::new_legacy_backup_id(now, kDeadPid)).value();
    const fs::path killed_move = migrate::migration_backup_dir(codex, migrate::new_migration_backup_id(now, kDeadPid)).value();
    const fs::path journaled = repair::legacy_backup_dir(codex, "morvane", repair::new_legacy_backup_id(now, kDeadPid - 1)).value();
    const fs::path under_way =
        repair::legacy_backup_dir(codex, "morvane", repair::new_legacy_backup_id(now, platform::process_id())).value();
    write_file(temporary_of(killed_repair / "journal.json", kDeadMark), "{}");
    write_file(temporary_of(killed_move / "meta.json", kDeadMark), "{}");
    write_file(journaled / "journal.json", "{}");
    write_file(temporary_of(journaled / "config.toml.before", kDeadMark), "sk-a-killed-copy");
    fs::create_directories(under_way);
    // Not a temporary of ours: no writer's mark.
    write_file(codex / ".config.toml.kavex-tmp-x-1-0", "?");

    EXPECT_GE(clear_killed_writes_in_client_homes(), files.size() + 4);
    for (const fs::path& file : files) {
        EXPECT_FALSE(fs::exists(temporary_of(file, kDeadMark))) << file;
        EXPECT_TRUE(fs::exists(temporary_of(file, writer_mark_text()))) << file;
        EXPECT_EQ(read_file(file), "the user's") << file;
    }
    EXPECT_FALSE(fs::exists(killed_repair));
    EXPECT_FALSE(fs::exists(killed_move));
    EXPECT_EQ(kavex::test::names_in(journaled), std::vector<std::string>{"journal.json"});
    EXPECT_TRUE(fs::is_directory(under_way));
    EXPECT_TRUE(fs::exists(codex / ".config.toml.kavex-tmp-x-1-0"));

    // A connection mode's backup nothing names, killed while it wrote a copy
    // that holds the mode's key: it goes with its temporary.
    const fs::path mode_backup = binding::mode_backups_dir() / "20261230-1";
    write_file(mode_backup / "0.backup", "sk-a-mode-copy");
    write_file(temporary_of(mode_backup / "1.backup", kDeadMark), "sk-a-killed-mode-copy");
    ASSERT_TRUE(codex::clear_orphan_mode_backups());
    EXPECT_FALSE(fs::exists(mode_backup));
}

// --- real children killed at every file step, then the next start ----------

// What killed writers may leave in a Codex home that the start must clear:
// a temporary of an atomic write, a migration's copy of a rollout, a backup
// folder without its journal.
std::vector<std::string> leftovers_in(const fs::path& home) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        const std::string name = entry.path().filename().native();
        if (name.find(".kavex-tmp-") != std::string::npos || migrate::head_copy_owner(name)) out.push_back(entry.path());
    }
    const std::pair<std::string_view, std::string_view> backups[] = {{repair::kLegacyBackupsFolder, "journal.json"},
                                                                     {migrate::kBackupsFolder, "meta.json"}};
    for (const auto& [folder, journal] : backups) {
        const fs::path root = home / std::string(folder) / "morvane";
        if (!fs::exists(root)) continue;
        for (const auto& entry : fs::directory_iterator(root))
            if (!fs::exists(entry.path() / std::string(journal))) out.push_back(entry.path());
    }
    return out;
}

// The start as the program runs it, for a Codex home of its own, and then
// nothing a killed writer left may stay there.
void expect_clear_after_start(const fs::path& home) {
    ::setenv("CODEX_HOME", home.c_str(), 1);
    auto settled = migrate::settle_thread_recovery_at_start(home, [] { return std::vector<platform::ProcessEntry>{}; });
    ASSERT_TRUE(settled) << settled.error().message();
    clear_killed_writes_in_client_homes();
    EXPECT_EQ(leftovers_in(home), std::vector<std::string>{});
}

// `killed_at(step)` kills its child at that step, for step 1, 2, ... until
// the child finishes (and says so).
void at_every_step(std::string_view scenario, const std::function<bool(int step)>& killed_at) {
    bool finished = false;
    for (int step = 1; !finished && step < 80; ++step) {
        SCOPED_TRACE(std::string(scenario) + " killed at step " + std::to_string(step));
        finished = killed_at(step);
    }
    EXPECT_TRUE(finished) << scenario;
}

// Two legacy conversations and their rows.
void legacy_world(repair::test::LegacyHome& h) {
    using repair::test::legacy_head;
    using repair::test::later_line;
    const std::string a = repair::test::uuid(101), b = repair::test::uuid(102);
    h.rollout(1, legacy_head(a, R"("model_provider":"openai")", "\r\n") + later_line());
    h.rollout(2, legacy_head(b, R"("model_provider":"OpenAI")") + later_line(), false, "archived_sessions");
    h.index("state_5.sqlite", "INSERT INTO threads VALUES('" + a + "','p1','openai','local');"
                              "INSERT INTO local_thread_catalog VALUES('" + b + "','','OpenAI');");
}

TEST(ClientHomesKilled, ALegacyRepairOrItsRestoreLeavesNothingTheNextStartDoesNotClear) {
    kavex::test::TempDir root;
    bindingtest::point_env_at(root.path());
    const auto env = repair::test::quiet_env();
    for (const std::string mode : {"legacy-run", "legacy-restore"}) {
        at_every_step(mode, [&](int step) {
            repair::test::LegacyHome h;
            legacy_world(h);
            if (mode == "legacy-restore") {
                const auto scan = repair::scan_legacy_repair(h.home, repair::test::legacy_context(), env);
                EXPECT_TRUE(scan && repair::run_legacy_repair(h.home, repair::test::legacy_context(), scan->scan_token, env));
            }
            const bool finished = kavex::test::run_killable_helper(
                {kavex::test::built(KAVEX_REPAIR_CRASH_HELPER), mode, h.home.string(), std::to_string(step)}, mode);
            expect_clear_after_start(h.home);
            return finished;
        });
    }
}

constexpr std::string_view kT1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000f1";
constexpr std::string_view kT2 = "0199a1b2-c3d4-7e5f-8a9b-0000000000f2";

// Two threads on other providers, with their offsets.
void move_world(migrate::test::CodexHome& home) {
    using migrate::test::meta_line;
    auto a = home.rollout("sessions/2026/01/02", kT1, meta_line(kT1, "\"old\""), {.records = 2});
    auto b = home.rollout("archived_sessions", kT2, meta_line(kT2, std::nullopt), {.crlf = true});
    const fs::path state = home.state_index();
    home.thread(state, kT1, "old", a.path);
    home.thread(state, kT2, std::nullopt, b.path);
    const fs::path history = home.history_index();
    home.turn(history, kT1, a, 1, 2);
}

TEST(ClientHomesKilled, AConversationMoveOrItsWayBackLeavesNothingTheNextStartDoesNotClear) {
    kavex::test::TempDir root;
    bindingtest::point_env_at(root.path());
    for (const std::string scenario : {"recover", "move-back"}) {
        at_every_step(scenario, [&](int step) {
            migrate::test::CodexHome home;
            move_world(home);
            const fs::path canonical = fs::canonical(home.path());
            if (scenario == "move-back") {
                migrate::TransitionEnv env;
                env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
                env.codex_home = [&] { return home.path(); };
                migrate::test::with_config_owner(env);
                const migrate::TransitionContext to_site{canonical, "model_provider = \"morvane-relay\"\n", "morvane-relay",
                                                         "site-model", std::nullopt, std::nullopt, false};
                EXPECT_TRUE(migrate::move_conversations_to_target(to_site, env));
            }
            const bool finished = kavex::test::run_killable_helper(
                {kavex::test::built(KAVEX_MIGRATE_CRASH_HELPER), home.path().string(), scenario, std::to_string(step)},
                scenario);
            expect_clear_after_start(canonical);
            return finished;
        });
    }
}

}  // namespace
}  // namespace kavex::agents
