#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "resources/mcp_rules.hpp"
#include "resource_fixture.hpp"

using namespace kavex;
using namespace kavex::resources;
using namespace kavex::resources::test;

namespace {

const std::string M(kHiddenMarker);

SaveServer stdio_input(std::string client = "codex") {
    SaveServer s;
    s.id = "docs";
    s.source = std::move(client);
    s.transport = "stdio";
    s.command = "npx";
    return s;
}

}  // namespace

TEST(McpMasking, ArgumentsAndValues) {
    struct Row {
        std::vector<std::string> args, shown;
    };
    const Row rows[] = {
        {{"--api-key", "k-123"}, {"--api-key", M}},
        {{"--token=abc"}, {"--token=" + M}},
        {{"-e", "FOO=1", "KEY=1"}, {"-e", "FOO=1", "KEY=" + M}},
        {{"--env", "A=b", "next"}, {"--env", M, "next"}},
        {{"Authorization: Bearer x"}, {M}},
        {{"AUTHORIZATION:x", "bearer t", "x-api-key:k"}, {M, M, M}},
        {{"https://h/mcp?key=1"}, {M}},
        {{"https://h/mcp/sse", "--port", "7"}, {"https://h/mcp/sse", "--port", "7"}},
        {{"--url=https://u:p@h/x"}, {"--url=" + M}},
        // Keys in an address's path and bare keys.
        {{"https://h/sk-proj-0123456789abcdefXYZ/sse"}, {M}},
        {{"https://mcp.example/v1/a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6/sse"}, {M}},
        {{"sk-ant-api03-0123456789abcdef"}, {M}},
        {{"--with=sk-0123456789abcdefgh"}, {"--with=" + M}},
        {{"sk-learn", "https://h/v1/servers/mcp"}, {"sk-learn", "https://h/v1/servers/mcp"}},
    };
    for (const Row& row : rows) EXPECT_EQ(redact_mcp_args(row.args), row.shown) << row.args.front();

    EXPECT_EQ(mask_mcp_value(std::string("https://h/p#frag")), M);
    EXPECT_EQ(mask_mcp_value(std::string("my-secret-tool")), M);
    EXPECT_EQ(mask_mcp_value(std::string("npx")), "npx");
    EXPECT_FALSE(mask_mcp_value(std::nullopt).has_value());
    for (auto [name, secret] : {std::pair{"--Api_Key", true}, {"credentials", true}, {"x-authorization", true},
                                {"key", true}, {"keys", false}, {"-e", false}, {"headers", true}})
        EXPECT_EQ(is_secret_arg_name(name), secret) << name;
}

TEST(McpView, ShownServer) {
    auto view = build_mcp_server_view(
        "docs", "codex",
        J(R"({"command":"npx","args":["--token","t"],"env":{"B":"1","A":"2"},"http_headers":{"x":"y"},"enabled":false})"),
        true, "rev");
    ASSERT_TRUE(view);
    EXPECT_EQ(json::compact_text(json::to_value(*view).value()),
              R"({"id":"docs","source":"codex","transport":"stdio","command":"npx","url":null,"args":["--token",")" + M +
                  R"("],"env_keys":["A","B"],"header_keys":["x"],"configured":false,"managed":true,"revision":"rev"})");
    auto remote = build_mcp_server_view("w", "claude", J(R"({"url":"https://h?k=1","headers":{"h":"v"},"disabled":true})"),
                                        false, "r").value();
    EXPECT_EQ(remote.transport, "http");
    EXPECT_EQ(remote.url, M);
    EXPECT_FALSE(remote.command.has_value());
    EXPECT_EQ(remote.header_keys, std::vector<std::string>{"h"});
    EXPECT_FALSE(remote.configured);
    EXPECT_EQ(build_mcp_server_view("o", "opencode", J(R"({"type":"local"})"), false, "r")->transport, "local");
    expect_refusal(build_mcp_server_view("x", "codex", J("[]"), false, "r"), "MCP 服务器 x 不是对象。");
    expect_refusal(build_mcp_server_view("x", "codex", J(R"({"args":[1]})"), false, "r"), "MCP 服务器 x 的 args 必须是字符串数组。");
}

TEST(McpSaveRules, InputChecksInTheirOrder) {
    struct Row {
        std::function<void(SaveServer&)> change;
        std::string_view refusal;  // empty: accepted
    };
    const Row rows[] = {
        {[](SaveServer& s) { s.id.reset(); }, "MCP 服务器名称不能为空。"},
        {[](SaveServer& s) { s.id = ""; }, "MCP 服务器名称只能包含字母、数字、连字符、下划线和点。"},
        {[](SaveServer& s) { s.id = std::string(80, 'a'); }, ""},
        {[](SaveServer& s) { s.id = std::string(81, 'a'); }, "MCP 服务器名称只能包含字母、数字、连字符、下划线和点。"},
        {[](SaveServer& s) { s.id = "my server"; }, "MCP 服务器名称只能包含字母、数字、连字符、下划线和点。"},
        {[](SaveServer& s) { s.id = "a.b-c_9"; }, ""},
        {[](SaveServer& s) { s.source = "cursor"; }, "不支持的 MCP 客户端。"},
        {[](SaveServer& s) { s.transport = "sse"; }, "该客户端不支持所选的 MCP 传输方式；Codex 不支持 SSE。"},
        {[](SaveServer& s) { s.transport = "SSE", s.source = "claude"; }, "该客户端不支持所选的 MCP 传输方式；Codex 不支持 SSE。"},
        {[](SaveServer& s) { s.transport = "sse", s.source = "gemini"; }, ""},
        {[](SaveServer& s) { s.transport = "http", s.env_changes["A"] = "1"; }, "环境变量仅用于本地进程，请求头仅用于 HTTP 或 SSE 服务器。"},
        {[](SaveServer& s) { s.header_changes["h"] = "1"; }, "环境变量仅用于本地进程，请求头仅用于 HTTP 或 SSE 服务器。"},
        {[](SaveServer& s) { s.args.assign(100, "a"); }, ""},
        {[](SaveServer& s) { s.args.assign(101, "a"); }, "MCP 启动参数数量或长度超出限制。"},
        {[](SaveServer& s) { s.args = {std::string(4096, 'a')}; }, ""},
        {[](SaveServer& s) {
             std::string cjk;
             for (int i = 0; i < 1366; ++i) cjk += "字";
             s.args = {cjk};
         },
         "MCP 启动参数数量或长度超出限制。"},
        {[](SaveServer& s) { s.args = {"a\tb"}; }, "MCP 启动参数数量或长度超出限制。"},
    };
    for (const Row& row : rows) {
        SaveServer input = stdio_input();
        row.change(input);
        auto checked = check_mcp_save_input(input);
        if (row.refusal.empty()) EXPECT_TRUE(checked) << checked.error().message();
        else expect_refusal(checked, row.refusal);
    }
}

TEST(McpSaveRules, TransportFields) {
    struct Row {
        std::function<void(SaveServer&)> change;
        std::string_view refusal;
    };
    const Row rows[] = {
        {[](SaveServer& s) { s.command = "  \t"; }, "本地进程 MCP 必须填写启动命令。"},
        {[](SaveServer& s) { s.url = ""; }, "本地进程 MCP 不能同时填写地址。"},
        {[](SaveServer& s) { s.command = std::string(4097, 'c'); }, "MCP 启动命令不能包含控制字符且不能超过 4096 个字符。"},
        {[](SaveServer& s) { s.transport = "http", s.command.reset(), s.args = {"", ""}, s.url = "HTTPS://h/mcp"; }, ""},
        {[](SaveServer& s) { s.transport = "http", s.url = "https://h"; }, "HTTP MCP 只能填写地址，不能填写启动命令或参数。"},
        {[](SaveServer& s) { s.transport = "http", s.command.reset(), s.args = {"x"}; }, "HTTP MCP 只能填写地址，不能填写启动命令或参数。"},
        {[](SaveServer& s) { s.transport = "http", s.command.reset(), s.url = " "; }, "HTTP MCP 必须填写地址。"},
        {[](SaveServer& s) { s.transport = "http", s.command.reset(), s.url = "not a url"; }, "MCP 地址格式无效。"},
        {[](SaveServer& s) { s.transport = "http", s.command.reset(), s.url = "ftp://h/x"; }, "MCP 地址必须是不包含账号密码的 HTTP 或 HTTPS 地址。"},
        {[](SaveServer& s) { s.transport = "http", s.command.reset(), s.url = "https://u@h/x"; }, "MCP 地址必须是不包含账号密码的 HTTP 或 HTTPS 地址。"},
        {[](SaveServer& s) { s.transport = "http", s.command.reset(), s.url = "https://h/" + std::string(2040, 'p'); },
         "MCP 地址不能包含控制字符且不能超过 2048 个字符。"},
        {[](SaveServer& s) { s.command = M; }, "不能把脱敏占位符保存为 MCP 配置，请填写完整的新值。"},
    };
    for (const Row& row : rows) {
        SaveServer input = stdio_input();
        row.change(input);
        auto spec = build_saved_mcp_spec(input, nullptr);
        if (row.refusal.empty()) EXPECT_TRUE(spec) << spec.error().message();
        else expect_refusal(spec, row.refusal);
    }
}

// An edit over the stored spec: masked values come back as stored, the
// other transport's members go, unknown members and the advanced fields stay.
TEST(McpSaveRules, EditingOverTheStoredSpec) {
    const json::Value stored = J(R"({"command":"npx","args":["--api-key","real-key","x"],"env":{"A":"1","B":"2"},)"
                                 R"("startup_timeout_sec":5})");
    SaveServer input = stdio_input();
    input.args = {"--api-key", M, "x"};
    input.env_changes = {{"A", std::nullopt}, {"C", "3"}};
    auto spec = build_saved_mcp_spec(input, &stored);
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(json::compact_text(*spec), R"({"command":"npx","args":["--api-key","real-key","x"],)"
                                         R"("env":{"B":"2","C":"3"},"startup_timeout_sec":5})");

    input.args = {"--api-key", M, "y"};
    expect_refusal(build_saved_mcp_spec(input, &stored),
                   "含隐藏值的字段已改变。请保持原字段不变，或填写不含脱敏占位符的完整新值。");
    input.args = {"--api-key", "new-key"};
    EXPECT_EQ(build_saved_mcp_spec(input, &stored)->get("args")->at(1)->as_str(), "new-key");

    // To sse and back: command and args go (the last members take their places), then type and
    // url; OpenCode stores an sse server as its http.
    SaveServer http = stdio_input("opencode");
    http.transport = "sse";
    http.command.reset();
    http.url = "https://h/sse";
    http.header_changes = {{"X-Key", "k"}};
    auto remote = build_saved_mcp_spec(http, &stored).value();
    EXPECT_EQ(json::compact_text(remote),
              R"({"url":"https://h/sse","type":"http","env":{"A":"1","B":"2"},"startup_timeout_sec":5,)"
              R"("headers":{"x-key":"k"},"enabled":true})");
    SaveServer back = stdio_input("opencode");
    auto local = build_saved_mcp_spec(back, &remote).value();
    EXPECT_FALSE(local.get("url"));
    EXPECT_EQ(local["type"].as_str(), "stdio");
    EXPECT_EQ(local["command"].as_str(), "npx");
}

TEST(McpSaveRules, EnvironmentAndHeaderChanges) {
    json::Value spec = J(R"({"headers":{"Authorization":"a","x-b":"b"}})");
    ASSERT_TRUE(apply_mcp_field_changes(spec, "headers", {{"AUTHORIZATION", "new"}}, true));
    EXPECT_EQ(json::compact_text(spec), R"({"headers":{"x-b":"b","authorization":"new"}})");
    expect_refusal(apply_mcp_field_changes(spec, "headers", {{"X-A", "1"}, {"x-a", "2"}}, true),
                   "MCP 请求头存在大小写重复的名称。");
    expect_refusal(apply_mcp_field_changes(spec, "headers", {{"bad name", "1"}}, true), "MCP 环境变量名或请求头名称无效。");
    expect_refusal(apply_mcp_field_changes(spec, "headers", {{"h", "a\nb"}}, true),
                   "MCP 高级字段值过长或包含不允许的控制字符。");

    json::Value env = J(R"({"env":{"Path":"1"}})");
    ASSERT_TRUE(apply_mcp_field_changes(env, "env", {{"PATH", "2"}}, false));
    EXPECT_EQ(json::compact_text(env), R"({"env":{"Path":"1","PATH":"2"}})");
    ASSERT_TRUE(apply_mcp_field_changes(env, "env", {{"PATH", std::nullopt}, {"Path", std::nullopt}}, false));
    EXPECT_EQ(json::compact_text(env), "{}");
    expect_refusal(apply_mcp_field_changes(env, "env", {{"1A", "x"}}, false), "MCP 环境变量名或请求头名称无效。");
    expect_refusal(apply_mcp_field_changes(env, "env", {{"A", std::string(8193, 'v')}}, false),
                   "MCP 高级字段值过长或包含不允许的控制字符。");
    json::Value wrong = J(R"({"env":[]})");
    expect_refusal(apply_mcp_field_changes(wrong, "env", {{"A", "1"}}, false), "原 MCP 高级字段不是对象，请先检查客户端配置。");

    std::map<std::string, std::optional<std::string>> many;
    for (int i = 0; i < 128; ++i) many["V" + std::to_string(i)] = "x";
    json::Value full = J("{}");
    ASSERT_TRUE(apply_mcp_field_changes(full, "env", many, false));
    expect_refusal(apply_mcp_field_changes(full, "env", {{"ONE_MORE", "x"}}, false), "MCP 环境变量或请求头最多保存 128 项。");
    many["V128"] = "x";
    expect_refusal(apply_mcp_field_changes(full, "env", many, false), "MCP 高级字段一次最多修改 128 项。");
}

TEST(McpBackupNames, EveryImportableNameIsBackedUp) {
    for (auto [name, taken] : {std::pair{"my server", true}, {"@scope/x", true}, {"", false}, {"a\tb", false}})
        EXPECT_EQ(backup_accepts_mcp_name(name), taken) << name;
    EXPECT_TRUE(backup_accepts_mcp_name(std::string(80, 'n')));
    EXPECT_FALSE(backup_accepts_mcp_name(std::string(81, 'n')));
}
