// A child process applies a connection, applies another over it, writes
// config.toml off the site as a conversation move does, disconnects or
// restores, and is killed with SIGKILL before its n-th mutating file step,
// for every n; the next start settles what a killed take-back journaled and
// clears what a committed one left, and what is left is then taken back
// here: config.toml and auth.json hold byte for byte what they held before
// the first write, and no file in the Codex home holds a key the
// connections wrote (a legacy repair's backup made while connected included).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "binding/tool_files.hpp"
#include "clients/manifest.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_writer.hpp"
#include "codex/way_back.hpp"
#include "../../core/tests/step_faults.hpp"
#include "../../repair/tests/legacy_backup_fixture.hpp"
#include "codex_test_support.hpp"
#include "core/paths.hpp"
#include "core/transaction.hpp"
#include "core/vault.hpp"
#include "platform/process.hpp"
#include "support/build_tree.hpp"
#include "support/text_files.hpp"

namespace kavex::codex {
namespace {

using namespace kavex::codex::test;
using namespace std::chrono_literals;

struct Scenario {
    const char* killed;            // what the child runs
    bool applied_first;            // a first connection is made here before
    std::vector<const char*> way_back;  // what takes it back here afterwards
};

TEST(CodexKilled, AtEveryFileStepTheWayBackReturnsTheFilesBeforeTheFirstWrite) {
    kavex::test::UnflushedFileOps unflushed;
    ScopedFileOps scope(unflushed);
    const std::vector<Scenario> scenarios{
        {"apply", false, {"disconnect", "restore"}},
        {"reapply", true, {"disconnect", "restore"}},
        {"move", true, {"disconnect", "restore"}},
        {"disconnect", true, {"disconnect"}},
        {"restore", true, {"restore"}},
    };
    for (const auto& scenario : scenarios) {
        for (const char* way_back : scenario.way_back) {
            bool finished = false;
            int step = 1;
            for (; !finished && step < 60; ++step) {
                SCOPED_TRACE(std::string(scenario.killed) + ", then " + way_back + ", killed at step " + std::to_string(step));
                CodexHome home;
                write_file(home.config(), kOriginalConfig);
                write_file(home.auth(), kOriginalAuth);
                Vault vault = open_vault();
                if (scenario.applied_first) {
                    clients::Manifest manifest;
                    ASSERT_TRUE(write_codex_config_toml(first_input(), manifest, vault, true, std::nullopt));
                    ASSERT_TRUE(write_codex_auth_json(kKey, manifest, vault, true));
                    repair::test::plant_legacy_backup(home.dir / "codex", *read_file(home.config()));
                }
                const auto keys_left = [&] {
                    return kavex::test::files_holding(home.dir / "codex", {kKey, other_input().api_key});
                };

                // Waited for directly: a kill sweep runs the helper dozens of times.
                finished = kavex::test::run_killable_helper(
                    {kavex::test::built(KAVEX_CODEX_CRASH_HELPER), scenario.killed, std::to_string(step)},
                    scenario.killed);

                // The next start settles a take-back's journal, and clears what a committed one left.
                ASSERT_TRUE(recover_settings_transaction(settings_path(), binding::resolve_connection_target));
                ASSERT_TRUE(finish_interrupted_way_backs());
                auto manifest = clients::load_manifest();
                ASSERT_TRUE(manifest) << manifest.error().message();
                const bool recorded = manifest->files.contains("codex_config") || manifest->files.contains("codex_auth");
                if (!recorded && std::string_view(scenario.killed) != "apply") {
                    EXPECT_EQ(keys_left(), std::vector<std::string>{});
                }
                // A restore with nothing recorded is refused; the files must then be the originals already.
                if (recorded || std::string_view(way_back) != "restore") {
                    Status back = std::string_view(way_back) == "restore"
                                      ? restore_codex_originals("kavex", *manifest, vault, kSettingsText)
                                      : disconnect_codex_config("kavex", *manifest, vault, kSettingsText);
                    ASSERT_TRUE(back) << back.error().message();
                }
                EXPECT_EQ(read_file(home.config()), kOriginalConfig);
                EXPECT_EQ(read_file(home.auth()), kOriginalAuth);
                EXPECT_EQ(keys_left(), std::vector<std::string>{});

                // The next write clears what the killed writer left in the client's folder.
                clients::Manifest again;
                ASSERT_TRUE(write_codex_config_toml(first_input(), again, vault, true, std::nullopt));
                ASSERT_TRUE(write_codex_auth_json(kKey, again, vault, true));
                auto names = kavex::test::names_in(home.dir / "codex");
                EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                        [](const std::string& n) { return n.find(".kavex-tmp-") != std::string::npos; }),
                          0)
                    << ::testing::PrintToString(names);
            }
            EXPECT_TRUE(finished) << scenario.killed;
            // Each road takes a few steps: a count of one means the helper never got far.
            EXPECT_GT(step, 3) << scenario.killed;
        }
    }
}

}  // namespace
}  // namespace kavex::codex
