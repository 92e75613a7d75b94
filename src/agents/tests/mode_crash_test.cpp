// A connection-mode commit, a restore and the mode's part of a way back (over
// a profile the user added) killed (SIGKILL) before each of their file steps,
// then the program started again: the client files and the proxy
// configuration are all as before or all as after, settings.json says which,
// a mode's recorded backup has a ledger whose copies verify, and the record of
// what the mode set is there with the mode and gone without it. The
// same for the switch of a Codex the program never wrote to the official
// login, which "恢复原始配置" then takes back. The start leaves nothing a
// killed write left in the clients' folders.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "agents/agent_ops.hpp"
#include "agents/client_homes.hpp"
#include "../../clients/tests/unnamed_entries.hpp"
#include "clients/manifest.hpp"
#include "codex/config_writer.hpp"
#include "core/digest.hpp"
#include "fakes/scripted_server.hpp"
#include "mode_checks.hpp"
#include "mode_harness.hpp"
#include "../../core/tests/step_faults.hpp"
#include "support/build_tree.hpp"

namespace kavex::agents {
namespace {

using namespace modetest;

struct Files {
    std::optional<std::string> codex_config, codex_auth, proxy_config;
    friend bool operator==(const Files&, const Files&) = default;
};

// The names in the test's home that a killed atomic write leaves.
std::vector<std::string> temporaries_below(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.path().filename().native().find(".kavex-tmp-") != std::string::npos) out.push_back(entry.path());
    return out;
}

class ModeCrash : public ::testing::TestWithParam<std::string> {
protected:
    ModeCrash() {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("kavex-mode-crash-" + std::to_string(random()));
        start_ = root_.string() + "-start";
    }
    ~ModeCrash() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::remove_all(start_, ec);
    }

    // A fresh root: the user's files, the providers, and for a restore the
    // mode applied; for a way back, a profile the user then added by hand too.
    void prepare(bool applied, bool edited = false) {
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::create_directories(root_ / "data");
        point_env_at(root_);
        ASSERT_TRUE(plant_world(standard_providers("http://127.0.0.1:9/v1"), port_));
        plant_user_files();
        if (applied) {
            ASSERT_TRUE(run_helper(0, "apply"));
        }
        if (edited) plant_file(codex_config_path(), *file_text(codex_config_path()) + "\n[profiles.mine]\nmodel = \"o4\"\n");
    }
    Files now() {
        return {file_text(codex_config_path()), file_text(codex_auth_path()), file_text(proxy::local_proxy_config_path())};
    }

    // True when the helper finished, false when it was killed.
    bool run_helper(int step, std::string action) {
        return test::run_killable_helper(
            {kavex::test::built(KAVEX_MODE_CRASH_HELPER), root_.string(), std::to_string(step), action},
            action + " step " + std::to_string(step));
    }

    // A start settles the journal; the mode as settings.json then holds it.
    std::optional<settings::ConnectionMode> mode_after_start() {
        async::Runtime runtime(1, 1);
        auto app = load_mode_app(start_clearing);
        EXPECT_TRUE(app) << "the start was refused";
        if (!app) return std::nullopt;
        EXPECT_FALSE(fs::exists(transaction_journal_path(settings_path())));
        auto mode = runtime.block_on([](app::App& a) -> async::Task<std::optional<settings::ConnectionMode>> {
            auto s = co_await a.settings.read();
            auto it = s->connection_modes.find("codex");
            co_return it == s->connection_modes.end() ? std::nullopt : std::optional(it->second);
        }(*app));
        runtime.shutdown();
        return mode;
    }

    // The backup a mode records is complete and untouched.
    void expect_ledger(const settings::ConnectionMode& mode, int step) {
        const fs::path folder = binding::mode_backups_dir() / mode.backup_id;
        auto text = file_text(folder / "ledger.json");
        ASSERT_TRUE(text) << "step " << step;
        auto ledger = binding::parse_operation_backup_json(*text);
        ASSERT_TRUE(ledger) << "step " << step;
        for (const auto& r : ledger->files)
            EXPECT_EQ(sha256_hex(file_text(r.backup).value_or("?")), r.sha256) << "step " << step;
    }

    // The start's own clearing step, as the program runs it.
    static void start_clearing() { (void)clear_client_leftovers_at_start(); }

    static std::set<std::string> backup_folders() { return mode_backup_folders(); }
    std::vector<std::string> holding_a_mode_key() const { return modetest::holding_a_mode_key(root_); }

    fs::path root_;
    fs::path start_;  // the world each kill starts from, made once and copied in
    std::uint16_t port_ = fakes::closed_port();
};

TEST_P(ModeCrash, EveryStepLeavesAllOldOrAllNewWithTheProxyRoutesOfTheFiles) {
    const std::string action = GetParam();
    prepare(action != "apply", action == "way_back");
    const Files before = now();
    test::copy_world(root_, start_);
    ASSERT_TRUE(run_helper(0, action));
    const Files after = now();
    ASSERT_NE(after, before);
    // Applied: Codex has a mode and a route; restored: neither.
    const bool mode_after = action == "apply";

    int killed = 0, unnamed_before = 0;
    for (int step = 1; step < 200; ++step) {
        test::copy_world(start_, root_);
        if (run_helper(step, action)) break;
        ++killed;
        unnamed_before += !clients::test::unnamed_record_entries(open_vault()).empty();
        auto mode = mode_after_start();
        // The start drops the vault entries of the records that no record names.
        EXPECT_EQ(clients::test::unnamed_record_entries(open_vault()), std::vector<std::string>{}) << "step " << step;
        const Files files = now();
        const bool routed = proxy::load_local_proxy_config()->routes.contains("codex");
        if (mode.has_value() == mode_after) {
            EXPECT_EQ(files, after) << "step " << step;
        } else {
            EXPECT_EQ(files, before) << "step " << step;
        }
        EXPECT_EQ(routed, mode.has_value()) << "step " << step;
        if (mode) expect_ledger(*mode, step);
        // What the mode set is recorded with its files, and goes with them.
        const clients::Manifest manifest = *clients::load_manifest();
        const auto record = manifest.files.find("connection_mode_codex_primary");
        if (mode) {
            ASSERT_NE(record, manifest.files.end()) << "step " << step;
            // (Before the way back, the file holds the user's edit too.)
            if (action != "way_back") {
                EXPECT_EQ(record->second.written_sha256, sha256_hex(file_text(codex_config_path()).value_or("")))
                    << "step " << step;
            }
        } else {
            EXPECT_EQ(record, manifest.files.end()) << "step " << step;
        }
        // Only the mode's own backup is left; without a mode no file of ours holds its key.
        EXPECT_EQ(backup_folders(), mode ? std::set<std::string>{mode->backup_id} : std::set<std::string>{})
            << "step " << step;
        if (!mode) {
            EXPECT_EQ(holding_a_mode_key(), std::vector<std::string>{}) << "step " << step;
        }
        EXPECT_EQ(temporaries_below(root_ / "home"), std::vector<std::string>{}) << "step " << step;
    }
    EXPECT_GT(killed, 5);
    // Some kills left an entry between the vault and its record.
    EXPECT_GT(unnamed_before, 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, ModeCrash, ::testing::Values("apply", "restore", "way_back"));

using SwitchCrash = ModeCrash;

TEST_F(SwitchCrash, EveryStepLeavesTheUsersFileOrTheSwitchWhichTheRestoreOfTheOriginalsTakesBack) {
    prepare(false);
    // The user's own provider, with its key: what the pinned copy of the switch holds.
    const std::string own = "model = \"o3\"\nmodel_provider = \"own\"\n\n[model_providers.own]\nname = \"own\"\n"
                            "base_url = \"https://own.example/v1\"\nexperimental_bearer_token = \"sk-own-0123456789\"\n";
    plant_file(codex_config_path(), own);
    test::copy_world(root_, start_);
    ASSERT_TRUE(run_helper(0, "switch"));
    const auto switched = file_text(codex_config_path());
    ASSERT_NE(switched, own);

    int killed = 0, undone = 0, unnamed_before = 0;
    for (int step = 1; step < 200; ++step) {
        SCOPED_TRACE("switch killed at step " + std::to_string(step));
        test::copy_world(start_, root_);
        if (run_helper(step, "switch")) break;
        ++killed;
        unnamed_before += !clients::test::unnamed_record_entries(open_vault()).empty();
        async::Runtime runtime(1, 1);
        auto app = load_mode_app(start_clearing);
        ASSERT_TRUE(app) << "the start was refused";
        EXPECT_EQ(clients::test::unnamed_record_entries(*app->vault), std::vector<std::string>{});
        EXPECT_EQ(temporaries_below(root_ / "home"), std::vector<std::string>{});
        const auto now = file_text(codex_config_path());
        ASSERT_TRUE(now == own || now == switched) << now.value_or("(none)");
        const bool recorded = clients::load_manifest()->files.contains(std::string(codex::kCodexConfigScope));
        EXPECT_EQ(recorded, now == switched);
        if (recorded) {
            ++undone;
            WayBackRequest request{"codex", std::string(kWayBackRestore)};
            auto restored = runtime.block_on(run_way_back(*app, WayBackEnv{}, std::move(request)));
            ASSERT_TRUE(restored) << restored.error().message();
            EXPECT_EQ(file_text(codex_config_path()), own);
        }
        runtime.shutdown();
    }
    EXPECT_GT(killed, 3);
    EXPECT_GT(undone, 0);
    EXPECT_GT(unnamed_before, 0);
}

// The switch of a Codex in its route mode to the official login, killed at
// each step, then the start: the mode's own backup is all that is left of
// the connection-mode backups while the mode holds, none once the switch
// went through; and after the way back (恢复原始配置) Codex has the user's
// own files and no file of ours holds a key the mode wrote.
TEST_F(SwitchCrash, AKilledSwitchFromAModeLeavesNoBackupTheWayBackDoesNotTake) {
    prepare(true);
    const Files own = [&] {
        Files f;
        f.codex_config = "# my codex settings\nmodel = \"gpt-mine\"\nmodel_provider = \"openai\"\n\n[profiles.work]\nmodel = \"o3\"\n";
        f.codex_auth = "{\n  \"OPENAI_API_KEY\": \"sk-user-own-openai-key-000\",\n  \"tokens\": null\n}\n";
        return f;
    }();
    test::copy_world(root_, start_);
    int killed = 0, switched = 0, unnamed_before = 0;
    for (int step = 1; step < 300; ++step) {
        SCOPED_TRACE("switch killed at step " + std::to_string(step));
        test::copy_world(start_, root_);
        if (run_helper(step, "switch")) break;
        ++killed;
        unnamed_before += !clients::test::unnamed_record_entries(open_vault()).empty();
        async::Runtime runtime(1, 1);
        auto app = load_mode_app(start_clearing);
        ASSERT_TRUE(app) << "the start was refused";
        EXPECT_EQ(clients::test::unnamed_record_entries(*app->vault), std::vector<std::string>{});
        const auto mode = runtime.block_on([](app::App& a) -> async::Task<std::optional<std::string>> {
            auto s = co_await a.settings.read();
            auto it = s->connection_modes.find("codex");
            co_return it == s->connection_modes.end() ? std::nullopt : std::optional(it->second.backup_id);
        }(*app));
        if (mode) {
            EXPECT_EQ(backup_folders(), std::set<std::string>{*mode});
        } else {
            ++switched;
            // The switch's backups stay named in config.toml's record until the way back.
            EXPECT_FALSE(clients::load_manifest()->files.at(std::string(codex::kCodexConfigScope))
                             .prior_values.get(codex::kModeBackupsPriorMember)
                             ->if_array()
                             ->empty());
        }
        proxy::Manager manager;
        WayBackEnv way;
        way.proxy = &manager;
        way.modes = test_mode_env(app, runtime);
        auto back = runtime.block_on(run_way_back(*app, way, WayBackRequest{"codex", std::string(kWayBackRestore)}));
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(file_text(codex_config_path()), own.codex_config);
        EXPECT_EQ(file_text(codex_auth_path()), own.codex_auth);
        EXPECT_EQ(backup_folders(), std::set<std::string>{});
        EXPECT_EQ(holding_a_mode_key(), std::vector<std::string>{});
        EXPECT_EQ(clients::test::unnamed_record_entries(*app->vault), std::vector<std::string>{});
        runtime.block_on(proxy::stop_local_proxy(manager));
        runtime.shutdown();
    }
    EXPECT_GT(killed, 5);
    EXPECT_GT(switched, 0);
    EXPECT_GT(unnamed_before, 0);
}

}  // namespace
}  // namespace kavex::agents
