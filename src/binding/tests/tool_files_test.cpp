// The two clients' files a binding renders besides the writers' own, the
// tool ids, and the names of the client files in the settings journal.

#include <gtest/gtest.h>

#include "binding/tool_files.hpp"
#include "core/paths.hpp"

namespace kavex::binding {
namespace {

TEST(ToolFiles, AuxiliaryFilesRender) {
    struct Case {
        std::optional<std::string> in;
        std::string out;
    };
    // In the third case the key sits first of three members. Removing it moves the last one,
    // "tokens", into its slot, so the expected text has "tokens" before "auth_mode". The fourth
    // case keeps the member because null is not a string.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "{}\n"},
             {" \n", "{}\n"},
             {R"({"OPENAI_API_KEY":"sk-x","auth_mode":"apikey","tokens":{"a":1}})",
              "{\n  \"tokens\": {\n    \"a\": 1\n  },\n  \"auth_mode\": \"apikey\"\n}\n"},
             {R"({"OPENAI_API_KEY":null})", "{\n  \"OPENAI_API_KEY\": null\n}\n"},
         })
        EXPECT_EQ(render_codex_auth_json(c.in).value(), c.out);
    // The two messages tell apart text that does not parse from text that parses to another root:
    // "[1]" is valid JSON but an array.
    EXPECT_EQ(render_codex_auth_json("nope").error().message(), "auth.json 无法解析，未修改原配置");
    EXPECT_EQ(render_codex_auth_json("[1]").error().message(), "auth.json 必须是 JSON 对象");

    EXPECT_EQ(render_claude_config_json(std::nullopt).value(), "{\n  \"primaryApiKey\": \"any\"\n}\n");
    // An empty "primaryApiKey" still counts as present, so it is kept and "any" is not put in its
    // place.
    EXPECT_EQ(render_claude_config_json(R"({"primaryApiKey":"","x":1})").value(),
              "{\n  \"primaryApiKey\": \"\",\n  \"x\": 1\n}\n");
    EXPECT_EQ(render_claude_config_json("{").error().message(), "Claude 配置文件无法解析");
    EXPECT_EQ(render_claude_config_json("3").error().message(), "Claude 配置必须是 JSON 对象");
}

TEST(ToolFiles, IdsTargetsAndChecks) {
    EXPECT_TRUE(ensure_configurable_tool("codex"));
    EXPECT_EQ(ensure_configurable_tool("Codex").error().message(), "此工具尚不支持配置。");
    // An id other than "codex" falls through to the Claude Code files here, while
    // connection_file_paths refuses the same id.
    EXPECT_EQ(tool_config_paths("gemini")[0], claude_settings_path());
    EXPECT_FALSE(connection_file_paths("gemini"));
    EXPECT_EQ(connection_file_paths("claude_code")->first, claude_settings_path());
    EXPECT_TRUE(is_local_provider_client("qoder_cn"));
    EXPECT_FALSE(is_local_provider_client("codex"));

    EXPECT_EQ(resolve_connection_target("codex_aux").value(), codex_auth_path());
    EXPECT_EQ(resolve_connection_target("claude_aux").value(), claude_config_dir() / "config.json");
    // "codex" is a tool id, not a target name; only names such as "codex_primary" resolve.
    EXPECT_EQ(resolve_connection_target("codex").error().message(), "未知连接事务目标。");

    const settings::CodexMultiAgent four{true, 4};
    // Without a multi-agent setting any target list passes, even one that lacks "codex".
    EXPECT_TRUE(check_multi_agent_target({"claude"}, std::nullopt));
    EXPECT_EQ(check_multi_agent_target({"claude"}, four).error().message(), "多智能体设置仅适用于 Codex。");
    EXPECT_TRUE(check_multi_agent_target({"claude", "codex"}, four));
    // "codex" is among the targets, so this refusal comes from the thread limit of 0.
    EXPECT_FALSE(check_multi_agent_target({"codex"}, settings::CodexMultiAgent{true, 0}));

    settings::Settings s;
    s.connection_modes["claude_code"] = settings::ConnectionMode{};
    EXPECT_TRUE(ensure_not_mode_managed(s, "codex"));
    EXPECT_EQ(ensure_not_mode_managed(s, "claude_code").error().message(),
              "此客户端正在由接入模式管理，请先在接入配置中恢复原始配置，再执行此操作。");
    // A mode is kept under the client id, which the agent key of Claude Code also finds.
    settings::Settings by_client;
    by_client.connection_modes["claude"] = settings::ConnectionMode{};
    EXPECT_FALSE(ensure_not_mode_managed(by_client, "claude_code"));
    EXPECT_FALSE(ensure_not_mode_managed(by_client, "claude"));
    EXPECT_TRUE(ensure_not_mode_managed(by_client, "codex"));
}

}  // namespace
}  // namespace kavex::binding
