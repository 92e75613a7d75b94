// The diagnostics view's commands through the dispatcher over a loaded App:
// the Codex connection check against the provider fake, the support report,
// and its export through every answer the save dialog can give.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/app.hpp"
#include "commands/diagnose_commands.hpp"
#include "commands/shell_commands.hpp"
#include "core/build_version.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "diagnose/user_environment.hpp"
#include "fakes/provider_tls.hpp"
#include "install/tests/install_test_support.hpp"
#include "shell/app_handle.hpp"
#include "support/text_files.hpp"

namespace kavex::commands {
namespace {

namespace fs = std::filesystem;
using kavex::test::ScopedEnv;
using Mode = fakes::ProviderTlsFake::Mode;

class DiagnoseCommands : public ::testing::Test {
protected:
    install_test::InstallMachine machine;
    ScopedEnv data{"KAVEX_DATA_DIR", (machine.root() / "data").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (machine.root() / "config").string()};
    ScopedEnv vault{"KAVEX_VAULT_FILE", std::nullopt};
    ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
    ScopedEnv ca{"CODEX_CA_CERTIFICATE", std::nullopt};
    ScopedEnv ssl{"SSL_CERT_FILE", std::nullopt};
    ScopedEnv proxy{"HTTPS_PROXY", std::nullopt};
    ScopedEnv all_proxy{"ALL_PROXY", std::nullopt};
    fakes::ProviderTlsFake provider;
    async::Runtime runtime{2, 4};
    shell::AppHandle handle;
    std::vector<shell::SaveDialogRequest> dialogs;
    std::optional<shell::SaveDialogAnswer> answer;  // none: the dialog goes away unanswered
    std::shared_ptr<app::App> core;
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override {
        kavex::test::write_text(machine.root() / "roots.pem", provider.root().cert_pem);
        handle.facilities.save_dialog = [this](shell::SaveDialogRequest request,
                                               std::function<void(shell::SaveDialogAnswer)> reply) {
            dialogs.push_back(request);
            if (answer) reply(*answer);
        };
        app::LoadEnv load;
        load.open_vault = [](const fs::path& d) { return open_vault(nullptr, d); };
        core = app::App::load(load).value();
        CommandBodies bodies = built_command_bodies();
        DiagnoseCommandEnv env;
        env.tls.roots.file = machine.root() / "roots.pem";
        env.chain.roots.file = env.tls.roots.file;
        env.view.tools = machine.tool_host();
        env.processes = [] { return std::vector<platform::ProcessEntry>{}; };
        add_diagnose_commands(bodies, std::move(env));
        dispatcher = std::make_unique<Dispatcher>(runtime, register_managed_states(core, &handle), std::move(bodies),
                                                  built_record_checks());
    }
    void TearDown() override {
        dispatcher.reset();
        core->events.close();
        runtime.shutdown();
    }
    shell::InvokeOutcome call(std::string name) {
        std::promise<shell::InvokeOutcome> done;
        auto future = done.get_future();
        dispatcher->handler()(shell::InvokeRequest{std::move(name), json::Value::object()},
                              shell::Reply([&done](shell::InvokeOutcome o) { done.set_value(std::move(o)); }));
        return future.get();
    }
};

TEST_F(DiagnoseCommands, ConnectionCheckShowsFactsAndVerdictsButNoSecret) {
    auto nowhere = call("codex_connection_check");
    ASSERT_TRUE(nowhere.ok);
    // Codex never ran: its folder is not there yet, and the next step is that run.
    EXPECT_EQ(nowhere.result()["error"]["message"].as_str(),
              diagnose::codex_home_missing_text(fs::path(machine.home()) / ".codex"));
    EXPECT_EQ(nowhere.result()["error"]["params"]["reason"].as_str(), "codex_home_missing");
    kavex::test::write_text(machine.home() / ".codex", "a file where the folder goes");
    auto file = call("codex_connection_check");
    EXPECT_EQ(file.result()["error"]["message"].as_str(), "无法定位有效的 CODEX_HOME 目录，请检查当前用户环境配置。");
    EXPECT_EQ(file.result()["error"]["params"]["reason"].as_str(), "codex_home_invalid");
    fs::remove(machine.home() / ".codex");
    fs::create_directories(machine.home() / ".codex");
    auto skipped = call("codex_connection_check");
    ASSERT_TRUE(skipped.ok);
    EXPECT_TRUE(skipped.result()["skipped"].as_bool());
    EXPECT_EQ(skipped.result()["error"]["params"]["reason"].as_str(), "official_endpoint_unavailable");

    kavex::test::write_text(machine.home() / ".codex" / "config.toml",
                            "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"" +
                                provider.origin(Mode::full) +
                                "/v1?api-key=query-secret-value\"\nexperimental_bearer_token = \"sk-check-0123456789\"\n"
                                "http_headers = { \"X-Tenant\" = \"tenant-header-value\" }\n");
    auto checked = call("codex_connection_check");
    ASSERT_TRUE(checked.ok) << json::compact_text(checked.result());
    const auto& r = checked.result();
    EXPECT_FALSE(r["skipped"].as_bool());
    EXPECT_TRUE(r["error"].is_null()) << json::compact_text(r["error"]);
    EXPECT_EQ(r["provider_id"].as_str(), "relay");
    EXPECT_EQ(r["endpoint"].as_str(), provider.origin(Mode::full) + "/v1/responses");
    EXPECT_EQ(r["credential_source"].as_str(), "experimental_bearer_token");
    EXPECT_EQ(json::compact_text(r["header_names"]), R"(["x-tenant","authorization"])");
    EXPECT_EQ(json::compact_text(r["query_names"]), R"(["api-key"])");
    EXPECT_EQ(r["connection"]["code"].as_str(), "verified");
    EXPECT_EQ(r["connection"]["tls_status"].as_str(), "valid");
    EXPECT_EQ(r["connection"]["wss_status"].as_str(), "verified");
    EXPECT_TRUE(r["recovery_home_matches"].as_bool());
    const std::string text = json::compact_text(r);
    for (const char* secret : {"sk-check-0123456789", "query-secret-value", "tenant-header-value"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(DiagnoseCommands, SupportReportIsTheRedactedStateOfNow) {
    auto report = call("support_report");
    ASSERT_TRUE(report.ok) << json::compact_text(report.result());
    auto parsed = json::parse_json_value(report.result().as_str()).value();
    EXPECT_EQ(parsed["app_version"].as_str(), kBuildVersion);
    EXPECT_EQ(parsed["vault_backend"].as_str(), "file");
    EXPECT_TRUE(parsed["agents"].is_object());
    EXPECT_TRUE(parsed["codex_processes"].if_array()->empty());
}

TEST_F(DiagnoseCommands, ExportGoesThroughTheSaveDialog) {
    const fs::path target = machine.root() / "out" / "report.txt";
    fs::create_directories(target.parent_path());
    kavex::test::write_text(target, "old");
    fs::create_directories(machine.root() / "out" / "folder");
    fs::create_symlink(target, machine.root() / "out" / "link.txt");
    using Kind = shell::SaveDialogAnswer::Kind;
    struct Case {
        std::optional<shell::SaveDialogAnswer> answer;
        const char* code;  // null: saved
        const char* message;
    } cases[] = {
        {shell::SaveDialogAnswer{Kind::Chosen, target}, nullptr, nullptr},
        {shell::SaveDialogAnswer{Kind::Cancelled, {}}, nullptr, nullptr},
        {std::nullopt, "IO", "保存对话框已关闭"},
        {shell::SaveDialogAnswer{Kind::NotAFile, {}}, "IO", "无法使用所选保存位置"},
        {shell::SaveDialogAnswer{Kind::Chosen, machine.root() / "out" / "folder"}, "CONFIG_AMBIGUOUS", "保存目标不是普通文件"},
        {shell::SaveDialogAnswer{Kind::Chosen, machine.root() / "out" / "link.txt"}, "CONFIG_AMBIGUOUS", "保存目标不是普通文件"},
    };
    for (const auto& c : cases) {
        answer = c.answer;
        const auto before = kavex::test::read_text(target);
        auto saved = call("export_support_report");
        if (c.code) {
            ASSERT_FALSE(saved.ok) << c.message;
            EXPECT_EQ(saved.result()["code"].as_str(), c.code);
            EXPECT_EQ(saved.result()["message"].as_str(), c.message);
            EXPECT_EQ(kavex::test::read_text(target), before);
        } else if (c.answer->kind == Kind::Cancelled) {
            ASSERT_TRUE(saved.ok);
            EXPECT_TRUE(saved.result().is_null());
            EXPECT_EQ(kavex::test::read_text(target), before);
        } else {
            ASSERT_TRUE(saved.ok) << json::compact_text(saved.result());
            EXPECT_EQ(saved.result().as_str(), target.string());
            auto written = json::parse_json_value(kavex::test::read_text(target).value());
            ASSERT_TRUE(written);
            EXPECT_TRUE((*written)["configuration_contents"].is_string());
        }
    }
    ASSERT_FALSE(dialogs.empty());
    EXPECT_EQ(dialogs[0].title, "导出脱敏诊断报告");
    EXPECT_EQ(dialogs[0].default_name, "Kavex-diagnostics.txt");
    EXPECT_EQ(dialogs[0].filter_name, "文本报告");
    EXPECT_EQ(dialogs[0].extensions, std::vector<std::string>{"txt"});
}

}  // namespace
}  // namespace kavex::commands
