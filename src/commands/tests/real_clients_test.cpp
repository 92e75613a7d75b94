// The real Codex CLI and Claude Code driven through the commands as the pages
// send them: bound to the platform (preview and apply with the signed-in
// user's key, over relay lines served with TLS on "localhost"), each answers
// a prompt with the platform key, and the access page's restore
// (disconnect_agent, keepProviderId true) gives back the user's own files
// byte for byte; then the same through the local proxy (a route connection
// mode to a saved provider), taken back by restore_connection_mode. And the
// conversations Codex recorded before: moved to the site by migration_recover,
// or by a provider migration, the real Codex lists and resumes them there;
// and those an older release left under "openai", after the legacy repair.

#include <gtest/gtest.h>

#include "../../agents/tests/mode_harness.hpp"
#include "commands/tests/signed_in_commands.hpp"
#include "core/sqlite.hpp"
#include "fakes/model_provider.hpp"
#include "migrate/index_db.hpp"
#include "migrate/provider_migration.hpp"
#include "support/real_clients.hpp"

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

struct Files {
    std::optional<std::string> codex_config, codex_auth, claude_settings, claude_config;
    friend bool operator==(const Files&, const Files&) = default;
};

class RealClients : public commands::test::SignedInCommands {
protected:
    RealClients()
        : SignedInCommands({"kavex-real-clients-", std::string(kToken), std::string(kPlatformKey)}), home_(root_) {
        // The tools' detection finds the real clients where a user's npm puts them: on PATH.
        put_first_on_path(fs::path(KAVEX_REAL_CLIENTS_DIR) / "node_modules" / ".bin");
        home_.ca_file = root_ / "relay-ca.pem";
        plant_file(*home_.ca_file, pki_.ca_cert_pem);

        // A saved provider per client for the local proxy's routes, answered by the fake model provider.
        fs::create_directories(root_ / "data");
        const auto providers = std::vector<settings::LocalProvider>{
            agents::modetest::mode_provider("cx1", "codex", upstream_.base_url(), "gpt-5.1"),
            agents::modetest::mode_provider("cl1", "claude", upstream_.base_url(), "claude-opus")};
        EXPECT_TRUE(agents::modetest::plant_world(providers, fakes::closed_port()));

        // Codex runs elsewhere on a shared machine: only this test's Codex counts, and it has exited.
        TransitionCommandEnv transition;
        transition.processes = no_processes;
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

    // The connection-mode request of a fresh view, as the access page sends it.
    std::string mode_request(const std::string& client, const std::string& mode, const std::string& provider) {
        json::Value view = ok("connection_mode_view", R"({"client":")" + client + R"("})");
        json::Object req{{"client", json::Value(client)},
                         {"mode", json::Value(mode)},
                         {"default_provider", json::Value(provider)},
                         {"members", json::Value(json::Array{json::Value(provider)})},
                         {"expected_config", view["config_fingerprint"]},
                         {"expected_state", view["state_fingerprint"]},
                         {"accept_conflicts", json::Value(false)}};
        json::Object args{{"req", json::Value(std::move(req))}};
        return json::compact_text(json::Value(std::move(args)));
    }

    // Asks the tool's real client, which must answer with `text`.
    void expect_answer(const rc::Client& client, std::string_view tool, std::string_view text) {
        auto run = tool == "codex" ? rc::codex_exec(client, home_, "say hello") : rc::claude_print(client, home_, "say hello");
        EXPECT_EQ(run.status, 0) << tool << ": " << run.err;
        EXPECT_NE(run.out.find(text), std::string::npos) << tool << ": " << run.out << run.err;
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
};

}  // namespace

TEST_F(RealClients, BoundToThePlatformTheyAnswerWithItsKeyAndTheRestoreGivesBackTheOwnBytes) {
    auto codex = rc::codex();
    auto claude = rc::claude();
    KAVEX_NEED_REAL_CLIENT(codex);
    KAVEX_NEED_REAL_CLIENT(claude);
    ASSERT_TRUE(app_);
    plant_own_files();
    const Files own = files();

    bind_to_platform("codex");
    const std::size_t before = keyed_requests(main_.server(), "/v1/responses", kPlatformKey);
    expect_answer(codex, "codex", "OK");
    EXPECT_GT(keyed_requests(main_.server(), "/v1/responses", kPlatformKey), before);

    // The access page's "恢复接入前配置".
    ok("disconnect_agent", R"({"agent":"codex","keepProviderId":true})");
    EXPECT_EQ(files(), own);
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

    // Connected, then restored to the originals: Codex as before connecting again.
    bind_to_platform("codex");
    ok("restore_agent_original", R"({"agent":"codex"})");
    EXPECT_EQ(files().codex_config, own.codex_config);
    EXPECT_EQ(files().codex_auth, own.codex_auth);
}

TEST_F(RealClients, ThroughTheLocalProxyTheyAnswerAndTheRestoreGivesBackTheOwnBytes) {
    auto codex = rc::codex();
    auto claude = rc::claude();
    KAVEX_NEED_REAL_CLIENT(codex);
    KAVEX_NEED_REAL_CLIENT(claude);
    ASSERT_TRUE(app_);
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
    auto codex = rc::codex();
    KAVEX_NEED_REAL_CLIENT(codex);
    ASSERT_TRUE(app_);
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

void set_index_provider(const fs::path& codex_home, std::string_view provider) {
    for (const fs::path& db : migrate::list_codex_index_databases(codex_home)) {
        auto open = sqlite::Database::open(db, {.write = true});
        ASSERT_TRUE(open);
        auto stmt = open->prepare("UPDATE threads SET model_provider = ?1");
        ASSERT_TRUE(stmt && stmt->bind(1, provider) && stmt->step());
    }
}

}  // namespace

// A conversation an older release left on the built-in provider "openai"
// (made here from one Codex recorded under a provider of as many letters,
// its head and row rewritten byte for byte), then Codex connected to the
// site: today's Codex refuses to resume it there. The legacy repair makes
// the real Codex list it under the site and resume it with the old
// conversation's text, and its restore gives back every byte it changed.
TEST_F(RealClients, CodexResumesAThreadTheLegacyRepairMovedAndItsRestoreGivesTheBytesBack) {
    auto codex = rc::codex();
    KAVEX_NEED_REAL_CLIENT(codex);
    ASSERT_TRUE(app_);
    rc::write_codex_provider(home_, upstream_.base_url(), "sk-upstream-own-0123456789", "oldapi");
    ASSERT_EQ(rc::codex_exec(codex, home_, "remember the word lantern").status, 0);
    auto listed = rc::codex_threads(codex, home_);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    const rc::CodexThread thread = listed->front();
    std::string rollout = file_text(thread.path).value_or("");
    const std::size_t marker = rollout.find(R"("model_provider":"oldapi")");
    ASSERT_NE(marker, std::string::npos);
    ASSERT_LT(marker, rollout.find('\n'));
    plant_file(thread.path, rollout.replace(marker, 25, R"("model_provider":"openai")"));
    set_index_provider(home_.codex_home, "openai");

    bind_to_platform("codex");
    auto refused = rc::codex_exec_resume(codex, home_, thread.id, "which word was it?");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE((refused.out + refused.err).find("model provider"), std::string::npos) << refused.out << refused.err;

    const auto before = std::tuple{file_text(thread.path), file_text(home_.codex_home / "config.toml"),
                                   index_providers(home_.codex_home)};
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
    json::Object restore{{"backupId", json::Value(first)}};
    EXPECT_EQ(ok("codex_legacy_repair_restore", json::compact_text(json::Value(std::move(restore))))["status"].as_str(),
              "restored");
    EXPECT_EQ((std::tuple{file_text(thread.path), file_text(home_.codex_home / "config.toml"),
                          index_providers(home_.codex_home)}),
              before);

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
}
