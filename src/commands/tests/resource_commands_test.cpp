// The MCP, prompt and project commands through the dispatcher on the real
// command table, their libraries found through the environment of a temp
// machine; and one road through the loopback host, as a page would call them.

#include "commands/resource_commands.hpp"
#include "dispatch_call.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "../../core/tests/temp_dir.hpp"
#include "../../shell/tests/fixture_assets.hpp"
#include "commands/dialog_wait.hpp"
#include "commands/shell_commands.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/vault.hpp"
#include "settings/settings_file.hpp"
#include "shell/app_handle.hpp"
#include "shell/fake_host.hpp"
#include "shell/loopback_host.hpp"
#include "support/loopback_request.hpp"

using namespace kavex;
using namespace kavex::commands;
using kavex::commands::test::message_of;
namespace fs = std::filesystem;

namespace {

// Element i of the list under the key.
const json::Value& nth(const json::Value& v, std::string_view key, std::size_t i) { return *v[key].at(i); }

constexpr std::string_view kClaudeState = "{\n  \"numStartups\": 3,\n  \"userID\": \"u\"\n}\n";

class ResourceCommands : public ::testing::Test {
protected:
    void SetUp() override {
        kavex::test::write_file(claude_json(), kClaudeState);
        ASSERT_TRUE(settings::save_settings(settings::default_settings_from_site()));
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        core_ = app::App::load(env).value();
        handle_.host = &host_;
        handle_.facilities.folder_dialog = [this](std::string title, DialogAnswerFn answer) {
            titles_.push_back(title);
            if (!drop_dialog_) answer(dialog_answer_);
        };
        dispatcher_.emplace(runtime_, register_managed_states(core_, &handle_), built_command_bodies(),
                            built_record_checks());
    }
    void TearDown() override {
        kavex::commands::test::wait_for_tray_rebuild(runtime_, *dispatcher_);
        runtime_.shutdown();
        dispatcher_.reset();
        core_.reset();
    }

    shell::InvokeOutcome call(std::string name, std::string_view args) {
        return kavex::commands::test::dispatch_call(*dispatcher_, std::move(name), args);
    }
    json::Value ok(std::string name, std::string_view args) {
        return kavex::commands::test::dispatch_ok(*dispatcher_, std::move(name), args);
    }
    [[nodiscard]] fs::path home() const { return dir_ / "home"; }
    [[nodiscard]] fs::path claude_json() const { return dir_ / "claude" / ".claude.json"; }

    kavex::test::TempDir dir_;
    kavex::test::ScopedEnv home_env_{"HOME", (dir_ / "home").string()};
    kavex::test::ScopedEnv data_env_{"KAVEX_DATA_DIR", (dir_ / "data").string()};
    kavex::test::ScopedEnv vault_env_{"KAVEX_VAULT_FILE", (dir_ / "vault.json").string()};
    kavex::test::ScopedEnv codex_env_{"CODEX_HOME", (dir_ / "home" / ".codex").string()};
    kavex::test::ScopedEnv claude_env_{"CLAUDE_CONFIG_DIR", (dir_ / "claude").string()};
    kavex::test::ScopedEnv gemini_env_{"GEMINI_CLI_HOME", (dir_ / "home").string()};
    kavex::test::ScopedEnv config_env_{"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()};
    kavex::test::ScopedEnv opencode_env_{"OPENCODE_CONFIG", std::nullopt};
    std::shared_ptr<app::App> core_;
    shell::FakeHost host_{shell::HostCallbacks{}};
    shell::AppHandle handle_;
    async::Runtime runtime_{2, 2};
    std::optional<Dispatcher> dispatcher_;
    std::vector<std::string> titles_;
    shell::SaveDialogAnswer dialog_answer_;
    bool drop_dialog_ = false;
};

}  // namespace

TEST_F(ResourceCommands, McpServersFromSaveToRemoval) {
    EXPECT_EQ(json::compact_text(ok("list_local_mcp", "{}")), R"({"servers":[],"warnings":[]})");
    auto unknown = call("toggle_local_mcp", R"({"id":"kx","source":"claude","enabled":true})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(message_of(unknown), "请先导入 MCP 服务器，再修改启用状态。");
    EXPECT_EQ(unknown.result()["code"].as_str(), "CONFIG_AMBIGUOUS");
    // The argument reader refuses before the library is read.
    auto no_source = call("save_local_mcp", R"({"input":{"id":"kx","transport":"stdio"}})");
    EXPECT_FALSE(no_source.ok);
    EXPECT_EQ(message_of(no_source), "invalid args `input` for command `save_local_mcp`: missing field `source`");
    EXPECT_FALSE(fs::exists(dir_ / "data" / "mcp"));

    auto saved = ok("save_local_mcp", R"({"input":{"id":"kx","source":"claude","transport":"stdio","command":"kx",)"
                                      R"("args":["--api-key","sk-0123456789abcdefghij"],"env_changes":{"T":"v"}}})");
    EXPECT_EQ(json::compact_text(nth(saved, "servers", 0)),
              R"({"id":"kx","source":"claude","transport":"stdio","command":"kx","url":null,)"
              R"("args":["--api-key","[已隐藏]"],"env_keys":["T"],"header_keys":[],"configured":false,)"
              R"("managed":true,"revision":")" + std::string(nth(saved, "servers", 0)["revision"].as_str()) + R"("})");
    auto enabled = ok("toggle_local_mcp", R"({"id":"kx","source":"claude","enabled":true})");
    EXPECT_TRUE(nth(enabled, "servers", 0)["configured"].as_bool());
    // Claude Code reads .claude.json in CLAUDE_CONFIG_DIR when that is set: there it is.
    const std::string written = *kavex::test::read_file(claude_json());
    EXPECT_TRUE(written.starts_with("{\n  \"numStartups\": 3,\n  \"userID\": \"u\",\n  \"mcpServers\": {")) << written;
    EXPECT_FALSE(fs::exists(home() / ".claude.json"));
    EXPECT_FALSE(call("remove_local_mcp", R"({"id":"kx","source":"claude"})").ok);
    ok("toggle_local_mcp", R"({"id":"kx","source":"claude","enabled":false})");
    EXPECT_EQ(kavex::test::read_file(claude_json()), kClaudeState);
    EXPECT_EQ(json::compact_text(ok("remove_local_mcp", R"({"id":"kx","source":"claude"})")),
              R"({"servers":[],"warnings":[]})");

    // For a user who never ran Codex: on, then off and removed, and no
    // ~/.codex is left, nor a config.toml.
    ASSERT_FALSE(fs::exists(home() / ".codex"));
    ok("save_local_mcp", R"({"input":{"id":"kx","source":"codex","transport":"stdio","command":"kx"}})");
    ok("toggle_local_mcp", R"({"id":"kx","source":"codex","enabled":true})");
    EXPECT_TRUE(fs::exists(home() / ".codex" / "config.toml"));
    ok("toggle_local_mcp", R"({"id":"kx","source":"codex","enabled":false})");
    ok("remove_local_mcp", R"({"id":"kx","source":"codex"})");
    EXPECT_FALSE(fs::exists(home() / ".codex"));

    kavex::test::write_file(home() / ".codex" / "config.toml", "[mcp_servers.docs]\ncommand = \"npx\"\n");
    auto imported = ok("import_local_mcp", R"({"id":"docs","source":"codex"})");
    EXPECT_TRUE(nth(imported, "servers", 0)["managed"].as_bool());
}

TEST_F(ResourceCommands, PromptsAndTheirFile) {
    auto listed = ok("list_local_prompts", "{}");
    EXPECT_EQ(listed["files"].if_array()->size(), 4u);
    EXPECT_EQ(nth(listed, "files", 1)["path"].as_str(), (dir_ / "claude" / "CLAUDE.md").string());
    auto saved = ok("save_local_prompt", R"({"input":{"client":"claude","name":"规则","content":"只用中文。"}})");
    const auto& view = nth(saved, "prompts", 0);
    EXPECT_EQ(view["description"].as_str(), "");
    EXPECT_EQ(view["state"].as_str(), "disabled");
    const std::string args = R"({"client":"claude","id":")" + std::string(view["id"].as_str());
    EXPECT_FALSE(call("toggle_local_prompt", args + R"(","enabled":"true"})").ok);
    kavex::test::write_file(dir_ / "claude" / "CLAUDE.md", "# 原来的\n");
    EXPECT_EQ(nth(ok("toggle_local_prompt", args + R"(","enabled":true})"), "prompts", 0)["state"].as_str(), "enabled");
    EXPECT_EQ(kavex::test::read_file(dir_ / "claude" / "CLAUDE.md"), "只用中文。");
    auto refused = call("delete_local_prompt", args + R"("})");
    EXPECT_EQ(message_of(refused), "请先停用提示词，再删除。");
    ok("toggle_local_prompt", args + R"(","enabled":false})");
    EXPECT_EQ(kavex::test::read_file(dir_ / "claude" / "CLAUDE.md"), "# 原来的\n");
    EXPECT_EQ(ok("import_current_prompt", R"({"client":"claude"})")["prompts"].if_array()->size(), 2u);
    EXPECT_EQ(ok("delete_local_prompt", args + R"("})")["prompts"].if_array()->size(), 1u);
}

TEST_F(ResourceCommands, ProjectsAndTheFolderPicker) {
    EXPECT_TRUE(ok("pick_project_folder", "{}").is_null());
    EXPECT_EQ(titles_, std::vector<std::string>{"选择项目目录"});
    dialog_answer_ = {shell::SaveDialogAnswer::Kind::NotAFile, {}};
    EXPECT_EQ(message_of(call("pick_project_folder", "{}")), "无法使用所选项目目录");
    drop_dialog_ = true;
    auto closed = call("pick_project_folder", "{}");
    EXPECT_EQ(closed.result()["code"].as_str(), "IO");
    EXPECT_EQ(message_of(closed), "文件夹对话框已关闭");
    drop_dialog_ = false;
    const fs::path folder = dir_ / "proj";
    fs::create_directories(folder);
    dialog_answer_ = {shell::SaveDialogAnswer::Kind::Chosen, folder};
    EXPECT_EQ(ok("pick_project_folder", "{}").as_str(), folder.string());

    EXPECT_FALSE(call("save_local_project", R"({"input":{"name":"p"}})").ok);
    auto saved = ok("save_local_project", R"({"input":{"name":"","path":")" + folder.string() + R"("}})");
    const auto& project = nth(saved, "projects", 0);
    EXPECT_EQ(json::compact_text(project), R"({"id":")" + std::string(project["id"].as_str()) + R"(","name":"proj",)"
                                           R"("path":")" + folder.string() + R"(","exists":true,"snapshot":null})");
    const std::string id = std::string(project["id"].as_str());
    auto no_snapshot = call("apply_project_snapshot", R"({"id":")" + id + R"("})");
    EXPECT_EQ(message_of(no_snapshot), "该项目还没有配置快照，请先保存当前配置。");
    EXPECT_EQ(json::compact_text(ok("remove_local_project", R"({"id":")" + id + R"("})")),
              R"({"projects":[],"warnings":[]})");
    EXPECT_EQ(message_of(call("remove_local_project", R"({"id":")" + id + R"("})")), "项目已移除或不存在，请刷新列表。");
}

TEST_F(ResourceCommands, ApplyingAProjectSnapshot) {
    const fs::path folder = dir_ / "proj";
    fs::create_directories(folder);
    ok("save_local_mcp", R"({"input":{"id":"kx","source":"claude","transport":"stdio","command":"kx"}})");
    ok("save_local_prompt", R"({"input":{"id":"p","client":"claude","name":"P","content":"规则"}})");
    auto saved = ok("save_local_project", R"({"input":{"name":"P","path":")" + folder.string() +
                                              R"(","snapshot":{"providers":{"codex":"gone"},"mcp":["claude:kx"],)"
                                              R"("skills":["codex:s"],"prompts":["claude:p"]}}})");
    const std::string id = std::string(nth(saved, "projects", 0)["id"].as_str());
    auto applied = ok("apply_project_snapshot", R"({"id":")" + id + R"("})");
    EXPECT_EQ(json::compact_text(applied),
              R"({"applied":["MCP claude:kx","提示词 claude:p"],)"
              R"("skipped":["claude：快照未保存服务商选择","gemini：快照未保存服务商选择","opencode：快照未保存服务商选择"],)"
              R"("errors":["codex：快照中的服务商已不存在","快照中的技能 codex:s 已不存在或未纳入本地管理"]})");
    EXPECT_NE(kavex::test::read_file(claude_json())->find("\"kx\""), std::string::npos);
    EXPECT_EQ(kavex::test::read_file(dir_ / "claude" / "CLAUDE.md"), "规则");
    bool told = false;
    for (const auto& e : host_.events()) told |= e.event == "local-providers-changed";
    EXPECT_TRUE(told);
    EXPECT_EQ(message_of(call("apply_project_snapshot", R"({"id":"x"})")), "项目编号无效，请刷新后重试。");
}

// The page's road: POST /ipc/<command> to the loopback host, answered by the dispatcher.
TEST_F(ResourceCommands, ThroughTheLoopbackHost) {
    shell::testing::FixtureAssets assets{{{"/index.html", "<!doctype html><html><body></body></html>"}}};
    auto context = shell::build_application_context(assets.table()).value();
    shell::LoopbackHost loopback(context, shell::HostCallbacks{.on_command = dispatcher_->handler()});
    ASSERT_TRUE(loopback.start());
    // The host hands each call to the dispatcher from its window loop.
    std::thread loop([&loopback] { loopback.run(); });
    auto post = [&](std::string command, std::string body) {
        auto answer = kavex::test::request(loopback.port(), boost::beast::http::verb::post, "/ipc/" + command,
                                           {{"X-Kavex-Token", loopback.token()}}, std::move(body));
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return json::parse_json_value(answer.body).value();
    };
    kavex::test::write_file(home() / ".codex" / "config.toml", "model = \"m\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n");
    auto imported = post("import_local_mcp", R"({"id":"docs","source":"codex"})");
    EXPECT_TRUE(imported["ok"].as_bool());
    EXPECT_TRUE(nth(imported["value"], "servers", 0)["managed"].as_bool());
    auto off = post("toggle_local_mcp", R"({"id":"docs","source":"codex","enabled":false})");
    EXPECT_FALSE(nth(off["value"], "servers", 0)["configured"].as_bool());
    EXPECT_EQ(kavex::test::read_file(home() / ".codex" / "config.toml"), "model = \"m\"\n");
    auto refused = post("toggle_local_prompt", R"({"client":"codex","id":"none","enabled":true})");
    EXPECT_FALSE(refused["ok"].as_bool());
    EXPECT_EQ(refused["value"]["message"].as_str(), "未找到提示词。");
    loopback.quit(0);
    loop.join();
    loopback.stop();
}
