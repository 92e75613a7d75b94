#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "resources/mcp_formats.hpp"
#include "resource_fixture.hpp"

using namespace kavex;
using namespace kavex::resources;
using namespace kavex::resources::test;

namespace {

std::string compact(const json::Value& v) { return json::compact_text(v); }

// The text is `original` with one span put in: everything before and after it unchanged.
void expect_one_insertion(std::string_view original, std::string_view edited, std::string_view what) {
    std::size_t prefix = 0;
    while (prefix < original.size() && prefix < edited.size() && original[prefix] == edited[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < original.size() - prefix && suffix < edited.size() - prefix &&
           original[original.size() - 1 - suffix] == edited[edited.size() - 1 - suffix])
        ++suffix;
    EXPECT_EQ(prefix + suffix, original.size()) << what << "\n--- edited:\n" << edited;
}

}  // namespace

TEST(McpFormats, EntriesBecomeSpecsAndBack) {
    struct Row {
        std::string_view client, entry, spec, back;
    };
    const Row rows[] = {
        {"gemini", R"({"httpUrl":"https://h/m"})", R"({"url":"https://h/m","type":"http"})", R"({"httpUrl":"https://h/m"})"},
        {"gemini", R"({"url":"https://h/s","timeout":5})", R"({"url":"https://h/s","timeout":5,"type":"sse"})",
         R"({"url":"https://h/s","timeout":5})"},
        {"gemini", R"({"command":"npx","disabled":true})", R"({"command":"npx","disabled":true})",
         R"({"command":"npx","disabled":true})"},
        {"gemini", R"({"httpUrl":"a","url":"b"})", "ERR Gemini MCP 同时包含 url/httpUrl，请先确认传输方式。", ""},
        {"gemini", "3", "ERR Gemini MCP 服务器不是对象。", ""},
        {"opencode", R"({"type":"local","command":["a","b","c"],"environment":{"K":"v"}})",
         R"({"type":"stdio","command":"a","enabled":true,"args":["b","c"],"env":{"K":"v"}})",
         R"({"enabled":true,"type":"local","command":["a","b","c"],"environment":{"K":"v"}})"},
        {"opencode", R"({"command":["x"],"enabled":false})", R"({"command":"x","enabled":false,"args":[],"type":"stdio"})",
         R"({"enabled":false,"type":"local","command":["x"]})"},
        {"opencode", R"({"type":"remote","url":"u","headers":{}})", R"({"type":"http","url":"u","headers":{},"enabled":true})",
         R"({"enabled":true,"url":"u","headers":{},"type":"remote"})"},
        {"opencode", R"({"type":"local","command":[]})", "ERR OpenCode 本地 MCP 需要非空字符串命令数组。", ""},
        {"opencode", R"({"type":"local","command":["a",1]})", "ERR OpenCode 本地 MCP 需要非空字符串命令数组。", ""},
        {"opencode", R"({"type":"sse","url":"u"})", "ERR Unknown OpenCode MCP type: sse", ""},
        {"opencode", "[]", "ERR OpenCode MCP 服务器不是对象。", ""},
        {"codex", R"({"command":"c","z":1,"a":null})", R"({"command":"c","z":1,"a":null})", R"({"command":"c","z":1,"a":null})"},
        {"claude", "7", "7", "7"},
    };
    for (const Row& row : rows) {
        auto spec = client_entry_to_spec(row.client, J(row.entry));
        if (row.spec.starts_with("ERR ")) {
            expect_refusal(spec, row.spec.substr(4));
            continue;
        }
        ASSERT_TRUE(spec) << row.entry << ": " << spec.error().message();
        EXPECT_EQ(compact(*spec), row.spec) << row.client << " " << row.entry;
        auto back = spec_to_client_entry(row.client, *spec);
        ASSERT_TRUE(back) << row.entry;
        EXPECT_EQ(compact(*back), row.back) << row.client << " " << row.entry;
    }
    // Specs the library made itself: OpenCode's kind from the address, unknown kinds refused.
    EXPECT_EQ(compact(spec_to_client_entry("opencode", J(R"({"url":"u"})")).value()),
              R"({"url":"u","type":"remote","enabled":true})");
    expect_refusal(spec_to_client_entry("opencode", J(R"({"type":"ws"})")), "Unknown MCP type: ws");
    expect_refusal(spec_to_client_entry("opencode", J("1")), "MCP spec must be a JSON object");
}

TEST(McpFormats, RevisionOfTheCanonicalForm) {
    EXPECT_EQ(mcp_spec_revision(J("{}")), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    EXPECT_EQ(mcp_spec_revision(J(R"({"b":1,"a":[{"y":true,"x":null}]})")),
              mcp_spec_revision(J(R"({"a":[{"x":null,"y":true}],"b":1})")));
    EXPECT_NE(mcp_spec_revision(J(R"({"a":[1,2]})")), mcp_spec_revision(J(R"({"a":[2,1]})")));
    // Controls escaped, "/" and non-ASCII as they are.
    EXPECT_EQ(mcp_spec_revision(J(R"({"s":"\u0001\t/é\u007f"})")), sha256_hex("{\"s\":\"\\u0001\\t/é\x7f\"}"));
}

TEST(McpFormats, ClientFilesAreReadOnlyWhenSafe) {
    ResourceHome home;
    const auto file = home.root / "config.toml";
    EXPECT_FALSE(read_mcp_config_text(file).value().has_value());

    write_file(file, std::string(kMcpFileCap, 'x'));
    EXPECT_EQ(read_mcp_config_text(file).value()->size(), kMcpFileCap);
    write_file(file, std::string(kMcpFileCap + 1, 'x'));
    expect_refusal(read_mcp_config_text(file), "MCP 配置超过 8 MiB 读取限制。");
    write_file(file, "a = \"\xff\"");
    expect_refusal(read_mcp_config_text(file), "MCP 配置必须是 UTF-8 文本。");

    const auto target = home.root / "real.toml";
    write_file(target, "a = 1\n");
    fs::remove(file);
    fs::create_symlink(target, file);
    expect_refusal(read_mcp_config_text(file), "MCP 配置为符号链接，请使用普通文件后再操作。");
    fs::remove(file);
    fs::create_directory(file);
    expect_refusal(read_mcp_config_text(file), "MCP 配置不是普通文件。");
    fs::remove(file);
    ASSERT_TRUE(kavex::test::make_fifo(file));
    expect_refusal(read_mcp_config_text(file), "MCP 配置不是普通文件。");
}

TEST(McpFormats, ServersOfEachFormat) {
    struct Row {
        std::string_view client, text, names;  // names joined by ",", or "ERR message"
    };
    const Row rows[] = {
        {"codex", kCodexToml, "docs"},
        {"codex", "model = \"x\"\n", ""},
        {"codex", "[mcp_servers.b]\ncommand = \"b\"\n[mcp_servers.a]\nurl = \"u\"\n", "a,b"},
        {"codex", "mcp_servers = 3\n", "ERR Codex mcp_servers 必须是表。"},
        {"codex", "mcp_servers = {\n", "ERR Codex 配置解析失败，请检查 TOML 格式。"},
        {"claude", kClaudeJson, "docs"},
        {"claude", R"({"mcpServers":{"z":{},"a":{"x":1},"a":{"x":2}}})", "a,z"},
        {"claude", "[]", "ERR 客户端 MCP 配置及服务器列表必须是对象。"},
        {"claude", R"({"mcpServers":[]})", "ERR 客户端 MCP 配置及服务器列表必须是对象。"},
        {"claude", "{\"mcpServers\":{} // c\n}", "ERR MCP 配置解析失败，请检查 JSON 格式。"},
        {"gemini", kGeminiJson, "web"},
        {"opencode", kOpencodeJsonc, "fs"},
        {"opencode", R"({"mcp": 1})", "ERR 客户端 MCP 配置及服务器列表必须是对象。"},
    };
    for (const Row& row : rows) {
        auto servers = parse_client_mcp_servers(row.text, row.client);
        if (row.names.starts_with("ERR ")) {
            expect_refusal(servers, row.names.substr(4));
            continue;
        }
        ASSERT_TRUE(servers) << row.text << ": " << servers.error().message();
        std::string names;
        for (const auto& [name, entry] : *servers) names += (names.empty() ? "" : ",") + name;
        EXPECT_EQ(names, row.names) << row.text;
    }
    EXPECT_EQ(compact(parse_client_mcp_servers(R"({"mcpServers":{"a":{"x":1},"a":{"x":2}}})", "claude")->at("a")),
              R"({"x":2})");
    EXPECT_EQ(compact(find_client_mcp_server(kGeminiJson, "gemini", "web").value().value()),
              R"({"headers":{"x-team":"t"},"url":"https://mcp.example/web","type":"http"})");
    EXPECT_FALSE(find_client_mcp_server(kGeminiJson, "gemini", "Web").value().has_value());
}

// A server written into each client's hand-written file and taken out again:
// the write only adds the server, the removal gives back the very bytes.
TEST(McpFormats, WritingAServerKeepsEveryOtherByte) {
    struct Row {
        std::string_view client, text;
    };
    const Row rows[] = {
        {"codex", kCodexToml},
        {"codex", "model = \"gpt-5\"\n\n[profiles.fast]\nmodel = \"mini\""},
        {"codex", "mcp_servers = { docs = { command = \"npx\" } }\n"},
        {"codex", "[mcp_servers]\n# servers below\n"},
        {"claude", kClaudeJson},
        {"claude", "{\"userID\": \"a1b2\",\n  \"tipsHistory\": {\"x\": 1.50}\n}\n"},
        {"claude", "{}"},
        {"gemini", kGeminiJson},
        {"gemini", "{\r\n  \"theme\": \"dark\"\r\n}\r\n"},
        {"opencode", kOpencodeJsonc},
        {"opencode", "{\n  // nothing yet\n  \"theme\": \"system\",\n}\n"},
    };
    const json::Value stdio = J(R"({"command":"kavex-mcp","args":["--port","7"],"env":{"K":"v"}})");
    const json::Value opencode = J(R"({"type":"stdio","command":"kavex-mcp","args":["--port"],"enabled":true})");
    const json::Value gemini_http = J(R"({"type":"http","url":"https://h/kx"})");
    for (const Row& row : rows) {
        const json::Value& spec = row.client == "opencode" ? opencode : row.client == "gemini" ? gemini_http : stdio;
        const std::string text(row.text);
        auto written = upsert_client_mcp_server(text, row.client, "kavex-x", spec);
        ASSERT_TRUE(written) << row.text << ": " << written.error().message();
        if (!text.starts_with("mcp_servers = {")) expect_one_insertion(text, *written, row.text);
        EXPECT_EQ(find_client_mcp_server(*written, row.client, "kavex-x").value(), spec) << *written;
        EXPECT_EQ(upsert_client_mcp_server(*written, row.client, "kavex-x", spec).value(), *written) << "no change";
        auto removed = remove_client_mcp_server(*written, row.client, "kavex-x");
        ASSERT_TRUE(removed) << *written;
        // A TOML file whose last line had no line break keeps the one the new table needed.
        const std::string before = row.client == "codex" && !text.ends_with('\n') ? text + "\n" : text;
        EXPECT_EQ(removed->value_or("<none>"), before) << "--- written:\n" << *written;
        EXPECT_EQ(remove_client_mcp_server(text, row.client, "absent").value(), text);
    }
}

TEST(McpFormats, WritingWithoutAFileAndRefusals) {
    const json::Value spec = J(R"({"command":"c"})");
    EXPECT_EQ(upsert_client_mcp_server(std::nullopt, "claude", "s", spec).value(),
              "{\n  \"mcpServers\": {\n    \"s\": {\n      \"command\": \"c\"\n    }\n  }\n}");
    EXPECT_EQ(upsert_client_mcp_server(std::nullopt, "codex", "s", spec).value(), "[mcp_servers.s]\ncommand = \"c\"\n");
    auto opencode = upsert_client_mcp_server(std::nullopt, "opencode", "s", spec).value();
    EXPECT_EQ(compact(J(opencode)), R"({"mcp":{"s":{"type":"local","command":["c"],"enabled":true}}})");
    EXPECT_FALSE(remove_client_mcp_server(std::nullopt, "gemini", "s").value().has_value());
    // Disabling the last server empties the file's section, which goes; the file stays.
    auto emptied = remove_client_mcp_server(upsert_client_mcp_server(std::nullopt, "claude", "s", spec).value(),
                                            "claude", "s");
    EXPECT_EQ(emptied.value(), "{\n}");
    // Another server's removal takes its own line and nothing of its neighbours'.
    const std::string three = "{\"mcp\": {\n  \"a\": {},\n  \"b\": {}, // b's\n  \"c\": {}\n}}";
    EXPECT_EQ(remove_client_mcp_server(three, "opencode", "a").value(),
              "{\"mcp\": {\n  \"b\": {}, // b's\n  \"c\": {}\n}}");
    EXPECT_EQ(remove_client_mcp_server(three, "opencode", "b").value(), "{\"mcp\": {\n  \"a\": {}, // b's\n  \"c\": {}\n}}");

    expect_refusal(upsert_client_mcp_server("mcp_servers = 1\n", "codex", "s", spec), "Codex mcp_servers 必须是表。");
    expect_refusal(upsert_client_mcp_server("x = [\n", "codex", "s", spec), "Codex 配置解析失败，请检查配置格式。");
    expect_refusal(upsert_client_mcp_server(std::nullopt, "codex", "s", J(R"({"env":null})")),
                   "MCP 规格序列化失败，请检查配置格式。");
    expect_refusal(upsert_client_mcp_server(std::nullopt, "codex", "s", J(R"({"n":18446744073709551615})")),
                   "MCP 规格序列化失败，请检查配置格式。");
    expect_refusal(upsert_client_mcp_server(std::string("{"), "claude", "s", spec), "Claude 配置解析失败，请检查配置格式。");
    expect_refusal(upsert_client_mcp_server(std::string("[1]"), "gemini", "s", spec), "Claude 配置根节点不是对象。");
    expect_refusal(upsert_client_mcp_server(std::string(R"({"mcpServers":"x"})"), "claude", "s", spec),
                   "Claude mcpServers 不是对象。");
    expect_refusal(remove_client_mcp_server(std::string("{"), "claude", "s"), "客户端 JSON 配置解析失败。");
    expect_refusal(remove_client_mcp_server(std::string(R"({"mcpServers":[]})"), "claude", "s"),
                   "Claude MCP 配置及 mcpServers 必须是对象。");
}
