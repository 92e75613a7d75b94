// The migration commands through the dispatcher, on a Codex home in a temp
// folder: the inventory, the preview (and the refusal of anything else), and
// the restore of a backup folder.
#include "commands/migration_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.hpp"
#include "core/vault.hpp"
#include "dispatch_call.hpp"
#include "migrate/provider_migration.hpp"
#include "../../migrate/tests/migrate_fixtures.hpp"

using namespace kavex;
using namespace kavex::commands;
namespace fs = std::filesystem;
namespace mt = kavex::migrate::test;

namespace {

constexpr std::string_view kM1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000c1";
constexpr std::string_view kM2 = "0199a1b2-c3d4-7e5f-8a9b-0000000000c2";

class MigrationCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", (home_.root() / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_.root() / "config").c_str(), 1);
        ::setenv("KAVEX_DATA_DIR", (home_.root() / "data").c_str(), 1);
        ::setenv("CODEX_HOME", home_.path().c_str(), 1);
        ::unsetenv("KAVEX_VAULT_FILE");
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        core_ = app::App::load(env).value();
        a_ = home_.rollout("sessions/2026/01/02", kM1, mt::meta_line(kM1, "\"old\""));
        home_.rollout("archived_sessions", kM2, mt::meta_line(kM2, "\"morvane\""));
        const fs::path state = home_.state_index();
        home_.thread(state, kM1, "old", a_.path);
        home_.thread(state, kM2, "morvane");
        CommandBodies bodies;
        add_migration_commands(bodies, MigrationCommandEnv{[this] { return processes_; }, {}});
        dispatcher_.emplace(runtime_, register_managed_states(core_, nullptr), std::move(bodies));
    }
    void TearDown() override {
        dispatcher_.reset();
        runtime_.shutdown();
        for (auto name : {"HOME", "XDG_CONFIG_HOME", "KAVEX_DATA_DIR", "CODEX_HOME"}) ::unsetenv(name);
    }
    shell::InvokeOutcome call(std::string name, std::string_view args) {
        return commands::test::dispatch_call(*dispatcher_, std::move(name), args);
    }
    static std::string text(const shell::InvokeOutcome& o) { return json::compact_text(o.result()); }

    mt::CodexHome home_;
    mt::Rollout a_;
    std::vector<platform::ProcessEntry> processes_;
    async::Runtime runtime_{2, 2};
    std::shared_ptr<app::App> core_;
    std::optional<Dispatcher> dispatcher_;
};

TEST_F(MigrationCommands, ScanCountsAgainstTheManagedProvider) {
    processes_ = {{12, "codex", std::nullopt}};
    auto scan = call("migrate_scan", "{}");
    ASSERT_TRUE(scan.ok) << text(scan);
    EXPECT_EQ(text(scan), R"({"target":"morvane","jsonl_files":2,"jsonl_to_change":1,"sqlite_rows_to_change":1,)"
                          R"("providers":{"morvane":1,"old":1,"sqlite:morvane":1,"sqlite:old":1},)"
                          R"x("unreadable_indexes":[],"codex_running":["codex (PID 12)"],"backups":[]})x");
}

TEST_F(MigrationCommands, RunOnlyPreviews) {
    const auto before = mt::home_state(home_.path());
    // Refused at once, even while another operation holds the lock.
    auto held = runtime_.block_on(core_->operation_lock.lock());
    auto refused = call("migrate_run", R"({"rewriteJsonl":false,"dryRun":false})");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(text(refused), R"({"code":"CONFIG_AMBIGUOUS","message":"请在聊天记录迁移窗口重新预览并确认后执行",)"
                             R"("params":{"reason":"step_first"}})");
    held.release();
    EXPECT_FALSE(call("migrate_run", R"({"dryRun":true})").ok);  // a missing argument

    auto preview = call("migrate_run", R"({"rewriteJsonl":true,"dryRun":true})");
    ASSERT_TRUE(preview.ok) << text(preview);
    EXPECT_EQ(text(preview), R"({"backup_dir":null,"sqlite_rows_updated":1,"jsonl_files_rewritten":1,)"
                             R"("jsonl_files_skipped":0,"offsets_adjusted":0,"warnings":[]})");
    auto indexes_only = call("migrate_run", R"({"rewriteJsonl":false,"dryRun":true})");
    EXPECT_EQ(indexes_only.result()["jsonl_files_rewritten"].as_u64(), 0u);
    EXPECT_EQ(mt::home_state(home_.path()), before);
}

TEST_F(MigrationCommands, RestoreTakesOnlyThisProgramsBackups) {
    const auto before = mt::home_state(home_.path());
    migrate::MigrationEnv env;
    env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
    auto run = migrate::run_provider_migration({home_.path(), "morvane", true, false}, env);
    ASSERT_TRUE(run && run->backup_dir);
    const std::string dir = run->backup_dir->string();
    const std::string args = R"({"dir":")" + dir + R"("})";

    auto listed = call("migrate_scan", "{}");
    EXPECT_EQ(listed.result()["backups"].if_array()->at(0).if_array()->at(0).as_str(), dir);
    processes_ = {{3, "Codex.exe", std::nullopt}};
    auto running = call("migrate_restore", args);
    EXPECT_EQ(running.result()["code"].as_str(), "CODEX_RUNNING");
    processes_.clear();
    auto restored = call("migrate_restore", args);
    ASSERT_TRUE(restored.ok) << text(restored);
    EXPECT_EQ(text(restored), "1");
    EXPECT_EQ(mt::home_state(home_.path()), before);
    EXPECT_EQ(text(call("migrate_restore", args)), "0");
    auto elsewhere = call("migrate_restore", R"({"dir":")" + (home_.path() / "sessions").string() + R"("})");
    EXPECT_EQ(elsewhere.result()["code"].as_str(), "CONFIG_RESTORE_FAILED");
}

}  // namespace
