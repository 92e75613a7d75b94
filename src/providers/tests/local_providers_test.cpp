// Local providers against a real App in a temp data folder, with the vault on
// its file backend and on a credential store (the keychain); the client
// families other issues write are stood in for by adapters of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>

#include "core/digest.hpp"
#include "platform/memory_credential_store.hpp"
#include "providers/local_providers.hpp"
#include "providers/provider_ops.hpp"
#include "providers/switch.hpp"
#include "settings/settings_file.hpp"

using namespace kavex;
using namespace kavex::providers;
namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

settings::LocalProvider provider(std::string id, std::string agent, std::string name) {
    settings::LocalProvider p;
    p.id = std::move(id);
    p.revision = "r-" + p.id;
    p.agent = std::move(agent);
    p.name = std::move(name);
    p.base_url = "https://api.example.test/v1";
    p.model = "m";
    p.masked_key = "••••••••";
    p.vault_handle = "local-provider-key-" + p.id;
    return p;
}

settings::AgentState bound_to(const settings::LocalProvider& p, std::string fingerprint) {
    settings::AgentState s;
    s.connected = true;
    settings::AppliedBinding b;
    b.credential_ref = {"local_provider", p.base_url, p.revision, std::nullopt, p.id};
    b.vault_handle = "tool-credential-local-1";
    b.model = p.model;
    b.configuration_fingerprint = std::move(fingerprint);
    s.applied_binding = b;
    return s;
}

class LocalProviders : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        root_ = fs::temp_directory_path() / ("kavex-local-providers-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
        ::setenv("CODEX_HOME", (root_ / "home" / ".codex").c_str(), 1);
        ::setenv("CLAUDE_CONFIG_DIR", (root_ / "home" / ".claude").c_str(), 1);
        ::unsetenv("KAVEX_VAULT_FILE");
        settings::Settings s = settings::default_settings_from_site();
        settings::ProviderGateway g;
        g.id = "gw";
        g.revision = "g1";
        g.profiles["opencode"] = "member";
        s.provider_gateways["gw"] = g;
        ASSERT_TRUE(settings::save_settings(s));
        load();
        fake_families();
    }
    void TearDown() override {
        core_.reset();
        ::unsetenv("KAVEX_DATA_DIR");
        fs::remove_all(root_);
    }
    void load() {
        core_.reset();
        app::LoadEnv env;
        auto store = store_;
        const bool keychain = GetParam();
        env.open_vault = [store, keychain](const fs::path& data) { return open_vault(keychain ? store : nullptr, data); };
        core_ = app::App::load(env).value();
        ASSERT_EQ(core_->vault->backend_label(), keychain ? "keychain" : "file");
    }
    // Stand-ins of the families written elsewhere: they say what the test set.
    void fake_families() {
        adapters_.tool.fingerprint = [](std::string_view c) { return tool_files_fingerprint(c); };
        adapters_.tool.config_files = [](std::string_view) -> Result<std::vector<fs::path>> {
            return std::vector<fs::path>{"/codex/config.toml"};
        };
        adapters_.tool.binding_state = [](app::App&, const settings::LocalProvider& p,
                                          const std::optional<settings::AppliedBinding>& b, const std::string&) {
            if (!b) return Result<std::string>("saved");
            return Result<std::string>(b->credential_ref.subject == p.revision ? "active" : "pending");
        };
        adapters_.local_provider_client.fingerprint = [this](std::string_view) -> Result<std::string> {
            return further_fingerprint_;
        };
        adapters_.local_provider_client.binding_state = [this](app::App&, const settings::LocalProvider&,
                                                               const std::optional<settings::AppliedBinding>&,
                                                               const std::string& fp) -> Result<std::string> {
            if (!further_state_) return refuse("客户端配置无法读取。");
            return *further_state_ + ":" + fp;
        };
        adapters_.local_provider_client.in_use = [this](app::App&, const settings::LocalProvider& p) -> Result<bool> {
            return p.id == further_bound_;
        };
        adapters_.local_provider_client.restore = [this](app::App&, settings::LocalProvider p, std::string expected,
                                                         bool) -> async::Task<Status> {
            restored_.push_back(p.id + "@" + expected);
            co_return Status{};
        };
        adapters_.additional.fingerprint = [](std::string_view) -> Result<std::string> { return std::string("af-now"); };
        adapters_.additional.binding_fingerprint = [](std::string_view, const settings::AgentState&) -> Result<std::string> {
            return std::string("af-bound");
        };
        env_ = ProviderEnv{&adapters_, &runtime_.blocking_pool()};
    }
    template <class T>
    T run(async::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    Result<ProviderImportView> upsert(SaveProvider form) {
        return run(upsert_local_provider(*core_, env_, std::move(form), std::nullopt));
    }
    Result<std::vector<ProviderImportView>> list(std::optional<std::string> client = std::nullopt) {
        return run(list_agent_local_providers(*core_, env_, std::move(client)));
    }
    // Saves the settings as given and loads them into the App.
    void save(const std::function<void(settings::Settings&)>& change) {
        auto s = settings::load_settings().value();
        change(s);
        ASSERT_TRUE(settings::save_settings(s));
        load();
    }
    void put_key(const settings::LocalProvider& p) { ASSERT_TRUE(vault_put(*core_->vault, p.vault_handle, "sk-" + p.id)); }
    bool has_key(const std::string& handle) { return vault_get(*core_->vault, handle).value().has_value(); }
    static SaveProvider form(std::optional<std::string> key) {
        SaveProvider f;
        f.agent = "opencode";
        f.name = "  Mine ";
        f.base_url = "http://127.0.0.1:9/v1";
        f.model = "m ";
        if (key) f.api_key = SecretString(*key);
        return f;
    }

    fs::path root_;
    async::Runtime runtime_{1, 2};
    std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<app::App> core_;
    ClientAdapters adapters_;
    ProviderEnv env_;
    Result<std::string> further_fingerprint_ = std::string("ff");
    std::optional<std::string> further_state_ = "registered";
    std::string further_bound_;
    std::vector<std::string> restored_;
};

INSTANTIATE_TEST_SUITE_P(Vault, LocalProviders, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Keychain" : "File"; });

}  // namespace

TEST_P(LocalProviders, SaveCreatesEditsAndRefuses) {
    struct Case {
        SaveProvider form;
        std::string message;
    };
    SaveProvider stale = form("k");
    stale.id = "provider-x";
    SaveProvider member = form("k");
    member.id = "member";
    SaveProvider unnamed = form("k");
    unnamed.name = " ";
    SaveProvider bad_url = form("k");
    bad_url.base_url = "127.0.0.1:9";
    SaveProvider wrong_protocol = form("k");
    wrong_protocol.agent = "gemini";
    wrong_protocol.api_format = "openai_chat";
    const Case refused[] = {
        {form(std::nullopt), "请输入 API 密钥。"},
        {form("  "), "请输入 API 密钥。"},
        {form(std::string(8193, 'k')), "密钥格式无效。"},
        {form("a\tb"), "密钥格式无效。"},
        {form("a\xc2\x85" "b"), "密钥格式无效。"},
        {stale, "服务商已删除，请刷新。"},
        {member, "此服务商属于统一网关，请在统一网关入口编辑。"},
        {unnamed, "请输入有效的服务商名称与模型。"},
        {bad_url, "请输入完整的 HTTP 或 HTTPS API 地址。"},
        {wrong_protocol, "API 协议与客户端不兼容，请重新选择。"},
    };
    for (const auto& c : refused) EXPECT_EQ(upsert(c.form).error().message(), c.message) << c.message;

    auto created = upsert(form(" " + std::string(8192, 'k') + " "));
    ASSERT_TRUE(created) << created.error().display();
    const LocalProviderView& p = created->profile;
    EXPECT_TRUE(p.id.starts_with("provider-"));
    EXPECT_EQ(p.name, "Mine");
    EXPECT_EQ(p.model, "m");
    EXPECT_EQ(p.api_format, "openai_chat");  // the client's default
    EXPECT_EQ(p.base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(p.masked_key, "••••••••");
    EXPECT_TRUE(created->key_present);
    auto saved = settings::load_settings().value().local_providers.at(p.id);
    EXPECT_EQ(saved.vault_handle, "local-provider-key-" + p.revision);
    EXPECT_EQ(vault_get(*core_->vault, saved.vault_handle).value()->size(), 8192u);
    // The key is in the vault only: never in settings.json, never in the view.
    EXPECT_EQ(settings::settings_file_text(settings::load_settings().value()).find("kkkk"), std::string::npos);
    EXPECT_EQ(json::to_compact(*created).value().find("kkkk"), std::string::npos);

    SaveProvider edit = form(std::nullopt);
    edit.id = p.id;
    EXPECT_EQ(upsert(edit).error().message(), "服务商已变化，请刷新后编辑。");  // no expected revision
    edit.expected_revision = p.revision;
    auto edited = upsert(edit);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->profile.id, p.id);
    EXPECT_NE(edited->profile.revision, p.revision);
    // The key stays, under the new handle; the old handle is gone.
    auto reloaded = settings::load_settings().value();
    EXPECT_EQ(vault_get(*core_->vault, reloaded.local_providers.at(p.id).vault_handle).value()->size(), 8192u);
    EXPECT_FALSE(has_key(saved.vault_handle));
    EXPECT_TRUE(reloaded.pending_local_credential_cleanup.empty());
    EXPECT_EQ(upsert(edit).error().message(), "服务商已变化，请刷新后编辑。");  // the revision moved on

    SaveProvider other_client = edit;
    other_client.expected_revision = edited->profile.revision;
    other_client.agent = "gemini";
    EXPECT_EQ(upsert(other_client).error().message(), "服务商已变化，请刷新后编辑。");
    SaveProvider lost = edit;
    lost.expected_revision = edited->profile.revision;
    ASSERT_TRUE(vault_delete(*core_->vault, reloaded.local_providers.at(p.id).vault_handle));
    EXPECT_EQ(upsert(lost).error().message(), "本地密钥已丢失，请重新输入。");
    EXPECT_EQ(settings::load_settings().value(), reloaded);
}

TEST_P(LocalProviders, AFailedSettingsSaveTakesTheNewKeyBackOut) {
    const auto keys_before = GetParam() ? store_->users(kVaultService).size() : 0;
    // settings.json cannot be replaced: a folder stands in its place.
    const fs::path file = root_ / "data" / "settings.json";
    const std::string text = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    fs::remove(file);
    fs::create_directories(file / "in-the-way");
    auto refused = upsert(form("sk-new"));
    ASSERT_FALSE(refused);
    fs::remove_all(file);
    write_text(file, text);
    // No provider in memory, and no key left behind under any handle.
    EXPECT_TRUE(run([](app::App& a) -> async::Task<bool> { co_return (co_await a.settings.read())->local_providers.empty(); }(*core_)));
    if (GetParam()) {
        EXPECT_EQ(store_->users(kVaultService).size(), keys_before);
    } else {
        std::ifstream in(root_ / "data" / "vault.json");
        const std::string vault = in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
        EXPECT_EQ(vault.find("local-provider-key-"), std::string::npos) << vault;
    }
}

TEST_P(LocalProviders, CleanupDeletesOnlyUnreferencedHandlesOfItsOwnKinds) {
    const auto used = provider("p1", "codex", "used");
    save([&](settings::Settings& s) {
        s.local_providers[used.id] = used;
        s.pending_local_credential_cleanup = {used.vault_handle, "other-secret", "local-provider-key-old",
                                              "tool-credential-workbuddy-x", "local-provider-key-stuck"};
    });
    for (std::string h : {used.vault_handle, std::string("other-secret"), std::string("local-provider-key-old"),
                          std::string("tool-credential-workbuddy-x"), std::string("local-provider-key-stuck")})
        ASSERT_TRUE(vault_put(*core_->vault, h, "v"));
    if (GetParam()) {
        // The store refuses one deletion: that handle waits for the next run.
        store_->set_fault([](const platform::MemoryCredentialStore::Call& c)
                              -> std::optional<platform::MemoryCredentialStore::Fault> {
            if (c.op == platform::MemoryCredentialStore::Op::Remove && c.user == "local-provider-key-stuck")
                return platform::MemoryCredentialStore::Fault{platform::CredentialFailure::store_failure("busy")};
            return std::nullopt;
        });
    }
    auto warnings = run(cleanup_pending_local_credentials(*core_, runtime_.blocking_pool()));
    EXPECT_EQ(warnings, std::vector<std::string>{std::string(kPendingCleanupNote)});
    std::vector<std::string> kept = {used.vault_handle, "other-secret"};
    if (GetParam()) kept.push_back("local-provider-key-stuck");
    EXPECT_EQ(settings::load_settings().value().pending_local_credential_cleanup, kept);
    EXPECT_TRUE(has_key(used.vault_handle));
    EXPECT_TRUE(has_key("other-secret"));
    EXPECT_FALSE(has_key("local-provider-key-old"));
    EXPECT_FALSE(has_key("tool-credential-workbuddy-x"));

    // Only an unreferenced handle of its own kind: deleted, and no warning is left.
    store_->clear_fault();
    save([&](settings::Settings& s) { s.pending_local_credential_cleanup = {"tool-credential-workbuddy-y"}; });
    EXPECT_TRUE(run(cleanup_pending_local_credentials(*core_, runtime_.blocking_pool())).empty());
    EXPECT_TRUE(settings::load_settings().value().pending_local_credential_cleanup.empty());
}

TEST_P(LocalProviders, EachFamilyShowsItsStateAndTheListSortsByClientThenName) {
    auto codex_b = provider("c2", "codex", "B");
    auto codex_a = provider("c3", "codex", "A");
    auto further = provider("k1", "kimi", "Kimi");
    auto unread = provider("k2", "kimi", "Kimi 2");
    auto extra = provider("w1", "workbuddy", "Buddy");
    auto gemini = provider("g1", "gemini", "Gem");
    save([&](settings::Settings& s) {
        for (const auto* p : {&codex_b, &codex_a, &further, &unread, &extra, &gemini}) s.local_providers[p->id] = *p;
        s.agents["codex"] = bound_to(codex_a, "x");
        s.agents["workbuddy"] = bound_to(extra, "af-bound");
        s.provider_gateways["gw"].profiles["codex"] = codex_b.id;
    });
    for (const auto* p : {&codex_a, &further, &unread, &extra, &gemini}) put_key(*p);
    write_text(root_ / "home/.config/environment.d/10-ai.conf", "OPENAI_BASE_URL=https://elsewhere\nPATH_X=1\n");

    auto views = list();
    ASSERT_TRUE(views) << views.error().display();
    std::vector<std::string> order;
    for (const auto& v : *views) order.push_back(v.profile.agent + "/" + v.profile.name);
    EXPECT_EQ(order, (std::vector<std::string>{"codex/A", "codex/B", "gemini/Gem", "kimi/Kimi", "kimi/Kimi 2",
                                               "workbuddy/Buddy"}));
    const auto& a = (*views)[0];
    EXPECT_EQ(a.status, "active");
    EXPECT_TRUE(a.key_present);
    EXPECT_EQ(a.config_fingerprint, tool_files_fingerprint("codex").value());
    EXPECT_EQ(a.config_paths, std::vector<std::string>{"/codex/config.toml"});
    ASSERT_EQ(a.env_conflicts.size(), 1u);
    EXPECT_EQ(a.env_conflicts[0], (EnvConflictSource{"OPENAI_BASE_URL", "Environment"}));
    EXPECT_FALSE(a.gateway_id);
    const auto& b = (*views)[1];
    EXPECT_EQ(b.status, "saved");
    EXPECT_FALSE(b.key_present);  // its key was never stored
    EXPECT_EQ(b.gateway_id, std::optional<std::string>("gw"));
    // Gemini CLI's family is not here: shown, never switched, and the list still answers.
    EXPECT_EQ((*views)[2].status, "saved");
    EXPECT_EQ((*views)[2].warnings, std::vector<std::string>{std::string(kClientNotSupported)});
    EXPECT_EQ((*views)[3].status, "registered:ff");
    EXPECT_EQ((*views)[3].config_fingerprint, "ff");
    EXPECT_EQ((*views)[5].status, "active");
    EXPECT_EQ((*views)[5].config_fingerprint, "af-bound");

    // A further client whose state cannot be read: changed, with the reason, and no key asked.
    further_state_.reset();
    views = list("kimi");
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 2u);
    EXPECT_EQ((*views)[0].status, "changed");
    EXPECT_EQ((*views)[0].warnings, std::vector<std::string>{"客户端配置无法读取。"});
    EXPECT_FALSE((*views)[0].key_present);
    EXPECT_EQ((*views)[0].config_fingerprint, "");
    EXPECT_TRUE(list("opencode")->empty());

    // A Codex file that is a folder ends the list of that client.
    fs::create_directories(root_ / "home/.codex/config.toml");
    EXPECT_FALSE(list("codex"));
    EXPECT_TRUE(list("kimi"));
}

TEST_P(LocalProviders, DeletingAProviderChecksItsUsesAndKeepsSettingsAndVaultInStep) {
    auto free = provider("p1", "codex", "free");
    auto routed = provider("p2", "codex", "routed");
    auto bound = provider("p3", "claude", "bound");
    auto further = provider("p4", "kimi", "further");
    save([&](settings::Settings& s) {
        for (const auto* p : {&free, &routed, &bound, &further}) s.local_providers[p->id] = *p;
        s.connection_modes["codex"].mode = "route";
        s.connection_modes["codex"].members = {routed.id};
        s.connection_modes["claude"].mode = "direct";
        s.connection_modes["claude"].members = {free.id};
        s.agents["claude_code"] = bound_to(bound, "f");
    });
    for (const auto* p : {&free, &routed, &bound, &further}) put_key(*p);
    further_bound_ = further.id;
    auto del = [&](std::string id, std::string revision) {
        return run(delete_local_provider(*core_, env_, std::move(id), std::move(revision)));
    };
    const std::pair<std::pair<std::string, std::string>, std::string> refused[] = {
        {{"member", "stale"}, "此服务商属于统一网关，请删除整个网关或在网关中移除此客户端。"},
        {{"gone", "r"}, "服务商已删除，请刷新。"},
        {{free.id, "R-" + free.id}, "服务商已变化，请刷新。"},
        {{routed.id, routed.revision}, "服务商仍属于路由或聚合，请先移除成员。"},
        {{bound.id, bound.revision}, "此服务商仍被客户端使用，请先切换到其他服务商或断开连接。"},
        {{further.id, further.revision}, "此服务商仍被客户端使用，请先切换到其他服务商或断开连接。"},
    };
    const auto before = settings::load_settings().value();
    for (const auto& [args, message] : refused) EXPECT_EQ(del(args.first, args.second).error().message(), message);
    EXPECT_EQ(settings::load_settings().value(), before);

    if (GetParam()) {
        // The vault refuses the deletion: settings.json holds the provider again, memory never lost it.
        store_->set_fault([&](const platform::MemoryCredentialStore::Call& c)
                              -> std::optional<platform::MemoryCredentialStore::Fault> {
            if (c.op == platform::MemoryCredentialStore::Op::Remove && c.user == free.vault_handle)
                return platform::MemoryCredentialStore::Fault{platform::CredentialFailure::store_failure("locked")};
            return std::nullopt;
        });
        EXPECT_FALSE(del(free.id, free.revision));
        EXPECT_TRUE(settings::load_settings().value().local_providers.contains(free.id));
        EXPECT_EQ(list("codex")->size(), 2u);
        store_->clear_fault();
    }
    // Listed in a direct mode only: deleted, from the file, the vault and memory.
    ASSERT_TRUE(del(free.id, free.revision));
    EXPECT_FALSE(settings::load_settings().value().local_providers.contains(free.id));
    EXPECT_FALSE(has_key(free.vault_handle));
    EXPECT_EQ(list("codex")->size(), 1u);
}

TEST_P(LocalProviders, GatewaysAreListedAndDeletedWithTheirMembers) {
    auto member = provider("member", "opencode", "m");
    auto twice = provider("twice", "codex", "t");
    save([&](settings::Settings& s) {
        s.local_providers[member.id] = member;
        s.local_providers[twice.id] = twice;
        s.provider_gateways["gw"].profiles = {{"opencode", member.id}, {"codex", twice.id}, {"claude", twice.id},
                                              {"gemini", "missing"}};
        s.provider_gateways["empty"] = settings::ProviderGateway{"empty", "e1", "Empty", {}};
    });
    put_key(member);
    put_key(twice);
    auto gateways = run(list_provider_gateways(*core_));
    ASSERT_EQ(gateways.size(), 2u);
    EXPECT_EQ(gateways[0].id, "empty");
    const GatewayView& gw = gateways[1];
    std::vector<std::string> clients;
    for (const auto& [c, cfg] : gw.clients) clients.push_back(c);
    EXPECT_EQ(clients, (std::vector<std::string>{"claude", "codex", "opencode"}));  // the missing member gives none
    EXPECT_EQ(gw.clients.at("opencode"), (ClientConfig{member.base_url, member.model, member.api_format}));
    EXPECT_EQ(json::to_compact(gw.clients.at("opencode")).value(),
              R"({"base_url":"https://api.example.test/v1","model":"m","api_format":""})");

    auto del = [&](std::string id, std::string revision) {
        return run(delete_provider_gateway(*core_, env_, std::move(id), std::move(revision)));
    };
    EXPECT_EQ(del("none", "x").error().message(), "统一网关已移除，请刷新。");
    EXPECT_EQ(del("gw", "g2").error().message(), "统一网关已变化，请刷新。");
    EXPECT_EQ(del("gw", "g1").error().message(), "统一网关记录不完整。");
    ASSERT_TRUE(del("empty", "e1"));

    save([&](settings::Settings& s) {
        s.provider_gateways["gw"].profiles.erase("gemini");
        s.agents["codex"] = bound_to(twice, "f");
    });
    EXPECT_EQ(del("gw", "g1").error().message(), "网关仍有客户端在使用，请先切换或恢复原配置。");
    save([&](settings::Settings& s) { s.agents.erase("codex"); });
    ASSERT_TRUE(del("gw", "g1"));
    auto after = settings::load_settings().value();
    EXPECT_TRUE(after.provider_gateways.empty());
    EXPECT_TRUE(after.local_providers.empty());
    EXPECT_TRUE(after.pending_local_credential_cleanup.empty());  // both keys deleted by the cleanup
    EXPECT_FALSE(has_key(member.vault_handle));
    EXPECT_FALSE(has_key(twice.vault_handle));
    EXPECT_TRUE(list()->empty());
    EXPECT_EQ(refuse_gateway_save().error().message(), "历史统一网关连接字段只读，请在接入配置中新增平台服务商。");
}

TEST_P(LocalProviders, RestoreGoesToTheFurtherClientsOnly) {
    auto claude = provider("c", "claude", "c");
    auto further = provider("k", "kimi", "k");
    auto gemini = provider("g", "gemini", "g");
    save([&](settings::Settings& s) {
        for (const auto* p : {&claude, &further, &gemini}) s.local_providers[p->id] = *p;
    });
    auto restore = [&](std::string id, std::string revision) {
        return run(restore_local_client(*core_, env_, SwitchProvider{std::move(id), std::move(revision), "fp"}));
    };
    EXPECT_EQ(restore("gone", "r").error().message(), "服务商已删除，请刷新。");
    EXPECT_EQ(restore(claude.id, claude.revision).error().message(), "服务商已变化或客户端不支持此恢复入口。");
    EXPECT_EQ(restore(further.id, "stale").error().message(), "服务商已变化或客户端不支持此恢复入口。");
    EXPECT_TRUE(restored_.empty());
    ASSERT_TRUE(restore(further.id, further.revision));
    EXPECT_EQ(restored_, std::vector<std::string>{"k@fp"});
    EXPECT_EQ(restore(gemini.id, gemini.revision).error().message(), kClientNotSupported);
}

TEST_P(LocalProviders, SwitchChecksTheRequestBeforeTheClientsAdapterWrites) {
    auto further = provider("k", "kimi", "k");
    auto codex = provider("c", "codex", "c");
    auto bound = provider("b", "kimi", "b");
    bound.platform = settings::PlatformBinding{};
    save([&](settings::Settings& s) {
        for (const auto* p : {&further, &codex, &bound}) s.local_providers[p->id] = *p;
        s.connection_modes["codex"].mode = "direct";
    });
    put_key(further);
    put_key(codex);
    put_key(bound);
    std::vector<std::string> written;
    adapters_.local_provider_client.switch_to = [&](app::App&, SwitchInput in)
        -> async::Task<Result<ProviderSwitchResult>> {
        written.push_back(in.provider.id + ":" + std::string(in.key.view()));
        co_return ProviderSwitchResult{in.provider.agent, in.provider.name, "", {}};
    };
    int checked = 0;
    SwitchEnv env{env_, [&](const settings::LocalProvider&) -> async::Task<Status> {
                      ++checked;
                      co_return refuse("平台线路已移除，请重新选择。");
                  }, {}};
    auto sw = [&](std::string id, std::string revision, std::string config) {
        return run(switch_client_provider(*core_, env, SwitchProvider{std::move(id), std::move(revision), std::move(config)}));
    };
    EXPECT_EQ(sw("gone", "r", "ff").error().message(), "配置已删除，请刷新。");
    EXPECT_EQ(sw(further.id, "stale", "ff").error().message(), "服务商或客户端配置已变化，请刷新后重新切换。");
    EXPECT_EQ(sw(further.id, further.revision, "old").error().message(), "服务商或客户端配置已变化，请刷新后重新切换。");
    EXPECT_EQ(sw(bound.id, bound.revision, "ff").error().message(), "平台线路已移除，请重新选择。");
    EXPECT_EQ(checked, 1);
    const std::string codex_config = tool_files_fingerprint("codex").value();
    EXPECT_EQ(sw(codex.id, codex.revision, "old").error().message(), "配置已变化，请在接入配置中确认。");
    EXPECT_EQ(sw(codex.id, codex.revision, codex_config).error().message(), "请使用接入配置的模式切换，避免遗留模型目录。");
    ASSERT_TRUE(vault_delete(*core_->vault, further.vault_handle));
    EXPECT_EQ(sw(further.id, further.revision, "ff").error().message(), "本地密钥已丢失，请编辑服务商重新输入。");
    EXPECT_TRUE(written.empty());
    put_key(further);
    auto done = sw(further.id, further.revision, "ff");
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(written, std::vector<std::string>{"k:sk-k"});

    // With connection modes offered, Codex goes through a direct mode on the provider.
    std::vector<binding::ConnectionModeRequest> applied;
    env.modes.view = [](std::string client) -> async::Task<Result<ClientModeStatus>> {
        co_return ClientModeStatus{"route", client == "codex" ? "active" : "changed", "", {}, "cfg", "state"};
    };
    env.modes.apply = [&](binding::ConnectionModeRequest r) -> async::Task<Status> {
        applied.push_back(r);
        co_return Status{};
    };
    auto moded = sw(codex.id, codex.revision, codex_config);
    ASSERT_TRUE(moded) << moded.error().display();
    EXPECT_EQ(*moded, (ProviderSwitchResult{"codex", "c", "", {}}));
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0], (binding::ConnectionModeRequest{"codex", "direct", codex.id, {codex.id}, "cfg", "state", false}));
}

TEST(ProviderRecordOps, SmallRulesAsTheCommandsUseThem) {
    settings::Settings s;
    s.provider_gateways["a"].profiles = {{"codex", "p-codex"}};
    s.provider_gateways["b"].profiles = {{"p-other", "codex"}};
    // A gateway names a provider by a profile's value, never by its key.
    EXPECT_EQ(gateway_using_provider(s, "p-codex"), std::optional<std::string>("a"));
    EXPECT_EQ(gateway_using_provider(s, "p-other"), std::nullopt);

    auto claude = provider("pc", "claude", "c");
    s.agents["claude_code"] = bound_to(claude, "f");
    EXPECT_TRUE(find_agent_state_for_provider(s, claude));
    s.agents["claude_code"].applied_binding->credential_ref.local_handle = "other";
    EXPECT_FALSE(find_agent_state_for_provider(s, claude));
    s.agents["claude"] = bound_to(claude, "f");  // not where Claude Code's state is kept
    EXPECT_FALSE(find_agent_state_for_provider(s, claude));

    EXPECT_TRUE(pending_cleanup_notes(s).empty());
    s.pending_local_credential_cleanup = {"x"};
    EXPECT_EQ(pending_cleanup_notes(s), std::vector<std::string>{std::string(kPendingCleanupNote)});

    ::unsetenv("SystemRoot");
    EXPECT_EQ(system32_path("cmd.exe"), "C:\\Windows\\System32\\cmd.exe");
    EXPECT_EQ(client_family("claude_desktop"), ClientFamily::Additional);
    EXPECT_EQ(client_family("opencode"), ClientFamily::Bound);
    EXPECT_EQ(client_family("qoder_cn"), ClientFamily::LocalProviderClient);
    EXPECT_EQ(client_family("codex"), ClientFamily::Tool);

    // Keys go out in clear only over http to another machine.
    const std::pair<std::string_view, bool> addresses[] = {
        {"http://relay.example/v1", true},   {"http://10.0.0.2:8080", true},  {"http://127.0.0.1:15721/v1", false},
        {"http://localhost:8080", false},    {"http://[::1]:9/v1", false},     {"https://relay.example/v1", false},
        {"http://127.example.com/v1", true}, {"not a url", false},
    };
    for (const auto& [address, clear] : addresses) EXPECT_EQ(sends_key_in_clear(address), clear) << address;
}

TEST(ProviderRecordOps, ToolFingerprintAndModelFollowTheFiles) {
    const fs::path root = fs::temp_directory_path() / ("kavex-record-ops-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
    // Both files missing: the digest of [null,null].
    EXPECT_EQ(tool_files_fingerprint("codex").value(), sha256_hex("[null,null]"));
    write_text(root / "codex/config.toml",
               "model = \"root-model\"\nprofile = \"work\"\n[profiles.work]\nmodel = \"profile-model\"\n");
    EXPECT_EQ(tool_files_fingerprint("codex").value(),
              sha256_hex("[\"" + sha256_hex([&] {
                             std::ifstream in(root / "codex/config.toml");
                             return std::string(std::istreambuf_iterator<char>(in), {});
                         }()) + "\",null]"));
    EXPECT_TRUE(client_uses_model("codex", "profile-model"));
    EXPECT_FALSE(client_uses_model("codex", "root-model"));
    write_text(root / "codex/config.toml", "model = \"root-model\"\nprofile = \"gone\"\n");
    EXPECT_TRUE(client_uses_model("codex", "root-model"));
    write_text(root / "claude/settings.json", R"({"env":{"ANTHROPIC_MODEL":"claude-x"}})");
    EXPECT_TRUE(client_uses_model("claude", "claude-x"));
    EXPECT_FALSE(client_uses_model("claude", "claude-y"));
    fs::remove_all(root);
}
