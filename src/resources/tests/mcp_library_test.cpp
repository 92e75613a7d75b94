#include <gtest/gtest.h>

#include <functional>

#include "core/json/writer.hpp"
#include "core/transaction.hpp"
#include "resources/mcp_formats.hpp"
#include "resources/mcp_library.hpp"
#include "resources/mcp_rules.hpp"
#include "resource_fixture.hpp"

using namespace kavex;
using namespace kavex::resources;
using namespace kavex::resources::test;

namespace {

class McpLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { home_.write_client_files(); }

    McpServerList list() {
        auto l = list_mcp_servers(library_);
        EXPECT_TRUE(l) << l.error().message();
        return l.value_or(McpServerList{});
    }
    std::optional<McpServerView> find(std::string_view id, std::string_view source) {
        for (auto& s : list().servers)
            if (s.id == id && s.source == source) return s;
        return std::nullopt;
    }
    static SaveServer new_server(std::string client, std::string id = "kavex-x") {
        SaveServer s;
        s.id = std::move(id);
        s.source = std::move(client);
        s.transport = "stdio";
        s.command = "kavex-mcp";
        s.args = {"--port", "7"};
        s.env_changes = {{"KAVEX_TOKEN", "sk-0123456789abcdefghij"}};
        return s;
    }

    ResourceHome home_;
    McpLibrary library_ = home_.mcp();
};

}  // namespace

TEST_F(McpLibraryTest, ListsEveryClientBesideTheLibrary) {
    auto listed = list();
    EXPECT_TRUE(listed.warnings.empty());
    std::vector<std::string> keys;
    for (const auto& s : listed.servers) keys.push_back(s.id + "@" + s.source + (s.managed ? "*" : ""));
    EXPECT_EQ(keys, (std::vector<std::string>{"docs@claude", "docs@codex", "fs@opencode", "web@gemini"}));
    auto docs = *find("docs", "codex");
    EXPECT_EQ(docs.env_keys, std::vector<std::string>{"DOCS_TOKEN"});
    EXPECT_EQ(find("fs", "opencode")->command, "npx");
    EXPECT_EQ(find("fs", "opencode")->args, std::vector<std::string>{"fs-mcp"});
    EXPECT_EQ(find("web", "gemini")->transport, "http");

    // Importing changes no client file and keeps the revision the list showed.
    auto imported = import_mcp_server(library_, "docs", "codex");
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(imported->targets, (std::map<std::string, bool>{{"codex", true}}));
    EXPECT_EQ(read_file(home_.codex_config()), kCodexToml);
    auto managed = *find("docs", "codex");
    EXPECT_TRUE(managed.managed);
    EXPECT_EQ(managed.revision, docs.revision);
    EXPECT_FALSE(find("docs", "claude")->managed);
    expect_refusal(import_mcp_server(library_, "nope", "codex"), "未找到 MCP 服务器，请刷新后重试。",
                   RefusalReason::not_found);
    expect_refusal(import_mcp_server(library_, "docs", "cursor"), "不支持的 MCP 客户端。", RefusalReason::unsupported);
    // The library file holds real values, owner-only in an owner-only folder.
    EXPECT_EQ(kavex::test::mode_of(library_.store_path()), 0600u);
    EXPECT_EQ(kavex::test::mode_of(library_.dir), 0700u);
}

TEST_F(McpLibraryTest, WarningsForOneClientLeaveTheOthersListed) {
    write_file(home_.claude_json(), "{ not json");
    library_.opencode_config = []() -> Result<fs::path> {
        return fail(ErrorCode::CONFIG_AMBIGUOUS, "OPENCODE_CONFIG 是相对路径，请改为绝对路径后管理 OpenCode 配置。");
    };
    McpStore store;
    store.servers["cursor:x"] = ManagedServer{"x", "cursor", J("{}"), {}, "r"};
    store.servers["claude:kept"] = ManagedServer{"kept", "claude", J(R"({"command":"k","enabled":true})"), {}, "r"};
    store.servers["gemini:odd"] = ManagedServer{"odd", "gemini", J("[1]"), {}, "r"};
    ASSERT_TRUE(save_mcp_store(library_, store));
    auto listed = list();
    EXPECT_EQ(listed.warnings,
              (std::vector<std::string>{"claude：MCP 配置解析失败，请检查 JSON 格式。",
                                        "opencode：OPENCODE_CONFIG 是相对路径，请改为绝对路径后管理 OpenCode 配置。",
                                        "MCP 服务器 odd 不是对象。"}));
    std::vector<std::string> keys;
    for (const auto& s : listed.servers) keys.push_back(s.id + "@" + s.source);
    EXPECT_EQ(keys, (std::vector<std::string>{"docs@codex", "kept@claude", "web@gemini"}));
    // A copy only in the library is off in its client, whatever its spec says.
    EXPECT_FALSE(find("kept", "claude")->configured);
}

// Per client: a new server saved, enabled (the file gains it and nothing else
// changes), disabled (the file's bytes are back), removed.
TEST_F(McpLibraryTest, ToggleOnAndOffPerClientKeepsTheFiles) {
    for (std::string_view client : kClientKeys) {
        SCOPED_TRACE(std::string(client));
        const auto original = read_file(home_.config_of(client)).value();
        auto saved = save_mcp_server(library_, new_server(std::string(client)));
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_EQ(saved->targets, (std::map<std::string, bool>{{std::string(client), false}}));
        EXPECT_EQ(read_file(home_.config_of(client)), original);

        ASSERT_TRUE(set_mcp_server_enabled(library_, "kavex-x", client, true));
        const auto enabled = read_file(home_.config_of(client)).value();
        EXPECT_NE(enabled, original);
        EXPECT_NE(enabled.find("sk-0123456789abcdefghij"), std::string::npos);
        auto shown = *find("kavex-x", std::string(client));
        EXPECT_TRUE(shown.managed);
        EXPECT_TRUE(shown.configured);
        EXPECT_EQ(shown.env_keys, std::vector<std::string>{"KAVEX_TOKEN"});
        EXPECT_TRUE(set_mcp_server_enabled(library_, "kavex-x", client, true));  // again: nothing changes
        EXPECT_EQ(read_file(home_.config_of(client)), enabled);
        expect_refusal(remove_mcp_server(library_, "kavex-x", client), "请先停用 MCP 服务器，再移除本地副本。",
                       RefusalReason::still_enabled);

        ASSERT_TRUE(set_mcp_server_enabled(library_, "kavex-x", client, false));
        EXPECT_EQ(read_file(home_.config_of(client)), original);
        EXPECT_FALSE(find("kavex-x", std::string(client))->configured);
        ASSERT_TRUE(remove_mcp_server(library_, "kavex-x", client));
        EXPECT_FALSE(find("kavex-x", std::string(client)));
        expect_refusal(remove_mcp_server(library_, "kavex-x", client), "MCP 本地副本不存在，请刷新后重试。");
        EXPECT_FALSE(fs::exists(transaction_journal_path(library_.store_path())));
    }
}

TEST_F(McpLibraryTest, EnablingWritesWhatEachClientReads) {
    // OpenCode's copy is written enabled; Gemini's "disabled" is cleared, and none added.
    ASSERT_TRUE(import_mcp_server(library_, "fs", "opencode"));
    ASSERT_TRUE(set_mcp_server_enabled(library_, "fs", "opencode", false));
    McpStore store = load_mcp_store(library_).value();
    store.servers["opencode:fs"].definition.as_object_mut().insert_or_assign("enabled", false);
    store.servers["gemini:g"] = ManagedServer{"g", "gemini", J(R"({"command":"g","disabled":true})"), {}, "r"};
    store.servers["gemini:h"] = ManagedServer{"h", "gemini", J(R"({"type":"http","url":"https://h/m"})"), {}, "r"};
    ASSERT_TRUE(save_mcp_store(library_, store));
    ASSERT_TRUE(set_mcp_server_enabled(library_, "fs", "opencode", true));
    EXPECT_EQ(find_client_mcp_server(*read_file(home_.opencode_config()), "opencode", "fs").value()->get("enabled")->as_bool(),
              true);
    ASSERT_TRUE(set_mcp_server_enabled(library_, "g", "gemini", true));
    ASSERT_TRUE(set_mcp_server_enabled(library_, "h", "gemini", true));
    auto servers = parse_client_mcp_servers(*read_file(home_.gemini_settings()), "gemini").value();
    EXPECT_EQ(json::compact_text(servers.at("g")), R"({"command":"g","disabled":false})");
    EXPECT_EQ(json::compact_text(servers.at("h")), R"({"httpUrl":"https://h/m"})");

    // Into a file that does not exist yet, and out again: the file goes as it came.
    fs::remove(home_.claude_json());
    ASSERT_TRUE(save_mcp_server(library_, new_server("claude")));
    ASSERT_TRUE(set_mcp_server_enabled(library_, "kavex-x", "claude", true));
    EXPECT_TRUE(find_client_mcp_server(*read_file(home_.claude_json()), "claude", "kavex-x").value());
    ASSERT_TRUE(set_mcp_server_enabled(library_, "kavex-x", "claude", false));
    EXPECT_FALSE(fs::exists(home_.claude_json()));
    ASSERT_TRUE(set_mcp_server_enabled(library_, "kavex-x", "claude", false));
    EXPECT_FALSE(fs::exists(home_.claude_json()));
}

// What enabling created for a client that had no file (the file, and the
// folders it needed) goes when the last server leaves it, unless someone else
// has since made it theirs.
TEST_F(McpLibraryTest, AFileEnablingCreatedGoesWithItsLastServer) {
    struct Case {
        const char* name;
        std::function<void(const McpLibrary&, const ResourceHome&)> meanwhile;
        std::optional<std::string> file_after;  // the Codex file once both servers are out
        bool folder_stays;
    };
    const std::vector<Case> cases{
        {"nothing else happened: no file, no folder", {}, std::nullopt, false},
        {"Codex ran and left its own files: the folder stays",
         [](const McpLibrary&, const ResourceHome& h) { write_file(h.codex_config().parent_path() / "history.jsonl", "{}\n"); },
         std::nullopt, true},
        {"the user added a line: the file is theirs",
         [](const McpLibrary&, const ResourceHome& h) {
             write_file(h.codex_config(), "model = \"o3\"\n" + *read_file(h.codex_config()));
         },
         std::string("model = \"o3\"\n"), true},
        {"the record is unreadable: the file stays",
         [](const McpLibrary& l, const ResourceHome&) { write_file(l.created_path(), "{ not json"); }, std::string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceHome home;
        McpLibrary library = home.mcp();
        fs::remove_all(home.codex_config().parent_path());
        for (const char* id : {"a", "b"}) {
            ASSERT_TRUE(save_mcp_server(library, new_server("codex", id)));
            ASSERT_TRUE(set_mcp_server_enabled(library, id, "codex", true));
        }
        EXPECT_TRUE(fs::exists(home.codex_config()));
        if (c.meanwhile) c.meanwhile(library, home);
        ASSERT_TRUE(set_mcp_server_enabled(library, "a", "codex", false));
        EXPECT_TRUE(fs::exists(home.codex_config()));  // b is still in it
        ASSERT_TRUE(set_mcp_server_enabled(library, "b", "codex", false));
        EXPECT_EQ(read_file(home.codex_config()), c.file_after);
        EXPECT_EQ(fs::exists(home.codex_config().parent_path()), c.folder_stays);
        EXPECT_FALSE(fs::exists(library.created_path()));  // nothing is the library's any more
        EXPECT_TRUE(fs::exists(home.home()));
    }

    // A file the user had, even an empty one, stays when the server goes.
    write_file(home_.codex_config(), "");
    ASSERT_TRUE(save_mcp_server(library_, new_server("codex")));
    ASSERT_TRUE(set_mcp_server_enabled(library_, "kavex-x", "codex", true));
    ASSERT_TRUE(set_mcp_server_enabled(library_, "kavex-x", "codex", false));
    EXPECT_EQ(read_file(home_.codex_config()), "");
}

TEST_F(McpLibraryTest, RefusesWhatChangedElsewhere) {
    expect_refusal(set_mcp_server_enabled(library_, "docs", "codex", false), "请先导入 MCP 服务器，再修改启用状态。",
                   RefusalReason::not_in_library);
    ASSERT_TRUE(import_mcp_server(library_, "docs", "codex"));
    std::string edited = std::string(kCodexToml);
    edited.replace(edited.find("docs-mcp"), 8, "docs-mcp@2");
    write_file(home_.codex_config(), edited);
    expect_refusal(set_mcp_server_enabled(library_, "docs", "codex", false),
                   "codex 中的 MCP 服务器 docs 已被外部修改，请重新导入后再操作。");
    EXPECT_EQ(read_file(home_.codex_config()), edited);
    // Importing again takes the new entry; disabling then works and keeps the rest of the file.
    ASSERT_TRUE(import_mcp_server(library_, "docs", "codex"));
    ASSERT_TRUE(set_mcp_server_enabled(library_, "docs", "codex", false));
    EXPECT_EQ(read_file(home_.codex_config()),
              edited.substr(0, edited.find("\n[mcp_servers.docs]")));

    // A journal named by a path no longer in force blocks every operation and stays.
    auto journal = transaction_journal_path(library_.store_path());
    write_file(journal, R"({"changes":[{"client":"codex:0000","before":null,"after":"x"}],"store_digest":"d"})");
    expect_refusal(list_mcp_servers(library_), "MCP 配置路径已变化，已保留恢复记录；请恢复原路径后重试。");
    expect_refusal(set_mcp_server_enabled(library_, "docs", "codex", true),
                   "MCP 配置路径已变化，已保留恢复记录；请恢复原路径后重试。");
    EXPECT_TRUE(fs::exists(journal));
    // An earlier journal's bare "codex" still names the Codex file: rolled back, then gone.
    write_file(home_.codex_config(), "changed = true\n");
    write_file(journal, R"({"changes":[{"client":"codex","before":"before = 1\n","after":"changed = true\n"}],)"
                        R"("store_digest":"not-this-store"})");
    ASSERT_TRUE(list_mcp_servers(library_));
    EXPECT_EQ(read_file(home_.codex_config()), "before = 1\n");
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(McpLibraryTest, SaveDecidesBetweenCreateAndEdit) {
    auto input = new_server("codex", "docs");
    expect_refusal(save_mcp_server(library_, input), "客户端中已有同名 MCP 服务器，请先导入后再编辑。",
                   RefusalReason::already_exists);
    input.id = "fresh";
    input.revision = "0";
    expect_refusal(save_mcp_server(library_, input), "要编辑的 MCP 本地副本已不存在，请刷新后重试。");
    input.revision.reset();
    auto created = save_mcp_server(library_, input).value();
    expect_refusal(save_mcp_server(library_, input), "本地目录已有同名 MCP 服务器，请从编辑入口修改。",
                   RefusalReason::already_exists);
    input.revision = "stale";
    expect_refusal(save_mcp_server(library_, input), "MCP 本地副本已变化，请刷新后重新编辑。",
                   RefusalReason::changed_meanwhile);

    // An edit as the front end sends it: the masked values shown, one argument changed.
    auto shown = *find("fresh", "codex");
    input.revision = shown.revision;
    input.args = {"--port", "8"};
    input.env_changes.clear();
    auto edited = save_mcp_server(library_, input);
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_EQ(edited->definition["env"]["KAVEX_TOKEN"].as_str(), "sk-0123456789abcdefghij");
    EXPECT_EQ(edited->targets, created.targets);
    EXPECT_NE(edited->revision, created.revision);

    ASSERT_TRUE(set_mcp_server_enabled(library_, "fresh", "codex", true));
    input.revision = edited->revision;
    expect_refusal(save_mcp_server(library_, input), "请先停用 MCP 服务器，再编辑其本地副本。");
    std::string text = *read_file(home_.codex_config());
    text.replace(text.find("\"8\""), 3, "\"9\"");
    write_file(home_.codex_config(), text);
    expect_refusal(save_mcp_server(library_, input), "MCP 服务器已被外部修改，请刷新后重试。");
    // A new codex server keeps its headers under http_headers.
    SaveServer http = new_server("codex", "web");
    http.transport = "http";
    http.command.reset();
    http.args.clear();
    http.env_changes.clear();
    http.url = "https://h/mcp";
    http.header_changes = {{"X-Key", "k"}};
    EXPECT_EQ(json::compact_text(save_mcp_server(library_, http)->definition),
              R"({"type":"http","url":"https://h/mcp","http_headers":{"x-key":"k"}})");
}

TEST_F(McpLibraryTest, TheLibraryFileIsCheckedBeforeUse) {
    ASSERT_TRUE(import_mcp_server(library_, "docs", "codex"));
    const std::string text = *read_file(library_.store_path());
    // A member the library does not know is dropped at the next save.
    std::string extra = text;
    extra.insert(extra.find("\"revision\""), "\"note\": 1,\n      ");
    write_file(library_.store_path(), extra);
    ASSERT_TRUE(import_mcp_server(library_, "docs", "codex"));
    EXPECT_EQ(read_file(library_.store_path()), text);

    write_file(library_.store_path(), "{\"servers\": 1}");
    expect_refusal(list_mcp_servers(library_), "MCP 本地目录损坏，请检查配置格式。", RefusalReason::record_damaged);
    const auto elsewhere = home_.root / "elsewhere.json";
    write_file(elsewhere, text);
    fs::remove(library_.store_path());
    fs::create_symlink(elsewhere, library_.store_path());
    expect_refusal(import_mcp_server(library_, "docs", "codex"), "MCP 配置为符号链接，请使用普通文件后再操作。");
    EXPECT_EQ(read_file(elsewhere), text);

    McpStore big;
    big.servers["codex:big"] = ManagedServer{"big", "codex", json::Value(std::string(kMcpFileCap, 'x')), {}, "r"};
    expect_refusal(serialize_mcp_store(big), "MCP 本地目录超过 8 MiB 保存限制。");
}
