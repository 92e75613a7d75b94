// The install and launch commands through the dispatcher, on a loaded App
// with fake node, npm and powershell.exe: Claude Code installed with its
// progress as events, then started in a (recorded) terminal once connected
// (never while unconnected or hand-edited); the Codex CLI
// installed in an elevated desktop beside a Codex App already there, and a
// failed CLI install that leaves the app alone; a wrong agent refused at once.
#include "commands/tool_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "commands/tests/tool_commands_harness.hpp"
#include "core/paths.hpp"

using namespace kavex;
using namespace kavex::commands;
using namespace kavex::install_test;
namespace fs = std::filesystem;

namespace {

class ToolCommands : public kavex::commands::test::ToolCommandsHarness {
protected:
    void SetUp() override {
        for (const char* tool : {"node", "npm"}) machine.tools().plant(tool);
        machine.tools().set_table(R"({"rules":[
            {"tool":"node","match":["--version"],"stdout":"v22.3.0\n"},
            {"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},
            {"tool":"npm","match":["install"],"create":[{"path":"{prefix}/node_modules/@anthropic-ai/claude-code/bin/claude",
                                                          "text":"#!/bin/sh\necho '2.1.3 (Claude Code)'\n","mode":493}]}]})");
        auto install = std::make_shared<agents::AgentInstallEnv>();
        install->claude.tools = machine.tool_host();
        install->claude.registry = "https://registry.example";
        // An elevated desktop: the Codex CLI installs in this process.
        install->launch.is_elevated = []() -> Result<bool> { return true; };
        install->codex_host = [this] {
            codex::CodexInstallHost h;
            h.setup = machine.setup(true, {});
            h.setup.endpoints.npm_mirror = "https://mirror.example";
            h.setup.endpoints.npm_public = "https://registry.example";
            h.updater.prefixes = {};
            h.updater.cli.tools = h.setup.tools;
            return h;
        };
        install->desktop.tools = machine.tool_host();
        install->desktop.query_limit = 5s;
        start(ToolCommandEnv{install, {}});
    }
};

// The install_progress stages received so far.
std::vector<std::string> progress_stages(async::Broadcast<app::AppEvent>::Receiver& events) {
    std::vector<std::string> stages;
    while (auto got = events.try_recv())
        if (auto* e = std::get_if<app::AppEvent>(&*got))
            if (auto* p = std::get_if<app::InstallProgress>(e)) stages.push_back(p->stage);
    return stages;
}

}  // namespace

TEST_F(ToolCommands, ClaudeCodeIsInstalledWithItsProgressThenStarted) {
    auto events = core->events.subscribe();
    auto installed = call("install_claude", "{}");
    ASSERT_TRUE(installed.ok) << json::compact_text(installed.result());
    EXPECT_EQ(installed.result()["path"].as_str(), (bin_dir() / "claude").string());
    EXPECT_EQ(installed.result()["version"].as_str(), "2.1.3");
    EXPECT_EQ(installed.result()["source"].as_str(), "https://registry.example");
    EXPECT_EQ(installed.result().get("desktop"), nullptr);
    EXPECT_EQ(progress_stages(events), (std::vector<std::string>{"checking", "npm-install-npmjs", "verified"}));
    // The placed program is recorded and the tools folder is on the user's Path.
    auto manifest = clients::load_manifest().value();
    EXPECT_EQ(manifest.binaries, std::vector<std::string>{(bin_dir() / "claude").string()});
    EXPECT_EQ(manifest.path_entries, std::vector<std::string>{bin_dir().string()});

    // A second install finds it in place.
    auto again = call("install_claude", "{}");
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.result()["source"].as_str(), "existing installation");

    // Installed but never connected: not started.
    auto unsaved = call("launch_agent", R"({"agent":"claude"})");
    ASSERT_FALSE(unsaved.ok);
    EXPECT_EQ(unsaved.result()["message"].as_str(), "请先保存此工具的连接配置");
    EXPECT_TRUE(started.empty());

    connect_claude();
    auto launched = call("launch_agent", R"({"agent":"claude"})");
    ASSERT_TRUE(launched.ok) << json::compact_text(launched.result());
    EXPECT_TRUE(launched.result().is_null());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].environment.at("KAVEX_LAUNCH_EXECUTABLE"), (bin_dir() / "claude").string());

    // Its files edited by hand since: not started either.
    plant(claude_config_dir() / "settings.json",
          R"({"env":{"ANTHROPIC_BASE_URL":"https://elsewhere.example","ANTHROPIC_AUTH_TOKEN":"sk-other"}})");
    auto drifted = call("launch_agent", R"({"agent":"claude"})");
    ASSERT_FALSE(drifted.ok);
    EXPECT_EQ(drifted.result()["code"].as_str(), "CONFIG_AMBIGUOUS");
    EXPECT_EQ(drifted.result()["message"].as_str(), "当前线路或认证信息与已保存记录不一致，请在工具配置中确认");
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(ToolCommands, CodexCliIsInstalledBesideAnAppThatIsKeptAndAFailedCliLeavesTheAppAlone) {
    machine.tools().plant("powershell.exe");
    machine.tools().set_table(R"({"rules":[
        {"tool":"node","match":["--version"],"stdout":"v22.3.0\n"},
        {"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},
        {"tool":"npm","match":["config","prefix"],"stdout":"{dir}/prefix\n"},
        {"tool":"npm","match":["install","@openai/codex"],"unless_exists":"{dir}/npm-broken",
         "create":[{"path":"{dir}/prefix/bin/codex","text":"#!/bin/sh\necho 'codex-cli 0.153.4'\n","mode":493}]},
        {"tool":"npm","match":["install"],"stderr":"npm ERR! 503 Service Unavailable\n","exit":1},
        {"tool":"powershell.exe","match":["Get-AppxPackage -Name 'OpenAI.Codex'"],
         "stdout":"{\"package_family\":\"OpenAI.Codex_2p2nqsd0c76g0\",\"version\":\"1.2.3.0\",\"application_id\":\"App\",\"executable\":\"app/Codex.exe\",\"status\":\"Ok\"}"}]})");
    auto events = core->events.subscribe();
    auto installed = call("install_codex", "{}");
    ASSERT_TRUE(installed.ok) << json::compact_text(installed.result());
    const std::string text = json::compact_text(installed.result());
    // The reply's members in the order the front end reads them: the app, then the CLI.
    EXPECT_TRUE(text.starts_with(R"({"path":")")) << text;
    EXPECT_LT(text.find(R"("source":"existing Codex App","desktop":{"installed":true,"source":"existing installation","manual_handoff":false,"store_opened":false},"cli":{)"),
              std::string::npos)
        << text;
    EXPECT_EQ(installed.result()["version"].as_str(), "1.2.3.0");
    const json::Value reply = installed.result();  // result() gives a copy; `cli` refers into this one
    const auto& cli = reply["cli"];
    EXPECT_EQ(cli["path"].as_str(), (machine.tools().dir() / "prefix" / "bin" / "codex").string());
    EXPECT_EQ(cli["version"].as_str(), "0.153.4");
    EXPECT_EQ(cli["source"].as_str(), "https://mirror.example");
    EXPECT_EQ(cli.get("desktop"), nullptr);
    EXPECT_EQ(cli["update"]["status"].as_str(), "check_skipped");
    EXPECT_TRUE(cli["update"]["latest_version"].is_null());
    EXPECT_EQ(progress_stages(events),
              (std::vector<std::string>{"permissions", "checking", "checking-node", "checking-npm",
                                        "npm-install-npmmirror", "cli-checking-update", "cli-update-skipped",
                                        "desktop-checking"}));
    // The pinned version of the site configuration went to npm.
    bool pinned = false;
    for (const auto& c : machine.tools().calls_of("npm")) pinned = pinned || c.find("@openai/codex@0.153.4") != std::string::npos;
    EXPECT_TRUE(pinned);
    // Installed outside the tools folder: not recorded, but the folder joins the user's Path.
    auto manifest = clients::load_manifest().value();
    EXPECT_TRUE(manifest.binaries.empty());
    EXPECT_EQ(manifest.path_entries, std::vector<std::string>{bin_dir().string()});

    // Every registry fails: the command fails with the flow's words and the app is not looked at.
    fs::remove(machine.tools().dir() / "prefix" / "bin" / "codex");
    kavex::test::write_file(machine.tools().dir() / "npm-broken", "");
    const auto queries = machine.tools().calls_of("powershell.exe").size();
    auto failed = call("install_codex", "{}");
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.result()["code"].as_str(), "DOWNLOAD_FAILED");
    EXPECT_EQ(failed.result()["message"].as_str(),
              "Codex CLI install failed: Codex CLI npm install failed: https://mirror.example: npm ERR! 503 Service "
              "Unavailable; https://registry.example: npm ERR! 503 Service Unavailable");
    auto stages = progress_stages(events);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "desktop-checking"), 0) << stages.size();
    EXPECT_EQ(machine.tools().calls_of("powershell.exe").size(), queries);
}

TEST_F(ToolCommands, AnUnknownAgentIsRefusedWithoutWaitingForTheLock) {
    auto held = runtime.block_on(core->operation_lock.lock());
    for (const char* agent : {"Codex", "claude_code", ""}) {
        auto r = call("launch_agent", std::string(R"({"agent":")") + agent + "\"}");
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.result()["code"].as_str(), "CONFIG_AMBIGUOUS");
        EXPECT_EQ(r.result()["message"].as_str(), kUnknownAgent);
    }
}
