// The conversation transition through the dispatcher, on a Codex home bound
// to the site as the setup workflow binds it (the fake platform and relay
// lines over TLS): the status of both targets, the move to the site's
// provider with the relay checked first, the move to the official account,
// the switch back to it (asked first, keeping the user's own lines, and
// undone by the restore of the originals), the way back of the moved
// threads, and what each refuses or puts back.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

#include "../../migrate/tests/migrate_fixtures.hpp"
#include "agents/client_homes.hpp"
#include "clients/manifest.hpp"
#include "commands/tests/signed_in_commands.hpp"
#include "core/backup.hpp"
#include "core/damaged_file.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "core/vault.hpp"
#include "platform/file.hpp"
#include "resources/mcp_formats.hpp"
#include "support/text_files.hpp"

using namespace kavex;
using namespace kavex::commands;
namespace fs = std::filesystem;
namespace mt = kavex::migrate::test;
using agents::bindingtest::file_text;
using agents::bindingtest::plant_file;

namespace {

constexpr std::string_view kPlatformKey = "sk-transitionkey0123456789abcdefAB";
constexpr std::string_view kToken = "fake-access-token-transition";
const std::string kT1 = "0199a1b2-c3d4-7e5f-8a9b-0000000000d1";
const std::string kT2 = "0199a1b2-c3d4-7e5f-8a9b-0000000000d2";
const std::string kChatGptLogin =
    R"({"auth_mode":"chatgpt","tokens":{"access_token":"at-own","refresh_token":"rt-own","id_token":"id"}})";

class TransitionCommands : public commands::test::SignedInCommands {
protected:
    // `batch_groups`: the groups the move changes as one at most.
    explicit TransitionCommands(std::size_t batch_groups = migrate::RecoveryEnv{}.batch_groups)
        : SignedInCommands({"kavex-transition-", std::string(kToken), std::string(kPlatformKey)}),
          codex_(root_ / "home" / ".codex") {
        fs::create_directories(codex_);
        // A Codex CLI the setup finds on PATH (it only answers --version).
        plant_file(root_ / "bin" / "codex", "#!/bin/sh\necho 'codex-cli 0.177.3'\n");
        fs::permissions(root_ / "bin" / "codex", fs::perms::owner_all);
        put_first_on_path(root_ / "bin");
        ::setenv("CODEX_HOME", codex_.c_str(), 1);
        TransitionCommandEnv env;
        env.processes = [this] { return processes_; };
        env.environment = [] { return std::vector<std::pair<std::string, std::string>>{}; };
        env.recovery.batch_groups = batch_groups;
        env.recovery.index_wait_ms = 50;
        env.recovery.step = [this](std::string_view what) {
            if (on_recovery_step_) on_recovery_step_(what);
        };
        start(std::move(env));
    }
    ~TransitionCommands() override {
        stop();
        ::unsetenv("CODEX_HOME");
    }

    std::string refused(std::string name, const std::string& args) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        return std::string(answer.result()["message"].as_str());
    }

    settings::AgentState codex_state() {
        return runtime_.block_on([](app::App& a) -> async::Task<settings::AgentState> {
            auto s = co_await a.settings.read();
            auto it = s->agents.find("codex");
            co_return it == s->agents.end() ? settings::AgentState{} : it->second;
        }(*app_));
    }

    // Two threads on another provider, one of them archived, with an index.
    void plant_threads(std::string_view provider = "\"old\"") {
        mt::CodexHome layout(codex_);
        auto a = layout.rollout("sessions/2026/01/02", kT1, mt::meta_line(kT1, provider));
        auto b = layout.rollout("archived_sessions", kT2, mt::meta_line(kT2, provider));
        const fs::path state = layout.state_index();
        layout.thread(state, kT1, "old", a.path);
        layout.thread(state, kT2, "old", b.path);
    }
    std::string provider_of(const std::string& id) { return mt::provider_of(codex_ / "state_5.sqlite", id); }
    // Codex connected over the user's own config.toml, both conversations moved to the site.
    void connect_and_move_to_site(const std::string& own) {
        plant_file(codex_ / "config.toml", own);
        bind_to_platform("codex");
        plant_threads();
        ASSERT_EQ(ok("migration_recover", R"({"target":"site"})")["threads_recovered"].as_u64(), 2u);
    }

    fs::path codex_;
    std::vector<platform::ProcessEntry> processes_;
    // Told each file and index step of a move before it is taken.
    std::function<void(std::string_view)> on_recovery_step_;
};

class TransitionCommandsInPairs : public TransitionCommands {
protected:
    TransitionCommandsInPairs() : TransitionCommands(2) {}
};

const std::string kSite = R"({"target":"site"})";
const std::string kOfficial = R"({"target":"official"})";

TEST_F(TransitionCommands, StatusOfBothTargetsSaysWhatBlocksTheMove) {
    // Before Codex was ever connected: nothing to move to.
    json::Value site = ok("migration_recovery_status", kSite);
    EXPECT_EQ(site["current_provider"].as_str(), "openai");
    EXPECT_FALSE(site["can_migrate"].as_bool());
    EXPECT_EQ(site["auth_status"].as_str(), "接入条件尚未满足");
    EXPECT_EQ(site["blocking_reason"].as_str(), "请先在助手首页连接一次 Codex 到本站，再回来迁移对话。");

    bind_to_platform("codex");
    plant_threads();
    processes_ = {{41, "codex", std::nullopt}};
    site = ok("migration_recovery_status", kSite);
    EXPECT_EQ(site["target"].as_str(), "site");
    EXPECT_EQ(site["codex_home"].as_str(), fs::canonical(codex_).string());
    EXPECT_EQ(site["current_provider"].as_str(), site["target_provider"].as_str());
    EXPECT_EQ(site["auth_status"].as_str(), "已找到本站 Codex 密钥，迁移前将验证连接");
    EXPECT_EQ((*site["running_processes"].if_array())[0].as_str(), "codex (PID 41)");
    EXPECT_EQ(site["blocking_reason"].as_str(), "请保存工作并完全退出 Codex，再重试检查。");
    EXPECT_FALSE(site["can_migrate"].as_bool());
    EXPECT_EQ(refused("migration_recover", kSite), "请先保存工作并完全退出 Codex，再迁移对话。");

    processes_.clear();
    json::Value official = ok("migration_recovery_status", kOfficial);
    EXPECT_EQ(official["target_provider"].as_str(), "openai");
    EXPECT_FALSE(official["can_migrate"].as_bool());
    EXPECT_EQ(official["blocking_reason"].as_str(),
              "请先在 Codex 登录官方 ChatGPT 会员账号，再退出 Codex 并重试检查。不会把 API 密钥当作会员登录。");
    plant_file(codex_ / "auth.json", kChatGptLogin);
    official = ok("migration_recovery_status", kOfficial);
    EXPECT_TRUE(official["can_migrate"].as_bool()) << json::compact_text(official);
    EXPECT_EQ(official["auth_status"].as_str(), "已检测到官方登录记录");
    EXPECT_TRUE(official["blocking_reason"].is_null());
    EXPECT_TRUE(ok("migration_recovery_status", kSite)["can_migrate"].as_bool());
}

TEST_F(TransitionCommands, TheMoveToTheSiteChecksTheRelayMovesEveryThreadAndRecordsTheConnection) {
    bind_to_platform("codex");
    plant_threads();
    const auto before = codex_state();
    const std::string config = *file_text(codex_ / "config.toml");

    // The relay no longer offers the saved model: nothing is written.
    main_.set_models({"other-model"});
    EXPECT_EQ(refused("migration_recover", kSite), "已保存的模型不再可用，请先在首页重新连接 Codex。");
    EXPECT_EQ(provider_of(kT1), "old");
    main_.set_models({"gpt-5.1"});

    // A second assistant moving the same Codex home.
    {
        auto other = platform::try_lock_exclusive(fs::canonical(codex_) / ".kavex-conversation-transition.lock");
        ASSERT_TRUE(other);
        EXPECT_EQ(refused("migration_recover", kSite), "另一个助手正在迁移 Codex 对话，请稍后重试。");
        EXPECT_EQ(file_text(codex_ / "config.toml"), config);
    }

    // A thread Codex keeps compressed is left as it is, and the report says
    // so: not a missing file, since its index row names it.
    const std::string compressed_id = "0199a1b2-c3d4-7e5f-8a9b-0000000000c3";
    const fs::path compressed =
        codex_ / "sessions/2026/01/03" / ("rollout-2026-01-03T00-00-00-" + compressed_id + ".jsonl.zst");
    plant_file(compressed, "zstd frame");
    mt::CodexHome(codex_).thread(codex_ / "state_5.sqlite", compressed_id, "old", compressed);

    json::Value report = ok("migration_recover", kSite);
    EXPECT_EQ(report["threads_recovered"].as_u64(), 2u) << json::compact_text(report);
    EXPECT_EQ(report["files_skipped"].as_u64(), 1u);
    EXPECT_EQ(json::compact_text(report["issue_counts"]), R"({"COMPRESSED_ROLLOUT":1})");
    EXPECT_NE((*report["issues"].at(0))["message"].as_str().find(".jsonl.zst"), std::string::npos);
    EXPECT_EQ(provider_of(compressed_id), "old");
    EXPECT_EQ(file_text(compressed), "zstd frame");
    const std::string target(ok("migration_recovery_status", kSite)["target_provider"].as_str());
    for (const auto& id : {kT1, kT2}) EXPECT_EQ(provider_of(id), target);
    const auto after = codex_state();
    EXPECT_TRUE(after.connected);
    EXPECT_FALSE(after.unmanaged_after_migration);
    ASSERT_TRUE(after.applied_binding && after.applied_binding->verified_at);
    EXPECT_TRUE(after.applied_binding->verified_at->ends_with("+00:00")) << *after.applied_binding->verified_at;
    EXPECT_NE(after.applied_binding->verified_at, before.applied_binding->verified_at);
    // The relay was asked before anything moved.
    EXPECT_FALSE(main_.server().requests().empty());
}

TEST_F(TransitionCommands, AMoveThatMovedNothingPutsTheConfigurationBack) {
    bind_to_platform("codex");
    // Only a rollout whose metadata cannot be confirmed.
    plant_file(codex_ / "sessions" / mt::rollout_name(kT1), "{\"type\":\"session_meta\",\"payload\":7}\n");
    plant_file(codex_ / "auth.json", kChatGptLogin);
    const auto config = file_text(codex_ / "config.toml");
    const auto records = file_text(manifest_path());
    auto answer = call("migration_recover", kOfficial);
    ASSERT_FALSE(answer.ok);
    const json::Value error = answer.result();
    EXPECT_EQ(error["message"].as_str(), "未迁移任何对话，已保留原服务商配置。请查看未处理原因后重试。");
    EXPECT_EQ(error["params"]["migration_report"]["issue_counts"]["MALFORMED_SESSION"].as_u64(), 1u)
        << json::compact_text(error);
    EXPECT_EQ(file_text(codex_ / "config.toml"), config);
    EXPECT_TRUE(codex_state().connected);
    // The put-back took its record back too: the file is the connection's again.
    EXPECT_EQ(file_text(manifest_path()), records);
    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    EXPECT_FALSE(fs::exists(codex_ / "config.toml"));
}

// A writer appends to a rollout after the move swapped it in: going back
// would lose the line, so its batch (two threads here) is completed. The
// batch counts as moved, config.toml stays on the provider the moved
// conversations are on, and the report names the rollout; the run stops
// there, and the next move takes the rest.
TEST_F(TransitionCommandsInPairs, ABatchCompletedAroundAChangedRolloutIsMovedAndTheConfigurationFollows) {
    bind_to_platform("codex");
    plant_threads();
    const std::string t3 = "0199a1b2-c3d4-7e5f-8a9b-0000000000d3";
    mt::CodexHome layout(codex_);
    const auto c = layout.rollout("sessions/2026/01/03", t3, mt::meta_line(t3, "\"old\""));
    layout.thread(codex_ / "state_5.sqlite", t3, "old", c.path);
    const fs::path written = codex_ / "sessions/2026/01/02" / mt::rollout_name(kT1);
    const std::string appended = mt::record_line(4, "written while the move ran");
    bool once = false;
    on_recovery_step_ = [&](std::string_view what) {
        if (what != "write the index cells" || std::exchange(once, true)) return;
        std::ofstream(written, std::ios::app | std::ios::binary) << appended;
    };
    const std::string site(ok("migration_recovery_status", kSite)["target_provider"].as_str());
    const auto config_before = file_text(codex_ / "config.toml");

    json::Value report = ok("migration_recover", kSite);
    EXPECT_EQ(report["threads_recovered"].as_u64(), 2u) << json::compact_text(report);
    EXPECT_EQ(report["files_skipped"].as_u64(), 1u);
    EXPECT_EQ(json::compact_text(report["issue_counts"]), R"({"THREAD_ROLLBACK_INCOMPLETE":1})");
    EXPECT_EQ((*report["issues"].at(0))["message"].as_str(),
              "会话文件 sessions/2026/01/02/" + mt::rollout_name(kT1) +
                  " 在迁移替换后又被其他程序修改，还原会丢失这些修改，已按修改后的内容保留；同批对话已完整迁移到目标服务商"
                  "（会话与索引一致）。已停止后续处理，请退出 Codex 后重新迁移其余对话。");
    EXPECT_TRUE(file_text(written)->ends_with(appended));
    EXPECT_EQ(provider_of(kT1), site);
    EXPECT_EQ(provider_of(kT2), site);
    EXPECT_EQ(provider_of(t3), "old");
    // The configuration is the move's, not put back.
    const auto config = file_text(codex_ / "config.toml");
    ASSERT_TRUE(config);
    EXPECT_NE(config, config_before);
    EXPECT_EQ(ok("migration_recovery_status", kSite)["current_provider"].as_str(), site);
    EXPECT_TRUE(codex_state().connected);

    json::Value again = ok("migration_recover", kSite);
    EXPECT_EQ(again["threads_recovered"].as_u64(), 1u) << json::compact_text(again);
    EXPECT_EQ(again["issue_count"].as_u64(), 0u);
    for (const auto& id : {kT1, kT2, t3}) EXPECT_EQ(provider_of(id), site) << id;
    EXPECT_TRUE(file_text(written)->ends_with(appended));
}

TEST_F(TransitionCommands, TheOfficialRoadsKeepTheLoginTheyFind) {
    bind_to_platform("codex");
    plant_threads();
    // A global API key is never taken for a membership, nor removed.
    const std::string api_key = R"({"OPENAI_API_KEY":"sk-own-global-key"})";
    plant_file(codex_ / "auth.json", api_key);
    EXPECT_EQ(refused("codex_switch_official", "{}"),
              "当前 Codex 使用全局 API 密钥，请先在 Codex 中退出 API 密钥登录并登录 ChatGPT。");
    EXPECT_EQ(file_text(codex_ / "auth.json"), api_key);

    // Without auth.json the switch is made and asks for the sign-in.
    fs::remove(codex_ / "auth.json");
    json::Value switched = ok("codex_switch_official", "{}");
    EXPECT_TRUE(switched["login_required"].as_bool());
    EXPECT_TRUE(switched["state_saved"].as_bool());
    EXPECT_FALSE(fs::exists(codex_ / "auth.json"));
    EXPECT_NE(file_text(codex_ / "config.toml")->find("model_provider = \"openai\""), std::string::npos);
    auto state = codex_state();
    EXPECT_FALSE(state.connected);
    EXPECT_TRUE(state.unmanaged_after_migration);
    EXPECT_EQ(provider_of(kT1), "old");  // the switch moves no conversation

    // With the member's own login: kept byte for byte, and the move follows it.
    plant_file(codex_ / "auth.json", kChatGptLogin);
    EXPECT_FALSE(ok("codex_switch_official", "{}")["login_required"].as_bool());
    json::Value report = ok("migration_recover", kOfficial);
    EXPECT_EQ(report["threads_recovered"].as_u64(), 2u) << json::compact_text(report);
    for (const auto& id : {kT1, kT2}) EXPECT_EQ(provider_of(id), "openai");
    EXPECT_EQ(file_text(codex_ / "auth.json"), kChatGptLogin);
    state = codex_state();
    EXPECT_FALSE(state.connected);
    EXPECT_TRUE(state.unmanaged_after_migration);
    EXPECT_TRUE(state.applied_binding);  // the site's binding is kept for the way back
}

// A setting of the switch's preview, as "key: before -> after".
std::vector<std::string> settings_of(const json::Value& list) {
    std::vector<std::string> out;
    auto text = [](const json::Value& v) { return v.is_null() ? std::string("-") : std::string(v.as_str()); };
    for (const auto& s : *list.if_array()) out.push_back(std::string(s["key"].as_str()) + ": " + text(s["before"]) + " -> " + text(s["after"]));
    return out;
}

TEST_F(TransitionCommands, TheMovedThreadsGoBackBeforeTheDisconnectAndOnlyThey) {
    bind_to_platform("codex");
    plant_threads();
    EXPECT_EQ(ok("migration_move_back_status", "{}")["threads"].as_u64(), 0u);
    ASSERT_EQ(ok("migration_recover", kSite)["threads_recovered"].as_u64(), 2u);
    const std::string site(ok("migration_recovery_status", kSite)["target_provider"].as_str());
    // A conversation started on the site afterwards.
    const std::string t3 = "0199a1b2-c3d4-7e5f-8a9b-0000000000d3";
    {
        mt::CodexHome layout(codex_);
        auto c = layout.rollout("sessions/2026/01/05", t3, mt::meta_line(t3, "\"" + site + "\""));
        layout.thread(codex_ / "state_5.sqlite", t3, site, c.path);
    }

    json::Value status = ok("migration_move_back_status", "{}");
    EXPECT_EQ(status["threads"].as_u64(), 2u) << json::compact_text(status);
    EXPECT_EQ(json::compact_text(status["providers"]), R"([{"provider":"old","threads":2}])");
    EXPECT_EQ(json::compact_text(status["from"]), "[\"" + site + "\"]");
    EXPECT_EQ(status["staying"].as_u64(), 1u);

    processes_ = {{41, "codex", std::nullopt}};
    EXPECT_EQ(json::compact_text(ok("migration_move_back_status", "{}")["running_processes"]), R"x(["codex (PID 41)"])x");
    EXPECT_EQ(refused("migration_move_back", "{}"), "请先保存工作并完全退出 Codex，再迁移对话。");
    EXPECT_EQ(provider_of(kT1), site);
    processes_.clear();

    json::Value report = ok("migration_move_back", "{}");
    EXPECT_EQ(report["threads_recovered"].as_u64(), 2u) << json::compact_text(report);
    EXPECT_EQ(report["issue_count"].as_u64(), 0u);
    for (const auto& id : {kT1, kT2}) EXPECT_EQ(provider_of(id), "old") << id;
    EXPECT_EQ(provider_of(t3), site);
    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    EXPECT_EQ(ok("migration_move_back_status", "{}")["threads"].as_u64(), 0u);
}

TEST_F(TransitionCommands, TheOfficialSwitchAsksFirstKeepsTheUsersLinesAndIsUndoneByteForByte) {
    const std::string own =
        "# mine\nmodel = \"o3\"  # the model I like\nmodel_provider = \"own\"\n\n[model_providers.own]\nname = \"own\"\n"
        "base_url = \"https://own.example/v1\"\nwire_api = \"responses\"\n";
    plant_file(codex_ / "config.toml", own);
    auto originals = [&] { return ok("agents_view", R"({"forceRefresh":true})")["codex_originals"]; };
    EXPECT_EQ(json::compact_text(originals()), "[]");

    json::Value preview = ok("codex_switch_official_preview", "{}");
    EXPECT_TRUE(preview["applies"].as_bool()) << json::compact_text(preview);
    EXPECT_TRUE(preview["first_change"].as_bool());
    EXPECT_TRUE(preview["login_required"].as_bool());
    EXPECT_TRUE(preview["blocking_reason"].is_null());
    EXPECT_EQ(preview["config_path"].as_str(), (fs::canonical(codex_) / "config.toml").string());
    EXPECT_EQ(preview["current_provider"].as_str(), "own");
    EXPECT_EQ(settings_of(preview["changes"]),
              (std::vector<std::string>{"model_provider: \"own\" -> \"openai\"", "preferred_auth_method: - -> \"chatgpt\"",
                                        "features.respect_system_proxy: - -> true"}));
    EXPECT_EQ(settings_of(preview["kept"]), std::vector<std::string>{"model: \"o3\" -> \"o3\""});
    EXPECT_EQ(file_text(codex_ / "config.toml"), own);  // asking changed nothing

    ok("codex_switch_official", "{}");
    const std::string switched = *file_text(codex_ / "config.toml");
    EXPECT_NE(switched.find("model = \"o3\"  # the model I like\n"), std::string::npos) << switched;
    EXPECT_NE(switched.find("model_provider = \"openai\""), std::string::npos) << switched;
    const json::Value kept = originals();
    ASSERT_EQ(kept.if_array()->size(), 1u) << json::compact_text(kept);
    const json::Value& copy = (*kept.if_array())[0];
    EXPECT_EQ(copy["path"].as_str(), (codex_ / "config.toml").string());
    EXPECT_TRUE(copy["existed"].as_bool());
    EXPECT_FALSE(copy["saved_at"].is_null());
    // Already switched: nothing more to do.
    EXPECT_FALSE(ok("codex_switch_official_preview", "{}")["applies"].as_bool());

    // "恢复原始配置" gives back the file the switch found, and forgets the switch.
    ok("restore_agent_original", R"({"agent":"codex"})");
    EXPECT_EQ(file_text(codex_ / "config.toml"), own);
    EXPECT_EQ(json::compact_text(originals()), "[]");
    EXPECT_FALSE(codex_state().unmanaged_after_migration);
    EXPECT_TRUE(ok("codex_switch_official_preview", "{}")["applies"].as_bool());

    // A Codex on the official service already has nothing to switch.
    plant_file(codex_ / "config.toml", "model = \"o3\"\n");
    preview = ok("codex_switch_official_preview", "{}");
    EXPECT_FALSE(preview["applies"].as_bool());
    EXPECT_EQ(preview["current_provider"].as_str(), "openai");
}

// "恢复原始配置" and the uninstall's revert put back only the copy the
// program made beside config.toml: a manifest pointed at another file, even
// one with the recorded bytes, is refused and nothing changes.
TEST_F(TransitionCommands, TheOriginalsComeOnlyFromTheCopyMadeBesideTheFile) {
    const std::string own = "model = \"o3\"  # mine\n";
    plant_file(codex_ / "config.toml", own);
    bind_to_platform("codex");
    const auto connected = file_text(codex_ / "config.toml");
    auto manifest = clients::load_manifest().value();
    BackupRecord& pinned = *manifest.files.at("codex_config").pinned_original;
    const BackupRecord made = pinned;
    pinned.backup = root_ / "elsewhere" / "config.toml";
    plant_file(pinned.backup, *file_text(made.backup));
    ASSERT_TRUE(clients::save_manifest(manifest));
    const auto recorded = file_text(manifest_path());

    for (const char* command : {"restore_agent_original", "uninstall_revert"}) {
        auto answer = call(command, std::string(command) == "uninstall_revert" ? "{}" : R"({"agent":"codex"})");
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.result()["code"].as_str(), "CONFIG_RESTORE_FAILED") << json::compact_text(answer.result());
        EXPECT_EQ(file_text(codex_ / "config.toml"), connected) << command;
        EXPECT_EQ(file_text(manifest_path()), recorded) << command;
        EXPECT_TRUE(codex_state().connected) << command;
    }

    // The record as the program made it: the restore gives the user's file back.
    manifest.files.at("codex_config").pinned_original = made;
    ASSERT_TRUE(clients::save_manifest(manifest));
    ok("restore_agent_original", R"({"agent":"codex"})");
    EXPECT_EQ(file_text(codex_ / "config.toml"), own);
}

TEST_F(TransitionCommands, TheOfficialSwitchOfAConnectedCodexTakesThePlatformsModelOut) {
    bind_to_platform("codex");
    json::Value preview = ok("codex_switch_official_preview", "{}");
    EXPECT_TRUE(preview["applies"].as_bool());
    EXPECT_FALSE(preview["first_change"].as_bool());
    const auto changes = settings_of(preview["changes"]);
    EXPECT_NE(std::find(changes.begin(), changes.end(), "model: \"gpt-5.1\" -> -"), changes.end())
        << json::compact_text(preview["changes"]);
    processes_ = {{41, "codex", std::nullopt}};
    EXPECT_EQ(ok("codex_switch_official_preview", "{}")["blocking_reason"].as_str(),
              "请保存工作并完全退出 Codex，再重试检查。");
}

// A record of where moved conversations came from that cannot be read: the
// status says so instead of failing, the move back sets it aside and says
// where (moving nothing), and the way back then goes through as usual.
TEST_F(TransitionCommands, ADamagedRecordOfTheMovesIsSaidAsItIsAndSetAside) {
    bind_to_platform("codex");
    plant_threads();
    ASSERT_EQ(ok("migration_recover", kSite)["threads_recovered"].as_u64(), 2u);
    const fs::path record = codex_ / ".kavex-thread-origins.json";
    ASSERT_TRUE(fs::exists(record));
    plant_file(record, "{\"format_version\": 1, \"threads\": [");
    const std::string site(ok("migration_recovery_status", kSite)["target_provider"].as_str());

    json::Value status = ok("migration_move_back_status", "{}");
    EXPECT_EQ(status["threads"].as_u64(), 0u);
    EXPECT_EQ(status["damaged_record"].as_str(), record.string()) << json::compact_text(status);

    json::Value report = ok("migration_move_back", "{}");
    EXPECT_EQ(report["threads_recovered"].as_u64(), 0u);
    ASSERT_EQ(report["issue_count"].as_u64(), 1u) << json::compact_text(report);
    const json::Value& issue = (*report["issues"].if_array())[0];
    EXPECT_EQ(issue["code"].as_str(), "THREAD_ORIGINS_DAMAGED");
    const auto aside = latest_damaged_copy(record);
    ASSERT_TRUE(aside);
    EXPECT_EQ(file_text(*aside), "{\"format_version\": 1, \"threads\": [");
    EXPECT_NE(std::string(issue["message"].as_str()).find(aside->string()), std::string::npos) << json::compact_text(issue);
    EXPECT_FALSE(fs::exists(record));
    for (const auto& id : {kT1, kT2}) EXPECT_EQ(provider_of(id), site) << id;

    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    status = ok("migration_move_back_status", "{}");
    EXPECT_TRUE(status["damaged_record"].is_null()) << json::compact_text(status);
}

// Connected, switched to the official account, then disconnected without
// the switch's own undo: the disconnect gives back config.toml from before
// connecting, byte for byte (the switch's features line gone, the model
// where it stood).
TEST_F(TransitionCommands, TheDisconnectAfterTheOfficialSwitchGivesBackTheFileFromBeforeConnecting) {
    const std::string own = "# mine\nmodel = \"o3\"  # the model I like\napproval_policy = \"on-request\"\n";
    plant_file(codex_ / "config.toml", own);
    bind_to_platform("codex");
    plant_file(codex_ / "auth.json", kChatGptLogin);
    ok("codex_switch_official", "{}");
    const std::string switched = *file_text(codex_ / "config.toml");
    ASSERT_NE(switched.find("respect_system_proxy"), std::string::npos) << switched;

    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    EXPECT_EQ(file_text(codex_ / "config.toml"), own);
    EXPECT_TRUE(clients::load_manifest().value().files.empty());
}

// The files below the data folder and the Codex home that hold the site's key.
std::vector<std::string> holding_the_key(const fs::path& root, const fs::path& codex) {
    std::vector<std::string> out;
    for (const fs::path& folder : {root / "data", codex})
        std::ranges::move(kavex::test::files_holding(folder, {kPlatformKey}, root), std::back_inserter(out));
    return out;
}

// The vault entries of the manifest's records (their parts, copies and
// keys) left in the vault file.
std::vector<std::string> record_entries_in_vault(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& [handle, _] : parse_vault_file(file_text(root / "vault.json").value_or("{}")).secrets)
        if (handle.starts_with("manifest.")) out.push_back(handle);
    return out;
}

// Connected, then its conversations moved to the official account (after the
// switch to it, or straight away): the disconnect gives back config.toml from
// before connecting byte for byte, and no file of ours keeps the site's key.
TEST_F(TransitionCommands, TheDisconnectAfterTheOfficialMoveGivesBackTheFileFromBeforeConnecting) {
    const std::string own = "# mine\nmodel = \"o3\"  # the model I like\napproval_policy = \"on-request\"\n";
    for (const bool switched_first : {true, false}) {
        SCOPED_TRACE(switched_first ? "after the switch" : "straight away");
        plant_file(codex_ / "config.toml", own);
        fs::remove_all(codex_ / "sessions");
        fs::remove_all(codex_ / "archived_sessions");
        fs::remove(codex_ / "state_5.sqlite");
        bind_to_platform("codex");
        plant_threads();
        plant_file(codex_ / "auth.json", kChatGptLogin);
        if (switched_first) ok("codex_switch_official", "{}");
        json::Value moved = ok("migration_recover", kOfficial);
        ASSERT_EQ(moved["threads_recovered"].as_u64(), 2u) << json::compact_text(moved);
        const std::string after_move = *file_text(codex_ / "config.toml");
        ASSERT_NE(after_move, own);

        ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
        EXPECT_EQ(file_text(codex_ / "config.toml"), own);
        EXPECT_TRUE(clients::load_manifest().value().files.empty());
        EXPECT_EQ(holding_the_key(root_, codex_), std::vector<std::string>{});
    }
}

// After the switch to the official account, each way back leaves no file of
// ours holding the site's key: not the switch's own backup of config.toml in
// the data folder, nor any copy beside the file.
TEST_F(TransitionCommands, AfterTheOfficialSwitchAndEachWayBackNoFileOfOursHoldsTheKey) {
    plant_file(codex_ / "config.toml", "model = \"o3\"\n");
    const fs::path switch_backups = root_ / "data" / "backups" / "connection-modes";
    for (const char* way_back : {"disconnect_agent", "restore_agent_original", "uninstall_revert"}) {
        SCOPED_TRACE(way_back);
        bind_to_platform("codex");
        ok("codex_switch_official", "{}");
        ASSERT_FALSE(holding_the_key(root_, codex_).empty());  // the switch's backup holds it until the way back
        const std::string command(way_back);
        ok(command, command == "uninstall_revert" ? "{}" : command == "disconnect_agent"
                                                              ? R"({"agent":"codex","keepProviderId":true})"
                                                              : R"({"agent":"codex"})");
        EXPECT_EQ(file_text(codex_ / "config.toml"), "model = \"o3\"\n");
        EXPECT_EQ(holding_the_key(root_, codex_), std::vector<std::string>{});
        EXPECT_FALSE(clients::load_manifest().value().key_leftovers);
        EXPECT_EQ(record_entries_in_vault(root_), std::vector<std::string>{});
    }
    // The backups of the user's own file stay where they are.
    ASSERT_TRUE(fs::exists(switch_backups));
}

// The one way back with the move-back choice: refused with nothing changed
// while Codex runs; chosen, it takes the conversations home, then gives back
// config.toml from before connecting; declined, it disconnects alone and the
// conversations stay on the site's provider.
TEST_F(TransitionCommands, TheWayBackMovesTheConversationsHomeWhenChosenThenDisconnects) {
    const std::string own = "# mine\nmodel = \"o3\"\n";
    const std::string disconnect = R"({"agent":"codex","action":"disconnect","keepProviderId":true,"moveBack":)";
    plant_file(codex_ / "config.toml", own);
    bind_to_platform("codex");
    plant_threads();
    ASSERT_EQ(ok("migration_recover", kSite)["threads_recovered"].as_u64(), 2u);
    const std::string site(ok("migration_recovery_status", kSite)["target_provider"].as_str());
    const auto connected = file_text(codex_ / "config.toml");

    // A client without a way back of its own is refused before anything changes.
    EXPECT_EQ(refused("way_back", R"({"agent":"gemini","action":"disconnect","keepProviderId":true,"moveBack":false})"),
              "此工具尚不支持配置。");
    EXPECT_EQ(file_text(codex_ / "config.toml"), connected);
    processes_ = {{41, "codex", std::nullopt}};
    EXPECT_EQ(refused("way_back", disconnect + "true}"), "请先保存工作并完全退出 Codex，再迁移对话。");
    EXPECT_EQ(file_text(codex_ / "config.toml"), connected);
    EXPECT_TRUE(codex_state().connected);
    processes_.clear();

    json::Value done = ok("way_back", disconnect + "true}");
    EXPECT_EQ(done["moved"]["threads_recovered"].as_u64(), 2u) << json::compact_text(done);
    for (const auto& id : {kT1, kT2}) EXPECT_EQ(provider_of(id), "old") << id;
    EXPECT_EQ(file_text(codex_ / "config.toml"), own);
    EXPECT_FALSE(codex_state().connected);
    EXPECT_EQ(holding_the_key(root_, codex_), std::vector<std::string>{});

    bind_to_platform("codex");
    ASSERT_EQ(ok("migration_recover", kSite)["threads_recovered"].as_u64(), 2u);
    done = ok("way_back", disconnect + "false}");
    EXPECT_TRUE(done["moved"].is_null()) << json::compact_text(done);
    for (const auto& id : {kT1, kT2}) EXPECT_EQ(provider_of(id), site) << id;
    EXPECT_EQ(file_text(codex_ / "config.toml"), own);
    EXPECT_EQ(ok("migration_move_back_status", "{}")["threads"].as_u64(), 2u);
}

// Every file below the Codex home and the data folder, by path, with its
// bytes' digest and its permissions: what "nothing changed" compares.
std::map<std::string, std::string> files_and_modes(const fs::path& root, const std::vector<fs::path>& folders) {
    std::map<std::string, std::string> out;
    for (const fs::path& folder : folders)
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            const auto mode = static_cast<unsigned>(fs::status(entry.path()).permissions() & fs::perms::all);
            out[fs::relative(entry.path(), root).string()] =
                sha256_hex(file_text(entry.path()).value_or("")) + " " + std::to_string(mode);
        }
    return out;
}

std::string way_back_args(std::string_view action, bool move_back) {
    return R"({"agent":")" + std::string(action == "uninstall" ? "" : "codex") + R"(","action":")" +
           std::string(action) + R"(","keepProviderId":true,"moveBack":)" + (move_back ? "true" : "false") + "}";
}

// Connected, both conversations moved to the site; then config.toml made
// read-only, or broken so that it no longer parses, and each way back asked
// with the move back, as the window asks it. The plan meets what the
// config's step would refuse before the conversations move: refused with
// nothing changed, conversations, files, modes and records as they were.
// Over a broken file the restore of the originals and the uninstall, which
// give back the copy from before connecting whole, go through entire.
TEST_F(TransitionCommands, AWayBackOverAReadOnlyOrBrokenConfigRefusesBeforeTheConversationsMove) {
    const std::string own = "# mine\nmodel = \"o3\"\n";
    struct Road {
        std::string_view action;
        bool read_only;  // else broken
        bool completes;
    };
    // The roads that refuse first: each leaves the connection as it was for the next.
    const Road roads[] = {{"disconnect", true, false}, {"restore_original", true, false}, {"uninstall", true, false},
                          {"disconnect", false, false}, {"restore_original", false, true}, {"uninstall", false, true}};
    bool connected = false;
    for (const Road& road : roads) {
        SCOPED_TRACE(std::string(road.action) + (road.read_only ? " over a read-only config.toml" : " over a broken one"));
        if (!connected) {
            fs::remove_all(codex_ / "sessions");
            fs::remove_all(codex_ / "archived_sessions");
            fs::remove(codex_ / "state_5.sqlite");
            connect_and_move_to_site(own);
            connected = true;
        }
        const std::string site(ok("migration_recovery_status", kSite)["target_provider"].as_str());
        const fs::path config = codex_ / "config.toml";
        const std::string connected_text = *file_text(config);
        if (road.read_only) fs::permissions(config, fs::perms(0444), fs::perm_options::replace);
        else plant_file(config, connected_text + "\n[profiles.mine\n");
        const auto before = files_and_modes(root_, {codex_, root_ / "data"});

        auto answer = call("way_back", way_back_args(road.action, true));
        if (road.completes) {
            ASSERT_TRUE(answer.ok) << json::compact_text(answer.result());
            EXPECT_EQ(answer.result()["moved"]["threads_recovered"].as_u64(), 2u);
            for (const auto& id : {kT1, kT2}) EXPECT_EQ(provider_of(id), "old") << id;
            EXPECT_EQ(file_text(config), own);
            EXPECT_FALSE(codex_state().connected);
            connected = false;
            continue;
        }
        ASSERT_FALSE(answer.ok);
        const json::Value& error = answer.result();
        EXPECT_EQ(error["code"].as_str(), road.action == "disconnect" ? "CONFIG_AMBIGUOUS" : "CONFIG_RESTORE_FAILED");
        // It names the file, and what to do.
        EXPECT_NE(std::string(error["message"].as_str()).find(config.string()), std::string::npos)
            << error["message"].as_str();
        EXPECT_NE(std::string(error["message"].as_str()).find(road.read_only ? "只读" : "无法解析"), std::string::npos);
        EXPECT_TRUE(error["params"]["moved"].is_null()) << json::compact_text(error);
        EXPECT_EQ(files_and_modes(root_, {codex_, root_ / "data"}), before);
        for (const auto& id : {kT1, kT2}) EXPECT_EQ(provider_of(id), site) << id;
        EXPECT_EQ(ok("migration_move_back_status", "{}")["threads"].as_u64(), 2u);
        EXPECT_TRUE(codex_state().connected);
        fs::permissions(config, fs::perms(0600), fs::perm_options::replace);
        plant_file(config, connected_text);
    }
    EXPECT_FALSE(connected);
}

// Another program holding Codex's index in a transaction of its own (the
// index in WAL mode, as Codex keeps it, and in rollback-journal mode): every
// way back with the move back is refused before anything changes, saying
// which index and what to do; let go, the way back takes every conversation home.
TEST_F(TransitionCommands, AHeldIndexRefusesEveryWayBackBeforeAnythingChanges) {
    const std::string own = "# mine\nmodel = \"o3\"\n";
    connect_and_move_to_site(own);
    const std::string site(ok("migration_recovery_status", kSite)["target_provider"].as_str());
    for (const char* journal : {"wal", "delete"}) {
        mt::exec(codex_ / "state_5.sqlite", std::string("PRAGMA journal_mode=") + journal);
        for (std::string_view action : {"disconnect", "restore_original", "uninstall"}) {
            SCOPED_TRACE(std::string(journal) + " " + std::string(action));
            const auto before = files_and_modes(root_, {codex_, root_ / "data"});
            std::optional<sqlite::Database> holder = mt::open_db(codex_ / "state_5.sqlite");
            ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
            auto answer = call("way_back", way_back_args(action, true));
            ASSERT_FALSE(answer.ok);
            EXPECT_EQ(answer.result()["params"]["reason"].as_str(), "busy");
            EXPECT_EQ(answer.result()["message"].as_str(),
                      "Codex 的会话索引 state_5.sqlite 正被其他程序占用，未做修改：现在移回会把其中的对话留在本站服务商下。"
                      "请关闭占用它的程序（如仍在运行的 Codex，或打开了它的数据库工具）后重试。");
            ASSERT_TRUE(holder->exec("ROLLBACK"));
            holder.reset();
            EXPECT_EQ(files_and_modes(root_, {codex_, root_ / "data"}), before);
            for (const auto& id : {kT1, kT2}) EXPECT_EQ(provider_of(id), site) << id;
            EXPECT_TRUE(codex_state().connected);
        }
    }
    json::Value done = ok("way_back", way_back_args("disconnect", true));
    EXPECT_EQ(done["moved"]["threads_recovered"].as_u64(), 2u) << json::compact_text(done);
    for (const auto& id : {kT1, kT2}) EXPECT_EQ(provider_of(id), "old") << id;
    EXPECT_EQ(file_text(codex_ / "config.toml"), own);
}

// A step that still fails after the move back committed (config.toml made
// read-only by someone else while the conversations went home): the answer
// says what was done, with the move's report, and that it is done in part;
// once the file can be written, the same way back finishes the rest.
TEST_F(TransitionCommands, AStepRefusedAfterTheMoveBackSaysWhatWasDone) {
    const std::string own = "# mine\nmodel = \"o3\"\n";
    connect_and_move_to_site(own);
    const fs::path config = codex_ / "config.toml";
    const auto connected = file_text(config);
    on_recovery_step_ = [&](std::string_view step) {
        if (step == "remove the moved-back threads from the origins")
            fs::permissions(config, fs::perms(0444), fs::perm_options::replace);
    };
    auto answer = call("way_back", way_back_args("disconnect", true));
    on_recovery_step_ = nullptr;
    ASSERT_FALSE(answer.ok);
    const json::Value& error = answer.result();
    EXPECT_EQ(error["params"]["reason"].as_str(), "partly_done") << json::compact_text(error);
    EXPECT_EQ(error["params"]["moved"]["threads_recovered"].as_u64(), 2u);
    EXPECT_EQ(error["message"].as_str(),
              "已把 2 段对话移回接入前的服务商。之后的一步没有完成：客户端配置文件 " + config.string() +
                  " 是只读的，未更改。如需由本程序更改，请先取消它的只读属性。"
                  "处理好这一步后，再执行一次同样的操作即可完成其余部分。");
    for (const auto& id : {kT1, kT2}) EXPECT_EQ(provider_of(id), "old") << id;
    EXPECT_EQ(file_text(config), connected);
    EXPECT_TRUE(codex_state().connected);

    fs::permissions(config, fs::perms(0600), fs::perm_options::replace);
    json::Value done = ok("way_back", way_back_args("disconnect", true));
    EXPECT_EQ(done["moved"]["threads_recovered"].as_u64(), 0u) << json::compact_text(done);
    EXPECT_EQ(file_text(config), own);
    EXPECT_FALSE(codex_state().connected);
    EXPECT_EQ(holding_the_key(root_, codex_), std::vector<std::string>{});
}

// A record of what a way back left to clear, planted in manifest.json, that
// names the user's own files (with their digests), another folder's legacy
// backups and a backup folder of another name: the disconnect, and the start
// after it, delete and change none of them, and drop the record.
TEST_F(TransitionCommands, APlantedRecordOfLeftoversDeletesNothing) {
    bind_to_platform("codex");
    const std::vector<fs::path> own{root_ / "home" / "notes.md", codex_ / "AGENTS.md",
                                    root_ / "elsewhere" / "config.toml.kavex-backup-20260101-000000-000",
                                    root_ / "data" / "keep.txt"};
    const fs::path other_home = root_ / "other" / ".codex";
    const fs::path legacy = other_home / "kavex_401_backups" / "site" / "20260101T000000000000000-1" / "journal.json";
    auto plant_record = [&] {
        for (const fs::path& file : own) plant_file(file, "mine: " + file.filename().string() + " " + std::string(kPlatformKey));
        plant_file(legacy, "{\"mine\": \"" + std::string(kPlatformKey) + "\"}");
        clients::Manifest manifest = clients::load_manifest().value();
        clients::KeyLeftovers planted;
        for (const fs::path& file : own) planted.copies[file.string()] = sha256_hex(*file_text(file));
        planted.legacy_backups = {other_home.string()};
        planted.mode_backups = {{"../../home", sha256_hex("")}, {"20260101", sha256_hex("")}};
        manifest.key_leftovers = planted;
        ASSERT_TRUE(clients::save_manifest(manifest));
    };
    auto untouched = [&](std::string_view after) {
        for (const fs::path& file : own)
            EXPECT_EQ(file_text(file), "mine: " + file.filename().string() + " " + std::string(kPlatformKey))
                << after << ": " << file;
        EXPECT_EQ(file_text(legacy), "{\"mine\": \"" + std::string(kPlatformKey) + "\"}") << after;
        EXPECT_FALSE(clients::load_manifest().value().key_leftovers) << after;
    };
    plant_record();
    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    untouched("the disconnect");

    plant_record();
    const agents::StartClearing cleared = agents::clear_client_leftovers_at_start();
    EXPECT_TRUE(cleared.way_backs);
    untouched("the start");
}

// A link, or a folder, where a recorded copy beside config.toml was: the start
// neither follows nor removes it, and drops it from the record rather than
// trying it at every start.
TEST_F(TransitionCommands, ALinkWhereARecordedCopyWasIsDroppedAndLeftAlone) {
    bind_to_platform("codex");
    const fs::path target = root_ / "elsewhere" / "mine.toml";
    const std::string mine = "mine = \"" + std::string(kPlatformKey) + "\"\n";
    plant_file(target, mine);
    const fs::path link = codex_ / "config.toml.kavex-backup-20260101-000000-000";
    const fs::path folder = codex_ / "config.toml.kavex-backup-20260101-000000-001";
    fs::create_symlink(target, link);
    fs::create_directories(folder);
    clients::Manifest manifest = clients::load_manifest().value();
    clients::KeyLeftovers planted;
    planted.copies[link.string()] = sha256_hex(mine);
    planted.copies[folder.string()] = sha256_hex(mine);
    manifest.key_leftovers = planted;
    ASSERT_TRUE(clients::save_manifest(manifest));

    const agents::StartClearing cleared = agents::clear_client_leftovers_at_start();
    EXPECT_TRUE(cleared.way_backs);
    EXPECT_FALSE(clients::load_manifest().value().key_leftovers);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(file_text(target), mine);
}

// Claude Code connected on a home without settings.json: the disconnect takes
// the file it made away again, with its copies.
TEST_F(TransitionCommands, ClaudeCodesFolderIsAsFoundAfterTheDisconnect) {
    const fs::path claude = root_ / "home" / ".claude";
    plant_file(claude / "config.json", "{\"userID\":\"u1\"}\n");
    // A Claude Code the setup finds on PATH (it only answers --version).
    plant_file(root_ / "bin" / "claude", "#!/bin/sh\necho '2.1.349 (Claude Code)'\n");
    fs::permissions(root_ / "bin" / "claude", fs::perms::owner_all);
    bind_to_platform("claude");
    ASSERT_TRUE(fs::exists(claude / "settings.json"));
    ok("disconnect_agent", R"({"agent":"claude","keepProviderId":true})");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(claude)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // config.json keeps the placeholder the connection gave it, and its copy from before.
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.kavex-original"}));
    EXPECT_EQ(holding_the_key(root_, claude), std::vector<std::string>{});
}

// The user changes config.toml by hand (or enables an MCP server from the
// program's library) while Codex is connected, then a write of ours follows:
// the disconnect keeps the user's change and gives back everything else as it
// was before connecting, byte for byte, with the file's mode from before, and
// leaves no file of ours holding the site's key.
TEST_F(TransitionCommands, TheUsersOwnChangesSurviveEveryWriteOfOursAndTheDisconnect) {
    // A comment right above a line the program changes or takes out is the user's too.
    const std::string own = "# mine\nmodel = \"o3\"  # the model I like\napproval_policy = \"on-request\"\n";
    const std::string profile = "\n[profiles.mine]\nmodel = \"o4\"\n";
    const std::string provider =
        "\n[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://mine.example/v1\"\n"
        "experimental_bearer_token = \"sk-mine-0123456789abcdef\"\n";
    struct Edit {
        const char* name;
        std::function<std::string(const std::string&)> by_hand;  // none: an MCP server from the library
    };
    const std::vector<Edit> edits{
        {"a profile", [&](const std::string& text) { return text + profile; }},
        {"a provider of their own", [&](const std::string& text) { return text + provider; }},
        {"a comment", [](const std::string& text) { return "# my own note\n" + text; }},
        {"an MCP server from the library", nullptr},
    };
    const std::string legacy_id = "01a2875e-0000-7000-8000-0000000000e1";
    struct Road {
        const char* name;
        std::function<void()> write;  // none: no write of ours after the change
        bool changes_text = true;     // false: the write finds the text it would write
    };
    const std::vector<Road> roads{
        {"no write of ours", nullptr},
        {"the move to the site", [&] { ASSERT_EQ(ok("migration_recover", kSite)["threads_recovered"].as_u64(), 2u); }},
        {"the move to the official account",
         [&] {
             plant_file(codex_ / "auth.json", kChatGptLogin);
             ASSERT_EQ(ok("migration_recover", kOfficial)["threads_recovered"].as_u64(), 2u);
         }},
        {"a reconnect with the same binding", [&] { bind_to_platform("codex"); }, false},
        {"a line switch",
         [&] {
             // To the line Codex is not on (the binding keeps the line of the last switch).
             const std::string was = *file_text(codex_ / "config.toml");
             for (const std::string line : {"backup", "main"}) {
                 json::Value preview = ok("preview_line_switch", R"({"lineId":")" + line + "\"}");
                 ok("switch_line", R"({"lineId":")" + line + R"(","expectedScope":")" +
                                       std::string(preview["scope_fingerprint"].as_str()) + "\"}");
                 if (file_text(codex_ / "config.toml") != was) break;
             }
         }},
        {"the legacy repair",
         [&] {
             plant_file(codex_ / "archived_sessions" / ("rollout-2025-06-01T00-00-00-" + legacy_id + ".jsonl"),
                        R"({"type":"session_meta","payload":{"id":")" + legacy_id +
                            R"(","model_provider":"openai"}})" "\n");
             json::Value scan = ok("codex_legacy_repair_scan", "{}");
             ASSERT_TRUE(scan["needs_repair"].as_bool()) << json::compact_text(scan);
             ok("codex_legacy_repair_run", R"({"scanToken":")" + std::string(scan["scan_token"].as_str()) + "\"}");
         }},
        {"the switch to the official account",
         [&] {
             plant_file(codex_ / "auth.json", kChatGptLogin);
             ok("codex_switch_official", "{}");
         }},
    };
    int server = 0;
    for (const Road& road : roads)
        for (const Edit& edit : edits) {
            SCOPED_TRACE(std::string(road.name) + " after " + edit.name);
            fs::remove_all(codex_);
            plant_file(codex_ / "config.toml", own);
            fs::permissions(codex_ / "config.toml", fs::perms(0644), fs::perm_options::replace);
            bind_to_platform("codex");
            plant_threads();
            const std::string name = "docs" + std::to_string(++server);
            if (edit.by_hand) {
                plant_file(codex_ / "config.toml", edit.by_hand(*file_text(codex_ / "config.toml")));
            } else {
                ok("save_local_mcp", R"({"input":{"id":")" + name +
                                         R"(","source":"codex","transport":"http","url":"http://127.0.0.1:9/docs"}})");
                ok("toggle_local_mcp", R"({"id":")" + name + R"(","source":"codex","enabled":true})");
            }
            const std::string edited = *file_text(codex_ / "config.toml");
            if (road.write) {
                road.write();
                if (road.changes_text) {
                    ASSERT_NE(file_text(codex_ / "config.toml"), edited) << "the road wrote nothing";
                }
            }

            ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
            const std::string back = *file_text(codex_ / "config.toml");
            if (edit.by_hand) {
                EXPECT_EQ(back, edit.by_hand(own));
            } else {
                auto without = resources::remove_client_mcp_server(back, "codex", name);
                ASSERT_TRUE(without && *without);
                EXPECT_EQ(**without, own);
                EXPECT_NE(back.find("[mcp_servers." + name + "]"), std::string::npos) << back;
            }
            EXPECT_EQ(fs::status(codex_ / "config.toml").permissions() & fs::perms::all, fs::perms(0644));
            EXPECT_EQ(holding_the_key(root_, codex_), std::vector<std::string>{});
            EXPECT_TRUE(clients::load_manifest().value().files.empty());
            EXPECT_EQ(record_entries_in_vault(root_), std::vector<std::string>{});
        }
}

// A config.toml the user keeps read-only, switched to the official account
// while no connection of ours was recorded: the disconnect gives it back its
// bytes and its mode.
TEST_F(TransitionCommands, TheDisconnectGivesBackAReadOnlyFileItsMode) {
    const std::string own = "model = \"o3\"\n";
    plant_file(codex_ / "config.toml", own);
    fs::permissions(codex_ / "config.toml", fs::perms(0444), fs::perm_options::replace);
    plant_file(codex_ / "auth.json", kChatGptLogin);
    ok("codex_switch_official", "{}");
    ASSERT_NE(file_text(codex_ / "config.toml"), own);
    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    EXPECT_EQ(file_text(codex_ / "config.toml"), own);
    EXPECT_EQ(fs::status(codex_ / "config.toml").permissions() & fs::perms::all, fs::perms(0444));
}

}  // namespace
