// Gemini CLI, OpenCode and the further clients switched to local providers
// and restored, on temp homes, through the provider operations the commands
// call (real App, real adapters, the vault on a credential store): each
// client of the table is switched to A, then to B (its original kept once),
// and restored to its original bytes; a hand edit in between shows as
// changed and is kept unless the restore is forced; a moved home shows as
// changed. A child killed at every file step of a switch or restore leaves
// each file old or new, and the next operation settles the set to all old or
// all new from its journal.

#include <gtest/gtest.h>

#include <algorithm>

#include "../../core/tests/step_faults.hpp"
#include "binding_kill_ops.hpp"
#include "binding_world.hpp"
#include "core/json/reader.hpp"
#include "providers/client_bindings.hpp"
#include "providers/further_clients.hpp"
#include "providers/local_clients.hpp"
#include "providers/provider_ops.hpp"
#include "providers/switch.hpp"
#include "settings/settings_file.hpp"
#include "support/build_tree.hpp"

namespace kavex::providers {
namespace {

using namespace test;

unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }

class ClientBindings : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kavex-client-bindings-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        point_env_at(root_);
    }
    void TearDown() override {
        core_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::remove_all(root_.string() + "-start", ec);  // the kill test's starting world
    }

    // Saves providers a and b of every client with their keys, and loads the App over them.
    void load_world() {
        settings::Settings s = settings::default_settings_from_site();
        Vault vault = world_vault(root_);
        for (const auto& c : client_cases())
            for (std::string_view which : {"a", "b"}) {
                auto p = client_provider(c, which);
                s.local_providers[p.id] = p;
                ASSERT_TRUE(vault_put(vault, p.vault_handle, provider_key(p.id)));
            }
        ASSERT_TRUE(settings::save_settings(s));
        app::LoadEnv env;
        const fs::path root = root_;
        env.open_vault = [root](const fs::path&) { return world_vault(root); };
        core_ = app::App::load(env).value();
        adapters_.bound = bound_client_adapter(runtime_.blocking_pool());
        adapters_.local_provider_client = further_client_adapter(core_->vault, runtime_.blocking_pool());
        env_.providers = ProviderEnv{&adapters_, &runtime_.blocking_pool()};
        // The platform accepts every binding here (its checks are tested with the platform's fake).
        env_.check_binding = [](const settings::LocalProvider&) -> async::Task<Status> { co_return Status{}; };
    }

    ProviderImportView view(std::string_view id) {
        const std::string client(id.substr(0, id.rfind('-')));
        auto views = runtime_.block_on(list_agent_local_providers(*core_, env_.providers, client));
        EXPECT_TRUE(views) << views.error().message();
        for (auto& v : views.value_or(std::vector<ProviderImportView>{}))
            if (v.profile.id == id) return v;
        ADD_FAILURE() << "no view of " << id;
        return {};
    }
    Result<ProviderSwitchResult> switch_to(const std::string& id) {
        const auto v = view(id);
        return runtime_.block_on(
            switch_client_provider(*core_, env_, SwitchProvider{id, v.profile.revision, v.config_fingerprint, false}));
    }
    Status restore(const std::string& id, bool force = false) {
        const auto v = view(id);
        return runtime_.block_on(
            restore_local_client(*core_, env_.providers, SwitchProvider{id, v.profile.revision, v.config_fingerprint, force}));
    }
    static std::string id_of(const ClientCase& c, std::string_view which) {
        return std::string(c.client) + "-" + std::string(which);
    }
    static std::string live_state(std::string_view client) {
        return is_bound_client(client) || client == "kimi" || client == "qoder" || client == "qoder_cn" ||
                       client == "grokbuild"
                   ? "active"
                   : "registered";
    }

    fs::path root_;
    async::Runtime runtime_{1, 2};
    std::shared_ptr<app::App> core_;
    ClientAdapters adapters_;
    SwitchEnv env_;
};

TEST_F(ClientBindings, EveryClientSwitchesTwiceAndRestoresItsOriginalBytes) {
    load_world();
    for (const auto& c : client_cases()) {
        SCOPED_TRACE(std::string(c.client));
        plant_originals(c);
        const std::string a = id_of(c, "a"), b = id_of(c, "b");
        EXPECT_EQ(view(a).status, "saved");

        auto first = switch_to(a);
        ASSERT_TRUE(first) << first.error().message();
        const auto after_a = client_texts(c.client);
        EXPECT_NE(after_a, c.originals);
        EXPECT_TRUE(std::any_of(after_a.begin(), after_a.end(), [&](const auto& text) {
            return text && text->find(provider_key(a)) != std::string::npos;
        }));
        EXPECT_EQ(view(a).status, live_state(c.client));
        EXPECT_EQ(first->warnings.empty(), live_state(c.client) == "active");

        const fs::path originals = data_dir() / "local-client-bindings" / "originals";
        auto kept = [&] {
            std::size_t n = 0;
            if (fs::exists(originals)) n = std::distance(fs::directory_iterator(originals), fs::directory_iterator());
            return n;
        };
        const std::size_t kept_after_a = kept();
        auto second = switch_to(b);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(view(a).status, "saved");
        EXPECT_EQ(view(b).status, live_state(c.client));
        for (const auto& text : client_texts(c.client))
            if (text) {
                EXPECT_EQ(text->find(provider_key(a)), std::string::npos) << *text;
            }

        // The original is kept once: by the first switch's originals, or in the record B replaced A's with.
        EXPECT_EQ(kept(), kept_after_a);
        if (is_bound_client(c.client)) {
            EXPECT_EQ(second->backup_id, first->backup_id);
            const fs::path file = originals / (first->backup_id + ".json");
            ASSERT_TRUE(fs::exists(file));
            EXPECT_EQ(mode_of(file), 0600u);
            EXPECT_EQ(mode_of(originals), 0700u);
        } else {
            auto record = read_community_restore_record(*core_->vault, c.client).value();
            ASSERT_TRUE(record);
            EXPECT_EQ(record->provider_id, b);
            EXPECT_EQ(record->before, c.originals[0]);
            EXPECT_EQ(record->generation, second->backup_id);
        }

        auto through_a = restore(a);
        ASSERT_FALSE(through_a);
        EXPECT_EQ(through_a.error().message(),
                  is_bound_client(c.client) ? "该服务商没有可恢复的客户端绑定。" : "未找到此客户端的恢复记录。");
        auto back = restore(b);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(client_texts(c.client), c.originals);
        EXPECT_EQ(view(b).status, "saved");
    }
}

TEST_F(ClientBindings, AHandEditIsReportedAsDriftAndKeptUnlessTheRestoreIsForced) {
    load_world();
    for (const auto& c : client_cases()) {
        SCOPED_TRACE(std::string(c.client));
        plant_originals(c);
        const std::string a = id_of(c, "a");
        ASSERT_TRUE(switch_to(a));
        // The user types another key over the one the switch wrote.
        const auto paths = client_paths(c.client);
        bool edited = false;
        for (const auto& path : paths) {
            auto text = read_file_text(path);
            if (!text) continue;
            const auto at = text->find(provider_key(a));
            if (at == std::string::npos) continue;
            text->replace(at, provider_key(a).size(), "sk-typed-by-hand-42");
            write_file_text(path, *text);
            edited = true;
        }
        ASSERT_TRUE(edited);
        const auto hand = client_texts(c.client);
        EXPECT_EQ(view(a).status, "changed");

        auto refused = restore(a);
        ASSERT_FALSE(refused);
        if (is_bound_client(c.client)) {
            EXPECT_EQ(refused.error().message(), "服务商连接字段已被外部修改，未覆盖。请检查客户端配置后再恢复。");
        }
        EXPECT_EQ(client_texts(c.client), hand);

        auto forced = restore(a, true);
        ASSERT_TRUE(forced) << forced.error().message();
        EXPECT_EQ(client_texts(c.client), c.originals);
        EXPECT_EQ(view(a).status, "saved");
    }
}

TEST_F(ClientBindings, AMovedHomeShowsAsChangedAndIsNotRestoredElsewhere) {
    load_world();
    for (std::string_view client : {"gemini", "kimi"}) {
        SCOPED_TRACE(std::string(client));
        const ClientCase& c = client_case(client);
        plant_originals(c);
        const std::string a = id_of(c, "a");
        ASSERT_TRUE(switch_to(a));
        const char* variable = client == "gemini" ? "GEMINI_CLI_HOME" : "KIMI_CODE_HOME";
        ::setenv(variable, (root_ / "moved").c_str(), 1);
        EXPECT_EQ(view(a).status, "changed");
        // Nothing is written in the new place, not even when forced.
        auto refused = restore(a, true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  client == "gemini" ? "客户端配置路径已变化，未应用旧恢复记录。请恢复原配置路径后重试。"
                                     : "客户端配置路径已变化，未覆盖原配置。");
        if (client == "gemini") {
            EXPECT_EQ(restore(a).error().message(), "服务商连接字段已被外部修改，未覆盖。请检查客户端配置后再恢复。");
        }
        if (client == "gemini") {
            EXPECT_EQ(switch_to(id_of(c, "b")).error().message(), "客户端配置路径已变化，请先恢复原路径并解除旧绑定。");
        }
        EXPECT_FALSE(fs::exists(root_ / "moved" / ".gemini" / "settings.json"));
        ::unsetenv(variable);
        ASSERT_TRUE(restore(a));
        EXPECT_EQ(client_texts(client), c.originals);
    }
}

TEST_F(ClientBindings, FurtherClientsNeedTheCredentialStore) {
    ::setenv("KAVEX_VAULT_FILE", (root_ / "vault.json").c_str(), 1);
    Vault file = open_vault(nullptr, data_dir());
    const auto p = client_provider(client_case("kimi"), "a");
    EXPECT_EQ(current_client_state_digest(file, "kimi").error().message(),
              "系统凭据库不可用，无法安全保存客户端恢复记录。");
    EXPECT_EQ(apply_provider_to_further_client(file, p, "sk", "x").error().message(),
              "系统凭据库不可用，无法安全保存客户端恢复记录。");
    // Nothing can be bound there, so a provider of such a client can still be deleted.
    EXPECT_FALSE(is_provider_bound_to_client(file, "kimi", p.id).value());
    ::unsetenv("KAVEX_VAULT_FILE");
}

// The pieces the switch and restore stand on, by their documented examples.
TEST(ClientBindingPieces, EnvLinesFingerprintsMergesAndReads) {
    const std::string env = "A=1\r\nGEMINI_MODEL=x\nexport GOOGLE_GEMINI_BASE_URL = y";
    EXPECT_EQ(strip_managed_env_lines(env), "A=1\r\n");
    EXPECT_EQ(keep_managed_env_lines(env), "GEMINI_MODEL=x\nexport GOOGLE_GEMINI_BASE_URL = y");
    EXPECT_EQ(keep_managed_env_lines("# GEMINI_MODEL=x\n\n"), "");

    auto fp = [](std::string_view client, FileTexts files) { return connection_fingerprint(client, files).value(); };
    EXPECT_EQ(fp("gemini", {"{\"a\":1,\"model\":{\"name\":\"m\"}}", "X=1\nGEMINI_MODEL=m\nY=2\n"}),
              fp("gemini", {"{\n  \"model\": {\"name\": \"m\"}\n}", "Y=2\nGEMINI_MODEL=m\r\n"}));
    EXPECT_NE(fp("gemini", {"{}", "GEMINI_MODEL=m\nGEMINI_API_KEY=k\n"}),
              fp("gemini", {"{}", "GEMINI_API_KEY=k\nGEMINI_MODEL=m\n"}));
    EXPECT_NE(fp("gemini", {"{}", std::nullopt}),
              fp("gemini", {"{\"security\":{\"auth\":{\"enforcedType\":\"oauth\"}}}", std::nullopt}));
    EXPECT_EQ(fp("opencode", {std::nullopt}), fp("opencode", {"{}"}));

    // Gemini without settings before: the file goes; a member the user added keeps it.
    const FileTexts none{std::nullopt, std::nullopt};
    auto merged = merge_restore_files("gemini", {"{\"security\":{\"auth\":{\"selectedType\":\"gemini-api-key\"}},"
                                                 "\"model\":{\"name\":\"m\"}}",
                                                 "GEMINI_MODEL=m\n"},
                                      none)
                      .value();
    EXPECT_EQ(merged, none);
    merged = merge_restore_files("gemini", {"{\"model\":{\"name\":\"m\"},\"ui\":1}", "X=1"},
                                 {"{\"model\":{\"name\":\"old\"}}", "GEMINI_MODEL=old\n"})
                 .value();
    EXPECT_EQ(merged[0], "{\n  \"model\": {\n    \"name\": \"old\"\n  },\n  \"ui\": 1\n}");
    EXPECT_EQ(merged[1], "X=1\nGEMINI_MODEL=old\n");
    EXPECT_EQ(merge_restore_files("gemini", {"{\"security\":\"s\"}", std::nullopt}, none).error().message(),
              "客户端管理字段的结构已变化。");
    // OpenCode: the block and the emptied provider object go.
    EXPECT_EQ(merge_restore_files("opencode", {"{\"provider\":{\"kavex_desktop\":{}},\"model\":\"kavex_desktop/m\"}"},
                                  {std::nullopt})
                  .value(),
              FileTexts{std::nullopt});

    settings::LocalProvider p;
    p.name = "Mine";
    p.base_url = "https://relay.example/v1";
    p.model = "m";
    const std::string comments = "{\n  // keep me\n  \"theme\": \"dark\"\n}\n";
    const std::string written = render_opencode_provider(comments, p, "sk-1", false).value();
    EXPECT_NE(written.find("// keep me"), std::string::npos) << written;
    EXPECT_NE(written.find("\"kavex_desktop/m\""), std::string::npos) << written;
    EXPECT_EQ(render_opencode_provider(written, p, "sk-1", false).error().message(),
              "OpenCode 已存在同名外部服务商，请先处理 kavex_desktop 项，避免覆盖或 V2 屏蔽。");
    EXPECT_TRUE(render_opencode_provider(written, p, "sk-1", true));
    struct Refused {
        std::string text;
        std::string key;
        std::string_view message;
    };
    for (const auto& r : std::vector<Refused>{
             {"not json", "{env:KEY}", "OpenCode 配置值不能包含环境变量或文件引用，请输入实际值。"},
             {"{\"provider\":\"x\"}", "k", "OpenCode 服务商配置不是对象，已保留原文件。"},
             {"{\"enabled_providers\":[]}", "k", "OpenCode 的服务商允许/禁用列表未允许 kavex_desktop，请先调整该列表。"},
             {"{\"disabled_providers\":[\"kavex_desktop\"]}", "k",
              "OpenCode 的服务商允许/禁用列表未允许 kavex_desktop，请先调整该列表。"}})
        EXPECT_EQ(render_opencode_provider(r.text, p, r.key, false).error().message(), r.message) << r.text;
    EXPECT_TRUE(render_opencode_provider("{\"disabled_providers\":[],\"enabled_providers\":[\"kavex_desktop\"]}", p,
                                         "k", false));

    const fs::path dir = fs::temp_directory_path() / ("kavex-client-text-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    write_file_text(dir / "real" / "f.json", std::string(16, 'x'));
    EXPECT_EQ(read_client_config_text(dir / "real" / "f.json", 16).value(), std::string(16, 'x'));
    EXPECT_EQ(read_client_config_text(dir / "real" / "f.json", 15).error().message(),
              "客户端配置必须是 16 MiB 以内的普通文件。");
    EXPECT_EQ(read_client_config_text(dir / "real", 16).error().message(), "客户端配置必须是 16 MiB 以内的普通文件。");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_EQ(read_client_config_text(dir / "link" / "f.json", 16).error().message(),
              "客户端配置经过链接或非常规目录，已停止操作。");
    EXPECT_FALSE(read_client_config_text(dir / "missing" / "f.json", 16).value());
    write_file_text(dir / "real" / "bad.json", "\xff");
    EXPECT_EQ(read_client_config_text(dir / "real" / "bad.json", 16).error().message(), "客户端配置不是 UTF-8。");
    EXPECT_EQ(client_originals_path(dir, std::string(101, 'a')).error().message(), "客户端原始备份编号无效。");
    EXPECT_EQ(client_originals_path(dir, "a.b").error().message(), "客户端原始备份编号无效。");
    fs::remove_all(dir);
}

// A child switches (to A, then from A to B) or restores one client and is
// killed with SIGKILL before its n-th mutating file step, for every n; the
// operations after the kill run here, as the next operation of the program.
TEST_F(ClientBindings, AKillAtEveryStepLeavesTheFilesAllOldOrAllNew) {
    fs::remove_all(root_);  // each case has its own world below
    for (std::string_view client : {"gemini", "opencode", "kimi", "zcode", "hermes"}) {
        for (std::string_view op : {"switch-a", "switch-b", "restore"}) {
            SCOPED_TRACE(std::string(client) + " " + std::string(op));
            const ClientCase& c = client_case(client);
            root_ = fs::temp_directory_path() / ("kavex-binding-kill-" + std::to_string(::getpid()) + "-" +
                                                 std::string(client) + "-" + std::string(op));
            const fs::path start = root_.string() + "-start";
            fs::remove_all(root_);
            point_env_at(root_);
            // A world as the operation finds it: the originals, after A for a switch to B or a restore.
            plant_originals(c);
            if (op != "switch-a") {
                ASSERT_TRUE(kavex::test::run_killable_helper(
                    {kavex::test::built(KAVEX_BINDING_KILL_HELPER), std::string(client), "switch-a", "0"}, "prepare"));
            }
            const auto old_texts = client_texts(client);
            // Made once per operation, copied in before each kill.
            kavex::test::copy_world(root_, start);
            ASSERT_TRUE(kavex::test::run_killable_helper(
                {kavex::test::built(KAVEX_BINDING_KILL_HELPER), std::string(client), std::string(op), "0"},
                "whole run"));
            const auto new_texts = client_texts(client);
            ASSERT_NE(old_texts, new_texts);

            bool finished = false;
            for (int step = 1; !finished && step < 60; ++step) {
                SCOPED_TRACE("killed at step " + std::to_string(step));
                kavex::test::copy_world(start, root_);
                finished =
                    kavex::test::run_killable_helper({kavex::test::built(KAVEX_BINDING_KILL_HELPER),
                                                      std::string(client), std::string(op), std::to_string(step)},
                                                     "kill");
                // Each file holds its old or its new bytes, never a mixture...
                const auto now = client_texts(client);
                for (std::size_t i = 0; i < now.size(); ++i)
                    EXPECT_TRUE(now[i] == old_texts[i] || now[i] == new_texts[i]) << i;
                // ...and the next operation on the client settles the set: all old or all new. (ZCode's
                // own lock, left by the killed child, is cleared by a first attempt that still fails.)
                if (client == "zcode") (void)run_binding_operation(client, "settle", 0);
                auto settled_run = run_binding_operation(client, "settle", 0);
                ASSERT_TRUE(settled_run) << "step " << step << ": " << settled_run.error().message();
                const auto settled = client_texts(client);
                EXPECT_TRUE(settled == old_texts || settled == new_texts);
                // Taking the client back to its originals works from either side.
                auto back = run_binding_operation(client, "back", 0);
                ASSERT_TRUE(back) << back.error().message();
                EXPECT_EQ(client_texts(client), c.originals);
            }
            EXPECT_TRUE(finished);
            fs::remove_all(root_);
            fs::remove_all(start);
        }
    }
}

}  // namespace
}  // namespace kavex::providers
