// Switching Codex and Claude Code to a saved local provider on temp homes:
// the files each client gets, the binding recorded, a second switch that
// keeps what the files held before the first, and every failure from the
// first write on putting files, settings and vault back.

#include <gtest/gtest.h>

#include <random>

#include "agents/local_provider_tools.hpp"
#include "agents/tool_config.hpp"
#include "binding_harness.hpp"
#include "clients/manifest.hpp"
#include "codex/config_writer.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "providers/local_providers.hpp"
#include "providers/switch.hpp"
#include "settings/settings_file.hpp"

namespace kavex::agents {
namespace {

using namespace bindingtest;

// A comment, a model and a provider of the user's own, so the tests can tell a merge from an
// overwrite, and a restore of the exact bytes from a rewrite with the same meaning.
const std::string kOwnCodexConfig =
    "# mine\nmodel = \"o3\"\n\n[model_providers.other]\nname = \"Other\"\nbase_url = \"https://other.test/v1\"\n";
// The user's own key has to be out of this file while a local provider is applied, and back in it
// after a failed switch.
const std::string kOwnCodexAuth = "{\n  \"OPENAI_API_KEY\": \"sk-user-own\",\n  \"auth_mode\": \"apikey\"\n}\n";
// Holds a setting outside env and an unrelated variable inside it, which the merge meets when it
// adds its own variables.
const std::string kOwnClaudeSettings = "{\n  \"theme\": \"dark\",\n  \"env\": {\n    \"DISABLE_TELEMETRY\": \"1\"\n  }\n}\n";

// Builds a saved provider whose other fields follow from its id and agent: id "a" gives revision
// "rev-a" and handle "local-provider-key-a". The agent "claude" picks the Anthropic format,
// anything else the OpenAI one. The key itself is not here; add() puts it in the vault.
settings::LocalProvider provider(std::string id, std::string agent, std::string base_url) {
    settings::LocalProvider p;
    p.id = std::move(id);
    p.revision = "rev-" + p.id;
    p.agent = std::move(agent);
    p.name = "Provider " + p.id;
    p.base_url = std::move(base_url);
    p.model = p.agent == "claude" ? "claude-sonnet-x" : "gpt-x";
    p.api_format = p.agent == "claude" ? "anthropic" : "openai_responses";
    p.masked_key = "••••••••";
    p.vault_handle = "local-provider-key-" + p.id;
    return p;
}

// Gives each test its own data folder and home with three saved providers, a and b for Codex and c
// for Claude Code. Switches go through the same listing and fingerprints a caller would use, and
// can be made to fail at a named step.
class LocalProviderTools : public ::testing::Test {
protected:
    LocalProviderTools() {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("kavex-provider-tools-" + std::to_string(random()));
        fs::create_directories(root_ / "data");
        // Has to come before the load, so that the app and the client paths resolve below the
        // test's own root.
        point_env_at(root_);
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        core_ = app::App::load(env).value();
        for (const auto& p : {provider("a", "codex", "https://a.test/v1"), provider("b", "codex", "https://b.test/v1"),
                              provider("c", "claude", "https://c.test/api")})
            add(p);
        rebuild_env();
    }
    ~LocalProviderTools() override {
        // The runtime goes first, so no task still uses the app. Left to the members' own order,
        // core_ would be destroyed before runtime_, as it is declared after it.
        runtime_.shutdown();
        core_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Stores the key under the provider's handle, then the provider in memory and on disk. A
    // second call with the same id replaces the first, which is how a test edits a provider.
    void add(const settings::LocalProvider& p) {
        EXPECT_TRUE(vault_put(*core_->vault, p.vault_handle, "sk-key-of-" + p.id + "-0123456789"));
        runtime_.block_on([](app::App& app, settings::LocalProvider p) -> async::Task<void> {
            auto s = co_await app.settings.write();
            s->local_providers[p.id] = p;
            // Saved while the write guard is held, so memory and settings.json start out equal;
            // the failure test compares both with one snapshot.
            EXPECT_TRUE(settings::save_settings(*s));
        }(*core_, p));
    }
    void rebuild_env() {
        ToolSwitchEnv tools;
        tools.blocking = &runtime_.blocking_pool();
        // The hook reads fail_at_ when a step is reached, so a test can change the failing step
        // without building the environment again. An empty fail_at_ matches no named step.
        tools.step = [this](std::string_view step) -> Status {
            // The message carries provider a's key on purpose, to see that it is cut out before
            // the error reaches the caller.
            if (step == fail_at_) return fail(ErrorCode::IO, "injected at " + std::string(step) + " sk-key-of-a-0123456789");
            return {};
        };
        adapters_.tool = tool_provider_adapter(tools);
        // env_ keeps a pointer to adapters_, so adapters_ is declared before it and outlives it.
        env_ = providers::SwitchEnv{providers::ProviderEnv{&adapters_, &runtime_.blocking_pool()}, {}, {}};
    }
    // Takes the revision and the configuration fingerprint from a fresh listing, so a refusal in
    // these tests is not due to stale values. An id that is not listed leaves both empty.
    Result<providers::ProviderSwitchResult> switch_to(const std::string& id) {
        auto views = runtime_.block_on(providers::list_agent_local_providers(*core_, env_.providers, std::nullopt));
        EXPECT_TRUE(views);
        std::string revision, config;
        for (const auto& v : *views)
            if (v.profile.id == id) revision = v.profile.revision, config = v.config_fingerprint;
        return runtime_.block_on(providers::switch_client_provider(*core_, env_, {id, revision, config}));
    }
    std::map<std::string, std::string> states() {
        std::map<std::string, std::string> out;
        auto views = runtime_.block_on(providers::list_agent_local_providers(*core_, env_.providers, std::nullopt));
        EXPECT_TRUE(views);
        if (views)
            for (const auto& v : *views) out[v.profile.id] = v.status;
        return out;
    }
    // A full copy made under the read guard, so a later change to the app does not alter a
    // snapshot a test holds.
    settings::Settings memory() {
        return runtime_.block_on([](app::App& app) -> async::Task<settings::Settings> { co_return *co_await app.settings.read(); }(*core_));
    }
    // Finds the handles of applied keys by searching the vault file's text: each starts with the
    // prefix and runs up to the next quote, so "tool-credential-local-x1" in quotes yields
    // tool-credential-local-x1. The providers' own handles start differently and are left out. No
    // vault file gives an empty list.
    std::vector<std::string> local_handles() {
        auto text = file_text(root_ / "vault.json").value_or("");
        std::vector<std::string> out;
        for (std::size_t at = text.find("tool-credential-local-"); at != std::string::npos;
             at = text.find("tool-credential-local-", at + 1))
            out.push_back(text.substr(at, text.find('"', at) - at));
        return out;
    }

    fs::path root_;
    async::Runtime runtime_{1, 2};
    std::shared_ptr<app::App> core_;
    providers::ClientAdapters adapters_;
    providers::SwitchEnv env_;
    std::string fail_at_;
};

TEST_F(LocalProviderTools, CodexIsWrittenForTheProviderAndASecondSwitchKeepsTheFirstOriginal) {
    plant_file(codex_config_path(), kOwnCodexConfig);
    plant_file(codex_auth_path(), kOwnCodexAuth);
    EXPECT_EQ(states(), (std::map<std::string, std::string>{{"a", "saved"}, {"b", "saved"}, {"c", "saved"}}));

    auto first = switch_to("a");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->agent, "codex");
    EXPECT_EQ(first->name, "Provider a");
    EXPECT_TRUE(first->backup_id.ends_with("/codex")) << first->backup_id;
    EXPECT_TRUE(fs::exists(data_dir() / "backups" / "configuration" / first->backup_id));
    const std::string config = *file_text(codex_config_path());
    EXPECT_NE(config.find("model_provider = \"kavex_local\""), std::string::npos) << config;
    EXPECT_NE(config.find("base_url = \"https://a.test/v1\""), std::string::npos) << config;
    EXPECT_NE(config.find("[model_providers.other]"), std::string::npos);  // the user's own stays
    EXPECT_EQ(file_text(codex_auth_path())->find("sk-user-own"), std::string::npos);

    // Copied, because memory() returns a temporary that is gone after this line.
    const auto bound = memory().agents.at("codex");
    ASSERT_TRUE(bound.applied_binding);
    const settings::AppliedBinding& b = *bound.applied_binding;
    EXPECT_TRUE(bound.connected);
    EXPECT_EQ(bound.model, std::optional<std::string>("gpt-x"));
    // The binding records the revision it was made from, "rev-a". Comparing that with the
    // provider's current revision is what tells "active" from "pending" later on.
    EXPECT_EQ(b.credential_ref, (settings::CredentialRef{"local_provider", "https://a.test/v1", "rev-a", std::nullopt, "a"}));
    EXPECT_EQ(b.codex_provider_id, std::optional<std::string>("kavex_local"));
    EXPECT_EQ(b.verification, "configured");
    EXPECT_TRUE(b.applied_at.ends_with("+00:00")) << b.applied_at;
    // The applied key is kept under the binding's own handle, apart from the provider's, so it can
    // be deleted with the binding without touching the saved provider.
    EXPECT_EQ(vault_get(*core_->vault, b.vault_handle).value()->view(), "sk-key-of-a-0123456789");
    EXPECT_EQ(settings::load_settings().value().agents.at("codex"), bound);
    EXPECT_EQ(states(), (std::map<std::string, std::string>{{"a", "active"}, {"b", "saved"}, {"c", "saved"}}));

    // The record's values from before the first write, without the digest
    // of the latest write's text, what the writes set and the keys they
    // wrote, which follow every write.
    const auto prior = [] {
        auto m = clients::load_manifest().value();
        json::Value values = m.files.at("codex_config").prior_values;
        values.as_object_mut().swap_remove(codex::kWrittenPriorMember);
        values.as_object_mut().swap_remove(codex::kPartsMember);
        values.as_object_mut().swap_remove(codex::kWrittenKeysMember);
        return values;
    };
    const json::Value before_first = prior();
    auto second = switch_to("b");
    ASSERT_TRUE(second) << second.error().display();
    // If the second switch recorded the file as it found it, the record would hold provider a's
    // values and the user's own would be lost.
    EXPECT_EQ(prior(), before_first);  // still the values from before the first switch
    EXPECT_NE(file_text(codex_config_path())->find("https://b.test/v1"), std::string::npos);
    // The first switch's key was queued and then deleted; only the second's handle is left.
    EXPECT_EQ(local_handles(), std::vector<std::string>{memory().agents.at("codex").applied_binding->vault_handle});
    EXPECT_TRUE(memory().pending_local_credential_cleanup.empty());
    EXPECT_EQ(states().at("b"), "active");

    // Editing the applied provider leaves it pending until it is switched again.
    auto edited = provider("b", "codex", "https://b.test/v1");
    // The binding still holds "rev-b", so the new revision alone makes the state pending, although
    // address and key are the same.
    edited.revision = "rev-b2";
    add(edited);
    EXPECT_EQ(states().at("b"), "pending");
    // A comment added by hand changes nothing the connection uses; another address does.
    std::string text = *file_text(codex_config_path());
    plant_file(codex_config_path(), text + "\n# edited\n");
    EXPECT_EQ(states().at("b"), "pending");
    text.replace(text.find("https://b.test/v1"), 17, "https://elsewhere.test/v1");
    plant_file(codex_config_path(), text);
    // The provider is still newer than the binding as well, so a changed file takes precedence
    // over a pending edit.
    EXPECT_EQ(states().at("b"), "changed");
}

TEST_F(LocalProviderTools, ClaudeCodeIsWrittenForTheProvider) {
    plant_file(claude_settings_path(), kOwnClaudeSettings);
    auto done = switch_to("c");
    ASSERT_TRUE(done) << done.error().display();
    auto settings_json = json::parse_json_value(*file_text(claude_settings_path())).value();
    EXPECT_EQ(settings_json.get("env")->get("ANTHROPIC_BASE_URL")->as_str(), "https://c.test/api");
    EXPECT_EQ(settings_json.get("env")->get("ANTHROPIC_MODEL")->as_str(), "claude-sonnet-x");
    EXPECT_EQ(settings_json.get("theme")->as_str(), "dark");
    EXPECT_EQ(states().at("c"), "active");
    // Saved under claude_code, although the provider names its agent "claude".
    const auto b = *memory().agents.at("claude_code").applied_binding;
    EXPECT_EQ(b.codex_provider_id, std::nullopt);
    EXPECT_EQ(b.credential_ref.local_handle, std::optional<std::string>("c"));

    // Another authentication in the settings: refused before anything is written.
    const std::string with_helper = R"({"apiKeyHelper":"/bin/echo key","env":{}})";
    plant_file(claude_settings_path(), with_helper);
    auto refused = switch_to("c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Claude 配置无法安全合并，请检查配置格式。");
    // Compared as text, so even a harmless reformatting would show.
    EXPECT_EQ(*file_text(claude_settings_path()), with_helper);
}

TEST_F(LocalProviderTools, AFailureFromTheFirstWriteOnPutsEverythingBack) {
    plant_file(codex_config_path(), kOwnCodexConfig);
    plant_file(codex_auth_path(), kOwnCodexAuth);
    const settings::Settings before = memory();
    // The steps in the order they are reached: the later the failure, the more has to be undone,
    // from the client files alone to the stored key and the settings. Nothing is planted again
    // between rounds, so each round also needs the one before to have cleaned up fully.
    for (std::string step : {"written", "verified", "key-stored", "settings-ready"}) {
        fail_at_ = step;
        auto failed = switch_to("a");
        ASSERT_FALSE(failed) << step;
        EXPECT_EQ(failed.error().message().find("sk-key-of-a"), std::string::npos) << failed.error().message();
        // A restore_error would mean that putting things back had failed too.
        EXPECT_EQ(failed.error().param("restore_error"), nullptr) << step;
        EXPECT_EQ(*file_text(codex_config_path()), kOwnCodexConfig) << step;
        EXPECT_EQ(*file_text(codex_auth_path()), kOwnCodexAuth) << step;
        EXPECT_EQ(memory(), before) << step;
        EXPECT_EQ(settings::load_settings().value(), before) << step;
        // The key copied into the vault for the binding is taken out again, also when the failure
        // comes right after it was stored.
        EXPECT_TRUE(local_handles().empty()) << step;
        EXPECT_FALSE(fs::exists(settings_path().string() + ".transaction.json")) << step;
    }
    fail_at_.clear();
    // With no failing step the same switch goes through, so the failed rounds left nothing that
    // blocks a later one.
    EXPECT_TRUE(switch_to("a"));
}

TEST_F(LocalProviderTools, AConfigThatIsNotUtf8IsRefusedBeforeAnyBackup) {
    // The bytes FF and FE occur in no valid UTF-8 text.
    plant_file(codex_config_path(), "model = \"\xff\xfe\"\n");
    auto refused = switch_to("a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "客户端配置不是有效 UTF-8。");
    // The root is new for each test, so a missing folder proves that the refusal came before the
    // first backup.
    EXPECT_FALSE(fs::exists(data_dir() / "backups" / "configuration"));
}

}  // namespace
}  // namespace kavex::agents
