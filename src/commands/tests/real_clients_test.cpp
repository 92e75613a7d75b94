// The real Codex CLI and Claude Code driven through the commands as the pages
// send them: bound to the platform (preview and apply with the signed-in
// user's key, over relay lines served with TLS on "localhost"), each answers
// a prompt with the platform key, and the access page's restore
// (disconnect_agent, keepProviderId true), the restore of the originals and
// the uninstall's revert give back the user's own files byte for byte and
// leave no copy of the platform key in the clients' folders; then the same through the local proxy (a route connection
// mode to a saved provider, and to a ChatGPT account behind a relay that is
// down), taken back by restore_connection_mode. And the
// conversations Codex recorded before: moved to the site by migration_recover,
// or by a provider migration, the real Codex lists and resumes them there;
// and after the way back (the move back, then the disconnect) the user's own
// Codex lists and resumes every one of them again. The switch to the official
// account keeps a never-connected Codex's own lines, and the restore of the
// originals gives its file back byte for byte. And the conversations an older
// release left under "openai", after the legacy repair and after each way
// back of it (a move after the repair among them), with no copy of the
// site's key left in any file the program wrote (the repair's backups
// included), and after the repair or its restore killed at every file step
// and the program's start; every conversation after the official switch's
// own undo, and after a move to the site then one to the official account.
// And the resource library's backup and restore, as both clients see them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "../../agents/tests/mode_harness.hpp"
#include "../../core/tests/step_faults.hpp"
#include "agents/client_homes.hpp"
#include "clients/manifest.hpp"
#include "commands/dialog_wait.hpp"
#include "commands/tests/signed_in_commands.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "core/vault.hpp"
#include "fakes/model_provider.hpp"
#include "fakes/official_auth.hpp"
#include "migrate/index_db.hpp"
#include "migrate/provider_migration.hpp"
#include "official/account.hpp"
#include "official/device_flow.hpp"
#include "settings/settings_file.hpp"
#include "support/text_files.hpp"
#include "support/real_clients.hpp"
#include "support/build_tree.hpp"

using namespace kavex;
using namespace kavex::commands;
namespace fs = std::filesystem;
namespace rc = kavex::test::real_clients;
using agents::bindingtest::file_text;
using agents::bindingtest::plant_file;

namespace {

constexpr std::string_view kPlatformKey = "sk-realclientkey0123456789abcdefAB";
constexpr std::string_view kToken = "fake-access-token-real-clients";

const std::string kOwnCodexConfig =
    "# my own Codex settings\nmodel = \"o3\"  # the model I like\n\n[projects.\"/work/app\"]\ntrust_level = \"trusted\"\n";
const std::string kOwnCodexAuth = "{\n  \"OPENAI_API_KEY\": \"sk-user-own-0123456789\",\n  \"auth_mode\": \"apikey\"\n}\n";
const std::string kOwnClaudeSettings = "{\n  \"theme\": \"dark\",\n  \"env\": {\n    \"DISABLE_TELEMETRY\": \"1\"\n  }\n}\n";

std::vector<platform::ProcessEntry> no_processes() { return {}; }

// A test's opening: the real clients it drives (`codex`, and `claude`), the
// test skipped where one is not installed, then the App the commands run on.
#define KAVEX_OPEN_WITH_REAL_CODEX()      \
    auto codex = rc::codex();             \
    KAVEX_NEED_REAL_CLIENT(codex);        \
    ASSERT_TRUE(app_)
#define KAVEX_OPEN_WITH_REAL_CODEX_AND_CLAUDE() \
    auto codex = rc::codex();                   \
    auto claude = rc::claude();                 \
    KAVEX_NEED_REAL_CLIENT(codex);              \
    KAVEX_NEED_REAL_CLIENT(claude);             \
    ASSERT_TRUE(app_)

// What the user adds by hand to a client file a mode wrote: a comment, a
// profile and a provider of their own in Codex's config.toml; a permissions
// entry and an env variable of their own in Claude Code's settings.json.
std::string edit_by_hand(std::string_view client, const std::string& text) {
    if (client == "codex")
        return "# edited by hand\n" + text +
               "\n[profiles.mine]\nmodel = \"o4\"\n\n[model_providers.mine]\nname = \"Mine\"\n"
               "base_url = \"https://mine.example/v1\"\nwire_api = \"responses\"\n";
    json::Value doc = *json::parse_json_value(text);
    json::Object& root = *doc.if_object();
    root.insert_or_assign("permissions",
                          json::Value(json::Object{{"allow", json::Value(json::Array{json::Value("Bash(ls)")})}}));
    root.find("env")->if_object()->insert_or_assign("MY_VAR", json::Value("mine"));
    return json::pretty_text(doc) + "\n";
}

struct Files {
    std::optional<std::string> codex_config, codex_auth, claude_settings, claude_config;
    friend bool operator==(const Files&, const Files&) = default;
};

class RealClients : public commands::test::SignedInCommands {
protected:
    RealClients()
        : SignedInCommands({"kavex-real-clients-", std::string(kToken), std::string(kPlatformKey)}), home_(root_) {
        // The tools' detection finds the real clients where a user's npm puts them: on PATH.
        put_first_on_path(fs::path(kavex::test::in_source(KAVEX_REAL_CLIENTS_DIR)) / "node_modules" / ".bin");
        home_.ca_file = root_ / "relay-ca.pem";
        plant_file(*home_.ca_file, pki_.ca_cert_pem);

        // A saved provider per client for the local proxy's routes, answered by the fake model provider.
        fs::create_directories(root_ / "data");
        // And one for Codex at an address nobody answers: a relay that is down.
        const auto providers = std::vector<settings::LocalProvider>{
            agents::modetest::mode_provider("cx1", "codex", upstream_.base_url(), "gpt-5.1"),
            agents::modetest::mode_provider("cl1", "claude", upstream_.base_url(), "claude-opus"),
            agents::modetest::mode_provider(
                "cxdown", "codex", "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/v1", "gpt-5.1")};
        EXPECT_TRUE(agents::modetest::plant_world(providers, fakes::closed_port()));

        // Codex runs elsewhere on a shared machine: only this test's Codex counts, and it has exited.
        TransitionCommandEnv transition;
        transition.processes = no_processes;
        transition.recovery.step = [this](std::string_view what) {
            if (on_recovery_step_) on_recovery_step_(what);
        };
        start(std::move(transition));
    }
    ~RealClients() override {
        if (dispatcher_) (void)call("stop_local_proxy", "{}");
        stop();
    }

    void plant_own_files() {
        plant_file(home_.codex_home / "config.toml", kOwnCodexConfig);
        plant_file(home_.codex_home / "auth.json", kOwnCodexAuth);
        plant_file(home_.claude_dir / "settings.json", kOwnClaudeSettings);
    }
    Files files() const {
        return {file_text(home_.codex_home / "config.toml"), file_text(home_.codex_home / "auth.json"),
                file_text(home_.claude_dir / "settings.json"), file_text(home_.claude_dir / "config.json")};
    }

    // The connection-mode request of a fresh view, as the access page sends
    // it; the members are the default provider alone unless given.
    std::string mode_request(const std::string& client, const std::string& mode, const std::string& provider,
                             std::vector<std::string> members = {}) {
        json::Value view = ok("connection_mode_view", R"({"client":")" + client + R"("})");
        if (members.empty()) members = {provider};
        json::Array listed;
        for (auto& m : members) listed.emplace_back(std::move(m));
        json::Object req{{"client", json::Value(client)},
                         {"mode", json::Value(mode)},
                         {"default_provider", json::Value(provider)},
                         {"members", json::Value(std::move(listed))},
                         {"expected_config", view["config_fingerprint"]},
                         {"expected_state", view["state_fingerprint"]},
                         {"accept_conflicts", json::Value(false)}};
        json::Object args{{"req", json::Value(std::move(req))}};
        return json::compact_text(json::Value(std::move(args)));
    }

    // The files in the clients' folders and the data folder that hold the platform key.
    std::vector<std::string> holding_the_key() const {
        std::vector<std::string> out;
        for (const fs::path& folder : {home_.codex_home, home_.claude_dir, root_ / "data"})
            std::ranges::move(kavex::test::files_holding(folder, {kPlatformKey}, root_), std::back_inserter(out));
        return out;
    }

    // The files in the clients' folders and the data folder that hold a key a mode wrote.
    std::vector<std::string> holding_a_mode_key() const {
        std::vector<std::string> out;
        for (const fs::path& folder : {home_.codex_home, home_.claude_dir, root_ / "data"})
            std::ranges::move(kavex::test::files_holding(folder,
                                                         {agents::modetest::provider_key("cx1"),
                                                          agents::modetest::provider_key("cl1"),
                                                          agents::modetest::kTestProxyToken},
                                                         root_),
                              std::back_inserter(out));
        return out;
    }

    // The bytes of the timestamped copies the backups keep of a client file.
    static std::vector<std::string> copies_of(const fs::path& file) {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            if (entry.path().filename().string().starts_with(file.filename().string() + ".kavex-backup-"))
                out.push_back(file_text(entry.path()).value_or(""));
        return out;
    }
    static bool holds(const std::vector<std::string>& copies, const std::optional<std::string>& bytes) {
        return std::find(copies.begin(), copies.end(), bytes.value_or("")) != copies.end();
    }

    // Asks the tool's real client, which must answer with `text`.
    void expect_answer(const rc::Client& client, std::string_view tool, std::string_view text) {
        auto run = tool == "codex" ? rc::codex_exec(client, home_, "say hello") : rc::claude_print(client, home_, "say hello");
        EXPECT_EQ(run.status, 0) << tool << ": " << run.err;
        EXPECT_NE(run.out.find(text), std::string::npos) << tool << ": " << run.out << run.err;
    }

    // Each thread's rollout file, by its path, with the bytes it holds now.
    static std::map<std::string, std::optional<std::string>> rollouts_of(const std::vector<rc::CodexThread>& threads) {
        std::map<std::string, std::optional<std::string>> out;
        for (const rc::CodexThread& t : threads) out[t.path] = file_text(t.path);
        return out;
    }

    // The user's own Codex on its own provider (at the upstream) with a
    // conversation for each prompt: the threads it lists.
    std::vector<rc::CodexThread> own_codex_threads(const rc::Client& codex, std::initializer_list<const char*> prompts) {
        rc::write_codex_provider(home_, upstream_.base_url(), "sk-upstream-own-0123456789");
        for (const char* prompt : prompts) EXPECT_EQ(rc::codex_exec(codex, home_, prompt).status, 0);
        auto listed = rc::codex_threads(codex, home_, {.current_provider = true});
        EXPECT_TRUE(listed) << listed.error();
        return listed.value_or(std::vector<rc::CodexThread>{});
    }

    // The user's own Codex with a conversation for each of two prompts (the
    // threads it lists), and Claude Code on the user's own key at the upstream.
    std::vector<rc::CodexThread> own_clients_at_the_upstream(const rc::Client& codex) {
        auto threads = own_codex_threads(codex, {"remember the word lantern", "remember the word harbor"});
        EXPECT_EQ(threads.size(), 2u);
        plant_file(home_.claude_dir / "settings.json",
                   "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"" + upstream_.base_url() +
                       "\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"" + std::string(kOwnClaudeKey) + "\"\n  }\n}\n");
        return threads;
    }
    static constexpr std::string_view kOwnClaudeKey = "sk-ant-own-0123456789abcdef";

    // The user's own Codex lists exactly the threads it listed `before` and
    // resumes each with its history, through `provider` at the upstream.
    void expect_lists_and_resumes(const rc::Client& codex, const std::vector<rc::CodexThread>& before,
                                  std::string_view provider) {
        auto after = rc::codex_threads(codex, home_, {.current_provider = true});
        ASSERT_TRUE(after) << after.error();
        ASSERT_EQ(after->size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ((*after)[i].id, before[i].id);
            EXPECT_EQ((*after)[i].model_provider, provider);
            const std::size_t asked = upstream_.request_count();
            auto resumed = rc::codex_exec_resume(codex, home_, (*after)[i].id, "which word was it?");
            ASSERT_EQ(resumed.status, 0) << resumed.err;
            ASSERT_GT(upstream_.request_count(), asked);
            const std::string body = upstream_.requests().back().body;
            EXPECT_NE(body.find(before[i].preview), std::string::npos) << before[i].preview;
            EXPECT_NE(body.find("which word was it?"), std::string::npos);
        }
    }

    // Each listed thread is the site's, and the real Codex resumes it there
    // with the platform key, sending what was said before.
    void expect_each_resumes_at_the_site(const rc::Client& codex, const std::vector<rc::CodexThread>& listed) {
        for (const rc::CodexThread& thread : listed) {
            EXPECT_EQ(thread.model_provider, "morvane");
            const std::size_t asked = keyed_requests(main_.server(), "/v1/responses", kPlatformKey);
            auto resumed = rc::codex_exec_resume(codex, home_, thread.id, "which word was it?");
            ASSERT_EQ(resumed.status, 0) << resumed.err;
            ASSERT_GT(keyed_requests(main_.server(), "/v1/responses", kPlatformKey), asked);
            EXPECT_NE(main_.server().requests().back().body.find(thread.preview), std::string::npos) << thread.preview;
        }
    }

    // The user's own Codex on the built-in "openai" (at the test's upstream)
    // with one conversation it recorded there: its config.toml and what it lists.
    void plant_own_codex_conversation(const rc::Client& codex, std::string& own, std::vector<rc::CodexThread>& listed) {
        own = "# my own Codex settings\nmodel = \"gpt-5.1\"\nopenai_base_url = \"" + upstream_.base_url() + "\"\n";
        plant_file(home_.codex_home / "config.toml", own);
        plant_file(home_.codex_home / "auth.json", kOwnCodexAuth);
        ASSERT_EQ(rc::codex_exec(codex, home_, "remember the word lantern").status, 0);
        auto threads = rc::codex_threads(codex, home_, {.current_provider = true});
        ASSERT_TRUE(threads) << threads.error();
        ASSERT_EQ(threads->size(), 1u);
        ASSERT_EQ(threads->front().model_provider, "openai");
        listed = std::move(*threads);
    }

    // Connected, the conversations moved to the site, switched to the official
    // account, signed in there as a member (as Codex itself writes it), and
    // the conversations moved there: `threads` each time.
    void move_to_the_site_and_to_the_official_account(std::uint64_t threads) {
        bind_to_platform("codex");
        ASSERT_EQ(ok("migration_recover", R"({"target":"site"})")["threads_recovered"].as_u64(), threads);
        ok("codex_switch_official", "{}");
        plant_file(home_.codex_home / "auth.json",
                   R"({"auth_mode":"chatgpt","tokens":{"access_token":"at-own","refresh_token":"rt-own","id_token":"id"}})");
        json::Value official = ok("migration_recover", R"({"target":"official"})");
        ASSERT_EQ(official["threads_recovered"].as_u64(), threads) << json::compact_text(official);
    }

    // How many requests reached `server` on `path` with the key.
    static std::size_t keyed_requests(const fakes::ScriptedServer& server, std::string_view path, std::string_view key) {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.method == "POST" && r.target.starts_with(path) && r.header("authorization") == "Bearer " + std::string(key))
                ++n;
        return n;
    }

    fakes::FakeModelProvider upstream_;
    rc::ClientHome home_;
    // Told each file and index step of a move before it is taken.
    std::function<void(std::string_view)> on_recovery_step_;
};

}  // namespace

TEST_F(RealClients, BoundToThePlatformTheyAnswerWithItsKeyAndTheRestoreGivesBackTheOwnBytes) {
    KAVEX_OPEN_WITH_REAL_CODEX_AND_CLAUDE();
    plant_own_files();
    const Files own = files();

    bind_to_platform("codex");
    const std::size_t before = keyed_requests(main_.server(), "/v1/responses", kPlatformKey);
    expect_answer(codex, "codex", "OK");
    EXPECT_GT(keyed_requests(main_.server(), "/v1/responses", kPlatformKey), before);

    // The access page's "恢复接入前配置". No copy of the site's key stays
    // in the clients' folders; the copy of the user's own file does.
    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    EXPECT_EQ(files(), own);
    EXPECT_EQ(holding_the_key(), std::vector<std::string>{});
    EXPECT_TRUE(holds(copies_of(home_.codex_home / "config.toml"), own.codex_config));
    // Nothing is left to restore, and the answer says so rather than success.
    auto again = call("restore_agent_original", R"({"agent":"codex"})");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.result()["code"].as_str(), "CONFIG_RESTORE_FAILED") << json::compact_text(again.result());
    EXPECT_EQ(files(), own);

    bind_to_platform("claude");
    const std::size_t asked = keyed_requests(main_.server(), "/v1/messages", kPlatformKey);
    expect_answer(claude, "claude", "你好，世界");
    EXPECT_GT(keyed_requests(main_.server(), "/v1/messages", kPlatformKey), asked);
    ok("disconnect_agent", R"({"agent":"claude","keepProviderId":true})");
    EXPECT_EQ(files().claude_settings, own.claude_settings);
    EXPECT_EQ(holding_the_key(), std::vector<std::string>{});
    EXPECT_TRUE(holds(copies_of(home_.claude_dir / "settings.json"), own.claude_settings));

    // Connected, then restored to the originals: Codex as before connecting again.
    bind_to_platform("codex");
    ok("restore_agent_original", R"({"agent":"codex"})");
    EXPECT_EQ(files().codex_config, own.codex_config);
    EXPECT_EQ(files().codex_auth, own.codex_auth);
    EXPECT_EQ(holding_the_key(), std::vector<std::string>{});

    // Both connected, then the settings page's "恢复配置并清理受管安装".
    bind_to_platform("codex");
    bind_to_platform("claude");
    ok("uninstall_revert", "{}");
    EXPECT_EQ(files().codex_config, own.codex_config);
    EXPECT_EQ(files().codex_auth, own.codex_auth);
    EXPECT_EQ(files().claude_settings, own.claude_settings);
    EXPECT_EQ(holding_the_key(), std::vector<std::string>{});
}

TEST_F(RealClients, ThroughTheLocalProxyTheyAnswerAndTheRestoreGivesBackTheOwnBytes) {
    KAVEX_OPEN_WITH_REAL_CODEX_AND_CLAUDE();
    plant_own_files();
    const Files own = files();

    for (auto [client, program, provider] : {std::tuple{"codex", &codex, "cx1"}, std::tuple{"claude", &claude, "cl1"}}) {
        ok("apply_connection_mode", mode_request(client, "route", provider));
        const std::size_t before = upstream_.request_count();
        expect_answer(*program, client, "你好，世界");
        EXPECT_GT(upstream_.request_count(), before) << client;
        // The provider's own key went upstream, not the proxy's token.
        EXPECT_EQ(upstream_.requests().back().header("authorization").value_or(
                      upstream_.requests().back().header("x-api-key").value_or("")),
                  (std::string(client) == "codex" ? "Bearer " : "") + agents::modetest::provider_key(provider))
            << client;
    }
    for (const char* client : {"codex", "claude"}) ok("restore_connection_mode", mode_request(client, "direct", ""));
    EXPECT_EQ(files(), own);
}

// Both clients in each connection mode (direct, then route), then the
// settings page's "恢复配置并清理受管安装": each client's files are back as
// before the mode, the real Claude Code answers with the user's own key as
// before, the real Codex lists and resumes every thread it had, and no file
// of ours holds a key the modes wrote.
TEST_F(RealClients, TheUninstallTakesEachConnectionModeBackAndBothClientsWorkAsBefore) {
    KAVEX_OPEN_WITH_REAL_CODEX_AND_CLAUDE();
    const std::vector<rc::CodexThread> threads = own_clients_at_the_upstream(codex);
    const Files own = files();
    for (const char* mode : {"direct", "route"}) {
        SCOPED_TRACE(mode);
        ok("apply_connection_mode", mode_request("codex", mode, "cx1"));
        ok("apply_connection_mode", mode_request("claude", mode, "cl1"));
        ASSERT_FALSE(holding_a_mode_key().empty());
        ok("way_back", R"({"agent":"","action":"uninstall","keepProviderId":true,"moveBack":false})");
        EXPECT_EQ(files(), own);
        EXPECT_EQ(holding_a_mode_key(), std::vector<std::string>{});
        expect_lists_and_resumes(codex, threads, "fake");
        expect_answer(claude, "claude", "你好，世界");
        EXPECT_EQ(upstream_.requests().back().header("authorization"), "Bearer " + std::string(kOwnClaudeKey));
    }
}

// Through the window's commands: each client in each mode, on its own or
// over the site's connection, its file edited by hand while the mode is on,
// then each way back the window offers there (the one `way_back` command):
// the user's edit stays, the rest is as before the mode (as before
// connecting where the disconnect takes the connection back too), and no
// file in the clients' folders or the data folder holds a key the program
// wrote. (Over a connection, 恢复原始配置 and the uninstall give back the
// copies from before connecting, as they always did.)
TEST_F(RealClients, EveryWayBackOfAConnectionModeKeepsTheUsersHandEdit) {
    ASSERT_TRUE(app_);
    struct Road {
        const char* client;
        const char* mode;
        bool connected;
        std::string_view action;
    };
    std::vector<Road> roads;
    // The connected roads first: the uninstall signs the user out.
    for (const char* client : {"codex", "claude"})
        for (const char* mode : {"direct", "route"}) roads.push_back({client, mode, true, "disconnect"});
    for (std::string_view action : {"disconnect", "restore_original", "uninstall"})
        for (const char* client : {"codex", "claude"})
            for (const char* mode : {"direct", "route"}) roads.push_back({client, mode, false, action});
    for (const Road& road : roads) {
        const std::string client = road.client;
        SCOPED_TRACE(client + " in " + road.mode + (road.connected ? " over the connection" : "") + ", then " +
                     std::string(road.action));
        plant_own_files();
        fs::remove(home_.claude_dir / "config.json");
        const Files own = files();
        if (road.connected) bind_to_platform(client);
        ok("apply_connection_mode", mode_request(client, road.mode, client == "codex" ? "cx1" : "cl1"));
        const fs::path file = client == "codex" ? home_.codex_home / "config.toml" : home_.claude_dir / "settings.json";
        plant_file(file, edit_by_hand(client, *file_text(file)));

        ok("way_back", R"({"agent":")" + (road.action == "uninstall" ? std::string() : client) + R"(","action":")" +
                           std::string(road.action) + R"(","keepProviderId":true,"moveBack":false})");
        Files expected = own;
        auto& edited = client == "codex" ? expected.codex_config : expected.claude_settings;
        edited = edit_by_hand(client, *edited);
        const Files now = files();
        EXPECT_EQ(now.codex_config, expected.codex_config);
        EXPECT_EQ(now.codex_auth, expected.codex_auth);
        EXPECT_EQ(now.claude_settings, expected.claude_settings);
        // The connection leaves Claude Code's placeholder in config.json, as it always did.
        if (!road.connected) {
            EXPECT_EQ(now.claude_config, expected.claude_config);
        }
        EXPECT_EQ(holding_a_mode_key(), std::vector<std::string>{});
        EXPECT_EQ(holding_the_key(), std::vector<std::string>{});
    }
}

// The user's own Codex and Claude Code, each in a connection mode (Codex
// routed through the local proxy, Claude Code direct to its provider), each
// file edited by hand while the mode is on; then 断开接入 of each: the edits
// stay, the real Codex lists every thread it listed before and resumes each
// with its history, and the real Claude Code answers with the user's own key.
TEST_F(RealClients, AfterAHandEditInAConnectionModeTheDisconnectKeepsItAndBothClientsWorkAsBefore) {
    KAVEX_OPEN_WITH_REAL_CODEX_AND_CLAUDE();
    const std::vector<rc::CodexThread> threads = own_clients_at_the_upstream(codex);
    const Files own = files();

    ok("apply_connection_mode", mode_request("codex", "route", "cx1"));
    ok("apply_connection_mode", mode_request("claude", "direct", "cl1"));
    for (const fs::path& file : {home_.codex_home / "config.toml", home_.claude_dir / "settings.json"})
        plant_file(file, edit_by_hand(file.extension() == ".toml" ? "codex" : "claude", *file_text(file)));
    for (const char* client : {"codex", "claude"})
        ok("way_back", R"({"agent":")" + std::string(client) +
                           R"(","action":"disconnect","keepProviderId":true,"moveBack":false})");

    EXPECT_EQ(file_text(home_.codex_home / "config.toml"), edit_by_hand("codex", *own.codex_config));
    EXPECT_EQ(file_text(home_.codex_home / "auth.json"), own.codex_auth);
    EXPECT_EQ(file_text(home_.claude_dir / "settings.json"), edit_by_hand("claude", *own.claude_settings));
    EXPECT_EQ(holding_a_mode_key(), std::vector<std::string>{});
    expect_lists_and_resumes(codex, threads, "fake");
    expect_answer(claude, "claude", "你好，世界");
    EXPECT_EQ(upstream_.requests().back().header("authorization"), "Bearer " + std::string(kOwnClaudeKey));
}

// A ChatGPT account signed in by device code, its model chosen, routed for
// Codex behind the user's relay, which is down: the real Codex CLI answers
// through the account (its own token and workspace, its model, never the
// proxy's token), and the restore gives back Codex's own files.
TEST_F(RealClients, CodexRoutedToAnOfficialAccountAnswersThroughIt) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    plant_own_files();
    const Files own = files();

    fakes::FakeOfficialAuth auth("client-1");
    fakes::FakeModelProvider chatgpt;
    ManualClock clock{std::chrono::system_clock::now()};
    official::OfficialReach reach;
    reach.endpoints.openai_auth = auth.origin();
    reach.endpoints.openai_client_id = "client-1";
    reach.endpoints.chatgpt_codex = chatgpt.origin() + "/backend-api/codex";
    reach.system_proxy_allowed = false;
    reach.clock = &clock;
    dispatcher_->states().manager->set_reach(reach);

    const json::Value login = ok("start_official_auth", R"({"kind":"codex"})");
    ASSERT_TRUE(auth.approve(std::string(login["user_code"].as_str()), fakes::ChatGptIdentity{"user-1", "ws-1", "me@example.com"}));
    clock.advance(std::chrono::seconds(login["interval"].as_u64().value_or(5)));
    const json::Value account = ok("poll_official_auth", R"({"handle":")" + std::string(login["handle"].as_str()) + "\"}")["account"];
    const std::string id(account["id"].as_str());
    ASSERT_TRUE(id.starts_with("official-codex-")) << json::compact_text(account);
    ok("set_official_account_model", R"({"id":")" + id + R"(","model":"gpt-5.3-codex"})");

    ok("apply_connection_mode", mode_request("codex", "route", "cxdown", {"cxdown", id}));
    expect_answer(codex, "codex", "你好，世界");
    const SecretString access = official::load_official_accounts(*app_->vault).value().at(id).access;
    std::size_t through_account = 0;
    for (const auto& r : chatgpt.requests()) {
        if (r.method != "POST") continue;
        EXPECT_EQ(r.target, "/backend-api/codex/responses");
        EXPECT_EQ(r.header("authorization"), "Bearer " + access.str());
        EXPECT_EQ(r.header("chatgpt-account-id"), "ws-1");
        EXPECT_EQ(json::parse_json_value(r.body).value()["model"].as_str(), "gpt-5.3-codex");
        ++through_account;
    }
    EXPECT_GT(through_account, 0u);
    EXPECT_EQ(upstream_.request_count(), 0u);

    ok("restore_connection_mode", mode_request("codex", "direct", ""));
    EXPECT_EQ(files(), own);
    EXPECT_FALSE(ok("connection_mode_view", R"({"client":"codex"})")["running"].as_bool());
}

// The harness's view of Codex's store, as the store tests use it: what the
// real Codex lists after a session, and what it sends when resuming it.
TEST_F(RealClients, CodexListsAndResumesTheSessionItRecorded) {
    auto codex = rc::codex();
    KAVEX_NEED_REAL_CLIENT(codex);
    rc::write_codex_provider(home_, upstream_.base_url(), "sk-upstream-own-0123456789");
    auto first = rc::codex_exec(codex, home_, "remember the word lantern");
    ASSERT_EQ(first.status, 0) << first.err;

    auto listed = rc::codex_threads(codex, home_);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    const rc::CodexThread& thread = listed->front();
    EXPECT_EQ(thread.preview, "remember the word lantern");
    EXPECT_EQ(thread.model_provider, "fake");
    EXPECT_EQ(thread.source, "exec");
    EXPECT_TRUE(fs::exists(thread.path)) << thread.path;
    auto archived = rc::codex_threads(codex, home_, {.archived = true});
    ASSERT_TRUE(archived) << archived.error();
    EXPECT_TRUE(archived->empty());

    auto resumed = rc::codex_exec_resume(codex, home_, thread.id, "which word was it?");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // The history Codex read back went to the provider with the new prompt.
    const std::string body = upstream_.requests().back().body;
    EXPECT_NE(body.find("remember the word lantern"), std::string::npos);
    EXPECT_NE(body.find("which word was it?"), std::string::npos);
    auto again = rc::codex_threads(codex, home_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
}

// A conversation held with another provider, then Codex connected to the
// site: the conversation is not in its list until migration_recover moves it.
TEST_F(RealClients, CodexListsAndResumesAThreadMovedToTheSite) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    rc::write_codex_provider(home_, upstream_.base_url(), "sk-upstream-own-0123456789");
    ASSERT_EQ(rc::codex_exec(codex, home_, "remember the word lantern").status, 0);
    bind_to_platform("codex");
    const rc::ThreadQuery site{.model_providers = {"morvane"}};
    auto before = rc::codex_threads(codex, home_, site);
    ASSERT_TRUE(before) << before.error();
    EXPECT_TRUE(before->empty());

    EXPECT_TRUE(ok("migration_recovery_status", R"({"target":"site"})")["can_migrate"].as_bool());
    json::Value report = ok("migration_recover", R"({"target":"site"})");
    EXPECT_EQ(report["threads_recovered"].as_u64(), 1u) << json::compact_text(report);
    auto listed = rc::codex_threads(codex, home_, site);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().preview, "remember the word lantern");
    EXPECT_EQ(listed->front().model_provider, "morvane");

    const std::size_t asked = keyed_requests(main_.server(), "/v1/responses", kPlatformKey);
    auto resumed = rc::codex_exec_resume(codex, home_, listed->front().id, "which word was it?");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    ASSERT_GT(keyed_requests(main_.server(), "/v1/responses", kPlatformKey), asked);
    const std::string body = main_.server().requests().back().body;
    EXPECT_NE(body.find("remember the word lantern"), std::string::npos);
    EXPECT_NE(body.find("which word was it?"), std::string::npos);
}

// A writer appends a line to a conversation once the move swapped it in (the
// last line again, as the next record): its batch is completed around it and
// counts as moved, config.toml follows, and the report names the file. The
// real Codex lists and resumes both threads on the site, and after the way
// back the user's own Codex lists and resumes both again, the line kept.
TEST_F(RealClients, AfterAMoveCompletedAroundARolloutWrittenMeanwhileCodexListsAndResumesEveryThread) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    const auto before = own_codex_threads(codex, {"remember the word lantern", "remember the word harbour"});
    ASSERT_EQ(before.size(), 2u);
    const fs::path written = before.front().path;
    std::string appended;
    {
        const std::string text = file_text(written).value_or("");
        const std::size_t from = text.rfind('\n', text.size() - 2) + 1;
        auto last = json::parse_json_value(std::string_view(text).substr(from));
        ASSERT_TRUE(last && last->is_object()) << text.substr(from);
        if (const auto ordinal = (*last)["ordinal"].as_u64()) (*last->if_object())["ordinal"] = json::Value::from_u64(*ordinal + 1);
        appended = json::compact_text(*last) + "\n";
    }
    bool once = false;
    on_recovery_step_ = [&](std::string_view what) {
        if (what != "write the index cells" || std::exchange(once, true)) return;
        std::ofstream(written, std::ios::app | std::ios::binary) << appended;
    };

    bind_to_platform("codex");
    json::Value report = ok("migration_recover", R"({"target":"site"})");
    ASSERT_TRUE(once);
    EXPECT_EQ(report["threads_recovered"].as_u64(), 2u) << json::compact_text(report);
    EXPECT_EQ(report["files_skipped"].as_u64(), 0u);
    EXPECT_EQ(json::compact_text(report["issue_counts"]), R"({"CONCURRENT_CHANGE":1})");
    const std::string named = fs::canonical(written).lexically_relative(fs::canonical(home_.codex_home)).string();
    EXPECT_EQ((*report["issues"].at(0))["message"].as_str(),
              "会话文件 " + named +
                  " 在迁移替换后又被其他程序修改，还原会丢失这些修改，已按修改后的内容保留；同批对话已完整迁移到目标服务商"
                  "（会话与索引一致）。请退出 Codex 后检查这段对话。");
    EXPECT_TRUE(file_text(written)->ends_with(appended));
    EXPECT_EQ(ok("migration_recovery_status", R"({"target":"site"})")["current_provider"].as_str(), "morvane");

    auto listed = rc::codex_threads(codex, home_, {.model_providers = {"morvane"}});
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    ASSERT_NO_FATAL_FAILURE(expect_each_resumes_at_the_site(codex, *listed));

    on_recovery_step_ = {};
    json::Value back = ok("migration_move_back", "{}");
    EXPECT_EQ(back["threads_recovered"].as_u64(), 2u) << json::compact_text(back);
    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    expect_lists_and_resumes(codex, before, "fake");
    EXPECT_NE(file_text(written)->find(appended), std::string::npos);
}

// The provider migration's apply (which no command runs yet) moves the
// threads the same way: Codex on the new provider lists them all.
TEST_F(RealClients, CodexListsTheThreadsAProviderMigrationMoved) {
    auto codex = rc::codex();
    KAVEX_NEED_REAL_CLIENT(codex);
    rc::write_codex_provider(home_, upstream_.base_url(), "sk-upstream-own-0123456789");
    for (auto prompt : {"remember the word lantern", "remember the word harbour"})
        ASSERT_EQ(rc::codex_exec(codex, home_, prompt).status, 0);
    migrate::MigrationEnv env;
    env.processes = no_processes;
    auto moved = migrate::run_provider_migration({home_.codex_home, "moved", true, false}, env);
    ASSERT_TRUE(moved) << moved.error().message();
    rc::write_codex_provider(home_, upstream_.base_url(), "sk-upstream-own-0123456789", "moved");
    auto listed = rc::codex_threads(codex, home_, {.model_providers = {"moved"}});
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    for (const auto& t : *listed) EXPECT_EQ(t.model_provider, "moved");
    auto resumed = rc::codex_exec_resume(codex, home_, listed->back().id, "which word was it?");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(upstream_.requests().back().body.find("remember the word"), std::string::npos);
}

// The user's own Codex, connected; the user adds by hand a profile, a
// provider of their own and a comment; the conversations are moved to the
// site (a write of ours after the edit), then disconnected with the move back:
// config.toml is the one from before connecting with the user's lines, and
// Codex lists every thread it listed before and resumes each with its history.
TEST_F(RealClients, AfterTheUsersEditAndAMoveTheWayBackKeepsTheEditAndCodexResumesEveryThread) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    const auto before = own_codex_threads(codex, {"remember the word lantern", "remember the word harbour"});
    ASSERT_EQ(before.size(), 2u);
    const std::string own = file_text(home_.codex_home / "config.toml").value_or("");
    const auto edit = [](const std::string& text) {
        return "# edited by hand\n" + text +
               "\n[profiles.mine]\nmodel = \"o4\"\n\n[model_providers.mine]\nname = \"Mine\"\n"
               "base_url = \"https://mine.example/v1\"\nwire_api = \"responses\"\n";
    };

    bind_to_platform("codex");
    plant_file(home_.codex_home / "config.toml", edit(file_text(home_.codex_home / "config.toml").value_or("")));
    ASSERT_EQ(ok("migration_recover", R"({"target":"site"})")["threads_recovered"].as_u64(), 2u);
    EXPECT_EQ(ok("migration_move_back", "{}")["threads_recovered"].as_u64(), 2u);
    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    EXPECT_EQ(file_text(home_.codex_home / "config.toml"), edit(own));
    EXPECT_EQ(holding_the_key(), std::vector<std::string>{});
    expect_lists_and_resumes(codex, before, "fake");
}

// The user's own Codex, connected, its conversations moved to the site, then
// disconnected with the move back: it lists every thread it listed before
// and resumes each with its history, through the user's own provider.
TEST_F(RealClients, AfterTheWayBackTheOwnCodexListsAndResumesEveryThreadItListedBefore) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    const auto before = own_codex_threads(codex, {"remember the word lantern", "remember the word harbour"});
    ASSERT_EQ(before.size(), 2u);
    const auto own = file_text(home_.codex_home / "config.toml");
    const rc::ThreadQuery listed_by_codex{.current_provider = true};

    bind_to_platform("codex");
    // Codex lists only what its own provider holds: nothing, until the move.
    auto connected = rc::codex_threads(codex, home_, listed_by_codex);
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_TRUE(connected->empty());
    ASSERT_EQ(ok("migration_recover", R"({"target":"site"})")["threads_recovered"].as_u64(), 2u);
    EXPECT_EQ(ok("migration_move_back_status", "{}")["threads"].as_u64(), 2u);
    json::Value back = ok("migration_move_back", "{}");
    EXPECT_EQ(back["threads_recovered"].as_u64(), 2u) << json::compact_text(back);
    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    EXPECT_EQ(file_text(home_.codex_home / "config.toml"), own);
    expect_lists_and_resumes(codex, before, "fake");
}

// The user's own Codex, connected, its conversations moved to the site; then
// its config.toml made read-only, or broken so that it no longer parses, and
// each way back asked with the move back, as the window asks it: refused
// before anything moves, so that the real Codex (its file put right) lists
// every thread it listed before, on the site; the restore of the originals
// over the broken file goes through whole, and the user's own Codex lists
// every thread it listed before connecting.
TEST_F(RealClients, AWayBackRefusedOverAReadOnlyOrBrokenConfigLeavesCodexListingEveryThread) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    const auto before = own_codex_threads(codex, {"remember the word lantern", "remember the word harbour"});
    ASSERT_EQ(before.size(), 2u);
    const fs::path config = home_.codex_home / "config.toml";
    const auto own = file_text(config);
    bind_to_platform("codex");
    ASSERT_EQ(ok("migration_recover", R"({"target":"site"})")["threads_recovered"].as_u64(), 2u);
    const std::string connected = file_text(config).value_or("");
    const auto ids = [](const std::vector<rc::CodexThread>& threads, std::string_view provider) {
        std::vector<std::string> out;
        for (const rc::CodexThread& t : threads) {
            EXPECT_EQ(t.model_provider, provider) << t.id;
            out.push_back(t.id);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    auto at_site = rc::codex_threads(codex, home_, {.current_provider = true});
    ASSERT_TRUE(at_site) << at_site.error();
    const std::vector<std::string> listed_at_site = ids(*at_site, "morvane");
    ASSERT_EQ(listed_at_site.size(), 2u);
    const auto ask = [&](std::string_view action) {
        return call("way_back", R"({"agent":")" + std::string(action == "uninstall" ? "" : "codex") +
                                    R"(","action":")" + std::string(action) +
                                    R"(","keepProviderId":true,"moveBack":true})");
    };
    const std::string broken = connected + "\n[profiles.mine\n";
    struct Road {
        std::string_view action;
        bool read_only;
    };
    for (const Road& road : {Road{"disconnect", true}, Road{"restore_original", true}, Road{"uninstall", true},
                             Road{"disconnect", false}}) {
        SCOPED_TRACE(std::string(road.action) + (road.read_only ? " over a read-only file" : " over a broken one"));
        if (road.read_only) fs::permissions(config, fs::perms(0444), fs::perm_options::replace);
        else plant_file(config, broken);
        auto refused = ask(road.action);
        EXPECT_FALSE(refused.ok) << json::compact_text(refused.result());
        EXPECT_EQ(file_text(config), road.read_only ? connected : broken);
        fs::permissions(config, fs::perms(0600), fs::perm_options::replace);
        plant_file(config, connected);
        auto listed = rc::codex_threads(codex, home_, {.current_provider = true});
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(ids(*listed, "morvane"), listed_at_site);
    }

    plant_file(config, broken);
    json::Value done = ok("way_back", R"({"agent":"codex","action":"restore_original","keepProviderId":true,"moveBack":true})");
    EXPECT_EQ(done["moved"]["threads_recovered"].as_u64(), 2u) << json::compact_text(done);
    EXPECT_EQ(file_text(config), own);
    auto home = rc::codex_threads(codex, home_, {.current_provider = true});
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(ids(*home, "fake"), ids(before, "fake"));
}

TEST_F(RealClients, TheOfficialSwitchKeepsANeverConnectedCodexsOwnLinesAndTheRestoreGivesItBack) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    const std::string own = "model_provider = \"fake\"\n" + kOwnCodexConfig + "\n[model_providers.fake]\nname = \"fake\"\n" +
                            "base_url = \"" + upstream_.base_url() + "\"\nwire_api = \"responses\"\n";
    plant_file(home_.codex_home / "config.toml", own);
    EXPECT_TRUE(ok("codex_switch_official_preview", "{}")["applies"].as_bool());
    ok("codex_switch_official", "{}");
    const std::string switched = *file_text(home_.codex_home / "config.toml");
    EXPECT_NE(switched.find("model = \"o3\"  # the model I like\n"), std::string::npos) << switched;
    EXPECT_NE(switched.find("model_provider = \"openai\""), std::string::npos) << switched;
    // The real Codex reads what the switch wrote.
    auto listed = rc::codex_threads(codex, home_, {.current_provider = true});
    ASSERT_TRUE(listed) << listed.error();

    ok("restore_agent_original", R"({"agent":"codex"})");
    EXPECT_EQ(file_text(home_.codex_home / "config.toml"), own);
    ASSERT_TRUE(rc::codex_threads(codex, home_, {.current_provider = true}));
}

namespace {

// The provider every thread of the index records, "id=provider;..." in id order.
std::string index_providers(const fs::path& codex_home) {
    std::string out;
    for (const fs::path& db : migrate::list_codex_index_databases(codex_home)) {
        auto open = sqlite::Database::open(db, {.write = false});
        if (!open) return "<unreadable>";
        auto stmt = open->prepare("SELECT id, model_provider FROM threads ORDER BY id");
        if (!stmt) return "<unreadable>";
        while (stmt->step().value_or(false))
            out += std::string(stmt->column_text(0)) + "=" + std::string(stmt->column_text(1)) + ";";
    }
    return out;
}

// Each thread's provider, model and reasoning effort in every index.
std::string index_rows_of(const fs::path& codex_home) {
    std::string out;
    for (const fs::path& db : migrate::list_codex_index_databases(codex_home)) {
        auto open = sqlite::Database::open(db, {.write = false});
        if (!open) return "<unreadable>";
        auto stmt = open->prepare("SELECT id, quote(model_provider), quote(model), quote(reasoning_effort) FROM threads ORDER BY id");
        if (!stmt) return "<unreadable>";
        while (stmt->step().value_or(false))
            for (int i = 0; i < 4; ++i) out += std::string(stmt->column_text(i)) + (i == 3 ? ";" : ",");
    }
    return out;
}

void set_index_provider(const fs::path& codex_home, std::string_view provider) {
    for (const fs::path& db : migrate::list_codex_index_databases(codex_home)) {
        auto open = sqlite::Database::open(db, {.write = true});
        ASSERT_TRUE(open);
        auto stmt = open->prepare("UPDATE threads SET model_provider = ?1");
        ASSERT_TRUE(stmt && stmt->bind(1, provider) && stmt->step());
    }
}

// Conversations an older release left on the built-in provider "openai",
// made from ones the real Codex recorded under a provider of as many letters
// ("oldapi"), their heads and rows rewritten byte for byte: the threads.
void plant_legacy_conversations(const rc::Client& codex, const rc::ClientHome& home, const std::string& upstream,
                                std::initializer_list<const char*> prompts, std::vector<rc::CodexThread>& threads) {
    rc::write_codex_provider(home, upstream, "sk-upstream-own-0123456789", "oldapi");
    for (const char* prompt : prompts) ASSERT_EQ(rc::codex_exec(codex, home, prompt).status, 0);
    auto listed = rc::codex_threads(codex, home);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), prompts.size());
    for (const rc::CodexThread& thread : *listed) {
        std::string rollout = file_text(thread.path).value_or("");
        const std::size_t marker = rollout.find(R"("model_provider":"oldapi")");
        ASSERT_NE(marker, std::string::npos);
        ASSERT_LT(marker, rollout.find('\n'));
        plant_file(thread.path, rollout.replace(marker, 25, R"("model_provider":"openai")"));
    }
    ASSERT_NO_FATAL_FAILURE(set_index_provider(home.codex_home, "openai"));
    threads = std::move(*listed);
}

}  // namespace

// A conversation an older release left on the built-in provider "openai"
// (made here from one Codex recorded under a provider of as many letters,
// its head and row rewritten byte for byte), then Codex connected to the
// site: today's Codex refuses to resume it there. The legacy repair makes
// the real Codex list it under the site and resume it with the old
// conversation's text, and its restore gives back every byte it changed.
TEST_F(RealClients, CodexResumesAThreadTheLegacyRepairMovedAndItsRestoreGivesTheBytesBack) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    std::vector<rc::CodexThread> listed;
    ASSERT_NO_FATAL_FAILURE(
        plant_legacy_conversations(codex, home_, upstream_.base_url(), {"remember the word lantern"}, listed));
    const auto own = file_text(home_.codex_home / "config.toml");
    const rc::CodexThread thread = listed.front();

    bind_to_platform("codex");
    auto refused = rc::codex_exec_resume(codex, home_, thread.id, "which word was it?");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE((refused.out + refused.err).find("model provider"), std::string::npos) << refused.out << refused.err;

    const auto before = std::tuple{file_text(thread.path), file_text(home_.codex_home / "config.toml"),
                                   index_providers(home_.codex_home)};
    const auto records = file_text(manifest_path());
    auto repair = [&] {
        json::Value scan = ok("codex_legacy_repair_scan", "{}");
        EXPECT_EQ(scan["session_files"].as_u64(), 1u) << json::compact_text(scan);
        EXPECT_EQ(scan["catalog_rows"].as_u64(), 1u) << json::compact_text(scan);
        json::Object args{{"scanToken", scan["scan_token"]}};
        json::Value run = ok("codex_legacy_repair_run", json::compact_text(json::Value(std::move(args))));
        EXPECT_EQ(run["status"].as_str(), "completed") << json::compact_text(run);
        return std::string(run["backup_id"].as_str());
    };

    // Repaired and put back: the head, the row and config.toml as they were.
    const std::string first = repair();
    EXPECT_EQ(index_providers(home_.codex_home), thread.id + "=morvane;");
    EXPECT_NE(file_text(manifest_path()), records);
    json::Object restore{{"backupId", json::Value(first)}};
    EXPECT_EQ(ok("codex_legacy_repair_restore", json::compact_text(json::Value(std::move(restore))))["status"].as_str(),
              "restored");
    EXPECT_EQ((std::tuple{file_text(thread.path), file_text(home_.codex_home / "config.toml"),
                          index_providers(home_.codex_home)}),
              before);
    // The repair recorded its config.toml with the connection's, and its
    // restore took that back with the file.
    EXPECT_EQ(file_text(manifest_path()), records);

    // Repaired again, the real Codex lists the conversation under the site
    // and resumes it there, sending what was said before.
    repair();
    auto site = rc::codex_threads(codex, home_, {.model_providers = {"morvane"}});
    ASSERT_TRUE(site) << site.error();
    ASSERT_EQ(site->size(), 1u);
    EXPECT_EQ(site->front().id, thread.id);
    const std::size_t asked = keyed_requests(main_.server(), "/v1/responses", kPlatformKey);
    auto resumed = rc::codex_exec_resume(codex, home_, thread.id, "which word was it?");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    ASSERT_GT(keyed_requests(main_.server(), "/v1/responses", kPlatformKey), asked);
    const std::string body = main_.server().requests().back().body;
    EXPECT_NE(body.find("remember the word lantern"), std::string::npos);
    EXPECT_NE(body.find("which word was it?"), std::string::npos);

    // The way back knows the repaired file as the program's from the record:
    // config.toml from before connecting, byte for byte, without the key.
    EXPECT_EQ(ok("migration_move_back", "{}")["threads_recovered"].as_u64(), 1u);
    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    EXPECT_EQ(file_text(home_.codex_home / "config.toml"), own);
    EXPECT_EQ(holding_the_key(), std::vector<std::string>{});
}

// 修复旧对话 killed (kill -9 of a real child running it as its command does)
// before each of its file steps, and so its restore, each followed by the
// program's start: no conversation stays on the repair's "custom", where
// today's Codex neither lists nor resumes it. The start finishes a killed
// restore (every byte back), takes a killed repair back (every byte back) or
// finds it whole; the repair run again where it was taken back, the real
// Codex lists the conversation under the site and resumes it with what was
// said before.
class RealClientsKilled : public RealClients {
protected:
    // What the repair and the start read and write outside the App's memory.
    std::vector<fs::path> world() const { return {home_.codex_home, manifest_path(), root_ / "vault.json"}; }
    void save_world(const fs::path& to) const {
        fs::create_directories(to);
        for (const fs::path& item : world()) kavex::test::copy_world(item, to / item.filename());
    }
    void put_world_back(const fs::path& from) const {
        for (const fs::path& item : world()) kavex::test::copy_world(from / item.filename(), item);
    }
    // The head, index row and config.toml of each conversation, as a restore must give them back.
    std::tuple<std::vector<std::optional<std::string>>, std::optional<std::string>, std::string> bytes_of(
        const std::vector<rc::CodexThread>& threads) const {
        std::vector<std::optional<std::string>> rollouts;
        for (const rc::CodexThread& t : threads) rollouts.push_back(file_text(t.path));
        return {rollouts, file_text(home_.codex_home / "config.toml"), index_providers(home_.codex_home)};
    }
    // The repair through its commands: its backup id.
    std::string repair() {
        json::Value scan = ok("codex_legacy_repair_scan", "{}");
        json::Object token{{"scanToken", scan["scan_token"]}};
        json::Value run = ok("codex_legacy_repair_run", json::compact_text(json::Value(std::move(token))));
        EXPECT_EQ(run["status"].as_str(), "completed") << json::compact_text(run);
        return std::string(run["backup_id"].as_str());
    }
};

TEST_F(RealClientsKilled, AKilledLegacyRepairOrRestoreIsSettledByTheStartAndCodexResumesEveryConversation) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    std::vector<rc::CodexThread> threads;
    // One conversation: the repair's own kill tests take several at every step;
    // here each step ends in the real Codex, which takes seconds.
    ASSERT_NO_FATAL_FAILURE(
        plant_legacy_conversations(codex, home_, upstream_.base_url(), {"remember the word lantern"}, threads));
    bind_to_platform("codex");
    const json::Value target = ok("codex_legacy_repair_scan", "{}");
    ASSERT_EQ(target["session_files"].as_u64(), 1u) << json::compact_text(target);
    const auto before = bytes_of(threads);
    ::setenv("KAVEX_TEST_RELAY_KEY", std::string(kPlatformKey).c_str(), 1);
    const fs::path unrepaired = root_ / "world-unrepaired", repaired = root_ / "world-repaired";
    save_world(unrepaired);
    const std::string id = repair();
    save_world(repaired);
    TransitionCommandEnv start;
    start.processes = no_processes;

    for (const std::string mode : {"run", "restore"}) {
        bool finished = false;
        int step = 1;
        int taken_back = 0;
        for (; !finished && step < 200; ++step) {
            SCOPED_TRACE(mode + " killed at step " + std::to_string(step));
            put_world_back(mode == "run" ? unrepaired : repaired);
            std::vector<std::string> args{kavex::test::built(KAVEX_LEGACY_REPAIR_CRASH_HELPER), mode, std::to_string(step),
                                          "morvane"};
            if (mode == "run") {
                args.push_back(std::string(target["provider"].as_str()));
                args.push_back(std::string(target["endpoint"].as_str()));
            } else {
                args.push_back(id);
            }
            finished = kavex::test::run_killable_helper(args, mode + " at step " + std::to_string(step));
            // The program's start: what killed writers left in the clients' folders, then what a crash interrupted.
            (void)agents::clear_client_leftovers_at_start(*app_->vault);
            settle_interrupted_at_start(start, app_->vault);

            // Whole, or every byte back; never half.
            json::Value scan = ok("codex_legacy_repair_scan", "{}");
            for (const json::Value& backup : *scan["backups"].if_array())
                EXPECT_TRUE(backup["status"].as_str() == "completed" || backup["status"].as_str() == "restored")
                    << json::compact_text(backup);
            if (scan["needs_repair"].as_bool()) {
                EXPECT_EQ(bytes_of(threads), before);
                ++taken_back;
                repair();
            } else {
                EXPECT_EQ(std::get<2>(bytes_of(threads)), threads[0].id + "=morvane;");
            }
            auto listed = rc::codex_threads(codex, home_, {.current_provider = true});
            ASSERT_TRUE(listed) << listed.error();
            ASSERT_EQ(listed->size(), threads.size());
            ASSERT_NO_FATAL_FAILURE(expect_each_resumes_at_the_site(codex, *listed));
        }
        EXPECT_TRUE(finished) << mode;
        // A count of one would mean the child never got far.
        EXPECT_GT(step, 10) << mode;
        EXPECT_GT(taken_back, 3) << mode;
    }
    ::unsetenv("KAVEX_TEST_RELAY_KEY");
}

namespace {

// Everything a conversation move and the way back after it read and write
// outside the App's memory: the Codex home, the data folder and the vault.
class RealClientsMoveKilled : public RealClients {
protected:
    std::vector<fs::path> world() const { return {home_.codex_home, root_ / "data", root_ / "vault.json"}; }
    void save_world(const fs::path& to) const {
        fs::create_directories(to);
        for (const fs::path& item : world()) kavex::test::copy_world(item, to / item.filename());
    }
    // The world as saved, and the App's settings as its settings.json holds them.
    void put_world_back(const fs::path& from) {
        for (const fs::path& item : world()) kavex::test::copy_world(from / item.filename(), item);
        auto loaded = settings::load_settings();
        ASSERT_TRUE(loaded) << loaded.error().message();
        runtime_.block_on([](app::App& a, settings::Settings s) -> async::Task<int> {
            auto held = co_await a.settings.write();
            *held = std::move(s);
            co_return 0;
        }(*app_, std::move(*loaded)));
    }
    // The move the command would make now, checked as it checks it, saved for the helper.
    fs::path save_checked_move(MigrationTarget target) {
        TransitionCommandEnv env;
        env.processes = no_processes;
        boost::asio::thread_pool pool(1);
        auto checked = runtime_.block_on(check_conversation_transition(*app_, env, pool, target, false));
        pool.join();
        EXPECT_TRUE(checked) << checked.error().message();
        if (!checked) return {};
        const migrate::TransitionContext& c = checked->context;
        const auto text = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); };
        json::Object saved{{"home", json::Value(c.home.string())},
                           {"new_config", json::Value(c.new_config)},
                           {"target_provider", json::Value(c.target_provider)},
                           {"target_model", text(c.target_model)},
                           {"config_before", text(c.config_before)},
                           {"auth_before", text(c.auth_before)},
                           {"official", json::Value(c.official)}};
        const fs::path file = root_ / (std::string(target == MigrationTarget::Site ? "site" : "official") + "-move.json");
        plant_file(file, json::compact_text(json::Value(std::move(saved))));
        return file;
    }
    // Whether config.toml's record names a write of a room the file does not hold (killed between the two).
    static bool record_ahead_of_the_file() {
        auto manifest = clients::load_manifest();
        if (!manifest) return false;
        const auto it = manifest->files.find("codex_config");
        if (it == manifest->files.end() || !it->second.written_sha256) return false;
        const json::Value* writes = it->second.prior_values.get("room_writes");
        if (!writes || !writes->get(*it->second.written_sha256)) return false;
        const auto text = file_text(codex_config_path());
        return !text || sha256_hex(*text) != *it->second.written_sha256;
    }
    // The vault's entries that hold the platform key.
    std::vector<std::string> vault_entries_holding_the_key() const {
        std::vector<std::string> out;
        for (const auto& [handle, secret] : parse_vault_file(file_text(root_ / "vault.json").value_or("{}")).secrets)
            if (secret.view().find(kPlatformKey) != std::string_view::npos) out.push_back(handle);
        return out;
    }
};

}  // namespace

// 对话迁移 to the site, and to the official account after one to the site and
// the official switch, killed (kill -9 of a real child moving the
// conversations as migration_recover does once its checks passed) at every
// step, each followed by the program's start and 断开接入 with the move back:
// config.toml is the user's own byte for byte and so is every rollout, as a
// run without a kill leaves them, no file in the clients' folders or the data
// folder and no vault entry holds the site's key, and where the kill fell
// between config.toml's record and the file the real Codex lists and resumes
// every thread on the user's own provider again.
TEST_F(RealClientsMoveKilled, AMoveKilledAtEveryStepIsTakenBackWholeByTheStartAndTheDisconnect) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    const auto before = own_codex_threads(codex, {"remember the word lantern", "remember the word harbour"});
    ASSERT_EQ(before.size(), 2u);
    const auto own = file_text(home_.codex_home / "config.toml");
    const auto rollouts = rollouts_of(before);
    const fs::path unconnected = root_ / "world-own";
    save_world(unconnected);

    struct Road {
        const char* name;
        MigrationTarget target;
    };
    TransitionCommandEnv start;
    start.processes = no_processes;
    for (const Road road : {Road{"the move to the site", MigrationTarget::Site},
                            Road{"the move to the official account", MigrationTarget::Official}}) {
        ASSERT_NO_FATAL_FAILURE(put_world_back(unconnected));
        bind_to_platform("codex");
        if (road.target == MigrationTarget::Official) {
            ASSERT_EQ(ok("migration_recover", R"({"target":"site"})")["threads_recovered"].as_u64(), 2u);
            ok("codex_switch_official", "{}");
            plant_file(home_.codex_home / "auth.json",
                       R"({"auth_mode":"chatgpt","tokens":{"access_token":"at-own","refresh_token":"rt-own","id_token":"id"}})");
        }
        const fs::path move = save_checked_move(road.target);
        ASSERT_FALSE(move.empty());
        const fs::path ready = root_ / "world-ready";
        save_world(ready);

        bool finished = false;
        int step = 1;
        int between = 0;
        for (; !finished && step < 200; ++step) {
            SCOPED_TRACE(std::string(road.name) + " killed at step " + std::to_string(step));
            ASSERT_NO_FATAL_FAILURE(put_world_back(ready));
            finished = kavex::test::run_killable_helper(
                {kavex::test::built(KAVEX_MOVE_CRASH_HELPER), move.string(), std::to_string(step)}, road.name);
            const bool ahead = record_ahead_of_the_file();
            between += ahead;
            // The program's start: what killed writers left, then what a crash interrupted.
            (void)agents::clear_client_leftovers_at_start(*app_->vault);
            settle_interrupted_at_start(start, app_->vault);

            json::Value back =
                ok("way_back", R"({"agent":"codex","action":"disconnect","keepProviderId":true,"moveBack":true})");
            EXPECT_EQ(file_text(home_.codex_home / "config.toml"), own) << json::compact_text(back);
            for (const auto& [path, bytes] : rollouts) EXPECT_EQ(file_text(path), bytes) << path;
            EXPECT_EQ(holding_the_key(), std::vector<std::string>{});
            EXPECT_EQ(vault_entries_holding_the_key(), std::vector<std::string>{});
            if (ahead || finished) {
                ASSERT_NO_FATAL_FAILURE(expect_lists_and_resumes(codex, before, "fake"));
            }
        }
        EXPECT_TRUE(finished) << road.name;
        EXPECT_GT(step, 10) << road.name;
        // Some kills fell between the record and the file.
        EXPECT_GT(between, 0) << road.name;
    }
}

// The user's own Codex on the built-in "openai" (at the test's upstream), and
// the conversation it recorded there: connected to the site, the legacy
// repair moves it on to the site's provider. After every way back (each
// offered with the move back, and the disconnect declining it followed by
// the repair's own restore; and a move to the site after the repair, which
// changes the line of the turn's settings the repair left), the own Codex
// lists the conversation it listed before, its rollout byte for byte,
// resumes it with its old text, and config.toml is the user's own again,
// without the site's key.
TEST_F(RealClients, AfterEveryWayBackTheOwnCodexResumesTheThreadTheLegacyRepairMoved) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    std::string own;
    std::vector<rc::CodexThread> before;
    ASSERT_NO_FATAL_FAILURE(plant_own_codex_conversation(codex, own, before));
    const fs::path rollout = before.front().path;
    // Its turn's settings line names the provider too, which the repair leaves and a move changes.
    ASSERT_NE(file_text(rollout).value_or("").find(R"("model_provider_id":"openai")"), std::string::npos);

    struct WayBack {
        const char* name;
        const char* command;
        const char* args;
        bool move_back;  // false: declined, and the repair's own restore after it
        bool moved_after_repair = false;  // the repair, then a move to the site
    };
    const WayBack ways[] = {
        {"断开接入", "disconnect_agent", R"({"agent":"codex","keepProviderId":true})", true},
        {"断开接入 without the provider id", "disconnect_agent", R"({"agent":"codex","keepProviderId":false})", true},
        {"恢复原始配置", "restore_agent_original", R"({"agent":"codex"})", true},
        {"断开接入 declined, then the repair's restore", "disconnect_agent", R"({"agent":"codex","keepProviderId":true})",
         false},
        {"a move after the repair, then 断开接入", "disconnect_agent", R"({"agent":"codex","keepProviderId":true})", true,
         true},
        // Last: it signs the user out.
        {"the revert before an uninstall", "uninstall_revert", "{}", true},
    };
    for (const WayBack& way : ways) {
        SCOPED_TRACE(way.name);
        const auto bytes = file_text(rollout);
        bind_to_platform("codex");
        json::Value scan = ok("codex_legacy_repair_scan", "{}");
        ASSERT_EQ(scan["session_files"].as_u64(), 1u) << json::compact_text(scan);
        json::Object token{{"scanToken", scan["scan_token"]}};
        json::Value run = ok("codex_legacy_repair_run", json::compact_text(json::Value(std::move(token))));
        ASSERT_EQ(run["status"].as_str(), "completed") << json::compact_text(run);
        ASSERT_EQ(index_providers(home_.codex_home), before.front().id + "=morvane;");
        if (way.moved_after_repair) {
            json::Value moved = ok("migration_recover", R"({"target":"site"})");
            EXPECT_EQ(moved["issue_count"].as_u64(), 0u) << json::compact_text(moved);
            EXPECT_EQ(file_text(rollout).value_or("").find(R"("model_provider_id":"openai")"), std::string::npos);
        }

        EXPECT_EQ(ok("migration_move_back_status", "{}")["threads"].as_u64(), 1u);
        if (way.move_back) {
            json::Value back = ok("migration_move_back", "{}");
            EXPECT_EQ(back["threads_recovered"].as_u64(), 1u) << json::compact_text(back);
            EXPECT_EQ(back["issue_count"].as_u64(), 0u) << json::compact_text(back);
        }
        ok(way.command, way.args);
        EXPECT_EQ(file_text(home_.codex_home / "config.toml"), own);
        if (!way.move_back) {
            json::Object restore{{"backupId", run["backup_id"]}};
            EXPECT_EQ(ok("codex_legacy_repair_restore", json::compact_text(json::Value(std::move(restore))))["status"].as_str(),
                      "restored");
            EXPECT_EQ(file_text(home_.codex_home / "config.toml"), own);
        }
        EXPECT_EQ(file_text(rollout), bytes);
        EXPECT_EQ(ok("migration_move_back_status", "{}")["threads"].as_u64(), 0u);
        // Nothing the program wrote in the clients' folders keeps the site's
        // key: not the copies beside config.toml, not the repair's backups.
        EXPECT_EQ(holding_the_key(), std::vector<std::string>{});
        expect_lists_and_resumes(codex, before, "openai");
    }
}

// A Codex an older release connected: config.toml on the site's provider at
// one of its lines with the site's key, and no record of this program's (no
// manifest, no copies). The disconnect takes the site's provider and key out
// of config.toml, on its own or after the legacy repair moved the old
// conversation to the site (and the move back brought it home); the user's
// own Codex then lists and resumes the conversation it listed before, the
// rest of config.toml stays, and no file the program wrote holds the key.
TEST_F(RealClients, TheDisconnectOfACodexAnOlderReleaseConnectedTakesTheSitesProviderAndKeyOut) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    std::string own;
    std::vector<rc::CodexThread> before;
    ASSERT_NO_FATAL_FAILURE(plant_own_codex_conversation(codex, own, before));

    for (bool repaired : {false, true}) {
        SCOPED_TRACE(repaired ? "after the legacy repair" : "on its own");
        bind_to_platform("codex");
        // What an older release leaves: the connection in config.toml and no
        // record of it (its own login goes back to auth.json below, once the
        // repair checked the connection as the binding recorded it).
        fs::remove(root_ / "data" / "manifest.json");
        for (const auto& entry : fs::directory_iterator(home_.codex_home))
            if (entry.path().filename().string().find(".kavex-") != std::string::npos) fs::remove(entry.path());
        const std::string connected = file_text(home_.codex_home / "config.toml").value_or("");
        ASSERT_NE(connected.find(kPlatformKey), std::string::npos);
        if (repaired) {
            json::Value scan = ok("codex_legacy_repair_scan", "{}");
            ASSERT_EQ(scan["session_files"].as_u64(), 1u) << json::compact_text(scan);
            json::Object token{{"scanToken", scan["scan_token"]}};
            ASSERT_EQ(ok("codex_legacy_repair_run", json::compact_text(json::Value(std::move(token))))["status"].as_str(),
                      "completed");
            EXPECT_EQ(ok("migration_move_back", "{}")["threads_recovered"].as_u64(), 1u);
        }
        plant_file(home_.codex_home / "auth.json", kOwnCodexAuth);

        ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
        const std::string back = file_text(home_.codex_home / "config.toml").value_or("");
        for (std::string_view gone : {std::string_view("model_provider"), std::string_view("[model_providers")})
            EXPECT_EQ(back.find(gone), std::string::npos) << gone << "\n" << back;
        EXPECT_NE(back.find("# my own Codex settings\n"), std::string::npos) << back;
        EXPECT_NE(back.find("openai_base_url = \"" + upstream_.base_url() + "\"\n"), std::string::npos) << back;
        EXPECT_EQ(holding_the_key(), std::vector<std::string>{});
        expect_lists_and_resumes(codex, before, "openai");
        plant_file(home_.codex_home / "config.toml", own);
    }
}

// The user's own Codex with three conversations, one whose index row holds
// no provider (''), connected and its conversations moved to the site, then
// switched to the official account: the switch dialog's own undo (the move
// back it offers, then the restore of the originals) gives the user's Codex
// back every conversation it listed before it was connected.
TEST_F(RealClients, TheOfficialSwitchsUndoGivesTheOwnCodexBackEveryThreadItListedBefore) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    rc::write_codex_provider(home_, upstream_.base_url(), "sk-upstream-own-0123456789");
    const auto own = file_text(home_.codex_home / "config.toml");
    for (auto prompt : {"remember the word lantern", "remember the word harbour", "remember the word meadow"})
        ASSERT_EQ(rc::codex_exec(codex, home_, prompt).status, 0);
    auto recorded = rc::codex_threads(codex, home_);
    ASSERT_TRUE(recorded) << recorded.error();
    ASSERT_EQ(recorded->size(), 3u);
    for (const fs::path& db : migrate::list_codex_index_databases(home_.codex_home)) {
        auto open = sqlite::Database::open(db, {.write = true});
        ASSERT_TRUE(open);
        auto stmt = open->prepare("UPDATE threads SET model_provider = '' WHERE id = ?1");
        ASSERT_TRUE(stmt && stmt->bind(1, recorded->back().id) && stmt->step());
    }
    auto before = rc::codex_threads(codex, home_, {.current_provider = true});
    ASSERT_TRUE(before) << before.error();
    ASSERT_FALSE(before->empty());

    bind_to_platform("codex");
    json::Value moved = ok("migration_recover", R"({"target":"site"})");
    EXPECT_EQ(moved["threads_recovered"].as_u64(), 3u) << json::compact_text(moved);
    ok("codex_switch_official", "{}");
    // The dialog's undo, as it calls the back end: what there is to move back,
    // the move, then the restore.
    EXPECT_EQ(ok("migration_move_back_status", "{}")["threads"].as_u64(), 3u);
    json::Value back = ok("migration_move_back", "{}");
    EXPECT_EQ(back["threads_recovered"].as_u64(), 3u) << json::compact_text(back);
    EXPECT_EQ(back["issue_count"].as_u64(), 0u) << json::compact_text(back);
    ok("restore_agent_original", R"({"agent":"codex"})");
    EXPECT_EQ(file_text(home_.codex_home / "config.toml"), own);
    EXPECT_EQ(holding_the_key(), std::vector<std::string>{});
    expect_lists_and_resumes(codex, *before, "fake");
}

// The user's own Codex, connected and its conversations moved to the site,
// then switched to the official account, signed in there as a member and its
// conversations moved again, in the official direction: the way back is
// still offered, and after it and the restore of the originals the own Codex
// lists and resumes every thread it listed before, each rollout byte for byte.
TEST_F(RealClients, AfterAMoveToTheSiteAndOneToTheOfficialAccountTheWayBackFindsEveryThread) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    const auto before = own_codex_threads(codex, {"remember the word lantern", "remember the word harbour"});
    ASSERT_EQ(before.size(), 2u);
    const auto own = file_text(home_.codex_home / "config.toml");
    const auto rollouts = rollouts_of(before);

    ASSERT_NO_FATAL_FAILURE(move_to_the_site_and_to_the_official_account(2));

    EXPECT_EQ(ok("migration_move_back_status", "{}")["threads"].as_u64(), 2u);
    json::Value back = ok("migration_move_back", "{}");
    EXPECT_EQ(back["threads_recovered"].as_u64(), 2u) << json::compact_text(back);
    EXPECT_EQ(back["issue_count"].as_u64(), 0u) << json::compact_text(back);
    ok("restore_agent_original", R"({"agent":"codex"})");
    EXPECT_EQ(file_text(home_.codex_home / "config.toml"), own);
    for (const auto& [path, bytes] : rollouts) EXPECT_EQ(file_text(path), bytes) << path;
    EXPECT_FALSE(fs::exists(home_.codex_home / ".kavex-thread-origins.json"));
    expect_lists_and_resumes(codex, before, "fake");
}

// The same roads as above ending in the disconnect instead of the restore of
// the originals: config.toml from before connecting byte for byte (the
// official move's own write recorded with the connection's), every rollout
// byte for byte, no file of ours holding the site's key in the Codex home or
// the data folder, and the own Codex lists and resumes every thread.
TEST_F(RealClients, AfterAMoveToTheSiteAndOneToTheOfficialAccountTheDisconnectGivesBackEveryByte) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    const auto before = own_codex_threads(codex, {"remember the word lantern", "remember the word harbour"});
    ASSERT_EQ(before.size(), 2u);
    const auto own = file_text(home_.codex_home / "config.toml");
    const auto rollouts = rollouts_of(before);

    ASSERT_NO_FATAL_FAILURE(move_to_the_site_and_to_the_official_account(2));
    json::Value back = ok("migration_move_back", "{}");
    EXPECT_EQ(back["threads_recovered"].as_u64(), 2u) << json::compact_text(back);
    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");

    EXPECT_EQ(file_text(home_.codex_home / "config.toml"), own);
    for (const auto& [path, bytes] : rollouts) EXPECT_EQ(file_text(path), bytes) << path;
    EXPECT_EQ(holding_the_key(), std::vector<std::string>{});
    expect_lists_and_resumes(codex, before, "fake");
}

// The user's own Codex, its conversations moved to the site and then, on the
// official account, moved there; then connected to the site again. The
// legacy repair takes none of the conversations the official move put on
// "openai" (they are the user's, not an older release's), and the way back
// the disconnect offers takes every one to where it was before the first
// move: the own Codex lists and resumes each, each rollout byte for byte.
TEST_F(RealClients, TheLegacyRepairAfterTheOfficialMoveLeavesEveryConversationItsWayBack) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    const auto before = own_codex_threads(codex, {"remember the word lantern", "remember the word harbour"});
    ASSERT_EQ(before.size(), 2u);
    const auto rollouts = rollouts_of(before);

    ASSERT_NO_FATAL_FAILURE(move_to_the_site_and_to_the_official_account(2));
    ASSERT_EQ(index_providers(home_.codex_home), before[0].id < before[1].id
                                                     ? before[0].id + "=openai;" + before[1].id + "=openai;"
                                                     : before[1].id + "=openai;" + before[0].id + "=openai;");

    bind_to_platform("codex");
    json::Value scan = ok("codex_legacy_repair_scan", "{}");
    EXPECT_EQ(scan["session_files"].as_u64(), 0u) << json::compact_text(scan);
    EXPECT_EQ(scan["catalog_rows"].as_u64(), 0u) << json::compact_text(scan);
    if (scan["needs_repair"].as_bool()) {
        json::Object token{{"scanToken", scan["scan_token"]}};
        json::Value run = ok("codex_legacy_repair_run", json::compact_text(json::Value(std::move(token))));
        EXPECT_EQ(run["session_files"].as_u64(), 0u) << json::compact_text(run);
    }

    EXPECT_EQ(ok("migration_move_back_status", "{}")["threads"].as_u64(), 2u);
    json::Value back = ok("migration_move_back", "{}");
    EXPECT_EQ(back["threads_recovered"].as_u64(), 2u) << json::compact_text(back);
    EXPECT_EQ(back["issue_count"].as_u64(), 0u) << json::compact_text(back);
    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    for (const auto& [path, bytes] : rollouts) EXPECT_EQ(file_text(path), bytes) << path;
    EXPECT_FALSE(fs::exists(home_.codex_home / ".kavex-thread-origins.json"));
    expect_lists_and_resumes(codex, before, "fake");
}

// A conversation the own Codex recorded on the built-in "openai", moved to
// the site and then to the official account, which is "openai" again: the
// way back gives back its rollout byte for byte and its index row as it was
// (the model the move to the site gave it included), and the own Codex lists
// and resumes it.
TEST_F(RealClients, AConversationOnOpenaiMovedToTheSiteAndToTheOfficialAccountComesBackByteForByte) {
    KAVEX_OPEN_WITH_REAL_CODEX();
    std::string own;
    std::vector<rc::CodexThread> before;
    ASSERT_NO_FATAL_FAILURE(plant_own_codex_conversation(codex, own, before));
    const fs::path rollout = before.front().path;
    const auto bytes = file_text(rollout);
    // Recorded under a model of its own, which the move to the site replaces with the site's.
    for (const fs::path& db : migrate::list_codex_index_databases(home_.codex_home)) {
        auto open = sqlite::Database::open(db, {.write = true});
        ASSERT_TRUE(open);
        ASSERT_TRUE(open->exec("UPDATE threads SET model = 'gpt-5-own', reasoning_effort = 'high'"));
    }
    const std::string rows_before = index_rows_of(home_.codex_home);
    ASSERT_NE(rows_before.find(before.front().id), std::string::npos) << rows_before;
    // The official account is reached at its own address: no override of the
    // built-in provider's, which the switch refuses, until Codex is to answer here.
    const std::string official_own = "# my own Codex settings\nmodel = \"gpt-5.1\"\n";
    plant_file(home_.codex_home / "config.toml", official_own);

    ASSERT_NO_FATAL_FAILURE(move_to_the_site_and_to_the_official_account(1));
    EXPECT_NE(file_text(rollout), bytes);

    json::Value back = ok("migration_move_back", "{}");
    EXPECT_EQ(back["issue_count"].as_u64(), 0u) << json::compact_text(back);
    ok("restore_agent_original", R"({"agent":"codex"})");
    EXPECT_EQ(file_text(home_.codex_home / "config.toml"), official_own);
    EXPECT_EQ(file_text(rollout), bytes);
    EXPECT_EQ(index_rows_of(home_.codex_home), rows_before);
    EXPECT_FALSE(fs::exists(home_.codex_home / ".kavex-thread-origins.json"));
    plant_file(home_.codex_home / "config.toml", own);
    expect_lists_and_resumes(codex, before, "openai");
}

namespace {

// Every file below the paths (or the path itself) with its bytes; Codex's
// own system skills, which it writes again at each start, left out.
std::map<std::string, std::string> files_below(const std::vector<fs::path>& paths) {
    std::map<std::string, std::string> out;
    for (const fs::path& path : paths) {
        if (fs::is_regular_file(path)) out[path.string()] = file_text(path).value_or("<unreadable>");
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->path().filename() == ".system" && it->path().parent_path().filename() == "skills") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file()) out[it->path().string()] = file_text(it->path()).value_or("<unreadable>");
        }
    }
    return out;
}

// What the real clients say of what the library gave them.
struct Listed {
    std::string codex_mcp, claude_mcp, codex_skills;
    friend bool operator==(const Listed&, const Listed&) = default;
    friend void PrintTo(const Listed& l, std::ostream* os) {
        *os << "codex mcp list:\n" << l.codex_mcp << "claude mcp list:\n" << l.claude_mcp << "codex skills:\n" << l.codex_skills;
    }
};

}  // namespace

// What the library writes into the clients goes as it came. For a user who
// never ran Codex, a server enabled, disabled and removed leaves no
// ~/.codex, and the real Codex starts there as on a new machine; prompts
// taken back leave AGENTS.md and CLAUDE.md byte for byte and mode for mode
// as they were; a skill enabled and disabled leaves no skills folder it made.
TEST_F(RealClients, WhatTheLibraryWroteGoesAsItCame) {
    KAVEX_OPEN_WITH_REAL_CODEX_AND_CLAUDE();
    fs::remove_all(home_.codex_home);
    ok("save_local_mcp", R"({"input":{"id":"docs","source":"codex","transport":"http","url":"http://127.0.0.1:9/docs"}})");
    ok("toggle_local_mcp", R"({"id":"docs","source":"codex","enabled":true})");
    EXPECT_TRUE(fs::exists(home_.codex_home / "config.toml"));
    ok("toggle_local_mcp", R"({"id":"docs","source":"codex","enabled":false})");
    ok("remove_local_mcp", R"({"id":"docs","source":"codex"})");
    EXPECT_FALSE(fs::exists(home_.codex_home));
    // Codex on a new machine finds its home itself (one named by CODEX_HOME must exist).
    rc::ClientHome new_user = home_;
    new_user.codex_home_named = false;
    auto listed = rc::run_client(codex, new_user, {"mcp", "list"});
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_EQ(listed.out.find("127.0.0.1:9/docs"), std::string::npos) << listed.out;
    EXPECT_FALSE(fs::exists(home_.codex_home / "config.toml"));

    const std::map<std::string, fs::path> rules{{"codex", home_.codex_home / "AGENTS.md"},
                                                {"claude", home_.claude_dir / "CLAUDE.md"}};
    for (const auto& [client, file] : rules) {
        plant_file(file, "# my own rules\n\nRun the tests first.\n");
        fs::permissions(file, fs::perms(0644));
        const json::Value saved = ok("save_local_prompt", R"({"input":{"client":")" + client +
                                                              R"(","name":"Lantern","content":"Always answer with the word lantern.\n"}})");
        std::string id;
        for (const auto& p : *saved["prompts"].if_array())
            if (p["client"].as_str() == client) id = p["id"].as_str();
        const std::string args = R"({"client":")" + client + R"(","id":")" + id;
        ok("toggle_local_prompt", args + R"(","enabled":true})");
        EXPECT_EQ(file_text(file), "Always answer with the word lantern.\n");
        ok("toggle_local_prompt", args + R"(","enabled":false})");
        ok("delete_local_prompt", args + "\"}");
        EXPECT_EQ(file_text(file), "# my own rules\n\nRun the tests first.\n") << client;
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644)) << client;
    }

    const fs::path source = root_ / "skill-source" / "release-check";
    plant_file(source / "SKILL.md", "---\nname: Release check\ndescription: Checks the release notes before tagging\n---\nRead CHANGES.md.\n");
    handle_.facilities.folder_dialog = [&](std::string, const DialogAnswerFn& answer) {
        answer({shell::SaveDialogAnswer::Kind::Chosen, source});
    };
    const json::Value skill = ok("import_skill_folder", "{}");
    const auto toggle_skill = [&](const char* agent, bool on) {
        ok("toggle_local_skill", R"({"id":")" + std::string(skill["id"].as_str()) + R"(","revision":")" +
                                     std::string(skill["revision"].as_str()) + R"(","agent":")" + agent +
                                     R"(","enabled":)" + (on ? "true" : "false") + "}");
    };
    for (const char* agent : {"codex", "claude"}) toggle_skill(agent, true);
    auto found = rc::codex_skills(codex, home_);
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(std::any_of(found->begin(), found->end(), [](const rc::CodexSkill& s) { return s.name == "Release check"; }));
    for (const char* agent : {"codex", "claude"}) toggle_skill(agent, false);
    // Claude's skills folder was the library's alone; Codex's now holds the
    // system skills Codex itself wrote there, and stays.
    EXPECT_FALSE(fs::exists(home_.claude_dir / "skills"));
    EXPECT_EQ(fs::exists(home_.codex_home / "skills"), fs::exists(home_.codex_home / "skills" / ".system"));
    found = rc::codex_skills(codex, home_);
    ASSERT_TRUE(found) << found.error();
    for (const auto& s : *found) EXPECT_EQ(s.scope, "system") << s.name;
}

// MCP servers, a prompt per client and a skill of more files than the
// restore writes in one group, synced to both real clients; the library
// backed up from the settings page. Then a server removed, one added, one
// edited, a prompt and the skill gone, which the clients see. The restore,
// reached as the page reaches it (the file dialog, the preview, its token),
// only adds what this machine lacks and enables nothing: it changes not a
// byte in the clients' folders and leaves no journal or temporary behind.
// Enabled again, what it brought back is what the clients read at the
// backup, byte for byte.
TEST_F(RealClients, TheLibrarysRestoreBringsBackWhatTheClientsReadAtTheBackup) {
    KAVEX_OPEN_WITH_REAL_CODEX_AND_CLAUDE();
    // The harness points the App at its relay in memory only; the restore
    // refuses settings another process changed, so they go to the file first.
    ASSERT_TRUE(runtime_.block_on([](app::App& a) -> async::Task<Status> {
        auto s = co_await a.settings.write();
        co_return settings::save_settings(*s);
    }(*app_)));
    plant_own_files();
    const std::string own_rules = "# my own rules\n\nRun the tests first.\n";
    plant_file(home_.codex_home / "AGENTS.md", own_rules);
    const auto listed = [&] {
        auto cx = rc::run_client(codex, home_, {"mcp", "list"});
        auto cl = rc::run_client(claude, home_, {"mcp", "list"});
        EXPECT_EQ(cx.status, 0) << cx.out << cx.err;
        EXPECT_EQ(cl.status, 0) << cl.out << cl.err;
        std::string skills;
        if (auto found = rc::codex_skills(codex, home_)) {
            for (const auto& skill : *found)
                if (skill.scope != "system") skills += skill.name + ": " + skill.description + " at " + skill.path + "\n";
        } else {
            ADD_FAILURE() << found.error();
        }
        return Listed{cx.out, cl.out, skills};
    };
    // The clients' own first start writes their state files.
    (void)listed();
    const auto ours = [&] {
        return files_below({home_.codex_home / "config.toml", home_.codex_home / "AGENTS.md", home_.codex_home / "skills",
                            home_.claude_dir / ".claude.json", home_.claude_dir / "CLAUDE.md", home_.claude_dir / "skills"});
    };
    const auto revision = [&](const std::string& client, const std::string& name) {
        const json::Value library = ok("list_local_mcp", "{}");
        for (const auto& s : *library["servers"].if_array())
            if (s["source"].as_str() == client && s["id"].as_str() == name) return std::string(s["revision"].as_str());
        ADD_FAILURE() << client << ":" << name << " is not in the library";
        return std::string();
    };
    const auto server_args = [](const std::string& client, const std::string& name) {
        return R"({"id":")" + name + R"(","source":")" + client + '"';
    };
    const auto enable = [&](const std::string& client, const std::string& name, bool on) {
        ok("toggle_local_mcp", server_args(client, name) + R"(,"enabled":)" + (on ? "true" : "false") + "}");
    };
    // A new server, or an edit of one (disabled for it, as the page does).
    const auto save = [&](const std::string& client, const std::string& name, const std::string& url,
                          const std::string& header, bool edit = false) {
        std::string input = R"({"input":{"id":")" + name + R"(","source":")" + client +
                            R"(","transport":"http","url":")" + url + '"';
        if (edit) enable(client, name, false);
        if (edit) input += R"(,"revision":")" + revision(client, name) + '"';
        if (!header.empty()) input += R"(,"header_changes":{"Authorization":")" + header + "\"}";
        ok("save_local_mcp", input + "}}");
        enable(client, name, true);
    };
    const auto toggle_prompt = [&](const std::string& client, const std::string& id, bool on) {
        ok("toggle_local_prompt", R"({"client":")" + client + R"(","id":")" + id + R"(","enabled":)" + (on ? "true" : "false") + "}");
    };
    const auto toggle_skill = [&](const json::Value& skill, bool on) {
        for (const char* agent : {"codex", "claude"})
            ok("toggle_local_skill", R"({"id":")" + std::string(skill["id"].as_str()) + R"(","revision":")" +
                                         std::string(skill["revision"].as_str()) + R"(","agent":")" + agent +
                                         R"(","enabled":)" + (on ? "true" : "false") + "}");
    };

    const std::string docs_url = "http://127.0.0.1:9/docs";
    const std::string docs_header = "Bearer sk-docs-header-secret-5c0d";
    for (const std::string client : {"codex", "claude"}) {
        save(client, "docs", docs_url, docs_header);
        save(client, "search", "http://127.0.0.1:9/search", "");
    }
    std::map<std::string, std::string> prompt_ids;
    for (const std::string client : {"codex", "claude"}) {
        const json::Value saved = ok("save_local_prompt", R"({"input":{"client":")" + client +
                                                              R"(","name":"Lantern","content":"Always answer with the word lantern.\n"}})");
        for (const auto& p : *saved["prompts"].if_array())
            if (p["client"].as_str() == client) prompt_ids[client] = p["id"].as_str();
        toggle_prompt(client, prompt_ids[client], true);
    }
    // More files than one group of the restore's writes.
    const fs::path source = root_ / "skill-source" / "release-check";
    plant_file(source / "SKILL.md", "---\nname: Release check\ndescription: Checks the release notes before tagging\n---\nRead CHANGES.md.\n");
    for (int i = 0; i < 70; ++i) plant_file(source / "notes" / ("note-" + std::to_string(i) + ".md"), "note " + std::to_string(i) + "\n");
    handle_.facilities.folder_dialog = [&](std::string, const DialogAnswerFn& answer) {
        answer({shell::SaveDialogAnswer::Kind::Chosen, source});
    };
    const json::Value skill = ok("import_skill_folder", "{}");
    toggle_skill(skill, true);

    const Listed at_backup = listed();
    for (const auto& out : {at_backup.codex_mcp, at_backup.claude_mcp}) {
        EXPECT_NE(out.find("http://127.0.0.1:9/docs"), std::string::npos) << out;
        EXPECT_NE(out.find("http://127.0.0.1:9/search"), std::string::npos) << out;
    }
    EXPECT_NE(at_backup.codex_skills.find("Release check"), std::string::npos) << at_backup.codex_skills;
    const auto backed_up = ours();
    EXPECT_EQ(backed_up.at((home_.codex_home / "AGENTS.md").string()), "Always answer with the word lantern.\n");
    EXPECT_EQ(backed_up.at((home_.claude_dir / "skills" / "release-check" / "notes" / "note-69.md").string()), "note 69\n");

    // The settings page's export: its file dialog, then the export.
    const fs::path file = root_ / "backups" / "library.kavex-backup";
    fs::create_directories(file.parent_path());
    const auto chosen = [&](const shell::SaveDialogRequest&, const DialogAnswerFn& answer) {
        answer({shell::SaveDialogAnswer::Kind::Chosen, file});
    };
    handle_.facilities.save_dialog = chosen;
    handle_.facilities.open_dialog = chosen;
    const std::string password = "correct horse battery staple";
    const auto file_args = [&](const json::Value& path) {
        return R"({"path":)" + json::compact_text(path) + R"(,"password":")" + password + '"';
    };
    const json::Value to_save = ok("choose_resource_backup", R"({"save":true})");
    EXPECT_EQ(ok("export_resource_backup", file_args(to_save) + "}")["path"].as_str(), file.string());

    // Changed after the backup, and the clients see it.
    for (const std::string client : {"codex", "claude"}) {
        enable(client, "search", false);
        ok("remove_local_mcp", server_args(client, "search") + "}");
        save(client, "extra", "http://127.0.0.1:9/extra", "");
        save(client, "docs", "http://127.0.0.1:9/docs-v2", "", true);
    }
    toggle_prompt("codex", prompt_ids["codex"], false);
    ok("delete_local_prompt", R"({"client":"codex","id":")" + prompt_ids["codex"] + "\"}");
    toggle_skill(skill, false);
    ok("uninstall_local_skill", R"({"id":")" + std::string(skill["id"].as_str()) + R"(","revision":")" +
                                    std::string(skill["revision"].as_str()) + "\"}");
    const Listed changed = listed();
    for (const auto& out : {changed.codex_mcp, changed.claude_mcp}) {
        EXPECT_EQ(out.find("http://127.0.0.1:9/search"), std::string::npos) << out;
        EXPECT_NE(out.find("http://127.0.0.1:9/extra"), std::string::npos) << out;
        EXPECT_NE(out.find("http://127.0.0.1:9/docs-v2"), std::string::npos) << out;
    }
    EXPECT_EQ(changed.codex_skills, "");
    EXPECT_EQ(file_text(home_.codex_home / "AGENTS.md"), own_rules);
    const auto clients_before = files_below({home_.codex_home, home_.claude_dir});

    // The page's restore: the file dialog, the preview, the restore with its token.
    const json::Value to_open = ok("choose_resource_backup", R"({"save":false})");
    const json::Value preview = ok("preview_resource_backup", file_args(to_open) + "}");
    std::vector<std::string> actions;
    for (const auto& e : *preview["entries"].if_array())
        actions.push_back(std::string(e["kind"].as_str()) + " " + std::string(e["name"].as_str()) + ": " +
                          std::string(e["action"].as_str()));
    std::ranges::sort(actions);
    std::vector<std::string> expected{"servers claude:docs: skip", "servers claude:search: add", "servers codex:docs: skip",
                                      "servers codex:search: add", "prompts Lantern: add",       "prompts Lantern: skip",
                                      "技能 release-check: add",   "服务商 服务商 cl1: skip",  "服务商 服务商 cx1: skip",
                                      "服务商 服务商 cxdown: skip"};
    std::ranges::sort(expected);
    EXPECT_EQ(actions, expected) << json::compact_text(preview);
    const json::Value restored =
        ok("restore_resource_backup", file_args(to_open) + R"(,"expectedToken":)" + json::compact_text(preview["token"]) + "}");
    EXPECT_EQ(restored["added"].as_u64(), 4u) << json::compact_text(restored);

    // Not a byte changed in the clients' folders, nothing new there, and the
    // data folder keeps no journal and no temporary.
    EXPECT_EQ(files_below({home_.codex_home, home_.claude_dir}), clients_before);
    for (const auto& [path, bytes] : files_below({root_ / "data"})) {
        EXPECT_EQ(path.find(".kavex-tmp-"), std::string::npos) << path;
        EXPECT_NE(fs::path(path).filename(), "resource-restore.json") << path;
    }
    EXPECT_EQ(listed(), changed);

    // What came back is in the library, in no client until enabled; enabled,
    // and the other changes undone, the clients read what they read at the
    // backup, byte for byte.
    const json::Value library = ok("list_local_mcp", "{}");
    for (const std::string client : {"codex", "claude"}) {
        bool found = false;
        for (const auto& s : *library["servers"].if_array())
            if (s["source"].as_str() == client && s["id"].as_str() == "search") {
                found = true;
                EXPECT_FALSE(s["configured"].as_bool()) << json::compact_text(s);
            }
        EXPECT_TRUE(found) << client;
        enable(client, "extra", false);
        ok("remove_local_mcp", server_args(client, "extra") + "}");
        save(client, "docs", docs_url, docs_header, true);
        enable(client, "search", true);
    }
    const json::Value prompts = ok("list_local_prompts", "{}");
    std::string restored_prompt;
    for (const auto& p : *prompts["prompts"].if_array())
        if (p["client"].as_str() == "codex" && p["name"].as_str() == "Lantern") {
            EXPECT_EQ(p["state"].as_str(), "disabled") << json::compact_text(p);
            restored_prompt = p["id"].as_str();
        }
    ASSERT_FALSE(restored_prompt.empty()) << json::compact_text(prompts);
    toggle_prompt("codex", restored_prompt, true);
    const json::Value skills = ok("list_local_skills", "{}");
    ASSERT_EQ(skills["managed"].if_array()->size(), 1u) << json::compact_text(skills);
    const json::Value& back = *skills["managed"].at(0);
    EXPECT_EQ(back["name"].as_str(), "Release check");
    for (const char* agent : {"codex", "claude"}) EXPECT_EQ(back["targets"][agent].as_str(), "disabled") << json::compact_text(back);
    toggle_skill(back, true);
    EXPECT_EQ(ours(), backed_up);
    EXPECT_EQ(listed(), at_backup);
}
