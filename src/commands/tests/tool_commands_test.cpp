// The install and launch commands through the dispatcher, on a loaded App
// with fake node and npm: Claude Code installed with its progress as events,
// then started in a (recorded) terminal; a wrong agent refused at once.
#include "commands/tool_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/app.hpp"
#include "commands/shell_commands.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "install/tests/install_test_support.hpp"

using namespace kavex;
using namespace kavex::commands;
using namespace kavex::install_test;
namespace fs = std::filesystem;

namespace {

class ToolCommands : public ::testing::Test {
protected:
    InstallMachine machine;
    ScopedEnv data{"KAVEX_DATA_DIR", (machine.root() / "data").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (machine.root() / "config").string()};
    ScopedEnv vault{"KAVEX_VAULT_FILE", std::nullopt};
    async::Runtime runtime{2, 4};
    std::vector<platform::ChildCommand> started;
    std::shared_ptr<app::App> core;
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override {
        for (const char* tool : {"node", "npm"}) machine.tools().plant(tool);
        machine.tools().set_table(R"({"rules":[
            {"tool":"node","match":["--version"],"stdout":"v22.3.0\n"},
            {"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},
            {"tool":"npm","match":["install"],"create":[{"path":"{prefix}/node_modules/@anthropic-ai/claude-code/bin/claude",
                                                          "text":"#!/bin/sh\necho '2.1.3 (Claude Code)'\n","mode":493}]}]})");
        app::LoadEnv env;
        env.open_vault = [](const fs::path& d) { return open_vault(nullptr, d); };
        core = app::App::load(env).value();

        auto install = std::make_shared<agents::AgentInstallEnv>();
        install->claude.tools = machine.tool_host();
        install->claude.registry = "https://registry.example";
        ToolCommandEnv commands_env{install, {}};
        commands_env.launch.tools = machine.tool_host();
        commands_env.launch.start = [this](const platform::ChildCommand& c) {
            started.push_back(c);
            return std::error_code();
        };
        CommandBodies bodies = built_command_bodies();
        add_tool_commands(bodies, std::move(commands_env));
        dispatcher = std::make_unique<Dispatcher>(runtime, register_managed_states(core, nullptr), std::move(bodies),
                                                  built_record_checks());
    }
    void TearDown() override {
        dispatcher.reset();
        core->events.close();
        runtime.shutdown();
    }
    shell::InvokeOutcome call(std::string name, std::string_view args) {
        std::promise<shell::InvokeOutcome> answer;
        auto future = answer.get_future();
        dispatcher->handler()(shell::InvokeRequest{std::move(name), json::parse_json_value(args).value()},
                              shell::Reply([&answer](shell::InvokeOutcome o) { answer.set_value(std::move(o)); }));
        return future.get();
    }
};

}  // namespace

TEST_F(ToolCommands, ClaudeCodeIsInstalledWithItsProgressThenStarted) {
    auto events = core->events.subscribe();
    auto installed = call("install_claude", "{}");
    ASSERT_TRUE(installed.ok) << json::compact_text(installed.result());
    EXPECT_EQ(installed.result()["path"].as_str(), (bin_dir() / "claude").string());
    EXPECT_EQ(installed.result()["version"].as_str(), "2.1.3");
    EXPECT_EQ(installed.result()["source"].as_str(), "https://registry.example");
    EXPECT_EQ(installed.result().get("desktop"), nullptr);
    std::vector<std::string> stages;
    while (auto got = events.try_recv())
        if (auto* e = std::get_if<app::AppEvent>(&*got))
            if (auto* p = std::get_if<app::InstallProgress>(e)) stages.push_back(p->stage);
    EXPECT_EQ(stages, (std::vector<std::string>{"checking", "npm-install-npmjs", "verified"}));
    // The placed program is recorded and the tools folder is on the user's Path.
    auto manifest = clients::load_manifest().value();
    EXPECT_EQ(manifest.binaries, std::vector<std::string>{(bin_dir() / "claude").string()});
    EXPECT_EQ(manifest.path_entries, std::vector<std::string>{bin_dir().string()});

    // A second install finds it in place.
    auto again = call("install_claude", "{}");
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.result()["source"].as_str(), "existing installation");

    auto launched = call("launch_agent", R"({"agent":"claude"})");
    ASSERT_TRUE(launched.ok) << json::compact_text(launched.result());
    EXPECT_TRUE(launched.result().is_null());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].environment.at("KAVEX_LAUNCH_EXECUTABLE"), (bin_dir() / "claude").string());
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
