// The install and launch commands through the dispatcher, on a loaded App
// with fake node, npm and powershell.exe: Claude Code installed with its
// progress as events, then started in a (recorded) terminal once connected
// (never while unconnected or hand-edited); the Codex CLI
// installed in an elevated desktop beside a Codex App already there, and a
// failed CLI install that leaves the app alone, each bumping the agents
// view's generation twice; a Claude Code found outside the tools folder left
// as it is; a wrong agent refused at once; Gemini CLI and Claude Code on a
// Node.js too old, which is installed from the fake mirror first (Gemini's in
// this process only); and a Node.js install a worker leaves to the user.
#include "commands/tool_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "agents/tool_config.hpp"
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
    const auto generation = [] { return agents::agent_detection_cache().generation.load(); };
    const auto before = generation();
    auto installed = call("install_codex", "{}");
    ASSERT_TRUE(installed.ok) << json::compact_text(installed.result());
    // Bumped when it began and when it ended: the next agents view detects afresh.
    EXPECT_EQ(generation(), before + 2);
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
    // Elevated already: nobody is asked to authorise, so no such stage is shown.
    EXPECT_EQ(progress_stages(events),
              (std::vector<std::string>{"checking", "checking-node", "checking-npm",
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
    EXPECT_EQ(generation(), before + 4);
    EXPECT_EQ(failed.result()["code"].as_str(), "DOWNLOAD_FAILED");
    EXPECT_EQ(failed.result()["message"].as_str(),
              "无法用 npm 安装 Codex CLI，尝试过的 npm 仓库都没有成功：mirror.example：仓库暂时不可用（E503）；"
              "registry.example：仓库暂时不可用（E503）。请稍后重试。（Codex CLI npm install failed: https://mirror.example: "
              "npm ERR! 503 Service Unavailable; https://registry.example: npm ERR! 503 Service Unavailable）");
    auto stages = progress_stages(events);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "desktop-checking"), 0) << stages.size();
    EXPECT_EQ(machine.tools().calls_of("powershell.exe").size(), queries);
}

// Where the desktop app cannot exist (no powershell.exe to ask for it, as on
// Linux), Codex is its CLI: installed without a store hand-over, then
// started in a terminal once connected.
TEST_F(ToolCommands, WithoutTheDesktopAppCodexIsItsCliInstalledAndStartedInATerminal) {
    machine.tools().set_table(R"({"rules":[
        {"tool":"node","match":["--version"],"stdout":"v22.3.0\n"},
        {"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},
        {"tool":"npm","match":["config","prefix"],"stdout":"{dir}/prefix\n"},
        {"tool":"npm","match":["install","@openai/codex"],
         "create":[{"path":"{dir}/prefix/bin/codex","text":"#!/bin/sh\necho 'codex-cli 0.153.4'\n","mode":493}]}]})");
    auto events = core->events.subscribe();
    auto installed = call("install_codex", "{}");
    ASSERT_TRUE(installed.ok) << json::compact_text(installed.result());
    const fs::path cli = machine.tools().dir() / "prefix" / "bin" / "codex";
    const json::Value reply = installed.result();
    EXPECT_EQ(reply["path"].as_str(), cli.string());
    EXPECT_EQ(reply["version"].as_str(), "0.153.4");
    EXPECT_EQ(reply["source"].as_str(), "Codex CLI");
    EXPECT_EQ(reply.get("desktop"), nullptr);
    EXPECT_EQ(reply["cli"]["path"].as_str(), cli.string());
    auto stages = progress_stages(events);
    EXPECT_EQ(std::count_if(stages.begin(), stages.end(), [](const std::string& s) { return s.starts_with("desktop"); }), 0);

    connect_codex();
    auto launched = call("launch_agent", R"({"agent":"codex"})");
    ASSERT_TRUE(launched.ok) << json::compact_text(launched.result());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].environment.at("KAVEX_LAUNCH_EXECUTABLE"), cli.string());
    EXPECT_TRUE(machine.tools().calls_of("powershell.exe").empty());
}

TEST_F(ToolCommands, AClaudeCodeFoundOutsideTheToolsFolderIsLeftAsItIs) {
    machine.tools().plant("claude");
    machine.tools().set_table(R"({"rules":[{"tool":"claude","match":["--version"],"stdout":"2.1.3 (Claude Code)\n"}]})");
    auto got = call("install_claude", "{}");
    ASSERT_TRUE(got.ok) << json::compact_text(got.result());
    EXPECT_EQ(json::compact_text(got.result()), R"({"path":")" + (machine.tools().dir() / "claude").string() +
                                                    R"(","version":"2.1.3","source":"existing installation"})");
    // Neither recorded nor put on the user's Path, and npm never ran.
    EXPECT_FALSE(fs::exists(manifest_path()));
    EXPECT_EQ(platform::read_user_path_value().value(), std::nullopt);
    EXPECT_TRUE(machine.tools().calls_of("npm").empty());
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

namespace {

// Node.js 21 until the fake msiexec.exe has run, with the fake mirror as the
// only source of its package; Gemini CLI and Claude Code from the fake npm.
// The desktop is elevated (Node.js installs in this process) unless a test
// clears `elevated`: then a scripted worker answers with `worker_answer`.
class NodeFirstInstalls : public kavex::commands::test::ToolCommandsHarness {
protected:
    fakes::FakeInstallSites sites;
    bool elevated = true;
    std::string worker_answer;
    int workers_started = 0;

    void SetUp() override {
        for (const char* tool : {"node", "npm", "msiexec.exe"}) machine.tools().plant(tool);
        machine.tools().set_table(R"({"rules":[
            {"tool":"node","match":["gemini-cli","--version"],"stdout":"0.9.0\n"},
            {"tool":"node","match":["--version"],"if_exists":"{dir}/node-22","stdout":"v22.12.0\n"},
            {"tool":"node","match":["--version"],"stdout":"v21.7.3\n"},
            {"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},
            {"tool":"npm","match":["@google/gemini-cli"],
             "create":[{"path":"{prefix}/node_modules/@google/gemini-cli/dist/index.js","text":""}]},
            {"tool":"npm","match":["install"],"create":[{"path":"{prefix}/node_modules/@anthropic-ai/claude-code/bin/claude",
                                                          "text":"#!/bin/sh\necho '2.1.3 (Claude Code)'\n","mode":493}]},
            {"tool":"msiexec.exe","create":[{"path":"{dir}/node-22","text":""}]}]})");
        auto install = std::make_shared<agents::AgentInstallEnv>();
        install->launch.is_elevated = [this]() -> Result<bool> { return elevated; };
        install->launch.launcher = [this](const fs::path&, const std::vector<std::string>& args) {
            return scripted_worker(args);
        };
        install->launch.hello_limit = 15s;
        install->network.ca_bundle_pem = sites.pki().ca_cert_pem;
        install->network.system_proxy_allowed = false;
        install->claude.tools = machine.tool_host();
        install->claude.registry = "https://registry.example";
        install->codex_host = [this] {
            codex::CodexInstallHost h;
            h.setup = machine.setup(elevated, {sites.mirror()});
            return h;
        };
        ToolCommandEnv env{install, {}};
        env.clients.gemini.tools = machine.tool_host();
        start(std::move(env));
    }

    // A worker in bash: it greets over loopback as the elevated worker of
    // this home, keeps the request line in a file and answers with one line.
    std::expected<int, platform::LaunchFailure> scripted_worker(const std::vector<std::string>& args) {
        ++workers_started;
        platform::ChildCommand c;
        c.program = "/bin/bash";
        c.arguments = {"-c",
                       R"(exec 3<>"/dev/tcp/127.0.0.1/$3" || exit 1
printf '{"nonce":"%s","home":"%s","elevated":true}\n' "$4" "$HOME" >&3
IFS= read -r request <&3
printf '%s' "$request" > "$REQUEST_FILE"
printf '%s\n' "$ANSWER" >&3
cat <&3 > /dev/null)",
                       "worker"};
        c.arguments.insert(c.arguments.end(), args.begin(), args.end());
        c.set_env("HOME", machine.home().string());
        c.set_env("REQUEST_FILE", (machine.root() / "request.json").string());
        c.set_env("ANSWER", worker_answer);
        auto pid = platform::start_process(c);
        if (!pid) return std::unexpected(platform::LaunchFailure{platform::LaunchFailure::Kind::other, pid.error().message()});
        return *pid;
    }

    // The position of the first call of `tool` whose arguments hold `text`; the calls' count when none does.
    // The folder it ran in, which follows the arguments, is not searched: a checkout's path may hold the text.
    std::size_t call_index(const std::string& tool, const std::string& text) const {
        const auto calls = machine.tools().calls();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string_view line = calls[i];
            const std::string_view args = line.substr(0, line.find(",\"cwd\":"));
            if (args.find("\"tool\":\"" + tool + "\"") != std::string_view::npos && args.find(text) != std::string_view::npos)
                return i;
        }
        return calls.size();
    }
};

}  // namespace

TEST_F(NodeFirstInstalls, GeminiWithNode21GetsNodeFromTheMirrorFirst) {
    auto events = core->events.subscribe();
    auto got = call("additional_client_install", R"({"tool":"gemini"})");
    ASSERT_TRUE(got.ok) << json::compact_text(got.result());
    EXPECT_TRUE(got.result()["installed"].as_bool());
    EXPECT_EQ(got.result()["path"].as_str(), (bin_dir() / "gemini").string());
    EXPECT_EQ(got.result()["version"].as_str(), "0.9.0");
    // The package came from the mirror and its installer ran before npm did.
    EXPECT_EQ(progress_stages(events), (std::vector<std::string>{"node-lts", "verified", "node-installed"}));
    EXPECT_EQ(machine.tools().calls_of("msiexec.exe").size(), 1u);
    // npm is asked only once Node.js is new enough.
    EXPECT_LT(call_index("msiexec.exe", "/qn"), call_index("npm", "--version"));
    EXPECT_LT(call_index("msiexec.exe", "/qn"), call_index("npm", "@google/gemini-cli"));
    // The tools folder joined the user's Path.
    EXPECT_EQ(clients::load_manifest().value().path_entries, std::vector<std::string>{bin_dir().string()});
}

TEST_F(NodeFirstInstalls, GeminiWithNode22AndNpmGoesStraightToThePackage) {
    kavex::test::write_file(machine.tools().dir() / "node-22", "");
    auto events = core->events.subscribe();
    auto got = call("additional_client_install", R"({"tool":"gemini"})");
    ASSERT_TRUE(got.ok) << json::compact_text(got.result());
    EXPECT_EQ(got.result()["version"].as_str(), "0.9.0");
    EXPECT_TRUE(progress_stages(events).empty());
    EXPECT_TRUE(machine.tools().calls_of("msiexec.exe").empty());
    EXPECT_EQ(sites.server().request_count(), 0u);

    // Not elevated, Node.js 21 goes to the elevated worker; one that leaves
    // the installer to the user stops the Gemini CLI install.
    fs::remove(machine.tools().dir() / "node-22");
    fs::remove(bin_dir() / "gemini");
    elevated = false;
    worker_answer = R"({"NodeFinished":{"Ok":{"ok":true,"status":"handed-over","detail":"请在打开的安装程序中完成 Node.js 安装。",)"
                    R"("recheck_now":false,"node_path":null,"manual_handoff":true}}})";
    auto refused = call("additional_client_install", R"({"tool":"gemini"})");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.result()["code"].as_str(), "NODE_INSTALL_REQUIRED");
    EXPECT_EQ(refused.result()["message"].as_str(), "请完成 Node.js 安装后重试。");
    EXPECT_EQ(workers_started, 1);
    EXPECT_FALSE(fs::exists(bin_dir() / "gemini"));
}

TEST_F(NodeFirstInstalls, ClaudeCodeWithNode21GetsNodeFromTheMirrorFirst) {
    auto events = core->events.subscribe();
    const auto before = agents::agent_detection_cache().generation.load();
    auto got = call("install_claude", "{}");
    ASSERT_TRUE(got.ok) << json::compact_text(got.result());
    EXPECT_EQ(got.result()["path"].as_str(), (bin_dir() / "claude").string());
    EXPECT_EQ(progress_stages(events), (std::vector<std::string>{"checking", "node-install", "node-lts", "verified",
                                                                 "node-installed", "npm-install-npmjs", "verified"}));
    EXPECT_LT(call_index("msiexec.exe", "/qn"), call_index("npm", "@anthropic-ai/claude-code"));
    EXPECT_EQ(workers_started, 0);
    EXPECT_EQ(agents::agent_detection_cache().generation.load(), before + 2);
}

TEST_F(NodeFirstInstalls, ANodeInstallLeftToTheUserStopsClaudeCodeWithTheWorkersWords) {
    elevated = false;
    worker_answer = R"({"NodeFinished":{"Ok":{"ok":true,"status":"handed-over","detail":"请在打开的安装程序中完成 Node.js 安装。",)"
                    R"("recheck_now":false,"node_path":null,"manual_handoff":true}}})";
    auto events = core->events.subscribe();
    const auto before = agents::agent_detection_cache().generation.load();
    auto got = call("install_claude", "{}");
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.result()["code"].as_str(), "NODE_INSTALL_REQUIRED");
    EXPECT_EQ(got.result()["message"].as_str(), "请在打开的安装程序中完成 Node.js 安装。");
    EXPECT_EQ(progress_stages(events), (std::vector<std::string>{"checking", "node-install"}));
    EXPECT_EQ(workers_started, 1);
    // The worker was asked for Node.js only, and Claude Code was not installed.
    const std::string request = kavex::test::read_file(machine.root() / "request.json").value_or("");
    EXPECT_NE(request.find(R"("pinned":"","node_only":true)"), std::string::npos) << request;
    EXPECT_EQ(call_index("npm", "install"), machine.tools().calls().size());
    EXPECT_EQ(agents::agent_detection_cache().generation.load(), before + 2);
}
