// The agents view and the further clients' commands through the dispatcher,
// on a loaded App with a temp home and fake tools: each tool absent, present
// (the five detections meeting at a barrier, so they must run side by side),
// broken, connected and drifted; the tools' own words without the home folder
// or a key; the detection caches, their age limits, callers that arrive
// during a detection and what ends an entry; the further clients' view,
// WorkBuddy's install, the launch refusals and a Gemini launch; and the stop
// of a client's processes, tried on real children.
#include "commands/tool_commands.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include "agents/tool_config.hpp"
#include "commands/tests/tool_commands_harness.hpp"
#include "core/paths.hpp"
#include "core/vault.hpp"
#include "fakes/fake_tools.hpp"
#include "settings/settings_file.hpp"

using namespace kavex;
using namespace kavex::commands;
using namespace kavex::install_test;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDesktopPackage =
    R"({\"package_family\":\"OpenAI.Codex_2p2nqsd0c76g0\",\"version\":\"1.2.3.0\",\"application_id\":\"App\",\"executable\":\"app/Codex.exe\",\"status\":\"Ok\"})";

// Each tool answers "--version" only once all five were started: run one
// after another, the first waits out its time limit and reports nothing.
std::string barrier_table() {
    const std::string barrier = R"("await_files":["{dir}/started-codex","{dir}/started-node","{dir}/started-npm",)"
                                R"("{dir}/started-claude","{dir}/started-powershell"],"await_ms":20000)";
    auto rule = [&](std::string tool, std::string match, std::string marker, std::string out) {
        return R"({"tool":")" + tool + R"(","match":[")" + match + R"("],"create":[{"path":"{dir}/started-)" + marker +
               R"(","text":""}],)" + barrier + R"(,"stdout":")" + out + R"("})";
    };
    return R"({"rules":[)" + rule("codex", "--version", "codex", "codex-cli 0.153.4\\n") + "," +
           rule("node", "--version", "node", "v22.3.0\\n") + "," + rule("npm", "--version", "npm", "10.9.0\\n") + "," +
           rule("claude", "--version", "claude", "2.1.3 (Claude Code)\\n") + "," +
           rule("powershell.exe", "Get-AppxPackage", "powershell", std::string(kDesktopPackage)) + "]}";
}

// The running system's processes as the stop sees them, narrowed to this
// test's own children and this process itself. The rules match a real Codex
// or Claude Code wherever npm put it, so over the whole table the stop would
// also end the real clients that another test (or the developer) runs
// meanwhile as the same user.
shell::ProcessControl own_children_only() {
    shell::ProcessControl control = shell::ProcessControl::system();
    control.list = [all = control.list, self = control.self] {
        auto listed = all();
        std::erase_if(listed, [self](const platform::ProcessEntry& p) { return p.pid != self && p.parent != self; });
        return listed;
    };
    return control;
}

class AgentViews : public kavex::commands::test::ToolCommandsHarness {
protected:
    std::optional<fs::path> extra_tools;  // a folder a test puts after the fake tools on PATH

    void SetUp() override {
        ToolCommandEnv env;
        env.view.tools = tools();
        env.view.desktop_query_limit = 10s;
        env.clients.codex.tools = tools();
        env.clients.gemini.tools = machine.tool_host();
        env.processes = own_children_only();
        start(std::move(env));
    }
    install::ToolHost tools() {
        install::ToolHost host = machine.tool_host();
        host.process_environment = [this, base = host.process_environment] {
            auto vars = base();
            if (extra_tools) vars.push_back({"PATH", machine.tools().dir().string() + ":" + extra_tools->string()});
            return vars;
        };
        return host;
    }
    json::Value view(bool force = true) {
        auto got = call("agents_view", force ? R"({"forceRefresh":true})" : "{}");
        EXPECT_TRUE(got.ok) << json::compact_text(got.result());
        return got.result();
    }
};

// Gemini bound to the relay with a key in the vault entry "tool-credential-gemini-1".
settings::AppliedBinding gemini_binding(std::string verification, std::string fingerprint) {
    settings::AppliedBinding b;
    b.credential_ref.source = "external";
    b.vault_handle = "tool-credential-gemini-1";
    b.model = "gemini-2.5-pro";
    b.relay_base_url = "https://relay.example";
    b.verification = std::move(verification);
    b.verified_at = "2026-01-01T00:00:01Z";
    b.configuration_fingerprint = std::move(fingerprint);
    return b;
}

std::vector<std::string> member_names(const json::Value& v) {
    std::vector<std::string> names;
    for (const auto& [k, _] : *v.if_object()) names.push_back(k);
    return names;
}

}  // namespace

TEST_F(AgentViews, NothingInstalledGivesAFullViewOfAbsentTools) {
    const json::Value v = view();
    // Without powershell.exe to ask there is no desktop app to look for: Codex is its CLI.
    // Codex never ran here: its folder is not there yet, and the view says what to do, as the repair would.
    EXPECT_EQ(member_names(v),
              (std::vector<std::string>{"codex", "codex_desktop_available", "codex_home_usable", "codex_home_note",
                                        "node_download_page", "user_tools_bin", "node", "npm", "claude",
                                        "codex_config", "codex_auth", "env_conflicts", "managed", "codex_originals",
                                        "codex_restore_note", "drifted", "configuration_drift"}));
    // Where the Node.js of the user's own tools folder would go.
    EXPECT_EQ(v["user_tools_bin"].as_str(), (user_tools_dir() / "bin").string());
    EXPECT_EQ(v["codex_restore_note"].as_str(), "本应用没有修改过 Codex 配置文件的记录，没有可恢复的原始配置。");
    EXPECT_TRUE(v["codex_home_note"].as_str().starts_with("尚未找到 Codex 数据目录 ~/.codex。先运行一次 Codex"))
        << v["codex_home_note"].as_str();
    EXPECT_EQ(json::compact_text(v["codex"]), R"({"installed":false,"path":null,"version":null,"evidence":[],"warnings":[]})");
    EXPECT_FALSE(v["claude"]["installed"].as_bool());
    EXPECT_FALSE(v["codex_desktop_available"].as_bool(true));
    EXPECT_EQ(json::compact_text(v["node"]), R"({"executable":null,"version":null,"error":null})");
    EXPECT_TRUE(v["codex_home_usable"].as_bool());
    EXPECT_FALSE(v["codex_config"]["exists"].as_bool());
    EXPECT_FALSE(v["codex_auth"]["exists"].as_bool());
    EXPECT_EQ(json::compact_text(v["managed"]), "[]");
    EXPECT_EQ(json::compact_text(v["codex_originals"]), "[]");
    EXPECT_EQ(json::compact_text(v["configuration_drift"]), R"({"codex":false,"claude":false})");
    EXPECT_FALSE(v["drifted"].as_bool());
}

TEST_F(AgentViews, InstalledToolsAreDetectedSideBySideAndKeptUntilSomethingChanges) {
    for (const char* tool : {"codex", "node", "npm", "claude", "powershell.exe"}) machine.tools().plant(tool);
    machine.tools().set_table(barrier_table());
    const json::Value v = view();
    EXPECT_TRUE(v["codex"]["installed"].as_bool()) << json::compact_text(v["codex"]);
    EXPECT_EQ(v["codex"]["version"].as_str(), "0.153.4");
    EXPECT_EQ(v["node"]["version"].as_str(), "22.3.0");
    EXPECT_EQ(v["npm"]["version"].as_str(), "10.9.0");
    EXPECT_EQ(v["claude"]["version"].as_str(), "2.1.3");
    EXPECT_EQ(v["codex_desktop"]["version"].as_str(), "1.2.3.0");
    EXPECT_TRUE(v["codex_desktop_available"].as_bool());
    // The evidence names the home folder as "~".
    for (const auto& line : *v["claude"]["evidence"].if_array())
        EXPECT_EQ(line.as_str().find(machine.home().string()), std::string::npos) << line.as_str();

    // Within its lifetime the detections are reused; a forced view, an
    // install's ending or another PATH detect again.
    const auto runs = [&] { return machine.tools().calls_of("claude").size(); };
    const std::size_t first = runs();
    view(false);
    EXPECT_EQ(runs(), first);
    view(true);
    EXPECT_GT(runs(), first);
    const std::size_t second = runs();
    agents::bump_agent_environment_generation();
    view(false);
    EXPECT_GT(runs(), second);
    const std::size_t third = runs();
    {
        ScopedEnv path("PATH", machine.tools().dir().string());
        view(false);
    }
    EXPECT_GT(runs(), third);
}

TEST_F(AgentViews, ConnectedThenDriftedClaudeCode) {
    connect_claude();
    json::Value v = view();
    EXPECT_EQ(json::compact_text(v["configuration_drift"]), R"({"codex":false,"claude":false})");
    plant(claude_config_dir() / "settings.json",
          R"({"env":{"ANTHROPIC_BASE_URL":"https://elsewhere.example","ANTHROPIC_AUTH_TOKEN":"sk-other"}})");
    v = view(false);
    EXPECT_EQ(json::compact_text(v["configuration_drift"]), R"({"codex":false,"claude":true})");
    EXPECT_TRUE(v["drifted"].as_bool());
    // No key or token of the files reaches the view.
    EXPECT_EQ(json::compact_text(v).find("sk-"), std::string::npos);
}

TEST_F(AgentViews, ConnectedThenDriftedCodex) {
    const std::string config = connect_codex();
    // The binding's relay is the one Codex is measured against, not the site's.
    edit_settings([](settings::Settings& s) { s.relay_base_url = "https://site-relay.example"; });
    json::Value v = view();
    EXPECT_EQ(json::compact_text(v["configuration_drift"]), R"({"codex":false,"claude":false})");
    EXPECT_FALSE(v["drifted"].as_bool());
    EXPECT_EQ(json::compact_text(v["codex_config"]),
              R"({"exists":true,"model_provider":"kavex","model":"gpt-5","provider_base_url":"https://relay.example/v1",)"
              R"("provider_has_bearer":true,"provider_requires_openai_auth":false,"installer_provisioned":true,)"
              R"("chatgpt_leak_risk":false,"credential_missing":false,"parse_error":null})");
    EXPECT_EQ(json::compact_text(v["codex_auth"]),
              R"({"exists":true,"has_api_key":true,"auth_mode":"apikey","has_chatgpt_tokens":false,"parse_error":null})");
    EXPECT_EQ(json::compact_text(v).find("sk-codex"), std::string::npos);

    // Edited by hand since: drifted.
    std::string edited = config;
    edited.replace(edited.find("relay.example"), 13, "elsewhere.example");
    plant(codex_home() / "config.toml", edited);
    v = view(false);
    EXPECT_EQ(json::compact_text(v["configuration_drift"]), R"({"codex":true,"claude":false})");
    EXPECT_TRUE(v["drifted"].as_bool());
    EXPECT_FALSE(v["codex_config"]["installer_provisioned"].as_bool());

    // The same bytes again, but through a link that leads out of the home: drifted still.
    kavex::test::TempDir outside;
    plant(outside / "config.toml", config);
    fs::remove(codex_home() / "config.toml");
    fs::create_symlink(outside / "config.toml", codex_home() / "config.toml");
    v = view(false);
    EXPECT_TRUE(v["configuration_drift"]["codex"].as_bool());
}

TEST_F(AgentViews, TheToolsOwnWordsReachTheFrontEndWithoutTheHomeFolderOrAKey) {
    // Tools that do not answer, in a folder of the home whose name is a key.
    const std::string key = "sk-proj-0123456789abcdefghij";
    extra_tools = machine.home() / key;
    fs::create_directories(*extra_tools);
    for (const char* tool : {"codex", "node", "claude"}) fakes::write_script(*extra_tools / tool, "exit 1\n");
    const json::Value v = view();
    EXPECT_EQ(json::compact_text(v["codex"]),
              R"({"installed":false,"path":null,"version":null,"evidence":["found ~/[REDACTED]/codex"],)"
              R"("warnings":["~/[REDACTED]/codex did not answer --version within 10 s"]})");
    EXPECT_EQ(json::compact_text(v["claude"]),
              R"({"installed":false,"path":null,"version":null,"evidence":["found ~/[REDACTED]/claude"],)"
              R"("warnings":["~/[REDACTED]/claude 未通过版本检测"]})");
    // The probe's error is shortened the same way; its executable stays a path to run.
    EXPECT_TRUE(v["node"]["error"].as_str().starts_with("all Node.js candidates failed: ~/[REDACTED]/node"))
        << v["node"]["error"].as_str();
    EXPECT_EQ(v["node"]["executable"].as_str(), (*extra_tools / "node").string());
    json::Value shown = v;
    shown.as_object_mut()["node"].as_object_mut().insert_or_assign("executable", json::Value());
    const std::string text = json::compact_text(shown);
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find(machine.home().string()), std::string::npos) << text;

    // The further clients' view shows its detections alike.
    auto clients = call("additional_clients_view", R"({"force":true})");
    ASSERT_TRUE(clients.ok) << json::compact_text(clients.result());
    const json::Value rows = clients.result();
    const json::Value& codex_cli = (*rows.if_array())[2];
    ASSERT_EQ(codex_cli["tool"].as_str(), "codex_cli");
    EXPECT_EQ(json::compact_text(codex_cli["detection"]), json::compact_text(v["codex"]));
}

TEST_F(AgentViews, AProbedPathThatIsNotTextFailsAsAPath) {
    extra_tools = machine.root() / "bin\xff";
    fs::create_directories(*extra_tools);
    fakes::write_script(*extra_tools / "node", "echo v22.3.0\n");
    auto got = call("agents_view", R"({"forceRefresh":true})");
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.result().as_str(), "JSON error: path contains invalid UTF-8 characters");
}

TEST_F(AgentViews, BrokenFilesAreReportedNotHidden) {
    // A connected Claude Code whose settings now lead out of the home folder: drifted.
    connect_claude();
    kavex::test::TempDir outside;
    plant(outside / "settings.json", *kavex::test::read_file(claude_config_dir() / "settings.json"));
    fs::remove(claude_config_dir() / "settings.json");
    fs::create_symlink(outside / "settings.json", claude_config_dir() / "settings.json");
    // A Codex home that is a file, and a variable that overrides the clients.
    plant(machine.home() / "codex-file", "x");
    ScopedEnv codex("CODEX_HOME", (machine.home() / "codex-file").string());
    ScopedEnv key("OPENAI_API_KEY", "sk-process-environment-0123456789");
    json::Value v = view();
    EXPECT_TRUE(v["configuration_drift"]["claude"].as_bool());
    EXPECT_FALSE(v["codex_home_usable"].as_bool());
    const json::Value* conflict = nullptr;
    for (const auto& c : *v["env_conflicts"].if_array())
        if (c["name"].as_str() == "OPENAI_API_KEY") conflict = &c;
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(json::compact_text(*conflict),
              R"({"name":"OPENAI_API_KEY","masked_value":"sk-pro…6789","source":"process environment"})");

    // An unreadable Codex config.toml fails the view with the read's error.
    ScopedEnv codex_dir("CODEX_HOME", (machine.home() / ".codex").string());
    fs::create_directories(codex_home() / "config.toml");
    auto got = call("agents_view", "{}");
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.result()["code"].as_str(), "IO") << json::compact_text(got.result());
}

TEST_F(AgentViews, AnEntryIsReusedUpTo119SecondsOldAndNotAt120) {
    machine.tools().plant("claude");
    machine.tools().set_table(R"({"rules":[{"tool":"claude","match":["--version"],"stdout":"2.1.3 (Claude Code)\n"}]})");
    const auto runs = [&] { return machine.tools().calls_of("claude").size(); };
    view();
    const std::size_t first = runs();
    ASSERT_GT(first, 0u);
    const auto age_entry = [&](std::chrono::seconds age) {
        runtime.block_on([](std::chrono::seconds a) -> async::Task<void> {
            auto entry = co_await agents::agent_detection_cache().entry.lock();
            (*entry)->created_at = std::chrono::steady_clock::now() - a;
        }(age));
    };
    age_entry(119s);
    view(false);
    EXPECT_EQ(runs(), first);
    age_entry(120s);
    view(false);
    EXPECT_GT(runs(), first);
}

TEST_F(AgentViews, CallsArrivingDuringADetectionWaitForItAndTakeItsResults) {
    machine.tools().plant("claude");
    machine.tools().set_table(
        R"({"rules":[{"tool":"claude","match":["--version"],"sleep_ms":400,"stdout":"2.1.3 (Claude Code)\n"}]})");
    const auto runs = [&] { return machine.tools().calls_of("claude").size(); };
    // Forced or not, the second call started before the first stored its entry.
    for (const char* args : {"{}", R"({"forceRefresh":true})"}) {
        agents::bump_agent_environment_generation();  // nothing earlier is reused
        const std::size_t before = runs();
        auto first = start_call("agents_view", args);
        auto second = start_call("agents_view", args);
        const auto a = first.get();
        const auto b = second.get();
        ASSERT_TRUE(a.ok && b.ok) << args;
        EXPECT_EQ(runs(), before + 1) << args;
        EXPECT_EQ(a.result()["claude"]["version"].as_str(), "2.1.3");
        EXPECT_EQ(json::compact_text(a.result()), json::compact_text(b.result())) << args;
    }

    // An install that ends while a view detects: that view answers with what
    // it found, and the next one detects again.
    const std::size_t before = runs();
    auto pending = start_call("agents_view", R"({"forceRefresh":true})");
    for (int i = 0; i < 500 && runs() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(runs(), before + 1);
    { const agents::AgentEnvironmentChange install; }
    const auto answered = pending.get();
    ASSERT_TRUE(answered.ok);
    EXPECT_EQ(answered.result()["claude"]["version"].as_str(), "2.1.3");
    view(false);
    EXPECT_EQ(runs(), before + 2);
}

TEST_F(AgentViews, ForceRefreshMustBeABooleanOrNull) {
    EXPECT_TRUE(call("agents_view", R"({"forceRefresh":null})").ok);
    auto got = call("agents_view", R"({"forceRefresh":"yes"})");
    EXPECT_FALSE(got.ok);
}

TEST_F(AgentViews, FurtherClientsAreListedWithTheirBindings) {
    // Gemini bound and verified, its files as the adapter wrote them.
    plant(gemini_home() / "settings.json", "{}\n");
    const std::string fingerprint = clients::fingerprint_additional_client("gemini").value();
    ASSERT_TRUE(vault_put(*core->vault, "tool-credential-gemini-1", "sk-gemini-key-0123456789"));
    edit_settings([&](settings::Settings& s) {
        settings::AppliedBinding b = verified_binding("tool-credential-gemini-1", "gemini-2.5-pro", fingerprint);
        s.agents["gemini"] = settings::AgentState{b, true};
        b.verification = "configured";
        s.agents["workbuddy"] = settings::AgentState{b, false};
    });
    machine.tools().plant("gemini");
    machine.tools().set_table(R"({"rules":[{"tool":"gemini","match":["--version"],"stdout":"0.9.0\n"}]})");

    auto got = call("additional_clients_view", R"({"force":true})");
    ASSERT_TRUE(got.ok) << json::compact_text(got.result());
    const json::Value listed = got.result();
    const auto& rows = *listed.if_array();
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::string> tools;
    for (const auto& r : rows) tools.emplace_back(r["tool"].as_str());
    EXPECT_EQ(tools, (std::vector<std::string>{"antigravity", "claude_desktop", "codex_cli", "gemini", "workbuddy"}));
    const json::Value& gemini = rows[3];
    EXPECT_TRUE(gemini["detection"]["installed"].as_bool()) << json::compact_text(gemini);
    EXPECT_TRUE(gemini["configured"].as_bool());
    EXPECT_FALSE(gemini["changed"].as_bool());
    EXPECT_EQ(gemini["model"].as_str(), "gemini-2.5-pro");
    // Bound but not connected: not configured, not changed, binding still shown.
    EXPECT_EQ(json::compact_text(rows[4]).find(R"("configured":false,"changed":false,"model":"gemini-2.5-pro")"),
              json::compact_text(rows[4]).find(R"("configured")"));
    EXPECT_TRUE(rows[4]["configuration_path"].as_str().ends_with("models.json"));
    EXPECT_TRUE(rows[0]["configuration_path"].as_str().ends_with(".gemini/config/config.json"));

    // The launch starts Gemini in a terminal with the stored key.
    auto launched = call("additional_client_launch", R"({"tool":"gemini"})");
    ASSERT_TRUE(launched.ok) << json::compact_text(launched.result());
    ASSERT_EQ(started.size(), 1u);
    const auto& environment = started[0].environment;
    EXPECT_EQ(environment.at("GEMINI_API_KEY"), "sk-gemini-key-0123456789");
    EXPECT_EQ(environment.at("GOOGLE_GEMINI_BASE_URL"), "https://relay.example");
    EXPECT_EQ(environment.at("GEMINI_MODEL"), "gemini-2.5-pro");
    EXPECT_EQ(environment.at("GOOGLE_GENAI_USE_VERTEXAI"), "false");
    EXPECT_EQ(environment.at("NODE_USE_SYSTEM_CA"), "1");

    // Changed files since: the view says so and the launch refuses.
    plant(gemini_home() / ".env", "GEMINI_API_KEY=sk-someone-else\n");
    got = call("additional_clients_view", R"({"force":false})");
    EXPECT_TRUE((*got.result().if_array())[3]["changed"].as_bool());
    launched = call("additional_client_launch", R"({"tool":"gemini"})");
    EXPECT_EQ(launched.result()["message"].as_str(), "客户端配置已变化，请重新配置。");
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(AgentViews, TheFurtherClientsDetectionsAreKeptUntilAnInstallSucceeds) {
    machine.tools().plant("gemini");
    machine.tools().set_table(R"({"rules":[{"tool":"gemini","match":["--version"],"stdout":"0.9.0\n"}]})");
    const auto runs = [&] { return machine.tools().calls_of("gemini").size(); };
    const auto clients_view = [&](bool force) {
        auto got = call("additional_clients_view", force ? R"({"force":true})" : R"({"force":false})");
        EXPECT_TRUE(got.ok) << json::compact_text(got.result());
    };
    const auto age_cache = [&](std::chrono::seconds age) {
        runtime.block_on([](std::chrono::seconds a) -> async::Task<void> {
            auto cache = co_await agents::client_detection_cache().lock();
            (*cache)->at = std::chrono::steady_clock::now() - a;
        }(age));
    };
    const auto cached = [&] {
        return runtime.block_on([]() -> async::Task<bool> {
            auto cache = co_await agents::client_detection_cache().lock();
            co_return cache->has_value();
        }());
    };
    clients_view(true);
    const std::size_t first = runs();
    age_cache(119s);
    clients_view(false);
    EXPECT_EQ(runs(), first);
    age_cache(121s);
    clients_view(false);
    EXPECT_EQ(runs(), first + 1);
    // Exactly 120 s still counts as fresh.
    EXPECT_TRUE(agents::client_detections_fresh(120s));
    EXPECT_FALSE(agents::client_detections_fresh(120s + 1ns));
    // An install of Codex or Claude Code since (the Codex CLI comes with Codex) detects afresh.
    agents::bump_agent_environment_generation();
    clients_view(false);
    EXPECT_EQ(runs(), first + 2);
    clients_view(false);
    EXPECT_EQ(runs(), first + 2);

    // A failed install leaves the detections; WorkBuddy found where it is
    // usually installed is the install's answer, and the detections go.
    ASSERT_FALSE(call("additional_client_install", R"({"tool":"workbuddy"})").ok);
    EXPECT_TRUE(cached());
    ScopedEnv local("LOCALAPPDATA", (machine.root() / "local").string());
    const fs::path exe = machine.root() / "local/Programs/WorkBuddy/WorkBuddy.exe";
    plant(exe, "");
    plant(exe.parent_path() / "version", "1.4.2\n");
    auto installed = call("additional_client_install", R"({"tool":"workbuddy"})");
    ASSERT_TRUE(installed.ok) << json::compact_text(installed.result());
    EXPECT_TRUE(installed.result()["installed"].as_bool());
    EXPECT_EQ(installed.result()["path"].as_str(), exe.string());
    EXPECT_EQ(installed.result()["version"].as_str(), "1.4.2");
    EXPECT_FALSE(cached());
    clients_view(false);
    EXPECT_EQ(runs(), first + 3);
}

TEST_F(AgentViews, FurtherClientRefusals) {
    struct Case {
        std::string command;
        std::string tool;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"additional_client_install", "Gemini", "未知客户端。"},
        {"additional_client_install", "antigravity", "请先从 Antigravity 官网安装桌面端。"},
        {"additional_client_install", "workbuddy", "请先从 WorkBuddy 官网安装桌面端，然后返回助手连接。"},
        {"additional_client_launch", "antigravity", "请自行打开 Antigravity。"},
        {"additional_client_launch", "claude_desktop", "请先配置此客户端。"},
    };
    for (const auto& c : cases) {
        auto got = call(c.command, R"({"tool":")" + c.tool + R"("})");
        ASSERT_FALSE(got.ok) << c.command << " " << c.tool;
        EXPECT_EQ(got.result()["code"].as_str(), "CONFIG_AMBIGUOUS");
        EXPECT_EQ(got.result()["message"].as_str(), c.message) << c.command << " " << c.tool;
    }
    auto stop = call("stop_client_processes", R"({"target":"Codex"})");
    ASSERT_FALSE(stop.ok);
    EXPECT_EQ(stop.result()["message"].as_str(), "不支持的客户端进程目标。");
}

TEST_F(AgentViews, AFurtherClientStartsOnlyWithAPassedCheckUnchangedFilesAndItsKey) {
    plant(gemini_home() / "settings.json", "{}\n");
    machine.tools().plant("gemini");
    machine.tools().set_table(R"({"rules":[{"tool":"gemini","match":["--version"],"stdout":"0.9.0\n"}]})");
    const std::string fingerprint = clients::fingerprint_additional_client("gemini").value();
    struct Case {
        std::string verification;
        std::string fingerprint;
        bool key_stored;
        std::string message;
    };
    const Case cases[] = {
        {"configured", fingerprint, true, "请先完成连接验证。"},
        {"passed", "stale-fingerprint", true, "客户端配置已变化，请重新配置。"},
        {"passed", fingerprint, false, "客户端凭据不可用，请重新配置。"},
    };
    for (const auto& c : cases) {
        if (c.key_stored) ASSERT_TRUE(vault_put(*core->vault, "tool-credential-gemini-1", "sk-gemini-key-0123456789"));
        else ASSERT_TRUE(vault_delete(*core->vault, "tool-credential-gemini-1"));
        edit_settings([&](settings::Settings& s) {
            s.agents["gemini"] = settings::AgentState{gemini_binding(c.verification, c.fingerprint), true};
        });
        auto got = call("additional_client_launch", R"({"tool":"gemini"})");
        ASSERT_FALSE(got.ok) << c.message;
        EXPECT_EQ(got.result()["code"].as_str(), "CONFIG_AMBIGUOUS") << c.message;
        EXPECT_EQ(got.result()["message"].as_str(), c.message);
    }
    EXPECT_TRUE(started.empty());
}

TEST_F(AgentViews, StopEndsOnlyTheClientsOwnExecutables) {
    // Real programs: copies of sleep placed where the clients live and
    // beside them, one reached through a link named claude.
    const fs::path home = machine.home();
    const fs::path npm_codex = machine.root() / "npm/lib/node_modules/@openai/codex/node_modules/@openai/"
                                                "codex-linux-x64/vendor/x86_64-unknown-linux-musl/codex/codex";
    struct Placed {
        fs::path program;
        std::string stopped_by;  // "" when neither stop may end it
    };
    const std::vector<Placed> placed = {
        {home / ".local/bin/claude", "claude"},   {home / ".kavex/bin/claude", "claude"},
        {home / ".local/bin/CLAUDE", ""},         {machine.root() / "other/claude", ""},
        {npm_codex, "codex"},                     {home / ".local/bin/codex-backup", ""},
    };
    for (const auto& p : placed) {
        fs::create_directories(p.program.parent_path());
        fs::copy_file("/bin/sleep", p.program);
    }
    const fs::path link = home / ".claude/claude";
    fs::create_directories(link.parent_path());
    fs::create_symlink(machine.root() / "other/claude", link);

    auto spawn = [](const fs::path& program, uid_t as = 0) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (as != 0 && ::setuid(as) != 0) ::_exit(126);
            ::execl(program.c_str(), program.filename().c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    // Until the child runs its program, not the forked test any more.
    auto running = [](pid_t p, const fs::path& program) {
        std::error_code ec;
        const fs::path real = fs::canonical(program, ec);
        for (int i = 0; i < 500; ++i) {
            if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == real) return true;
            int ended = 0;
            if (::waitpid(p, &ended, WNOHANG) == p) return false;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    std::map<std::string, std::vector<pid_t>> ended;
    std::vector<pid_t> spared;
    for (const auto& p : placed) {
        const pid_t pid = spawn(p.program);
        ASSERT_TRUE(running(pid, p.program)) << p.program;
        (p.stopped_by.empty() ? spared : ended[p.stopped_by]).push_back(pid);
    }
    const pid_t linked = spawn(link);
    ASSERT_TRUE(running(linked, link));
    spared.push_back(linked);
    // Another user's Claude Code at the same place (only root can start one,
    // and only where that user exists in the system's user namespace).
    if (::geteuid() == 0) {
        const fs::path own = home / ".local/bin/claude";
        for (fs::path d = own.parent_path(); d != machine.root().parent_path(); d = d.parent_path())
            fs::permissions(d, fs::perms::others_exec, fs::perm_options::add);
        const pid_t foreign = spawn(own, 65534);
        if (running(foreign, own)) spared.push_back(foreign);
    }

    for (const std::string target : {"claude", "codex"}) {
        auto got = call("stop_client_processes", R"({"target":")" + target + R"("})");
        ASSERT_TRUE(got.ok) << json::compact_text(got.result());
        EXPECT_EQ(json::compact_text(got.result()), R"({"target":")" + target + R"(","stopped":)" +
                                                        std::to_string(ended[target].size()) + R"(,"failed":0})");
        for (pid_t p : ended[target]) {
            int status = 0;
            ASSERT_EQ(::waitpid(p, &status, 0), p);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << target;
        }
    }
    for (pid_t p : spared) {
        int status = 0;
        EXPECT_EQ(::waitpid(p, &status, WNOHANG), 0) << "a process that is not the user's client was stopped";
        ::kill(p, SIGKILL);
        ::waitpid(p, &status, 0);
    }
    // Nothing left: both counts 0.
    auto got = call("stop_client_processes", R"({"target":"claude"})");
    EXPECT_EQ(json::compact_text(got.result()), R"({"target":"claude","stopped":0,"failed":0})");
}
