// DeepSeek Harness through the provider commands, as the access page drives
// it: listed with its configuration digest, switched to a saved provider, the
// written configuration answered by a model provider over HTTPS, drift by
// outside edits, and restored to the bytes the user had.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "clients/dsh_yaml.hpp"
#include "commands/dispatcher.hpp"
#include "dispatch_call.hpp"
#include "commands/provider_commands.hpp"
#include "commands/shell_commands.hpp"
#include "commands/states.hpp"
#include "core/http/client.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fakes/model_provider.hpp"
#include "fakes/scripted_server.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_file.hpp"
#include "support/text_files.hpp"
#include "shell/app_handle.hpp"
#include "shell/fake_host.hpp"

using namespace kavex;
using namespace kavex::commands;
namespace fs = std::filesystem;

namespace {

using kavex::test::read_text;
using kavex::test::write_text;

// Hand-written: comments, an anchor, a "!!js" value of another plugin, odd spacing.
constexpr std::string_view kWeb =
    "# DSH web profile\n"
    "- id:    theme\n"
    "  config:\n"
    "      palette:   &dark {bg: black}   # shared\n"
    "      hook: !!js \"() => 1\"\n"
    "\n"
    "- id: llm-pi-ai\n"
    "  config:\n"
    "      providers:\n"
    "          own:\n"
    "              displayName:   Own\n";
// Has no llm-pi-ai entry, unlike kWeb, so the switch meets a profile with providers and one
// without.
constexpr std::string_view kHeadless = "- id: credentials   # kept\n  disabled: false\n";
// Already holds a key of the user, in the same refs map where the provider's key is looked up
// later.
constexpr std::string_view kCredentials = "# keys of DSH\nversion: 1\nrefs:\n    OWN_KEY: 'o'\nrecords: {}\n";
// The patch file above the profiles, which the switch must leave as it is.
constexpr std::string_view kRootPatch = "# root\n- id: theme\n  disabled: true\n";

// Gives a test its own folder tree, an HTTPS model provider and an in-memory credential store,
// with the app loaded on top. Commands go through the dispatcher, while the test reads and edits
// the client's files directly, as an outside program would.
class DshCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test processes that run at the same time out of each other's
        // files.
        root_ = fs::temp_directory_path() / ("kavex-dsh-cmd-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_ / "home");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("DSH_HOME", dsh().c_str(), 1);
        ::unsetenv("KAVEX_VAULT_FILE");
        upstream_.set_handler([](const fakes::RecordedRequest& r) {
            return fakes::model_provider_reply(r, fakes::Persona{}, fakes::ProviderKnobs{});
        });
        settings::Settings s = settings::default_settings_from_site();
        settings::LocalProvider p;
        p.id = "d";
        p.revision = "rev-d";
        p.agent = "dsh";
        p.name = "Harness";
        // The client appends "/chat/completions" to this, which gives the "/v1/chat/completions"
        // the server is expected to see.
        p.base_url = upstream_.origin() + "/v1";
        p.model = "astra-1";
        p.api_format = "openai_chat";
        p.masked_key = "••••••••";
        // Settings hold only the masked key and this handle; the real key is put into the vault
        // under the same name once the app is loaded.
        p.vault_handle = "local-provider-key-d";
        s.local_providers[p.id] = p;
        // Must come after the environment is set and before App::load, which reads the saved
        // provider.
        ASSERT_TRUE(settings::save_settings(s));
        app::LoadEnv env;
        // The lambda keeps its own shared pointer to the store, so it does not depend on the
        // fixture object.
        env.open_vault = [store = store_](const fs::path& data) { return open_vault(store, data); };
        core_ = app::App::load(env).value();
        ASSERT_TRUE(vault_put(*core_->vault, "local-provider-key-d", kKey));
        handle_.host = &host_;
        dispatcher_.emplace(runtime_, register_managed_states(core_, &handle_), built_command_bodies(),
                            built_record_checks());

        // Neither a desktop nor an acp profile is written, so the test can tell files the switch
        // creates from files it changes.
        write_text(file("web"), kWeb);
        write_text(file("headless"), kHeadless);
        write_text(file("credentials"), kCredentials);
        write_text(file("home"), kRootPatch);
    }
    void TearDown() override {
        // The runtime stops first so that no task still uses the dispatcher or the app. Left to
        // the destructors, the dispatcher would go before the runtime, as it is declared after it.
        runtime_.shutdown();
        dispatcher_.reset();
        core_.reset();
        ::unsetenv("DSH_HOME");
        std::error_code ec;
        // With an error code the removal does not throw, so leftover files cannot fail the test.
        fs::remove_all(root_, ec);
    }

    fs::path dsh() const { return root_ / "dsh"; }
    // "home" and "credentials" are special names; anything else is taken as a profile, so "web"
    // gives profiles/web/cordis.patch.yml under the DSH folder.
    fs::path file(std::string_view target) const {
        if (target == "home") return dsh() / "cordis.patch.yml";
        if (target == "credentials") return dsh() / ".credentials.yaml";
        return dsh() / "profiles" / std::string(target) / "cordis.patch.yml";
    }
    shell::InvokeOutcome call(std::string name, std::string_view args) {
        return kavex::commands::test::dispatch_call(*dispatcher_, std::move(name), args);
    }
    // The provider's card as the page lists it.
    json::Value card() {
        auto listed = call("list_local_providers", R"({"agent":"dsh"})");
        EXPECT_TRUE(listed.ok) << json::compact_text(listed.result());
        // A null value makes the caller's status check fail, where reading element 0 of an empty
        // list would not give a usable card.
        if (!listed.ok || listed.result().if_array()->size() != 1) return json::Value();
        return listed.result().if_array()->at(0);
    }
    std::string request(std::string_view fingerprint) {
        // The fingerprint is pasted in without escaping, so it must not contain quotes or
        // backslashes. The revision has to match the one saved in SetUp.
        return R"({"req":{"id":"d","expected_revision":"rev-d","expected_config":")" + std::string(fingerprint) + R"("}})";
    }
    // What DSH does with its files: the web profile's provider, its key by reference, one chat request.
    http::FullResponse ask_as_dsh() {
        const json::Value web = clients::read_dsh_yaml_value(read_text(file("web")), json::Value()).value();
        const json::Value creds = clients::read_dsh_yaml_value(read_text(file("credentials")), json::Value()).value();
        // Index 1 is the llm-pi-ai entry of kWeb, after theme at 0, so the provider must have been
        // added inside the user's existing entry and not as a new one.
        const json::Value* entry = json::pointer(web, "/1/config/providers/kavex-desktop");
        EXPECT_TRUE(entry);
        if (!entry) return {};
        EXPECT_EQ((*entry)["api"].as_str(), "openai-completions");
        // The profile holds only the name of the key; the key itself is found under that name in
        // refs of the credentials file.
        const std::string key(creds["refs"][(*entry)["apiKeyEnv"].as_str()].as_str());
        http::Network network{runtime_.executor()};
        // The server's certificate is signed by the test's own authority, which the client has to
        // be told to accept.
        network.ca_bundle_pem = upstream_.pki().ca_cert_pem;
        auto client = *http::Client::create(network, {});
        auto req = http::Request::post_json(std::string((*entry)["baseURL"].as_str()) + "/chat/completions",
                                            R"({"model":")" + std::string(json::pointer(*entry, "/models/0/id")->as_str()) +
                                                R"(","messages":[{"role":"user","content":"hi"}]})");
        req.header("authorization", "Bearer " + key);
        auto answer = client.fetch_sync(std::move(req));
        EXPECT_TRUE(answer) << answer.error().display();
        return answer ? std::move(*answer) : http::FullResponse{};
    }

    static constexpr std::string_view kKey = "sk-dsh-provider-0123456789";
    fs::path root_;
    fakes::ScriptedServer upstream_{fakes::ScriptedServer::Options{.tls = true}};
    std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
    shell::FakeHost host_{shell::HostCallbacks{}};
    shell::AppHandle handle_;
    async::Runtime runtime_{2, 2};
    std::shared_ptr<app::App> core_;
    // Optional because it can only be built once the app is loaded, and so that TearDown can
    // destroy it at a chosen moment.
    std::optional<Dispatcher> dispatcher_;
};

}  // namespace

TEST_F(DshCommands, SwitchVerifyDriftAndRestoreToTheOriginalBytes) {
    json::Value before = card();
    EXPECT_EQ(before["status"].as_str(), "saved") << json::compact_text(before);
    EXPECT_EQ(before["config_paths"].if_array()->size(), 6u);
    // Kept as a copy: it authorises the switch now and serves as the outdated fingerprint further
    // down.
    const std::string fingerprint(before["config_fingerprint"].as_str());
    ASSERT_EQ(fingerprint.size(), 64u) << json::compact_text(before);

    auto switched = call("switch_local_provider", request(fingerprint));
    ASSERT_TRUE(switched.ok) << json::compact_text(switched.result());
    EXPECT_EQ(switched.result()["agent"].as_str(), "dsh");
    EXPECT_EQ(json::compact_text(switched.result()["warnings"]), R"(["供应商已添加，请在客户端中选择对应模型。"])");
    // The switch creates the desktop profile although the user had none, but not the acp one.
    EXPECT_NE(read_text(file("desktop")), std::nullopt);
    EXPECT_FALSE(fs::exists(file("acp")));
    EXPECT_EQ(read_text(file("home")), std::string(kRootPatch));  // never written
    EXPECT_EQ(card()["status"].as_str(), "registered");

    // The written configuration works: the provider is asked with the key and model the files name.
    auto answer = ask_as_dsh();
    EXPECT_EQ(answer.status(), 200) << answer.body;
    const auto seen = upstream_.requests();
    // The single request is the one from ask_as_dsh, so the switch itself did not contact the
    // provider.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("authorization"), std::optional<std::string>("Bearer " + std::string(kKey)));
    EXPECT_EQ(json::parse_json_value(seen[0].body).value()["model"].as_str(), "astra-1");

    // Drift: switching the provider plugin off in a profile shows as changed; taken back, it is registered again.
    const std::string desktop = *read_text(file("desktop"));
    std::string off = desktop;
    // Inserts a second line into the file. The two spaces make it a key of the first list entry,
    // so a file starting with "- id: x" now reads "- id: x", then "  disabled: true".
    off.insert(off.find('\n') + 1, "  disabled: true\n");
    write_text(file("desktop"), off);
    EXPECT_EQ(card()["status"].as_str(), "changed");
    write_text(file("desktop"), desktop);
    // Read after the drift was undone, so its fingerprint describes the files as they are now,
    // which the restore requires.
    json::Value now = card();
    EXPECT_EQ(now["status"].as_str(), "registered");

    // A restore against what the page saw before is refused and changes nothing.
    auto stale = call("restore_local_client", request(fingerprint));
    ASSERT_FALSE(stale.ok);
    EXPECT_EQ(stale.result()["message"].as_str(), "DSH 配置已变化，请重新加载。");
    // Uses a fingerprint taken before the refused attempt; its success shows that the refusal left
    // the files alone.
    auto restored = call("restore_local_client", request(now["config_fingerprint"].as_str()));
    ASSERT_TRUE(restored.ok) << json::compact_text(restored.result());
    // Compared as whole texts: comments, the anchor and the odd spacing would not survive parsing
    // the file and writing it out again.
    EXPECT_EQ(read_text(file("web")), std::string(kWeb));
    EXPECT_EQ(read_text(file("headless")), std::string(kHeadless));
    EXPECT_EQ(read_text(file("credentials")), std::string(kCredentials));
    // Did not exist before the switch, so restoring means removing it.
    EXPECT_FALSE(fs::exists(file("desktop")));
    // The restore undoes only the client's files; the provider itself stays in the settings and
    // can be switched to again.
    EXPECT_EQ(card()["status"].as_str(), "saved");
}
