/*
 * Gives tests of the tool commands a loaded App, a dispatcher and a temp machine whose folders the
 * environment points to. A test first plants the files it wants, then calls `start`, then changes
 * settings or connects a client, and sends commands by name. Commands run on the runtime's threads
 * while the test waits on a future. Launches end up in a list instead of starting a program, so a
 * test can check what would have been run.
 */
#pragma once
// A loaded App on a temp home with fake tools first on PATH, and the
// dispatcher over the tool commands given a test's environment: the launches
// it starts are recorded, not run.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "app/app.hpp"
#include "commands/shell_commands.hpp"
#include "commands/tool_commands.hpp"
#include "core/paths.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "agents/tool_config.hpp"
#include "install/tests/install_test_support.hpp"
#include "settings/settings_file.hpp"

namespace kavex::commands::test {

class ToolCommandsHarness : public ::testing::Test {
protected:
    // Has to come before the environment members, which take their paths from it when they are
    // built.
    install_test::InstallMachine machine;
    install_test::ScopedEnv data{"KAVEX_DATA_DIR", (machine.root() / "data").string()};
    install_test::ScopedEnv config{"XDG_CONFIG_HOME", (machine.root() / "config").string()};
    install_test::ScopedEnv vault{"KAVEX_VAULT_FILE", std::nullopt};
    install_test::ScopedEnv codex_home_env{"CODEX_HOME", (machine.home() / ".codex").string()};
    install_test::ScopedEnv claude_env{"CLAUDE_CONFIG_DIR", (machine.home() / ".claude").string()};
    install_test::ScopedEnv gemini_env{"GEMINI_CLI_HOME", std::nullopt};
    async::Runtime runtime{2, 8};
    // Filled by the launch callback in the order of the launches.
    std::vector<platform::ChildCommand> started;
    std::shared_ptr<app::App> core;
    std::unique_ptr<Dispatcher> dispatcher;

    // Loads the App and the dispatcher; the environment's launches are recorded.
    void start(ToolCommandEnv env) {
        app::LoadEnv load;
        load.open_vault = [](const std::filesystem::path& d) { return open_vault(nullptr, d); };
        core = app::App::load(load).value();
        // These two settings replace whatever the test put in `env.launch`; its other fields pass
        // through unchanged.
        env.launch.tools = machine.tool_host();
        env.launch.start = [this](const platform::ChildCommand& c) {
            started.push_back(c);
            // An empty error code means success, so the command carries on as if the program had
            // started.
            return std::error_code();
        };
        CommandBodies bodies = built_command_bodies();
        add_tool_commands(bodies, std::move(env));
        dispatcher = std::make_unique<Dispatcher>(runtime, register_managed_states(core, nullptr), std::move(bodies),
                                                  built_record_checks());
    }
    void TearDown() override {
        // The dispatcher goes first, then the App's events are closed, and the runtime is shut
        // down last. `core` is null if the test did not call `start`.
        dispatcher.reset();
        if (core) core->events.close();
        runtime.shutdown();
    }
    void edit_settings(const std::function<void(settings::Settings&)>& change) {
        // The lambda captures nothing and takes the App and the change as parameters, because a
        // coroutine keeps its parameters but not the closure it was called on. The change and the
        // save happen under one hold of the settings' write access. Needs `start` first.
        runtime.block_on([](app::App& a, std::function<void(settings::Settings&)> f) -> async::Task<void> {
            auto s = co_await a.settings.write();
            f(*s);
            EXPECT_TRUE(settings::save_settings(*s));
        }(*core, change));
    }
    static void plant(const std::filesystem::path& p, std::string_view text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    // A binding to https://relay.example with an imported key, applied and
    // verified, whose files held `fingerprint` when it was written.
    static settings::AppliedBinding verified_binding(std::string vault_handle, std::string model,
                                                     std::string fingerprint) {
        settings::AppliedBinding b;
        b.credential_ref.source = "external";
        b.vault_handle = std::move(vault_handle);
        b.model = std::move(model);
        b.relay_base_url = "https://relay.example";
        b.applied_at = "2026-01-01T00:00:00Z";
        b.verified_at = "2026-01-01T00:00:01Z";
        b.verification = "passed";
        b.configuration_fingerprint = std::move(fingerprint);
        return b;
    }
    // Claude Code bound and verified, its files as the binding left them.
    void connect_claude() {
        plant(claude_config_dir() / "settings.json",
              R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example","ANTHROPIC_AUTH_TOKEN":"sk-claude-token-0123456789"}})");
        // Taken after the file is planted, since it describes the files as they are now. A test
        // that edits them later makes the stored fingerprint differ from the current one.
        const std::string fingerprint = agents::current_connection_fingerprint("claude").value();
        edit_settings([&](settings::Settings& s) {
            // The settings know this client as "claude_code", while the fingerprint is asked for
            // under "claude".
            s.agents["claude_code"] =
                settings::AgentState{verified_binding("selected-credential-test", "claude-sonnet-4-5", fingerprint), true};
        });
    }
    // Codex bound and verified, its config.toml (given back) and auth.json as the binding left them.
    std::string connect_codex() {
        const std::string config = "model_provider = \"kavex\"\nmodel = \"gpt-5\"\n\n[model_providers.kavex]\n"
                                   "name = \"kavex\"\nbase_url = \"https://relay.example/v1\"\nwire_api = \"responses\"\n"
                                   "experimental_bearer_token = \"sk-codex-token-0123456789\"\n";
        plant(codex_home() / "config.toml", config);
        plant(codex_home() / "auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-codex-key-0123456789"})");
        const std::string fingerprint = agents::current_connection_fingerprint("codex").value();
        edit_settings([&](settings::Settings& s) {
            settings::AppliedBinding b = verified_binding("selected-credential-codex", "gpt-5", fingerprint);
            // The same id as `model_provider` and the provider table in the config above; change
            // them together.
            b.codex_provider_id = "kavex";
            s.agents["codex"] = settings::AgentState{b, true};
        });
        return config;
    }
    // Hands a call to the dispatcher and returns without waiting for its answer.
    std::future<shell::InvokeOutcome> start_call(std::string name, std::string_view args) {
        // Shared, because the reply may come after this function has returned and the callback
        // must still own the promise.
        auto answer = std::make_shared<std::promise<shell::InvokeOutcome>>();
        auto future = answer->get_future();
        // The arguments must be valid JSON, as the parse result is unwrapped without a check.
        dispatcher->handler()(shell::InvokeRequest{std::move(name), json::parse_json_value(args).value()},
                              shell::Reply([answer](shell::InvokeOutcome o) { answer->set_value(std::move(o)); }));
        return future;
    }
    shell::InvokeOutcome call(std::string name, std::string_view args) {
        // Blocks until the reply comes, so call it from the test's thread and not from a task on
        // the runtime.
        return start_call(std::move(name), args).get();
    }
};

}  // namespace kavex::commands::test
