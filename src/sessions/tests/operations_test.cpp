/*
 * Drives the session operations across the stores of several clients: list, read by page, export
 * to Markdown, archive and delete. Most tests fill a temporary home, list it, pick a row by client
 * and hand its id to the operation, then look at the result, the disk or a new listing. Most
 * deletes also pass the revision of a fresh read, which ties the removal to the content last seen.
 * The legacy store test disturbs a delete halfway through a hook on the file moves.
 */
#include <gtest/gtest.h>

#include "sessions/discovery.hpp"
#include "sessions/operations.hpp"
#include "sessions/opencode_storage.hpp"
#include "session_fixtures.hpp"

using namespace kavex;
using namespace kavex::sessions;
using namespace kavex::sessions::test;

namespace {

// A home with one session of every client and store.
void fill_home(const TempHome& home) { fill_client_stores(home.root()); }

// Returns the first match; an empty storage accepts either store. The reference points into the
// list, so callers copy the id before they reassign the list. With no match it throws, which fails
// the test on the spot.
const SessionRow& row_of(const SessionList& list, std::string_view agent, std::string_view storage = "") {
    for (const auto& r : list.sessions)
        if (r.agent == agent && (storage.empty() || r.storage == storage)) return r;
    throw std::runtime_error("no row");
}

TEST(SessionList, MergesEveryClientInOrderAndAppliesCodexTitles) {
    TempHome home;
    EXPECT_EQ(*json::to_compact(*list_sessions(home.roots())), R"({"sessions":[],"warnings":[]})");
    fill_home(home);
    // The index holds two names for one id and the later line must win, so appending a line is
    // enough to rename a session.
    write_file(home.codex() / "session_index.jsonl",
               lines({std::string(R"({"id":")") + std::string(kCodexUuid) + R"(","thread_name":"旧名"})",
                      std::string(R"({"id":")") + std::string(kCodexUuid) + R"(","thread_name":"新名"})"}));
    auto list = list_sessions(home.roots());
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->warnings.empty()) << list->warnings.at(0);
    ASSERT_EQ(list->sessions.size(), 5u);
    EXPECT_EQ(row_of(*list, "codex").title, "新名");
    for (std::size_t i = 1; i < list->sessions.size(); ++i)
        EXPECT_GE(list->sessions[i - 1].updated_at, list->sessions[i].updated_at);

    // A listed file that grows is read again; unchanged ones give the same rows.
    std::ofstream(codex_path(home), std::ios::app)
        << R"({"type":"response_item","payload":{"type":"message","role":"user","content":"再来"}})" << "\n";
    auto relisted = list_sessions(home.roots());
    ASSERT_TRUE(relisted);
    // Four messages were there and one was appended; a row kept from the first listing would still
    // say 4.
    EXPECT_EQ(row_of(*relisted, "codex").message_count, 5u);
    EXPECT_EQ(row_of(*relisted, "claude").id, row_of(*list, "claude").id);

    // The database copy of a legacy session wins; a staging folder is reported.
    legacy_storage(home.storage(), "ses_new1");
    fs::create_directories(home.storage() / ".kavex-session-delete-abc123");
    list = list_sessions(home.roots());
    ASSERT_TRUE(list);
    // The second legacy session reuses ses_new1, the id already held by the database session, so
    // six stored sessions give five rows.
    EXPECT_EQ(list->sessions.size(), 5u);
    EXPECT_EQ(list->warnings, std::vector<std::string>{"OpenCode 存储中有未完成的会话移除暂存，请根据其中的 manifest.json 恢复文件后再继续管理。"});

    // A linked root is skipped with a warning.
    fs::rename(home.codex() / "sessions", home.root() / "elsewhere");
    fs::create_directory_symlink(home.root() / "elsewhere", home.codex() / "sessions");
    list = list_sessions(home.roots());
    EXPECT_EQ(list->warnings.at(0), (home.codex() / "sessions").string() + "：已跳过 codex 非普通会话目录。");

    // A warning about one file names it.
    fs::remove(home.codex() / "sessions");
    fs::rename(home.root() / "elsewhere", home.codex() / "sessions");
    std::ofstream(codex_path(home), std::ios::app) << "{broken\n";
    list = list_sessions(home.roots());
    ASSERT_TRUE(list);
    const std::string named = codex_path(home).string() + "：已跳过 1 行未完成或损坏的记录。";
    EXPECT_NE(std::find(list->warnings.begin(), list->warnings.end(), named), list->warnings.end()) << list->warnings.at(0);
}

TEST(SessionRead, PagesEveryStoreAndClampsLimits) {
    TempHome home;
    fill_home(home);
    auto list = *list_sessions(home.roots());
    for (const auto& row : list.sessions) {
        // A limit of 0 is raised to 1, so the page holds one message unless the session has none.
        auto page = read_session(home.roots(), row.id, 0, 0);
        ASSERT_TRUE(page) << row.agent << ": " << page.error().message();
        EXPECT_EQ(page->messages.size(), std::min<std::uint64_t>(1, page->total)) << row.agent;
        EXPECT_EQ(page->session.id, row.id);
        // An offset past the end is no error: the page is empty and the total still tells the
        // caller where the end is.
        auto beyond = read_session(home.roots(), row.id, 1000, 1000);
        ASSERT_TRUE(beyond);
        EXPECT_TRUE(beyond->messages.empty());
        EXPECT_EQ(beyond->total, page->total);
    }
    // Form and lookup fail with different messages: "xyz" is no valid id, while 64 times A is well
    // formed but unknown.
    expect_refusal(read_session(home.roots(), "xyz", 0, 1), "会话标识无效，请刷新列表。");
    expect_refusal(read_session(home.roots(), std::string(64, 'A'), 0, 1), "会话已移除或不在支持的客户端目录中，请刷新。");
    SessionRoots no_opencode = home.roots();
    no_opencode.opencode_db.reset();
    expect_refusal(read_session(no_opencode, row_of(list, "opencode", "database").id, 0, 1), "OpenCode 会话目录未启用。");
}

TEST(SessionExport, MarkdownOfEachClient) {
    TempHome home;
    fill_home(home);
    auto list = *list_sessions(home.roots());
    auto codex = export_session_markdown(home.roots(), row_of(list, "codex").id);
    ASSERT_TRUE(codex);
    // A block heading is its kind, a space and its name, so an unnamed block leaves "text" with a
    // trailing space that the comparison needs. Content is indented by four spaces line by line,
    // "ok" and "done" alike, which Markdown renders as a code block, so no text in it can turn
    // into a heading.
    EXPECT_EQ(*codex,
              "# 修复构建\n\n客户端：codex\n\n项目：/work/demo\n"
              "\n## user 2026-01-02T03:04:06.000Z\n\n### text \n\n    修复构建\n"
              "\n## assistant 2026-01-02T03:04:08.000Z\n\n### tool_call shell\n\n    {\"cmd\":\"make\"}\n"
              "\n## tool 2026-01-02T03:04:09.000Z\n\n### tool_result call_1\n\n    ok\n    done\n"
              "\n## assistant 2026-01-02T03:04:10.000Z\n\n### text \n\n    已修复。\n");
    auto claude = export_session_markdown(home.roots(), row_of(list, "claude").id);
    ASSERT_TRUE(claude);
    EXPECT_EQ(*claude,
              "# 问候\n\n客户端：claude\n\n项目：/work/app\n"
              "\n## user 2026-01-03T00:00:00Z\n\n### text \n\n    你好\n"
              "\n## assistant 2026-01-03T00:00:01Z\n\n### thinking \n\n    想一想\n\n### text \n\n    在。\n"
              "\n## assistant 2026-01-03T00:00:02Z\n\n### tool_call Read\n\n    {\"path\":\"a\"}\n");
    auto gemini = export_session_markdown(home.roots(), row_of(list, "gemini").id);
    ASSERT_TRUE(gemini);
    // An empty project keeps its line, and times pass through as stored: t1 is not a date and is
    // printed unchanged.
    EXPECT_EQ(*gemini,
              "# 列出文件\n\n客户端：gemini\n\n项目：\n"
              "\n## user t1\n\n### text \n\n    列出文件\n"
              "\n## assistant t2\n\n### thinking \n\n    计划\n    用 ls\n\n### text \n\n    好的\n"
              "\n### tool_call ls\n\n    {\"dir\":\".\"}\n\n### tool_result ls\n\n    a.txt\n");
    auto database = export_session_markdown(home.roots(), row_of(list, "opencode", "database").id);
    ASSERT_TRUE(database);
    EXPECT_EQ(*database,
              "# 新会话\n\n客户端：opencode\n\n项目：/work/oc\n"
              "\n## user 2024-05-01T08:30:15+00:00\n\n### text \n\n    你好\n"
              "\n## assistant 2024-05-01T08:30:16+00:00\n\n### text \n\n    在。\n"
              "\n### tool_call bash\n\n    {\"cmd\":\"ls\"}\n\n### tool_result bash\n\n    a\n");
    auto legacy = export_session_markdown(home.roots(), row_of(list, "opencode", "legacy").id);
    ASSERT_TRUE(legacy);
    // These stamps are milliseconds after the start of 1970: 1 and 2 print as .001 and .002, while
    // a whole second, as in the database text above, has no fraction.
    EXPECT_EQ(*legacy,
              "# 旧会话\n\n客户端：opencode\n\n项目：/work/leg\n"
              "\n## user 1970-01-01T00:00:00.001+00:00\n\n### text \n\n    嗨\n"
              "\n## assistant 1970-01-01T00:00:00.002+00:00\n\n### text \n\n    你好\n");
}

TEST(SessionExport, PagesOf200AndRefusesAWarnedSession) {
    TempHome home;
    std::string rollout = lines({R"({"type":"session_meta","payload":{"id":"abc"}})"});
    for (int i = 0; i < 450; ++i)
        rollout += R"({"type":"response_item","payload":{"type":"message","role":"user","content":"m)" +
                   std::to_string(i) + "\"}}\n";
    write_file(codex_path(home), rollout);
    auto list = *list_sessions(home.roots());
    auto text = export_session_markdown(home.roots(), list.sessions.at(0).id);
    ASSERT_TRUE(text);
    // 450 messages take three pages of 200, 200 and 50. Finding m449, the last, shows that the
    // export runs on to the short page.
    EXPECT_NE(text->find("    m449\n"), std::string::npos);

    write_file(codex_path(home), rollout + "{broken\n");
    expect_refusal(export_session_markdown(home.roots(), list.sessions.at(0).id),
                   "会话存在未完整读取的内容，请先查看提示，避免导出不完整记录。");
}

TEST(SessionArchive, MovesCodexFilesWhereCodexKeepsThemAndRefusesOthers) {
    TempHome home;
    fill_home(home);
    auto list = *list_sessions(home.roots());
    const std::string id = row_of(list, "codex").id;
    // Codex keeps archived rollouts flat in archived_sessions.
    const fs::path archived_path = home.codex() / "archived_sessions/rollout-2026-01-02T03-04-05-a.jsonl";
    // A file at the target must stop the move and leave the source where it is; it is cleared away
    // below so that the real move can go through.
    write_file(archived_path, "other");
    expect_refusal(set_session_archived(home.roots(), id, true), "目标归档位置已有同名会话，未覆盖现有文件。");
    EXPECT_TRUE(fs::exists(codex_path(home)));
    fs::remove_all(home.codex() / "archived_sessions");

    ASSERT_TRUE(set_session_archived(home.roots(), id, true));
    EXPECT_TRUE(fs::exists(archived_path));
    EXPECT_FALSE(fs::exists(codex_path(home)));
    list = *list_sessions(home.roots());
    const std::string archived_id = row_of(list, "codex").id;
    EXPECT_TRUE(row_of(list, "codex").archived);
    ASSERT_TRUE(set_session_archived(home.roots(), archived_id, true));  // already archived
    auto read = read_session(home.roots(), archived_id, 0, 1);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->session.archived);

    // The flat archive holds no date folders, so the way back has to come from the file name, here
    // 2026, 01 and 02.
    fs::remove_all(home.codex() / "sessions");  // the date folders of the name come back
    ASSERT_TRUE(set_session_archived(home.roots(), archived_id, false));
    EXPECT_TRUE(fs::exists(codex_path(home)));
    EXPECT_FALSE(fs::exists(archived_path));

    expect_refusal(set_session_archived(home.roots(), row_of(list, "gemini").id, true),
                   "Gemini CLI 会话暂不支持归档，请保留原文件后手动管理。");
    expect_refusal(set_session_archived(home.roots(), row_of(list, "claude").id, true),
                   "Claude Code 会话暂不支持归档，请保留原文件后手动管理。");
}

TEST(SessionDelete, FileAndDatabaseSessionsCheckTheirRevision) {
    TempHome home;
    fill_home(home);
    auto list = *list_sessions(home.roots());
    const std::string claude = row_of(list, "claude").id;
    expect_refusal(delete_session(home.roots(), claude, std::string(64, '0')), "会话已被更新，请重新读取后确认删除。");
    // The revision covers the session and not the page: reading a single message is enough to get
    // a value the delete accepts.
    ASSERT_TRUE(delete_session(home.roots(), claude, read_session(home.roots(), claude, 0, 1)->revision));
    EXPECT_FALSE(fs::exists(home.claude() / "projects/p/s.jsonl"));
    // This file session goes without a revision, while the database session below insists on one.
    ASSERT_TRUE(delete_session(home.roots(), row_of(list, "gemini").id, std::nullopt));

    const std::string db_id = row_of(list, "opencode", "database").id;
    expect_refusal(delete_session(home.roots(), db_id, std::nullopt), "请先读取最新会话再确认删除 OpenCode 数据库记录。");
    expect_refusal(delete_session(home.roots(), db_id, std::string("stale")),
                   "OpenCode 会话已变化或读取不完整，请重新读取后再确认删除。");
    const std::string revision = read_session(home.roots(), db_id, 0, 1)->revision;
    ASSERT_TRUE(delete_session(home.roots(), db_id, revision));
    auto db = create_db(home.opencode_db());
    // The session's rows in the side tables must go along with the main one, or they would stay
    // behind with no owner.
    for (auto table : {"session_v2", "session_message", "session_pending", "event_sequence"}) {
        auto stmt = db.prepare(std::string("SELECT count(*) FROM ") + table);
        ASSERT_TRUE(stmt && stmt->step());
        EXPECT_EQ(stmt->column_int64(0), 0) << table;
    }
    expect_refusal(delete_session(home.roots(), db_id, revision), "OpenCode 会话已移除或不在当前数据库中，请刷新列表。");
}

// The hooks receive no more than a number, so the path they write to comes from this variable, set
// before each of them is installed.
std::filesystem::path g_changed_file;
// Acts on the call that passes 0. The new content of msg_2 no longer matches what the revision was
// made from, so the delete has to back out.
void change_file_after_first_move(std::size_t moved) {
    if (moved == 0) write_file(g_changed_file, R"({"id":"msg_2","role":"assistant","changed":true})");
}
// Two changes are needed: the altered prt_2 makes the delete fail, and the planted file then
// blocks the way back for the first moved one. The ../../ climbs from message/ses_leg1 to the
// storage root.
void plant_file_after_first_move(std::size_t moved) {
    if (moved == 1) {
        write_file(g_changed_file, "planted");  // the first file's former place
        write_file(g_changed_file.parent_path() / "../../part/msg_2/prt_2.json", R"({"id":"prt_2","changed":1})");
    }
}

TEST(SessionDelete, LegacyStorageStagesAndRollsBack) {
    TempHome home;
    legacy_storage(home.storage());
    auto list = *list_sessions(home.roots());
    const std::string id = row_of(list, "opencode", "legacy").id;
    auto read = read_session(home.roots(), id, 0, 1);
    ASSERT_TRUE(read);
    expect_refusal(delete_session(home.roots(), id, std::nullopt), "历史会话已变化，请重新读取后确认删除。");

    // A file changes during the move: every moved file returns, staging goes.
    g_changed_file = home.storage() / "message/ses_leg1/msg_2.json";
    set_legacy_move_hook(change_file_after_first_move);
    expect_refusal(delete_session(home.roots(), id, read->revision), "历史会话正在更新，未完成删除。");
    set_legacy_move_hook(nullptr);
    EXPECT_TRUE(fs::exists(home.storage() / "message/ses_leg1/msg_1.json"));
    for (const auto& e : fs::directory_iterator(home.storage()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".kavex-session-delete-"));

    // A new file at a former place: staging is kept with its manifest.
    legacy_storage(home.storage());
    read = read_session(home.roots(), id, 0, 1);
    g_changed_file = home.storage() / "message/ses_leg1/msg_1.json";
    set_legacy_move_hook(plant_file_after_first_move);
    auto kept = delete_session(home.roots(), id, read->revision);
    // The hook is taken out before the checks, since a failing ASSERT returns from the test and
    // would leave it active for later deletes.
    set_legacy_move_hook(nullptr);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().message().starts_with("历史会话删除中断"));
    fs::path staging;
    for (const auto& e : fs::directory_iterator(home.storage()))
        if (e.path().filename().string().starts_with(".kavex-session-delete-")) staging = e.path();
    ASSERT_FALSE(staging.empty());
    std::ifstream manifest(staging / "manifest.json");
    std::string text((std::istreambuf_iterator<char>(manifest)), {});
    // The manifest keeps the session id and the former paths, and the moved file sits under the
    // number 0, so the files can be put back by hand.
    EXPECT_NE(text.find("\"session_id\": \"ses_leg1\""), std::string::npos);
    EXPECT_NE(text.find("message/ses_leg1/msg_1.json"), std::string::npos);
    EXPECT_TRUE(fs::exists(staging / "0"));
    fs::remove_all(staging);

    // An undisturbed delete removes every file of the session.
    fs::remove_all(home.storage());
    legacy_storage(home.storage());
    read = read_session(home.roots(), id, 0, 1);
    ASSERT_TRUE(delete_session(home.roots(), id, read->revision));
    EXPECT_FALSE(fs::exists(home.storage() / "session/proj/ses_leg1.json"));
    EXPECT_FALSE(fs::exists(home.storage() / "part/msg_1/prt_1.json"));
    EXPECT_TRUE(list_sessions(home.roots())->sessions.empty());
}

}  // namespace
