/*
 * Runs the OpenCode readers end to end against stores built in a temporary home: a database, in a
 * newer and an older table layout, and a tree of JSON files. Sessions are listed, one is found or
 * picked, and its detail is read, which for the database also has to give a stable revision. The
 * rest checks refusals by their exact text, so a reworded message breaks these tests.
 */
#include <gtest/gtest.h>

#include "sessions/opencode_db.hpp"
#include "sessions/opencode_storage.hpp"
#include "session_fixtures.hpp"

using namespace kavex;
using namespace kavex::sessions;
using namespace kavex::sessions::test;

namespace {

TEST(OpencodeDb, NewerGenerationListsFindsAndReads) {
    TempHome home;
    newer_opencode_db(home.opencode_db());
    auto db = open_opencode_db(home.opencode_db(), false);
    ASSERT_TRUE(db) << db.error().message();
    auto listed = list_opencode_db_sessions(*db, home.opencode_db());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->rows.size(), 1u);
    const SessionRow& row = listed->rows[0];
    // The id is the 9 characters of "opencode:" and 64 more, 73 in total. The refusals below rely
    // on that shape: 64 times A is well formed but unknown, while "12" is rejected for its form.
    EXPECT_EQ(row.id.size(), 73u);
    EXPECT_EQ(row.title, "新会话");
    EXPECT_EQ(row.updated_at, "2024-05-01T08:30:16+00:00");  // the newest message time
    EXPECT_EQ(row.message_count, 2u);
    EXPECT_EQ(row.storage, "database");

    auto found = find_opencode_db_session(*db, home.opencode_db(), row.id);
    ASSERT_TRUE(found);
    auto detail = read_opencode_db_session(*db, *found);
    ASSERT_TRUE(detail) << detail.error().message();
    ASSERT_EQ(detail->total, 2u);
    EXPECT_EQ(detail->messages[0].role, "user");
    EXPECT_EQ(detail->messages[0].blocks[0].text, "你好");
    EXPECT_EQ(detail->messages[1].blocks.size(), 3u);
    EXPECT_EQ(detail->statistics.tool_calls, 1u);
    EXPECT_EQ(detail->statistics.input_tokens, 3u);
    EXPECT_EQ(detail->resume_command, "opencode -s ses_new1");
    // delete_session() compares revisions, so two reads of unchanged data have to agree or no
    // delete could pass.
    auto again = read_opencode_db_session(*db, *found);
    EXPECT_EQ(again->revision, detail->revision);

    expect_refusal(find_opencode_db_session(*db, home.opencode_db(), "opencode:" + std::string(64, 'A')),
                   "OpenCode 会话已移除或不在当前数据库中，请刷新列表。");
    expect_refusal(find_opencode_db_session(*db, home.opencode_db(), "opencode:12"), "OpenCode 会话标识无效。");
}

TEST(OpencodeDb, OlderGenerationPartsWarningsAndRevisionChange) {
    TempHome home;
    older_opencode_db(home.opencode_db());
    std::string revision;
    {
        // This block closes the reader before the writer below opens the same file; the revision
        // is copied out for the later comparison.
        auto db = open_opencode_db(home.opencode_db(), false);
        ASSERT_TRUE(db);
        auto listed = list_opencode_db_sessions(*db, home.opencode_db());
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->rows.size(), 1u);
        EXPECT_EQ(listed->rows[0].title, "未命名 OpenCode 会话");
        auto detail = read_opencode_db_session(*db, listed->rows[0]);
        ASSERT_TRUE(detail);
        ASSERT_EQ(detail->total, 2u);
        EXPECT_EQ(detail->messages[1].blocks[0].kind, "thinking");
        EXPECT_EQ(detail->statistics.output_tokens, 5u);
        EXPECT_TRUE(detail->warnings.empty());
        revision = detail->revision;
    }
    {
        auto w = create_db(home.opencode_db());
        exec_sql(w, "UPDATE part SET data='{\"type\":\"text\",\"text\":\"改\"}' WHERE id='p3';"
                    "INSERT INTO message VALUES('msg_c','ses_old1',3,'{broken');"
                    "INSERT INTO message VALUES('msg_d','ses_old1',4,'{broken2');");
    }
    auto db = open_opencode_db(home.opencode_db(), false);
    auto listed = list_opencode_db_sessions(*db, home.opencode_db());
    auto detail = read_opencode_db_session(*db, listed->rows[0]);
    ASSERT_TRUE(detail);
    EXPECT_NE(detail->revision, revision);
    // Two damaged messages yield a single warning: the text is listed once for the session, not
    // once per message.
    EXPECT_EQ(detail->warnings, std::vector<std::string>{"OpenCode 会话包含损坏消息。"});
}

TEST(OpencodeDb, PathGuardsAndTheFiveThousandCap) {
    TempHome home;
    older_opencode_db(home.opencode_db());
    // The link stands in the middle of the path and the file at its end is an ordinary one, so
    // testing the last component alone would let it through.
    fs::create_directory_symlink(home.opencode_data(), home.root() / "linked");
    expect_refusal(open_opencode_db(home.root() / "linked/opencode.db", false),
                   "OpenCode 数据库路径经过链接或非常规文件，已停止操作。");
    expect_refusal(open_opencode_db(home.opencode_data(), false), "OpenCode 数据库路径经过链接或非常规文件，已停止操作。");
    auto missing = open_opencode_db(home.root() / "none.db", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ErrorCode::IO);

    {
        auto w = create_db(home.opencode_db());
        exec_sql(w, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
                    "INSERT INTO session SELECT 'ses_x'||i, 't', '/d', 1714552215000+i*1000 FROM n;"
                    "INSERT INTO session VALUES('bad-id','t','/d',1999999999999);");
    }
    auto db = open_opencode_db(home.opencode_db(), false);
    auto listed = list_opencode_db_sessions(*db, home.opencode_db());
    ASSERT_TRUE(listed);
    // The table holds 5,002 rows: the fixture's one, 5,000 generated and bad-id, which has the
    // newest time. The cut comes first and keeps bad-id with ses_x2 to ses_x5000; dropping the
    // invalid id leaves 4,999, and no older row moves up to fill the gap.
    EXPECT_EQ(listed->rows.size(), 4999u);  // 5000 kept, then the invalid id dropped
    EXPECT_EQ(listed->warnings, std::vector<std::string>{"OpenCode 会话超过 5000 条，本次仅显示最近 5000 条。"});
    for (const auto& r : listed->rows) EXPECT_NE(r.session_id, "ses_old1");  // the oldest fell off
}

TEST(OpencodeStorage, ListsReadsAndConfines) {
    TempHome home;
    legacy_storage(home.storage());
    auto files = list_storage_session_files(home.storage());
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    const fs::path file = files->at(0);
    const std::string id = opencode_storage_session_id(home.storage(), file);
    auto found = find_storage_session(home.storage(), id);
    ASSERT_TRUE(found);
    auto read = read_storage_session(home.storage(), *found);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->detail.total, 2u);
    EXPECT_EQ(read->detail.session.updated_at, "2024-05-01T08:30:15.250+00:00");
    EXPECT_EQ(read->detail.statistics.input_tokens, 4u);
    EXPECT_EQ(read->files.size(), 5u);
    EXPECT_EQ(read->detail.resume_command, "opencode -s ses_leg1");

    // The folder says msg_2 and the content says msg_1. One such part refuses the whole read
    // instead of being skipped. It is removed again so the next check meets an intact store.
    write_file(home.storage() / "part/msg_2/prt_3.json", R"({"id":"prt_3","messageID":"msg_1","type":"text"})");
    expect_refusal(read_storage_session(home.storage(), *found), "OpenCode 消息部件归属不一致，已保留原文件。");
    fs::remove(home.storage() / "part/msg_2/prt_3.json");

    // x.txt is no session file, yet the folders above it, five deep, are enough to stop the whole
    // listing.
    write_file(home.storage() / "session/a/b/c/d/e/x.txt", "");
    expect_refusal(list_storage_session_files(home.storage()), "OpenCode 历史会话目录层级超过限制。");
    fs::remove_all(home.storage() / "session/a");

    // The link points to a valid session inside the same store and is refused all the same.
    fs::create_symlink(file, home.storage() / "session/ses_link.json");
    expect_refusal(list_storage_session_files(home.storage()), "OpenCode 历史会话路径经过链接或非常规文件，已停止操作。");
    fs::remove(home.storage() / "session/ses_link.json");

    write_file(home.storage() / "session/ses_other.json", R"({"id":"ses_leg1"})");
    // Reading succeeds because the JSON is sound; the clash between the file name ses_other and
    // the id ses_leg1 shows when the row is built.
    auto v = read_storage_json(home.storage() / "session/ses_other.json", home.storage());
    ASSERT_TRUE(v);
    expect_refusal(storage_session_row(home.storage(), home.storage() / "session/ses_other.json", v->value),
                   "OpenCode 历史会话标识与索引文件不匹配。");
    expect_refusal(confine_storage_path(home.root() / "x.json", false, home.storage()),
                   "OpenCode 历史会话路径不在受控存储目录内，已停止操作。");
}

}  // namespace
