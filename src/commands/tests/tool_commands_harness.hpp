#pragma once
// A loaded App on a temp home with fake tools first on PATH, and the
// dispatcher over the tool commands given a test's environment: the launches
// it starts are recorded, not run.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "app/app.hpp"
#include "commands/shell_commands.hpp"
#include "commands/tool_commands.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "install/tests/install_test_support.hpp"

namespace kavex::commands::test {

class ToolCommandsHarness : public ::testing::Test {
protected:
    install_test::InstallMachine machine;
    install_test::ScopedEnv data{"KAVEX_DATA_DIR", (machine.root() / "data").string()};
    install_test::ScopedEnv config{"XDG_CONFIG_HOME", (machine.root() / "config").string()};
    install_test::ScopedEnv vault{"KAVEX_VAULT_FILE", std::nullopt};
    install_test::ScopedEnv codex_home_env{"CODEX_HOME", (machine.home() / ".codex").string()};
    install_test::ScopedEnv claude_env{"CLAUDE_CONFIG_DIR", (machine.home() / ".claude").string()};
    install_test::ScopedEnv gemini_env{"GEMINI_CLI_HOME", std::nullopt};
    async::Runtime runtime{2, 8};
    std::vector<platform::ChildCommand> started;
    std::shared_ptr<app::App> core;
    std::unique_ptr<Dispatcher> dispatcher;

    // Loads the App and the dispatcher; the environment's launches are recorded.
    void start(ToolCommandEnv env) {
        app::LoadEnv load;
        load.open_vault = [](const std::filesystem::path& d) { return open_vault(nullptr, d); };
        core = app::App::load(load).value();
        env.launch.tools = machine.tool_host();
        env.launch.start = [this](const platform::ChildCommand& c) {
            started.push_back(c);
            return std::error_code();
        };
        CommandBodies bodies = built_command_bodies();
        add_tool_commands(bodies, std::move(env));
        dispatcher = std::make_unique<Dispatcher>(runtime, register_managed_states(core, nullptr), std::move(bodies),
                                                  built_record_checks());
    }
    void TearDown() override {
        dispatcher.reset();
        if (core) core->events.close();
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

}  // namespace kavex::commands::test
