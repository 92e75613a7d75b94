#pragma once
// The commands as the pages send them, for a user signed in to the fake
// platform with one key (id 7) that two relay lines over TLS on "localhost"
// accept, the App loaded on a temp root with the user's session stored, and
// the agent and transition commands behind the dispatcher. A test's own
// set-up (its client homes, what it puts on PATH) comes between the
// constructor and start().

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "../../agents/tests/binding_harness.hpp"
#include "commands/agent_commands.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/repair_commands.hpp"
#include "commands/shell_commands.hpp"
#include "commands/tests/dispatch_call.hpp"
#include "commands/transition_commands.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/pki.hpp"
#include "shell/app_handle.hpp"
#include "shell/fake_host.hpp"

namespace kavex::commands::test {

class SignedInCommands : public ::testing::Test {
protected:
    struct Setup {
        std::string root_prefix;  // the temp root is this and a random number
        std::string access_token;
        std::string platform_key;  // the user's key 7, which both lines accept
    };

    explicit SignedInCommands(const Setup& setup)
        : root_(std::filesystem::temp_directory_path() / (setup.root_prefix + std::to_string(std::random_device{}()))),
          access_token_(setup.access_token),
          pki_(fakes::make_test_pki({"localhost"}, {"127.0.0.1"})),
          main_(fakes::ScriptedServer::Options{true, pki_}),
          backup_(fakes::ScriptedServer::Options{true, pki_}) {
        agents::bindingtest::point_env_at(root_);
        platform_.sign_in(access_token_, "user-1");
        fakes::FakeUserKey key;
        key.id = 7;
        key.secret = setup.platform_key;
        key.name = "工作密钥";
        platform_.edit_account("user-1", [&](fakes::FakeAccount& a) { a.user_keys.push_back(key); });
        for (auto* relay : {&main_, &backup_}) relay->accept_key(setup.platform_key);
    }
    ~SignedInCommands() override {
        stop();
        if (path_before_) ::setenv("PATH", path_before_->c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Programs in `folder` are found before any other of their name.
    void put_first_on_path(const std::filesystem::path& folder) {
        const char* path = std::getenv("PATH");
        if (!path_before_) path_before_ = path ? path : "";
        ::setenv("PATH", folder.string().append(":").append(*path_before_).c_str(), 1);
    }

    // Loads the App against the lines and starts the dispatcher; the
    // transition commands reach the platform with the user's token.
    void start(TransitionCommandEnv transition) {
        relays_ = {main_.server().port(), backup_.server().port(), pki_.ca_cert_pem, platform_.origin(), "localhost",
                   "localhost"};
        app_ = agents::bindingtest::load_app(runtime_, relays_);
        EXPECT_TRUE(app_);
        if (!app_) return;
        EXPECT_TRUE(agents::bindingtest::store_session(*app_->vault, "user-1"));
        const AccessTokens tokens = [token = access_token_](std::shared_ptr<app::App>) -> account::AccessTokenSource {
            return [token]() -> async::Task<Result<SecretString>> { co_return SecretString(token); };
        };
        CommandBodies bodies = built_command_bodies();
        add_agent_commands(bodies, tokens);
        // The repairs of Codex's store see the same processes as the transition.
        add_legacy_repair_commands(bodies, RepairCommandEnv{transition.codex_home, transition.processes});
        transition.tokens = tokens;
        add_transition_commands(bodies, std::move(transition));
        handle_.host = &host_;
        dispatcher_.emplace(runtime_, register_managed_states(app_, &handle_), std::move(bodies), built_record_checks());
    }

    // Waits for the tray rebuild the last provider command started, stops
    // the runtime and lets the App go. The fixture's end does it too, but a
    // test's own members go first: a test whose members the running tasks
    // may use calls it in its own destructor.
    void stop() {
        if (dispatcher_) wait_for_tray_rebuild(runtime_, *dispatcher_);
        runtime_.shutdown();
        dispatcher_.reset();
        app_.reset();
    }

    shell::InvokeOutcome call(std::string name, const std::string& args) {
        return dispatch_call(*dispatcher_, std::move(name), args);
    }
    json::Value ok(std::string name, const std::string& args) { return dispatch_ok(*dispatcher_, std::move(name), args); }

    std::string issuer() {
        return runtime_.block_on([](app::App& a) -> async::Task<std::string> {
            auto s = co_await a.settings.read();
            co_return s->issuer;
        }(*app_));
    }

    // Previews and applies the platform binding of one tool with the user's
    // key, as the setup workflow does.
    void bind_to_platform(const std::string& tool) {
        json::Object credential{{"source", json::Value("user")},
                                {"issuer", json::Value(issuer())},
                                {"subject", json::Value("user-1")},
                                {"id", json::Value(7)}};
        json::Object req{{"target_tools", json::Value(json::Array{json::Value(tool)})},
                         {"credential_ref", json::Value(std::move(credential))},
                         {"model", json::Value(tool == "codex" ? "gpt-5.1" : "claude-opus")},
                         {"codex_cli_only", json::Value(true)}};
        json::Object args{{"req", json::Value(std::move(req))}};
        json::Value preview = ok("preview_agent_config", json::compact_text(json::Value(std::move(args))));
        json::Object apply{{"previewId", preview["preview_id"]}};
        json::Value applied = ok("apply_agent_config", json::compact_text(json::Value(std::move(apply))));
        const json::Array* targets = applied["targets"].if_array();
        ASSERT_TRUE(targets && targets->size() == 1) << json::compact_text(applied);
        ASSERT_EQ((*targets)[0]["status"].as_str(), "success") << json::compact_text(applied);
    }

    std::filesystem::path root_;
    std::string access_token_;
    std::optional<std::string> path_before_;
    fakes::TestPki pki_;
    fakes::FakePlatform platform_;
    fakes::FakeRelay main_;
    fakes::FakeRelay backup_;
    agents::bindingtest::RelayEndpoints relays_;
    async::Runtime runtime_{2, 4};
    std::shared_ptr<app::App> app_;
    shell::FakeHost host_{shell::HostCallbacks{}};
    shell::AppHandle handle_;
    std::optional<Dispatcher> dispatcher_;
};

}  // namespace kavex::commands::test
