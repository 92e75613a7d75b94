// Serves the embedded front end through the loopback host for the browser
// test, with the real back end: the App loaded from a temp data folder (home,
// config and vault in temp folders too), the real dispatcher and the command
// bodies built so far (a command without a body that the page needs to start
// gets a scripted answer; the platform is out of reach). After each saved settings change the App sends a
// line_switched event, which the shell's event relay hands to the page as "app-event". Prints
// "KAVEX_DATA <data folder>", "KAVEX_URL <entry url>" and every call as
// "CALL <name> <args>"; ends when its standard input closes, and removes its
// temp folders. With KAVEX_E2E_SESSIONS set, the temp home holds chat sessions
// of every client. The save dialog answers with "exports/session.md" in the
// temp folder ("SAVE_DIALOG <title>"), the clipboard prints "CLIPBOARD <text>".
// With KAVEX_E2E_PLATFORM set (an origin of the standalone fake platform), the
// account and key commands reach that fake, with KAVEX_E2E_TOKEN as the access
// token, and the issuer offers key minting; with KAVEX_E2E_UNREAD_ANNOUNCEMENTS
// set too, the signed-in account's announcements start with nothing read.
// With KAVEX_E2E_ISSUER (and KAVEX_E2E_CLIENT_ID) set, nobody is signed in at
// the start, the settings name that issuer, and the opener hands the sign-in
// URL to a fake browser ("BROWSER <url>"), which follows it back to the program.
// With KAVEX_E2E_MODE_PROVIDER (the base URL of the standalone fake model
// provider), two providers each of Codex and Claude Code are saved there and
// the local proxy is given a free port, for the connection-mode test. With
// KAVEX_E2E_MODE_PROVIDER_NAME too, the second Codex provider (cx2) has that
// name. With KAVEX_E2E_CHATGPT (an origin) too, a third Codex provider, "服务商
// cxdown", is saved at an address nobody answers, and the ChatGPT accounts'
// requests go to that origin's /backend-api/codex.
// With KAVEX_E2E_FAKE_TOOL set (the fake_tool program) the install commands
// run against fakes: node, npm, msiexec.exe, powershell.exe, winget.exe and a
// terminal planted in the temp folder's "tools" (first on PATH, their calls in
// tools/calls.jsonl), the sites of KAVEX_TEST_MIRROR, KAVEX_TEST_REGISTRY and
// KAVEX_TEST_CA_FILE, and this program itself as the install worker, started
// without elevation. With KAVEX_E2E_WITHOUT_WINDOWS set too, the machine is a
// Linux one as its users have it: none of the Windows programs (no
// msiexec.exe, powershell.exe or winget.exe), so no Codex App either; with
// KAVEX_E2E_WITHOUT_NODE as well, no node or npm, so that the install
// unpacks the mirror's Linux build into the data folder's tools folder.
// With KAVEX_E2E_NPM_WITHOUT_CA set, the fake npm trusts no CA of its own:
// only what the program gives it (NODE_EXTRA_CA_CERTS).
// With KAVEX_E2E_MIGRATION set, the temp home's Codex home holds conversations
// of an older provider that a migration (made here, before the page opens)
// moved to the managed provider, with its backup and a report an earlier
// version left; the migration commands see no running Codex process.
// With KAVEX_E2E_PROVIDER_ROOT (the standalone provider TLS fake's root
// certificate) the Codex connection check and the one-click recovery trust
// it as the system's root, and see no running Codex process.
// With KAVEX_E2E_BACKUP (a passphrase) set, another machine's encrypted
// resource backup waits in the temp folder's "imports": a provider, a gateway,
// a skill and 210 prompts; the open dialog answers with it, and a save dialog
// for a backup answers with its proposed name in "exports" ("OPEN_DIALOG
// <title>", "SAVE_DIALOG <title> <name>").
// With KAVEX_E2E_CODEX_KEY (a key) and KAVEX_E2E_LINES, the temp home's Codex
// is connected to the first line with that key, imported, its binding
// confirmed for the site's issuer and model "gpt-5.1".
// With KAVEX_E2E_LEGACY set, the temp home's Codex is connected to the site's
// relay through a verified binding, and holds two conversations an older
// release left on "openai" and "OpenAI" with their index rows; the legacy
// repair's commands see no running Codex process.
// With KAVEX_E2E_TRANSITION set, the same home holds a ChatGPT member login
// of Codex too, for the conversation transition; a rollout whose path the
// temp folder's "touch-rollout" names gets a line appended by the next move
// once it is swapped in. With KAVEX_E2E_MOVED set too,
// its two conversations were moved to the site's provider by a move that
// recorded where they came from, for the way back; KAVEX_E2E_MOVED=own, and
// the connection was written over a config.toml of the user's own, as the
// access page writes it (its record keeps the file from before).
// With KAVEX_E2E_LINES (a JSON list of {"id","name","origin"}: https origins of
// standalone fake relay lines, their CAs in KAVEX_E2E_LINES_CA) instead of
// KAVEX_E2E_RELAY, the site has those lines, the first the current one. With
// a platform, a line probe run lasts 8 s, whatever duration is asked for.
// With KAVEX_E2E_OFFICIAL (the origin of the standalone fake official sign-in
// services) the official accounts sign in there, its pages open as
// "BROWSER <url>", and the temp home holds a Codex CLI login of
// "cli@example.com" to import.
// With KAVEX_E2E_SKILL_SITES (the line fake_skill_sites prints) the remote
// skill commands reach its GitHub API, archive host and skill directory
// (trusting its "ca"; "github_timeout_ms" shortens GitHub's time-out).
// The folder dialog ("FOLDER_DIALOG <title>") answers with the path written
// in the temp folder's "folder-answer", and is cancelled without that file.
// With KAVEX_E2E_RESOURCES=sample the temp home's clients have resources of
// their own: a Codex MCP server and AGENTS.md, a Claude Code MCP server with a
// secret header and a skill folder; the temp folder holds a skill folder
// "skill-source/lint" to import and a project folder "projects/demo". With
// KAVEX_E2E_RESOURCES=many the libraries hold 500 prompts and 100 skills and
// Claude Code's store 500 chat sessions, for the list bench.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "account/announcements.hpp"
#include "app/app.hpp"
#include "backup/export.hpp"
#include "backup/restore.hpp"
#include "resources/library_records.hpp"
#include "resources/prompt_library.hpp"
#include "core/atomic.hpp"
#include "settings/settings_file.hpp"
#include "app/desktop_config_refresh.hpp"
#include "app/events.hpp"
#include "api/api_client.hpp"
#include "auth/discovery.hpp"
#include "auth/session.hpp"
#include "commands/dispatcher.hpp"
#include "commands/shell_commands.hpp"
#include "commands/user_key_commands.hpp"
#include "commands/agent_commands.hpp"
#include "commands/diagnose_commands.hpp"
#include "commands/provider_tray.hpp"
#include "commands/line_commands.hpp"
#include "lines/probe_runner.hpp"
#include "commands/migration_commands.hpp"
#include "commands/resource_commands.hpp"
#include "commands/repair_commands.hpp"
#include "commands/transition_commands.hpp"
#include "agents/tool_config.hpp"
#include "binding/client_write_input.hpp"
#include "clients/manifest.hpp"
#include "codex/config_writer.hpp"
#include "migrate/provider_migration.hpp"
#include "migrate/thread_recovery.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/secret.hpp"
#include "core/site_config.hpp"
#include "core/sqlite.hpp"
#include "core/url.hpp"
#include <fstream>
#include "core/vault.hpp"
#include "platform/memory_credential_store.hpp"
#include "fakes/fake_browser.hpp"
#include "fakes/scripted_server.hpp"
#include "settings/settings_file.hpp"
#include "shell/app_config.hpp"
#include "shell/app_updates.hpp"
#include "shell/autostart.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/event_relay.hpp"
#include "shell/loopback_host.hpp"
#include "fakes/official_auth.hpp"
#include "official/device_flow.hpp"
#include "../../../sessions/tests/session_fixtures.hpp"
#include "../../../agents/tests/binding_harness.hpp"
#include "../../../agents/tests/mode_harness.hpp"
#include "commands/tool_commands.hpp"
#include "diagnose/chain_check.hpp"
#include "fakes/fake_tools.hpp"
#include "support/test_worker_env.hpp"

using namespace kavex;
using namespace kavex::shell;
namespace fs = std::filesystem;

namespace {

// The signed-in account the frame shows.
Status store_session(const Vault& vault) {
    auth::Session session;
    session.refresh_token = SecretString("e2e-refresh-token");
    session.sub = "sub-1";
    session.scopes = {"keys.read", "keys.write"};
    session.family_started_at = 1;
    session.username = "tester";
    session.display_name = "测试用户";
    auto text = TRY(auth::write_oidc_session_json(session));
    return vault_put(vault, auth::kSessionEntry, text.view());
}

// Local providers of Gemini CLI and Qoder CLI with their keys, and the user's own Gemini settings.
Status plant_local_clients(const Vault& vault, const fs::path& home) {
    auto s = TRY(settings::load_settings());
    for (auto [id, agent, name, format, model] :
         {std::tuple{"gemini-local", "gemini", "Gemini 本地", "gemini_native", "gemini-2.5-pro"},
          std::tuple{"qoder-local", "qoder", "Qoder 本地", "anthropic", "qoder-coder"}}) {
        settings::LocalProvider p;
        p.id = id;
        p.revision = "r1";
        p.agent = agent;
        p.name = name;
        p.base_url = std::string("https://") + id + ".example/v1";
        p.model = model;
        p.api_format = format;
        p.masked_key = "sk-loc…cdef";
        p.vault_handle = std::string("local-provider-key-") + id;
        s.local_providers[p.id] = p;
        TRY(vault_put(vault, p.vault_handle, std::string("sk-") + id + "-0123456789abcdef"));
    }
    TRY(settings::save_settings(s));
    fs::create_directories(home / ".gemini");
    std::ofstream(home / ".gemini" / "settings.json") << "{\n  \"theme\": \"dark\"\n}\n";
    return {};
}

// Conversations of the provider "old" in the Codex home, moved to the managed
// provider by a migration whose backup the page can restore.
Status plant_migration_home(const fs::path& codex) {
    const std::string ids[] = {"0199a1b2-c3d4-7e5f-8a9b-0000000000a1", "0199a1b2-c3d4-7e5f-8a9b-0000000000a2"};
    std::string rows;
    for (const auto& id : ids) {
        const fs::path rollout = codex / "sessions/2026/01/02" / ("rollout-2026-01-02T03-04-05-" + id + ".jsonl");
        sessions::test::write_file(rollout, R"({"timestamp":"2026-01-02T03:04:05.000Z","ordinal":0,"type":"session_meta",)"
                                            R"("payload":{"id":")" + id + R"(","cwd":"/work/demo","model_provider":"old"}})" "\n"
                                            R"({"timestamp":"2026-01-02T03:04:06.000Z","ordinal":1,"type":"event_msg","payload":{"type":"user_message","message":"你好"}})" "\n");
        rows += "INSERT INTO threads VALUES('" + id + "','" + rollout.string() + "','old');";
    }
    auto db = sqlite::Database::open(codex / "state_5.sqlite", {.write = true, .create = true});
    if (!db || !db->exec("CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT, model_provider TEXT);" + rows))
        return fail(ErrorCode::INTERNAL, "the Codex index could not be made");
    db->close();
    sessions::test::write_file(codex / "provider_migration_backups/report-2025/meta.json",
                               R"({"format_version":1,"target_provider":"old","created_at":"2025-06-01T08:00:00Z","finished":true})");
    migrate::MigrationEnv env;
    env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
    TRY(migrate::run_provider_migration(migrate::MigrationParams{codex, std::string(site_config().codex_provider_id), true, false}, env));
    return {};
}

// The clients' own resources the resource library finds in the temp home, and
// the folders the test imports from.
void plant_sample_resources(const fs::path& root) {
    const fs::path home = root / "home";
    sessions::test::write_file(home / ".codex" / "config.toml",
                               "# 我的 Codex 配置\nmodel = \"gpt-5\"\n\n[mcp_servers.docs]\ncommand = \"docs-mcp\"\nargs = [\"--port\", \"7000\"]\n");
    sessions::test::write_file(home / ".codex" / "AGENTS.md", "# 团队约定\n\n使用中文回复。\n");
    sessions::test::write_file(home / ".claude.json",
                               "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"github\": {\n      \"type\": \"http\",\n"
                               "      \"url\": \"https://api.example/mcp/\",\n      \"headers\": {\n"
                               "        \"Authorization\": \"Bearer sk-own-github-secret\"\n      }\n    }\n  }\n}\n");
    sessions::test::write_file(home / ".claude" / "skills" / "notes" / "SKILL.md",
                               "---\nname: 会议纪要\ndescription: 整理会议记录\n---\n按议题整理。\n");
    sessions::test::write_file(root / "skill-source" / "lint" / "SKILL.md",
                               "---\nname: Lint\ndescription: Checks the code style before a commit\n---\nRun the checker.\n");
    sessions::test::write_file(root / "skill-source" / "lint" / "scripts" / "check.sh", "#!/bin/sh\necho checked\n");
    fs::create_directories(root / "projects" / "demo");
}

// Libraries and a chat store of the sizes the list bench compares.
Status plant_many_resources(const fs::path& root) {
    const fs::path data = root / "data";
    resources::PromptStore prompts;
    for (int i = 0; i < 500; ++i) {
        const std::string id = "prompt-" + std::to_string(i);
        const std::string client = i % 2 == 0 ? "codex" : "claude";
        prompts.prompts[client + ":" + id] = resources::PromptRecord{
            id, client, "提示词 " + std::to_string(i), "第 " + std::to_string(i) + " 个提示词的说明", "内容 " + id, false, ""};
    }
    // Read back as a backup's library is, which gives each prompt its revision.
    auto store = TRY(resources::normalize_backup_prompt_store(json::to_pretty(prompts).value()));
    TRY(atomic_write(data / "prompt-library" / "prompts.json", json::pretty_text(store), true));
    for (int i = 0; i < 100; ++i) {
        const std::string name = "skill-" + std::to_string(i);
        TRY(atomic_write(data / "skill-library" / "installed" / name / "SKILL.md",
                         "---\nname: 技能 " + std::to_string(i) + "\ndescription: 第 " + std::to_string(i) + " 个技能\n---\n正文\n",
                         true));
    }
    // Skills of a client's own, outside the library: "skill-2" reads before "skill-10".
    for (int i = 0; i < 12; ++i) {
        const std::string name = "skill-" + std::to_string(i);
        sessions::test::write_file(root / "home" / ".claude" / "skills" / ("own-" + name) / "SKILL.md",
                                   "---\nname: " + name + "\ndescription: 客户端自己的技能\n---\n正文\n");
    }
    for (int i = 0; i < 500; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "6f0e9a3c-1b2d-4c6e-8f70-%012d", i);
        sessions::test::write_file(root / "home" / ".claude" / "projects" / ("p" + std::to_string(i % 20)) / (std::string(id) + ".jsonl"),
                                   R"({"type":"user","sessionId":")" + std::string(id) + R"(","cwd":"/work/p)" +
                                       std::to_string(i % 20) + R"(","timestamp":"2026-01-02T03:04:05.000Z",)"
                                       R"("message":{"role":"user","content":"会话 )" + std::to_string(i) + "\"}}\n");
    }
    return {};
}

// Another machine's resources, exported with the passphrase into imports/.
Status plant_other_machine_backup(const fs::path& root, std::string_view passphrase) {
    const fs::path data = root / "other" / "data";
    const Vault vault(root / "other" / "vault.json", nullptr);
    settings::Settings other = settings::default_settings_from_site();
    settings::LocalProvider p;
    p.id = "relay-codex";
    p.revision = "r1";
    p.agent = "codex";
    p.name = "中转 Codex";
    p.base_url = "https://relay.example/v1";
    p.model = "gpt-5";
    p.masked_key = "sk-rel…cdef";
    p.vault_handle = "local-provider-key-relay-codex";
    p.platform = settings::PlatformBinding{};
    p.platform->issuer = other.issuer;
    other.local_providers[p.id] = p;
    other.provider_gateways["gw"] = settings::ProviderGateway{"gw", "r1", "日常网关", {{"codex", p.id}}};
    TRY(vault_put(vault, p.vault_handle, "sk-relay-0123456789abcdef"));
    resources::PromptStore prompts;
    for (int i = 0; i < 210; ++i) {
        const std::string id = "note-" + std::to_string(i);
        prompts.prompts["codex:" + id] =
            resources::PromptRecord{id, "codex", "提示词 " + std::to_string(i), "", "内容 " + id, false, "r"};
    }
    TRY(atomic_write(data / "prompt-library" / "prompts.json", json::to_pretty(prompts).value(), true));
    TRY(atomic_write(data / "skill-library" / "installed" / "deploy" / "SKILL.md", "---\nname: Deploy\n---\n", true));
    fs::create_directories(root / "imports");
    TRY(backup::export_resource_backup_file(data, other, vault, root / "imports" / "other.kavex-backup", passphrase));
    return {};
}

// Codex connected to the site's relay as the assistant writes it, with two
// conversations of the old connection; the binding is saved into the App.
// Codex's config.toml on the managed provider at `relay` with the key, and
// the verified binding of an imported ("external") key that names them.
Status write_codex_connection_file(const fs::path& codex, const std::string& relay, const std::string& key) {
    const std::string provider(site_config().codex_provider_id);
    sessions::test::write_file(codex / "config.toml",
                               "model_provider = \"" + provider + "\"\n\n[model_providers." + provider + "]\nname = \"" +
                                   provider + "\"\nbase_url = \"" + relay +
                                   "/v1\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"" + key +
                                   "\"\nrequires_openai_auth = false\n");
    return {};
}

Status record_codex_binding(app::App& app, async::Runtime& runtime, const std::string& relay, const std::string& key,
                            const std::string& handle, std::optional<std::string> model, std::optional<std::string> issuer) {
    TRY(vault_put(*app.vault, handle, key));
    settings::AppliedBinding binding;
    binding.codex_provider_id = std::string(site_config().codex_provider_id);
    binding.credential_ref.source = "external";
    if (issuer) binding.credential_ref.issuer = *issuer;
    if (model) binding.model = *model;
    binding.vault_handle = handle;
    binding.relay_base_url = relay;
    binding.applied_at = "2026-01-01T00:00:00Z";
    binding.verified_at = "2026-01-01T00:00:01Z";
    binding.verification = "passed";
    binding.configuration_fingerprint = TRY(agents::current_connection_fingerprint("codex"));
    runtime.block_on([](app::App& a, settings::AgentState state) -> async::Task<void> {
        auto s = co_await a.settings.write();
        s->agents["codex"] = std::move(state);
        (void)settings::save_settings(*s);
    }(app, settings::AgentState{binding, true}));
    return {};
}

// Codex connected to the site's first line with an imported key, the binding
// confirmed for the site's issuer: what the final diagnostics check.
Status plant_codex_on_first_line(const fs::path& codex, app::App& app, async::Runtime& runtime, const std::string& key) {
    std::string relay;
    std::string issuer;
    runtime.block_on([](app::App& a, std::string& r, std::string& i) -> async::Task<void> {
        auto site = co_await a.site.read();
        r = site->lines.front().base_url;
        auto s = co_await a.settings.read();
        i = s->issuer;
    }(app, relay, issuer));
    TRY(write_codex_connection_file(codex, relay, key));
    return record_codex_binding(app, runtime, relay, key, "codex-final-e2e", std::string("gpt-5.1"), issuer);
}

// A ChatGPT member login as Codex keeps it in auth.json.
constexpr const char* kMemberLogin =
    R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":"e2e.id.token","access_token":"e2e-access","refresh_token":"e2e-refresh","account_id":"acct-e2e"},"last_refresh":"2026-01-01T00:00:00Z"})";

// With `site_key` the binding's key is the site's own (its issuer named) and
// it names a model, as the conversation transition requires of the saved
// connection.
Status plant_legacy_home(const fs::path& codex, app::App& app, async::Runtime& runtime, bool site_key = false,
                         bool over_own = false) {
    const std::string key = "sk-legacy-e2e-0123456789abcdef";
    const std::string relay = site_config().relay_base_url;
    if (over_own) {
        sessions::test::write_file(codex / "config.toml", "# my own Codex settings\nmodel = \"o3\"\n");
        binding::ClientWriteInput input;
        input.provider_id = std::string(site_config().codex_provider_id);
        input.provider_name = site_config().display_name;
        input.relay_base_url = relay;
        input.api_key = key;
        input.model = "gpt-5.1";
        clients::Manifest manifest = TRY(clients::load_manifest());
        TRY(codex::write_codex_config_toml(input, manifest, *app.vault, true, std::nullopt));
    } else {
        TRY(write_codex_connection_file(codex, relay, key));
    }
    const std::pair<std::string, std::string> conversations[] = {
        {"0199a1b2-c3d4-7e5f-8a9b-0000000000b1", "openai"}, {"0199a1b2-c3d4-7e5f-8a9b-0000000000b2", "OpenAI"}};
    std::string rows;
    for (const auto& [id, provider] : conversations) {
        const fs::path rollout = codex / (provider == "openai" ? "sessions/2025/06/01" : "archived_sessions") /
                                 ("rollout-2025-06-01T08-00-00-" + id + ".jsonl");
        sessions::test::write_file(rollout, R"({"timestamp":"2025-06-01T08:00:00.000Z","type":"session_meta","payload":{"id":")" +
                                                id + R"(","cwd":"/work/demo","model_provider":")" + provider + R"("}})" "\n"
                                                R"({"timestamp":"2025-06-01T08:00:01.000Z","type":"event_msg","payload":{"type":"user_message","message":"你好"}})" "\n");
        rows += "INSERT INTO threads VALUES('" + id + "','" + rollout.string() + "','" + provider + "');";
    }
    rows += "INSERT INTO local_thread_catalog VALUES('" + conversations[0].first + "','local','openai');";
    auto db = sqlite::Database::open(codex / "state_5.sqlite", {.write = true, .create = true});
    if (!db || !db->exec("CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT, model_provider TEXT);"
                         "CREATE TABLE local_thread_catalog(thread_id TEXT, host_id TEXT, model_provider TEXT);" + rows))
        return fail(ErrorCode::INTERNAL, "the Codex index could not be made");
    db->close();
    std::optional<std::string> model;
    std::optional<std::string> issuer;
    if (site_key) {
        model = "gpt-5.1";
        issuer = std::string(site_config().issuer);
    }
    return record_codex_binding(app, runtime, relay, key, "codex-legacy-e2e", std::move(model), std::move(issuer));
}

fs::path make_temp_root() {
    std::random_device random;
    fs::path root = fs::temp_directory_path() / ("kavex-e2e-" + std::to_string(random()) + std::to_string(random()));
    for (const char* sub : {"home", "config", "data"}) fs::create_directories(root / sub);
    return root;
}

}  // namespace

// The fake tools of the install commands and where they answer from.
constexpr const char* kToolTable = R"tbl({"rules":[
    {"tool":"node","match":["--version"],"stdout":"v22.12.0\n"},
    {"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},
    {"tool":"npm","match":["install","@anthropic-ai/claude-code"],"sleep_ms":1500,
     "npm_install":{"package":"@anthropic-ai/claude-code","program":"{prefix}/node_modules/@anthropic-ai/claude-code/bin/claude",
                    "version_output":"{version} (Claude Code)"}},
    {"tool":"npm","match":["install","@openai/codex"],"sleep_ms":2500,
     "npm_install":{"package":"@openai/codex","program":"{dir}/prefix/bin/codex","version_output":"codex-cli {version}"}},
    {"tool":"npm","match":["config","get","prefix"],"stdout":"{dir}/prefix\n"},
    {"tool":"powershell.exe","match":["Get-AppxPackage -Name 'OpenAI.Codex' -ErrorAction Stop"],"if_exists":"{dir}/codex-app",
     "stdout":"{\"package_family\":\"OpenAI.Codex_2p2nqsd0c76g0\",\"version\":\"26.1.0.0\",\"application_id\":\"App\",\"executable\":\"app/Codex.exe\",\"status\":\"Ok\"}"},
    {"tool":"powershell.exe","match":["[Console]::Write($exe)"],"if_exists":"{dir}/codex-app","stdout":"{dir}/Codex.exe"},
    {"tool":"powershell.exe","match":["Get-AppxPackage"]},
    {"tool":"winget.exe","sleep_ms":800,"create":[{"path":"{dir}/codex-app","text":"installed"}]},
    {"tool":"powershell.exe"}]})tbl";

// Plants the fake tools, the Codex App and its alias; gives the command environment.
// The stop of client processes reaches only processes started from this
// server's temp folder: a real Codex or Claude Code of the person running the
// tests (or of another test) is never ended by a click on the page.
shell::ProcessControl processes_below(const fs::path& root) {
    shell::ProcessControl control = shell::ProcessControl::system();
    control.list = [root, all = std::move(control.list)] {
        std::vector<platform::ProcessEntry> own;
        for (auto& entry : all()) {
            if (!entry.executable) continue;
            const auto relative = entry.executable->lexically_relative(root);
            if (!relative.empty() && *relative.begin() != "..") own.push_back(std::move(entry));
        }
        return own;
    };
    return control;
}

commands::ToolCommandEnv install_fakes(const fs::path& root, const std::string& fake_tool) {
    const fs::path tools = root / "tools";
    fs::create_directories(tools);
    fakes::FakeToolBox box(fs::absolute(fake_tool), tools);
    const bool windows = std::getenv("KAVEX_E2E_WITHOUT_WINDOWS") == nullptr;
    box.plant("x-terminal-emulator");
    if (std::getenv("KAVEX_E2E_WITHOUT_NODE") == nullptr)
        for (const char* name : {"node", "npm"}) box.plant(name);
    if (windows)
        for (const char* name : {"msiexec.exe", "powershell.exe", "winget.exe", "Codex.exe"}) box.plant(name);
    box.set_table(kToolTable);
    // Without it the fake npm trusts only what the program hands it.
    if (std::getenv("KAVEX_E2E_NPM_WITHOUT_CA") == nullptr) {
        std::ifstream ca(test_worker::env_text("KAVEX_TEST_CA_FILE"));
        box.set_ca(std::string(std::istreambuf_iterator<char>(ca), {}));
    }
    const fs::path local = root / "home" / "AppData" / "Local";
    sessions::test::write_file(local / "Microsoft" / "WindowsApps" / "chatgpt-desktop.exe",
                               R"({"package_family":"OpenAI.Codex_2p2nqsd0c76g0","app_user_model_id":"OpenAI.Codex_2p2nqsd0c76g0!App",)"
                               R"("target":")" + (tools / "Codex.exe").string() + R"(","app_type":"0"})");
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
    // Only the fakes: a real node, npm or codex of the machine must not answer.
    ::setenv("PATH", tools.c_str(), 1);
    // The install worker looks in the folders it takes for the system's only.
    ::setenv("KAVEX_TEST_SYSTEM_PATH", tools.c_str(), 1);

    auto install = std::make_shared<agents::AgentInstallEnv>();
    install->launch.is_elevated = []() -> Result<bool> { return false; };
    install->launch.launcher = platform::unelevated_launcher();
    const auto worker = test_worker::test_worker_env();
    install->codex_host = worker.host;
    install->network.ca_bundle_pem = worker.ca_bundle_pem;
    install->network.system_proxy_allowed = false;
    install->claude.registry = test_worker::env_text("KAVEX_TEST_REGISTRY");
    // The planted tools stand for the system's programs, as the worker's system folders do.
    install->system_program = [tools](const fs::path& program) { return lies_under(program, tools); };
    commands::ToolCommandEnv env{std::move(install), agents::LaunchHost{}};
    env.processes = processes_below(root);
    return env;
}

int main(int argc, char** argv) {
    // Started as the install worker by the install commands below.
    agents::maybe_run_install_worker(std::vector<std::string>(argv, argv + argc), test_worker::test_worker_env());
    // Started as the certificate-chain check by the Codex diagnosis.
    diagnose::maybe_run_chain_inspector(std::vector<std::string>(argv, argv + argc));
    const fs::path root = make_temp_root();
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str(), 1);
    ::setenv("KAVEX_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("KAVEX_VAULT_FILE", (root / "vault.json").c_str(), 1);
    // The checks of Codex's connection go straight to the loopback fakes.
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "CODEX_HOME", "CODEX_CA_CERTIFICATE",
                              "SSL_CERT_FILE"})
        ::unsetenv(proxy);
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};

    const char* sign_in_issuer = std::getenv("KAVEX_E2E_ISSUER");
    if (sign_in_issuer != nullptr) {
        auto settings = settings::default_settings_from_site();
        settings.issuer = sign_in_issuer;
        if (const char* client_id = std::getenv("KAVEX_E2E_CLIENT_ID")) settings.client_id = client_id;
        if (auto saved = settings::save_settings(settings); !saved) {
            std::cerr << saved.error().display() << "\n";
            return 1;
        }
    } else if (const char* provider = std::getenv("KAVEX_E2E_MODE_PROVIDER"); provider && *provider) {
        // The user's providers for Codex and Claude Code at the fake model
        // provider, their keys in the vault, and the local proxy on a free port.
        auto providers = agents::modetest::standard_providers(provider);
        // A name of the user's own, as long as a restored backup or settings can hold.
        if (const char* name = std::getenv("KAVEX_E2E_MODE_PROVIDER_NAME"); name && *name) providers[1].name = name;
        if (std::getenv("KAVEX_E2E_CHATGPT") != nullptr)
            providers.push_back(agents::modetest::mode_provider(
                "cxdown", "codex", "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/v1", "gpt-down"));
        if (auto planted = agents::modetest::plant_world(providers, fakes::closed_port()); !planted) {
            std::cerr << planted.error().display() << "\n";
            return 1;
        }
    }
    // With KAVEX_E2E_LOCAL_CLIENTS set the vault is a credential store (held
    // in memory), as the further clients' restore records need, and Gemini CLI
    // and Qoder CLI each have a saved local provider; Gemini CLI has a
    // settings.json of the user's own.
    std::shared_ptr<platform::CredentialStore> keychain;
    if (std::getenv("KAVEX_E2E_LOCAL_CLIENTS") != nullptr) {
        ::unsetenv("KAVEX_VAULT_FILE");
        keychain = std::make_shared<platform::MemoryCredentialStore>();
        if (auto planted = plant_local_clients(open_vault(keychain, root / "data"), root / "home"); !planted) {
            std::cerr << planted.error().display() << "\n";
            return 1;
        }
    }
    if (sign_in_issuer == nullptr) {
        if (auto stored = store_session(open_vault(keychain, root / "data")); !stored) {
            std::cerr << stored.error().display() << "\n";
            return 1;
        }
    }
    if (std::getenv("KAVEX_E2E_UNREAD_ANNOUNCEMENTS") != nullptr) {
        // The stored session's account has read nothing yet (its baseline is taken and empty).
        auto scope = account::announcement_scope_of(site_config().site_id,
                                                    settings::default_settings_from_site().issuer, "sub-1");
        if (auto written = account::save_read_state(root / "data" / "announcements", scope, app::ReadState{true, {}, {}});
            !written) {
            std::cerr << written.error().display() << "\n";
            return 1;
        }
    }
    // The runtime outlives the App, whose locks and channel keep wakers that post onto its loop.
    async::Runtime runtime(2, 2);
    app::LoadEnv env;
    env.open_vault = [keychain](const fs::path& data) { return open_vault(keychain, data); };
    env.recover_resource_restore = backup::recover_resource_restore;
    env.platform_network = http::Network{runtime.executor()};
    // With KAVEX_E2E_RELAY (an https origin served by the standalone fake on
    // loopback, its CA in KAVEX_E2E_RELAY_CA) the site's one line is that
    // relay, and Codex and Claude Code are present as small stand-ins on PATH
    // (unless KAVEX_E2E_FAKE_TOOL installs them).
    const char* relay_env = std::getenv("KAVEX_E2E_RELAY");
    const char* lines_env = std::getenv("KAVEX_E2E_LINES");
    std::vector<LineConfig> e2e_lines;
    std::string lines_ca;
    if (relay_env != nullptr && *relay_env != '\0') {
        e2e_lines = {LineConfig{"main", "端到端线路", relay_env, 100, std::nullopt}};
        const char* ca = std::getenv("KAVEX_E2E_RELAY_CA");
        lines_ca = ca ? ca : "";
    } else if (lines_env != nullptr && *lines_env != '\0') {
        auto listed = json::parse_json_value(lines_env);
        if (!listed || !listed->if_array()) {
            std::cerr << "KAVEX_E2E_LINES is not a JSON list\n";
            return 1;
        }
        for (const auto& l : *listed->if_array())
            e2e_lines.push_back(LineConfig{std::string(l["id"].as_str()), std::string(l["name"].as_str()),
                                           std::string(l["origin"].as_str()), 100, std::nullopt});
        const char* ca = std::getenv("KAVEX_E2E_LINES_CA");
        lines_ca = ca ? ca : "";
    }
    if (!e2e_lines.empty()) {
        env.site = [e2e_lines] {
            SiteConfig site = site_config();
            site.relay_base_url = e2e_lines.front().base_url;
            site.lines = e2e_lines;
            return site;
        };
    }
    // With the install fakes the tools come from their installs instead.
    // With KAVEX_E2E_WINDOWS set a powershell.exe is there too, which finds
    // no Codex App: the machine is one where the app could be installed.
    if (!e2e_lines.empty() && std::getenv("KAVEX_E2E_FAKE_TOOL") == nullptr) {
        const fs::path bin = root / "tools";
        fs::create_directories(bin);
        std::vector<std::pair<std::string, std::string>> stand_ins{{"codex", "echo 'codex-cli 0.177.3'"},
                                                                  {"claude", "echo '2.1.349 (Claude Code)'"}};
        if (std::getenv("KAVEX_E2E_WINDOWS") != nullptr) stand_ins.emplace_back("powershell.exe", "exit 0");
        for (const auto& [name, body] : stand_ins) {
            std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
            fs::permissions(bin / name, fs::perms::owner_all);
        }
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    auto loaded = app::App::load(env);
    if (!loaded) {
        std::cerr << loaded.error().display() << "\n";
        return 1;
    }
    std::shared_ptr<app::App> core = *loaded;

    auto context = build_application_context(embedded_asset_table());
    if (!context) {
        std::cerr << context.error().display() << "\n";
        return 1;
    }

    // The desktop-configuration refresh stays on this machine: the platform's
    // name leads to a loopback port where nothing listens.
    auto refresh_env = std::make_shared<app::DesktopConfigRefreshEnv>();
    http::Network network;
    network.executor = runtime.executor();
    network.system_proxy_allowed = false;
    if (auto issuer = url::parse(site_config().issuer))
        network.host_overrides.push_back(http::PinnedHost{issuer->host(), 443, {"127.0.0.1"}});
    refresh_env->network = network;
    core->desktop_config_refresh_env = refresh_env;
    AppHandle handle;
    std::mutex out_mutex;
    const char* official_env = std::getenv("KAVEX_E2E_OFFICIAL");
    const std::string official_origin = official_env ? official_env : "";
    if (!official_origin.empty()) {
        // As Codex CLI writes its ChatGPT login.
        const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                             .count();
        fs::create_directories(root / "home" / ".codex");
        std::ofstream(root / "home" / ".codex" / "auth.json")
            << "{\n  \"auth_mode\": \"chatgpt\",\n  \"OPENAI_API_KEY\": null,\n  \"tokens\": {\n    \"id_token\": \""
            << fakes::fake_id_token({"cli-user", "ws-cli", "cli@example.com"}) << "\",\n    \"access_token\": \""
            << fakes::fake_access_token(exp) << "\",\n    \"refresh_token\": \"rt_cli\",\n    \"account_id\": \"ws-cli\"\n  },\n"
            << "  \"last_refresh\": \"2026-03-01T11:58:02.412345Z\"\n}\n";
    }
    // Nothing leaves the test's folders: no real browser, no desktop notification.
    fakes::FakeBrowser browser;
    handle.facilities.open = [&](const std::string& url) -> Status {
        if (!official_origin.empty() && url.starts_with(official_origin)) {
            std::lock_guard lock(out_mutex);
            std::cout << "BROWSER " << url << std::endl;
            return {};
        }
        if (sign_in_issuer == nullptr) return fail(ErrorCode::INTERNAL, "no opener here");
        {
            std::lock_guard lock(out_mutex);
            std::cout << "BROWSER " << url << std::endl;
        }
        browser.open(url);
        return {};
    };
    handle.facilities.notify = [](std::string_view, std::string_view) -> Status {
        return fail(ErrorCode::INTERNAL, "no notifications here");
    };
    handle.facilities.autostart = xdg_autostart();
    handle.facilities.clipboard_write = [&out_mutex](std::string_view text) -> Status {
        std::lock_guard lock(out_mutex);
        std::cout << "CLIPBOARD " << text << std::endl;
        return {};
    };
    handle.facilities.save_dialog = [&out_mutex, root](SaveDialogRequest request,
                                                       std::function<void(SaveDialogAnswer)> answer) {
        const bool backup = request.extensions == std::vector<std::string>{"kavex-backup"};
        {
            std::lock_guard lock(out_mutex);
            std::cout << "SAVE_DIALOG " << request.title << (backup ? " " + request.default_name : "") << std::endl;
        }
        fs::create_directories(root / "exports");
        answer(SaveDialogAnswer{SaveDialogAnswer::Kind::Chosen,
                                root / "exports" / (backup ? request.default_name : "session.md")});
    };
    handle.facilities.open_dialog = [&out_mutex, root](SaveDialogRequest request,
                                                       std::function<void(SaveDialogAnswer)> answer) {
        {
            std::lock_guard lock(out_mutex);
            std::cout << "OPEN_DIALOG " << request.title << std::endl;
        }
        answer(SaveDialogAnswer{SaveDialogAnswer::Kind::Chosen, root / "imports" / "other.kavex-backup"});
    };
    handle.facilities.folder_dialog = [&out_mutex, root](std::string title, std::function<void(SaveDialogAnswer)> answer) {
        {
            std::lock_guard lock(out_mutex);
            std::cout << "FOLDER_DIALOG " << title << std::endl;
        }
        std::ifstream chosen(root / "folder-answer");
        std::string path;
        if (!chosen || !std::getline(chosen, path) || path.empty()) {
            answer(SaveDialogAnswer{});
            return;
        }
        answer(SaveDialogAnswer{SaveDialogAnswer::Kind::Chosen, path});
    };
    if (const char* resources = std::getenv("KAVEX_E2E_RESOURCES")) {
        // Only the temp home's clients: a client home of the person running the tests never shows.
        for (const char* variable : {"CLAUDE_CONFIG_DIR", "GEMINI_CLI_HOME", "OPENCODE_CONFIG", "OPENCODE_DB"})
            ::unsetenv(variable);
        if (std::string_view(resources) == "many") {
            if (auto planted = plant_many_resources(root); !planted) {
                std::cerr << "resource libraries: " << planted.error().display() << "\n";
                return 1;
            }
        } else {
            try {
                plant_sample_resources(root);
            } catch (const std::exception& e) {
                std::cerr << "sample resources: " << e.what() << "\n";
                return 1;
            }
        }
    }
    if (const char* passphrase = std::getenv("KAVEX_E2E_BACKUP")) {
        if (auto planted = plant_other_machine_backup(root, passphrase); !planted) {
            std::cerr << "other machine's backup: " << planted.error().display() << "\n";
            return 1;
        }
    }
    if (std::getenv("KAVEX_E2E_SESSIONS") != nullptr) {
        try {
            sessions::test::fill_client_stores(root / "home");
            // A longer transcript, so that the reader pages.
            std::string transcript =
                R"({"type":"user","sessionId":"6f0e9a3c-1b2d-4c6e-8f70-9a1b2c3d4e5f","cwd":"/work/long",)"
                R"("message":{"role":"user","content":"长对话"}})"
                "\n";
            for (int i = 0; i < 150; ++i)
                transcript += R"({"type":"user","sessionId":"x","message":{"role":"user","content":"第 )" +
                              std::to_string(i) + " 条\"}}\n";
            sessions::test::write_file(root / "home/.claude/projects/long/long.jsonl", transcript);
        } catch (const std::exception& e) {
            std::cerr << "session stores: " << e.what() << "\n";
            return 1;
        }
    }
    account::AccountEnv account_env;
    const char* platform = std::getenv("KAVEX_E2E_PLATFORM");
    if (platform != nullptr && *platform != '\0') {
        http::Network platform_network;
        platform_network.executor = runtime.executor();
        platform_network.system_proxy_allowed = false;
        platform_network.ca_bundle_pem = lines_ca;
        for (const auto& line : e2e_lines) {
            auto u = url::parse(line.base_url).value();
            platform_network.host_overrides.push_back(
                http::PinnedHost{std::string(u.host()), u.port_or_known_default().value_or(443), {"127.0.0.1"}});
        }
        auto follow = api::platform_http_config(true);
        auto no_redirect = api::platform_http_config(false);
        follow.proxy = no_redirect.proxy = {};
        auto client = api::new_api_client(platform_network, platform, "", follow, no_redirect);
        if (!client) {
            std::cerr << client.error().display() << "\n";
            return 1;
        }
        runtime.block_on([](app::App& app, api::ApiClient c, std::vector<LineConfig> lines) -> async::Task<void> {
            {
                auto held = co_await app.api_client.write();
                *held = std::move(c);
            }
            if (!lines.empty()) {
                // The first line is the current one, under a published configuration that lists them all.
                {
                    auto s = co_await app.settings.write();
                    s->relay_base_url = lines.front().base_url;
                }
                std::vector<settings::DesktopRelayLine> published;
                for (const auto& l : lines) published.push_back({l.id, l.display_name, l.base_url});
                auto c = agents::bindingtest::published_test_config(std::move(published));
                auto cache = co_await app.desktop_config.lock();
                (void)settings::store_published_config(*cache, c, std::nullopt);
                auto status = co_await app.desktop_config_status.write();
                *status = settings::desktop_config_status(*cache);
            }
            auth::Discovery offered;
            offered.scopes_supported = {"openid", "keys.read", "keys.write"};
            auto discovery = co_await app.discovery.write();
            *discovery = std::move(offered);
        }(*core, std::move(*client), e2e_lines));
        const char* token_env = std::getenv("KAVEX_E2E_TOKEN");
        const std::string token = token_env ? token_env : "";
        account_env.access_token = [token](app::App&) -> async::Task<Result<SecretString>> {
            co_return SecretString(token);
        };
        account_env.discovery_scopes = [](app::App&) -> async::Task<Result<std::vector<std::string>>> {
            co_return std::vector<std::string>{"openid", "keys.read", "keys.write"};
        };
    }
    commands::CommandBodies bodies = commands::built_command_bodies(account_env);
    {
        commands::ToolCommandEnv tools;
        tools.processes = processes_below(root);
        commands::add_tool_commands(bodies, std::move(tools));
    }
    if (const char* sites = std::getenv("KAVEX_E2E_SKILL_SITES"); sites != nullptr && *sites != '\0') {
        auto parsed = json::parse_json_value(sites);
        if (!parsed) {
            std::cerr << "KAVEX_E2E_SKILL_SITES: " << parsed.error().display() << "\n";
            return 1;
        }
        resources::SkillReach reach;
        reach.github_api = std::string((*parsed)["github_api"].as_str());
        reach.github_archive = std::string((*parsed)["github_archive"].as_str());
        reach.directory = std::string((*parsed)["directory"].as_str());
        reach.ca_bundle_pem = std::string((*parsed)["ca"].as_str());
        reach.system_proxy_allowed = false;
        // A test of GitHub's silence waits this long, not the 90 s a user waits.
        if (const json::Value* wait = parsed->get("github_timeout_ms"); wait != nullptr && wait->as_i64())
            reach.github_timeout = std::chrono::milliseconds(*wait->as_i64());
        commands::ResourcePlaces places;
        places.skill_reach = [reach] { return reach; };
        commands::add_skill_commands(bodies, places);
        // The site names that directory, as a build configured for it does.
        runtime.block_on([](app::App& a, std::string directory) -> async::Task<void> {
            auto site = co_await a.site.write();
            site->skill_directory_url = std::move(directory);
        }(*core, reach.directory));
    }
    if (std::getenv("KAVEX_E2E_MIGRATION") != nullptr) {
        ::setenv("CODEX_HOME", (root / "home" / ".codex").c_str(), 1);
        if (auto planted = plant_migration_home(root / "home" / ".codex"); !planted) {
            std::cerr << "migration home: " << planted.error().display() << "\n";
            return 1;
        }
        commands::add_migration_commands(bodies, commands::MigrationCommandEnv{
                                                     [] { return std::vector<platform::ProcessEntry>{}; }, {}});
    }
    // With KAVEX_E2E_PROVIDER_ROOT (the root certificate of the standalone
    // provider TLS fake) the Codex connection check trusts that root as the
    // system's, and its chain check is this program.
    if (const char* provider_root = std::getenv("KAVEX_E2E_PROVIDER_ROOT"); provider_root && *provider_root) {
        std::ofstream(root / "provider-roots.pem") << provider_root;
        commands::DiagnoseCommandEnv diagnose_env;
        diagnose_env.tls.roots.file = root / "provider-roots.pem";
        diagnose_env.chain.roots.file = diagnose_env.tls.roots.file;
        diagnose_env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
        commands::add_diagnose_commands(bodies, std::move(diagnose_env));
    }
    if (const char* key = std::getenv("KAVEX_E2E_CODEX_KEY"); key && *key && !e2e_lines.empty()) {
        ::setenv("CODEX_HOME", (root / "home" / ".codex").c_str(), 1);
        if (auto planted = plant_codex_on_first_line(root / "home" / ".codex", *core, runtime, key); !planted) {
            std::cerr << "Codex connection: " << planted.error().display() << "\n";
            return 1;
        }
    }
    const bool transition_home = std::getenv("KAVEX_E2E_TRANSITION") != nullptr;
    if (std::getenv("KAVEX_E2E_LEGACY") != nullptr || transition_home) {
        ::setenv("CODEX_HOME", (root / "home" / ".codex").c_str(), 1);
        if (transition_home) sessions::test::write_file(root / "home/.codex/auth.json", kMemberLogin);
        const char* moved_env = std::getenv("KAVEX_E2E_MOVED");
        const bool over_own = transition_home && moved_env && std::string_view(moved_env) == "own";
        if (auto planted = plant_legacy_home(root / "home" / ".codex", *core, runtime, transition_home, over_own); !planted) {
            std::cerr << "legacy home: " << planted.error().display() << "\n";
            return 1;
        }
        if (transition_home && std::getenv("KAVEX_E2E_MOVED") != nullptr) {
            migrate::RecoveryRequest moved{root / "home" / ".codex", std::string(site_config().codex_provider_id),
                                           "gpt-5.1", [] { return Status{}; }};
            moved.record_origins = true;
            if (auto run = migrate::recover_threads(moved); !run || run->threads_recovered != 2) {
                std::cerr << "moved home: " << (run ? "not every thread moved" : run.error().display()) << "\n";
                return 1;
            }
        }
        const auto none = [] { return std::vector<platform::ProcessEntry>{}; };
        commands::add_migration_commands(bodies, commands::MigrationCommandEnv{none, {}});
        commands::add_legacy_repair_commands(bodies, commands::RepairCommandEnv{{}, none});
    }
    std::optional<commands::AccessTokens> e2e_tokens;
    if (const char* fake_tool = std::getenv("KAVEX_E2E_FAKE_TOOL"))
        commands::add_tool_commands(bodies, install_fakes(root, fake_tool));
    if (platform != nullptr && *platform != '\0') {
        const char* token_env = std::getenv("KAVEX_E2E_TOKEN");
        const std::string token = token_env ? token_env : "";
        auto tokens = [token](std::shared_ptr<app::App>) -> account::AccessTokenSource {
            return [token]() -> async::Task<Result<SecretString>> { co_return SecretString(token); };
        };
        commands::add_user_key_commands(bodies, tokens);
        commands::add_agent_commands(bodies, tokens);
        e2e_tokens = tokens;
        // A probe run measures for 8 s whatever duration the page chose: long
        // enough for every line's calibrated samples (three after the excluded
        // ones) on a loaded machine, and the page then follows it to its end.
        commands::add_line_commands(bodies, commands::LineCommandEnv{
                                                .tokens = tokens,
                                                .probe = [](lines::ProbeEnv& p) { p.window = std::chrono::seconds(8); },
                                            });
    }
    // Codex may run elsewhere on a shared machine: the conversation transition
    // sees no running Codex process here.
    {
        commands::TransitionCommandEnv transition;
        transition.processes = [] { return std::vector<platform::ProcessEntry>{}; };
        // A rollout named in the temp folder's "touch-rollout" gets a line
        // appended once the move swapped it in (a writer the move did not
        // see), at its next index write; the name goes with it.
        transition.recovery.step = [marker = root / "touch-rollout"](std::string_view what) {
            if (what != "write the index cells") return;
            std::string rollout;
            if (!std::getline(std::ifstream(marker), rollout) || rollout.empty()) return;
            std::error_code ec;
            fs::remove(marker, ec);
            std::ofstream(rollout, std::ios::app | std::ios::binary)
                << R"({"timestamp":"2026-01-02T03:04:07.000Z","type":"event_msg","payload":{"type":"user_message","message":"written while the move ran"}})"
                << "\n";
        };
        if (e2e_tokens) transition.tokens = *e2e_tokens;
        commands::add_transition_commands(bodies, std::move(transition));
    }
    // The key page reads the local providers before a deletion; until their
    // body exists there are none.
    const bool providers_scripted = bodies.find_task("list_local_providers") == nullptr;
    commands::Dispatcher dispatcher(runtime, commands::register_managed_states(core, &handle), std::move(bodies),
                                    commands::built_record_checks());
    auto dispatch = dispatcher.handler();
    if (!official_origin.empty()) {
        official::OfficialReach reach;
        reach.endpoints.openai_auth = reach.endpoints.github_web = reach.endpoints.github_api = official_origin;
        reach.endpoints.openai_client_id = "fake-openai-client";
        reach.endpoints.github_client_id = "Iv1.0123456789abcdef";
        if (const char* chatgpt = std::getenv("KAVEX_E2E_CHATGPT"))
            reach.endpoints.chatgpt_codex = std::string(chatgpt) + "/backend-api/codex";
        reach.system_proxy_allowed = false;
        dispatcher.states().manager->set_reach(std::move(reach));
    }
    // With KAVEX_E2E_UPDATE_ENDPOINT (the standalone update feed, its CA in
    // KAVEX_E2E_UPDATE_CA, its key in KAVEX_E2E_UPDATE_PUBKEY) this server is
    // an installed build of a stand-in program in the test's folder; an
    // installed update replaces that file and the restart is printed.
    if (const char* feed = std::getenv("KAVEX_E2E_UPDATE_ENDPOINT"); feed != nullptr && *feed != '\0') {
        const fs::path install = root / "installed";
        fs::create_directories(install);
        const std::string binary = "kavex-e2e-installed";
        std::ofstream(install / binary) << "installed 1.2.7\n";
        std::ofstream(install / "uninstall") << "#!/bin/sh\n";
        std::ofstream(root / "data" / "install.json")
            << R"({"InstallLocation":")" << install.string() << R"(","MainBinaryName":")" << binary << "\"}";
        UpdaterEnv env;
        env.network.executor = runtime.executor();
        env.network.system_proxy_allowed = false;
        const char* ca = std::getenv("KAVEX_E2E_UPDATE_CA");
        env.network.ca_bundle_pem = ca ? ca : "";
        const char* key = std::getenv("KAVEX_E2E_UPDATE_PUBKEY");
        env.settings = UpdaterSettings{key ? key : "", {feed}};
        env.running_program = install / binary;
        env.install_records = {root / "data" / "install.json"};
        env.restart = [&out_mutex](const fs::path& program) {
            std::ifstream in(program);
            std::string first;
            std::getline(in, first);
            std::lock_guard lock(out_mutex);
            std::cout << "RESTART " << program.filename().string() << " " << first << std::endl;
        };
        dispatcher.states().updates->set_env(std::move(env));
    }
    // The provider commands reach the platform with the same token.
    if (e2e_tokens) {
        auto services = std::make_shared<commands::ProviderServices>(*dispatcher.states().tray->services);
        services->tokens = *e2e_tokens;
        dispatcher.states().tray->services = services;
    }

    LoopbackHost host(*context, HostCallbacks{.on_command = [&](InvokeRequest req, Reply reply) {
        {
            std::lock_guard lock(out_mutex);
            std::cout << "CALL " << req.name << " " << json::compact_text(req.args) << std::endl;
        }
        // Scripted until their bodies exist: the page calls them while it starts.
        if (req.name == "list_local_providers" && providers_scripted) {
            reply.resolve(json::Value(json::Array{}));
            return;
        }
        if (req.name == "update_settings") {
            auto answer = std::make_shared<Reply>(std::move(reply));
            reply = Reply([answer, core](InvokeOutcome outcome) {
                const bool saved = outcome.ok;
                answer->send(std::move(outcome));
                if (saved) app::emit_app_event(*core, app::LineSwitched{std::nullopt, "main"});
            });
        }
        dispatch(std::move(req), std::move(reply));
    }});
    handle.host = &host;
    shell::start_app_event_forwarder(runtime, handle, core->events);

    if (auto started = host.start(); !started) {
        std::cerr << started.error().display() << "\n";
        return 1;
    }
    {
        std::lock_guard lock(out_mutex);
        std::cout << "KAVEX_DATA " << (root / "data").string() << "\n";
        std::cout << "KAVEX_URL " << host.entry_url() << std::endl;
    }
    std::thread stdin_watch([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        host.quit(0);
    });
    int status = host.run();
    stdin_watch.join();
    host.stop();
    // The event relay ends while the host it writes to still exists, then the
    // tasks stop while the App they use is still there.
    core->events.close();
    runtime.shutdown();
    return status;
}
