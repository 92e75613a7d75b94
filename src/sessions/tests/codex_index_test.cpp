// Sessions against a Codex home that Codex CLI 0.177.3 wrote itself: titles
// from its index, archive and restore kept in step with its threads rows, and
// delete removing every row Codex's own delete removes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sessions/codex_index.hpp"
#include "sessions/codex_summary.hpp"
#include "sessions/file_reader.hpp"
#include "sessions/operations.hpp"
#include "session_fixtures.hpp"

using namespace kavex;
using namespace kavex::sessions;
using namespace kavex::sessions::test;

namespace {

// The path is relative, so it resolves only when the tests run from the directory that holds src.
const fs::path kFixture = "src/sessions/tests/fixtures/codex-0.177.3-home";
// Each id is both the key of a threads row and the tail of a rollout's file name. In the fixture
// kLive and kOther lie under sessions and kArchived under archived_sessions, and the tests below
// rely on that starting state.
constexpr std::string_view kLive = "01a2875e-e681-7a70-9535-53644e574072";      // "list the files in this folder"
constexpr std::string_view kArchived = "01a2875e-f0d5-7f61-a5c9-95aa41e93355";  // "write a haiku about rust"
constexpr std::string_view kOther = "01a2875e-fb3c-74e0-b2bf-c04cffc00083";     // "explain this error"

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// not as an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Throws where the database cannot be opened, so a test stops there with the library's message
// instead of going on with an unusable handle.
sqlite::Database open_db(const fs::path& p) {
    auto db = sqlite::Database::open(p, {.write = true});
    if (!db) throw std::runtime_error(db.error().message);
    return std::move(*db);
}

// The fixture home copied into the temp home, its indexes built from their
// dumps in Codex's journal mode, the stored paths naming the copy.
void copy_codex_home(const TempHome& home, bool with_index = true) {
    // fs::copy creates only the last directory of its target, so the Codex folder has to exist
    // before the two trees are copied into it.
    fs::create_directories(home.codex());
    fs::copy(kFixture / "sessions", home.codex() / "sessions", fs::copy_options::recursive);
    fs::copy(kFixture / "archived_sessions", home.codex() / "archived_sessions", fs::copy_options::recursive);
    // Stopping here leaves a home with rollouts and no databases, the case in which titles can
    // come only from the files.
    if (!with_index) return;
    for (auto name : {"state_5", "thread_history_1"}) {
        auto db = create_db(home.codex() / (std::string(name) + ".sqlite"));
        exec_sql(db, slurp(kFixture / (std::string(name) + ".sql")));
        // SQLite stores WAL mode in the database file, so later connections use it as well and may
        // keep -wal and -shm files beside the database. It is set after the dump has run because
        // the mode cannot change inside a transaction.
        exec_sql(db, "PRAGMA journal_mode=WAL");
    }
    auto db = open_db(home.codex() / "state_5.sqlite");
    // Only the leading folder changes: a stored /home/user/.codex/sessions/x.jsonl becomes
    // sessions/x.jsonl under home.codex(). Without this the rows would name paths outside the
    // temporary home instead of the files the operations work on.
    exec_sql(db, "UPDATE threads SET rollout_path=replace(rollout_path,'/home/user/.codex','" + home.codex().string() + "')");
}

// The default of -1 for archived is neither of the values the tests expect, 0 and 1. archived_at
// is optional so that SQL NULL stays apart from a time of 0.
struct ThreadState {
    std::string rollout_path;
    std::int64_t archived = -1;
    std::optional<std::int64_t> archived_at;
    std::int64_t updated_at = 0;
};

// Opens a fresh connection per call, so it sees what the operation before it committed. Nullopt
// means that no row has this id or that the step failed; a query that cannot be prepared or bound
// throws.
std::optional<ThreadState> thread_state(const TempHome& home, std::string_view id) {
    auto db = open_db(home.codex() / "state_5.sqlite");
    auto stmt = db.prepare("SELECT rollout_path,archived,archived_at,updated_at FROM threads WHERE id=?1");
    if (!stmt || !stmt->bind(1, id)) throw std::runtime_error("prepare");
    auto more = stmt->step();
    if (!more || !*more) return std::nullopt;
    // Columns are numbered from 0 in the order of the SELECT, while the bound parameter is
    // numbered from 1. A change to the column list has to be matched here.
    return ThreadState{std::string(stmt->column_text(0)), stmt->column_int64(1), stmt->integer_column(2),
                       stmt->column_int64(3)};
}

// The connection lives only for this call, so it is closed again before the code under test opens
// the same database.
void exec_on(const fs::path& db_path, const std::string& sql) {
    auto db = open_db(db_path);
    exec_sql(db, sql);
}

// Table and column are joined into the SQL because SQLite binds values, not identifiers; the id is
// bound. A table that does not exist throws, so a result of 0 means the table is there and holds
// no such row.
std::int64_t count_rows(const fs::path& db_path, const std::string& table, const std::string& column,
                        std::string_view id) {
    auto db = open_db(db_path);
    auto stmt = db.prepare("SELECT count(*) FROM " + table + " WHERE " + column + "=?1");
    if (!stmt || !stmt->bind(1, id) || !stmt->step()) throw std::runtime_error("count " + table);
    return stmt->column_int64(0);
}

// Looks up by Codex's own session id; the row found also carries the different id that the
// operations take. The reference points into the list, so the list must outlive it and must not be
// reassigned while it is in use.
const SessionRow& row_for(const SessionList& list, std::string_view session_id) {
    for (const auto& r : list.sessions)
        if (r.session_id == session_id) return r;
    throw std::runtime_error("no row");
}

// Builds the path without touching the disk. Time is the seconds part of the name: "53" with kLive
// gives sessions/2026/12/18/rollout-2026-12-18T04-17-53-(id).jsonl. Archived files lie flat in
// archived_sessions under the same name, without the dated folders.
fs::path rollout(const TempHome& home, std::string_view id, std::string_view time, bool archived) {
    const std::string name = "rollout-2026-12-18T04-17-" + std::string(time) + "-" + std::string(id) + ".jsonl";
    return archived ? home.codex() / "archived_sessions" / name : home.codex() / "sessions/2026/12/18" / name;
}

TEST(CodexIndex, TitlesComeFromTheThreadsTableElseFromTheFirstRealUserText) {
    // Both passes expect the same titles, so the reader's choice of the first real user text has
    // to agree with what the fixture's index holds.
    for (bool with_index : {true, false}) {
        TempHome home;
        copy_codex_home(home, with_index);
        auto list = list_sessions(home.roots());
        ASSERT_TRUE(list) << list.error().message();
        // GoogleTest evaluates the streamed part only when the check fails, so at(0) is not
        // reached on an empty list.
        EXPECT_TRUE(list->warnings.empty()) << list->warnings.at(0);
        ASSERT_EQ(list->sessions.size(), 3u);
        // The injected <environment_context> item is never the title.
        EXPECT_EQ(row_for(*list, kLive).title, "list the files in this folder");
        EXPECT_EQ(row_for(*list, kArchived).title, "write a haiku about rust");
        // In the pass without databases there is no threads row to ask, so the archived mark has
        // to be found without the index.
        EXPECT_TRUE(row_for(*list, kArchived).archived);
        EXPECT_EQ(row_for(*list, kOther).title, "explain this error");
        EXPECT_EQ(row_for(*list, kOther).message_count, 4u);
    }
    // A title the index holds wins over the rollout's text, also when reading.
    TempHome home;
    copy_codex_home(home);
    // The new title differs from everything the fixture's titles say, so the checks that follow
    // can tell which source was used. The rollout itself is left unchanged.
    exec_on(home.codex() / "state_5.sqlite",
            "UPDATE threads SET title='重命名的会话' WHERE id='" + std::string(kOther) + "'");
    auto list = *list_sessions(home.roots());
    EXPECT_EQ(row_for(list, kOther).title, "重命名的会话");
    // Reading and exporting take the row's id, not the Codex session id, and have to look the
    // title up in the index just as the listing does.
    auto read = read_session(home.roots(), row_for(list, kOther).id, 0, 10);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->session.title, "重命名的会话");
    auto markdown = export_session_markdown(home.roots(), row_for(list, kOther).id);
    ASSERT_TRUE(markdown) << markdown.error().message();
    EXPECT_TRUE(markdown->starts_with("# 重命名的会话\n")) << markdown->substr(0, 80);

    // A listing that took the title from the index read no title of its own;
    // once the index no longer names the session, the unchanged file's own
    // title is back.
    exec_on(home.codex() / "state_5.sqlite", "DELETE FROM threads WHERE id='" + std::string(kOther) + "'");
    list = *list_sessions(home.roots());
    EXPECT_EQ(row_for(list, kOther).title, "explain this error");
    EXPECT_EQ(row_for(list, kLive).title, "list the files in this folder");
}

TEST(CodexIndex, ArchiveAndRestoreKeepTheThreadsRowInStepAsCodexDoes) {
    TempHome home;
    copy_codex_home(home);
    auto list = *list_sessions(home.roots());
    const fs::path live = rollout(home, kLive, "53", false);
    // Taken before the move, to show below that archiving does not count as an update of the
    // session.
    const auto mtime = fs::last_write_time(live);

    ASSERT_TRUE(set_session_archived(home.roots(), row_for(list, kLive).id, true));
    const fs::path flat = rollout(home, kLive, "53", true);
    EXPECT_TRUE(fs::exists(flat));
    EXPECT_FALSE(fs::exists(live));
    auto state = thread_state(home, kLive);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->rollout_path, flat.string());
    EXPECT_EQ(state->archived, 1);
    ASSERT_TRUE(state->archived_at);
    // archived_at is in whole seconds since the epoch. The margin of 5 allows for the time between
    // the operation and this check.
    EXPECT_NEAR(static_cast<double>(*state->archived_at), static_cast<double>(std::time(nullptr)), 5);
    EXPECT_EQ(fs::last_write_time(flat), mtime);  // archiving leaves the file as it was

    // Restoring goes back into the dated folder the name gives.
    list = *list_sessions(home.roots());
    // This session was already archived in the fixture, so the restore cannot lean on anything an
    // earlier archive call left behind. The date 2026-12-18 in its file name leads to
    // sessions/2026/12/18.
    ASSERT_TRUE(set_session_archived(home.roots(), row_for(list, kArchived).id, false));
    const fs::path restored = rollout(home, kArchived, "55", false);
    EXPECT_TRUE(fs::exists(restored));
    state = thread_state(home, kArchived);
    EXPECT_EQ(state->rollout_path, restored.string());
    EXPECT_EQ(state->archived, 0);
    // Restoring has to write NULL; a 0 would read as a present value and fail here.
    EXPECT_FALSE(state->archived_at);
    // The restore also stamps updated_at with the current time, while the archive half above
    // checks only archived_at.
    EXPECT_NEAR(static_cast<double>(state->updated_at), static_cast<double>(std::time(nullptr)), 5);

    // A fresh listing has to show both changes: the two sessions have swapped their states since
    // the start of the test.
    list = *list_sessions(home.roots());
    EXPECT_TRUE(row_for(list, kLive).archived);
    EXPECT_FALSE(row_for(list, kArchived).archived);
}

TEST(CodexIndex, NothingMovesWhileCodexRunsOrWhenTheIndexCannotTakeTheChange) {
    TempHome home;
    copy_codex_home(home);
    auto list = *list_sessions(home.roots());
    const std::string id = row_for(list, kLive).id;
    const fs::path live = rollout(home, kLive, "53", false);

    // The test home supplies this process list. One entry is Codex and one is not, so the error
    // must name PID 4312 alone and leave out the shell.
    home.processes = {{4312, "codex", fs::path("/opt/codex/bin/codex")}, {77, "bash", fs::path("/bin/bash")}};
    auto refused = set_session_archived(home.roots(), id, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::CODEX_RUNNING);
    EXPECT_EQ(refused.error().message(), kCodexRunning);
    // The raw string needs the delimiter x because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    EXPECT_EQ(json::compact_text(*refused.error().params().find("processes")), R"x(["codex (PID 4312)"])x");
    // Deleting is held to the same rule as archiving and must fail before the file is touched,
    // which the existence check after it confirms.
    auto delete_refused = delete_session(home.roots(), id, std::nullopt);
    ASSERT_FALSE(delete_refused);
    EXPECT_EQ(delete_refused.error().code(), ErrorCode::CODEX_RUNNING);
    EXPECT_TRUE(fs::exists(live));
    // With no process left, the refusals from here on can come only from the state of the index.
    home.processes.clear();

    // The row names another file that exists: the index is not this file's.
    const fs::path copy = home.root() / "elsewhere.jsonl";
    // The live file stays where it is, so two files with the same content exist and the row points
    // to the wrong one. Moving the live file then would leave the row describing a different file.
    fs::copy_file(live, copy);
    exec_on(home.codex() / "state_5.sqlite",
            "UPDATE threads SET rollout_path='" + copy.string() + "' WHERE id='" + std::string(kLive) + "'");
    // The message has two parts: what was not done, then the reason from the index. The damaged
    // index below keeps the first part and changes the second.
    expect_refusal(set_session_archived(home.roots(), id, true),
                   "Codex 会话索引无法更新，未移动会话：Codex 会话索引记录的文件位置与此会话不符，未移动会话。");
    EXPECT_TRUE(fs::exists(live));

    // An index that is not a database.
    std::ofstream(home.codex() / "state_5.sqlite", std::ios::trunc) << std::string(4096, 'x');
    // A leftover write-ahead log could still supply valid pages in place of the overwritten ones,
    // so both side files go. fs::remove simply returns false for a file that is not there.
    fs::remove(home.codex() / "state_5.sqlite-wal");
    fs::remove(home.codex() / "state_5.sqlite-shm");
    expect_refusal(set_session_archived(home.roots(), id, true),
                   "Codex 会话索引无法更新，未移动会话：本地会话索引暂时无法处理。");
    // The delete gets the same reason with its own wording, "not deleted" instead of "not moved".
    expect_refusal(delete_session(home.roots(), id, std::nullopt),
                   "Codex 会话索引无法更新，未删除会话：本地会话索引暂时无法处理。");
    EXPECT_TRUE(fs::exists(live));
    // The target must be absent too: a refusal may not leave a copy in the archive beside the
    // original.
    EXPECT_FALSE(fs::exists(rollout(home, kLive, "53", true)));
}

TEST(CodexIndex, DeleteRemovesEveryRowCodexKeepsForTheThreadAndNothingElse) {
    TempHome home;
    copy_codex_home(home);
    const std::string t(kOther);
    {
        // The block closes these four connections at its end, before the listing and the delete
        // open the databases themselves.
        auto state = open_db(home.codex() / "state_5.sqlite");
        // The thread appears once as the parent and once as the child of a spawn edge, so a delete
        // that looks at only one of the two columns leaves a row for the counts below to find.
        exec_sql(state, "INSERT INTO thread_dynamic_tools(thread_id,position,name,description,input_schema) VALUES('" + t +
                            "',0,'t','d','{}');"
                            "INSERT INTO thread_spawn_edges VALUES('" + t + "','" + std::string(kLive) + "','open');"
                            "INSERT INTO thread_spawn_edges VALUES('p','" + t + "','open');"
                            "INSERT INTO thread_attachments VALUES('a1','" + t + "','k','ik','{}',1);"
                            "INSERT INTO guardian_review_feedback VALUES('g1','" + t + "',x'00');"
                            "INSERT INTO session_model_ids VALUES('" + t + "','k','e',0,'s');");
        auto history = open_db(home.codex() / "thread_history_1.sqlite");
        exec_sql(history, "INSERT INTO thread_realtime_items VALUES('" + t + "','r1',99,1,'x','{\"observed_at_ms\":1}')");
        // The fixture has no dump for this database or the next, so both are created here with
        // just the tables the delete has to clean.
        auto goals = create_db(home.codex() / "goals_1.sqlite");
        // The row 'keep' belongs to another thread; it exposes a delete that empties the whole
        // table.
        exec_sql(goals, "CREATE TABLE thread_goals(thread_id TEXT PRIMARY KEY, objective TEXT);"
                        "INSERT INTO thread_goals VALUES('" + t + "','o'),('keep','o');");
        auto memories = create_db(home.codex() / "memories_1.sqlite");
        exec_sql(memories, "CREATE TABLE stage1_outputs(thread_id TEXT PRIMARY KEY, raw_memory TEXT);"
                           "INSERT INTO stage1_outputs VALUES('" + t + "','what was said');");
    }
    auto list = *list_sessions(home.roots());
    const std::string id = row_for(list, kOther).id;
    // The delete is handed the revision of a read made just before it, with nothing changed in
    // between, so it has to go through.
    const std::string revision = read_session(home.roots(), id, 0, 1)->revision;
    auto deleted = delete_session(home.roots(), id, revision);
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_FALSE(fs::exists(rollout(home, kOther, "58", false)));
    // kLive's file shares this folder, so the folder must survive. fs::is_empty throws on a
    // missing path, so the check also fails if the folder itself was removed.
    EXPECT_TRUE(fs::is_empty(home.codex() / "sessions/2026/12/18") == false);

    const fs::path state = home.codex() / "state_5.sqlite", history = home.codex() / "thread_history_1.sqlite";
    // Each entry is a database, a table and the column that holds the thread id. That column is
    // not the same everywhere: threads uses id, session_model_ids uses session_id, and
    // thread_spawn_edges is listed once for each end.
    const std::pair<fs::path, std::pair<std::string, std::string>> gone[] = {
        {state, {"threads", "id"}},
        {state, {"thread_dynamic_tools", "thread_id"}},
        {state, {"thread_attachments", "thread_id"}},
        {state, {"guardian_review_feedback", "thread_id"}},
        {state, {"thread_read_receipts", "thread_id"}},
        {state, {"session_model_ids", "session_id"}},
        {state, {"thread_spawn_edges", "parent_thread_id"}},
        {state, {"thread_spawn_edges", "child_thread_id"}},
        {history, {"thread_turns", "thread_id"}},
        {history, {"thread_items", "thread_id"}},
        {history, {"thread_history_projection_state", "thread_id"}},
        {history, {"thread_realtime_items", "thread_id"}},
        {home.codex() / "goals_1.sqlite", {"thread_goals", "thread_id"}},
        {home.codex() / "memories_1.sqlite", {"stage1_outputs", "thread_id"}},
    };
    for (const auto& [db, where] : gone) EXPECT_EQ(count_rows(db, where.first, where.second, t), 0) << where.first;
    // Other threads keep theirs; the child thread stays a session of its own.
    EXPECT_EQ(count_rows(state, "threads", "id", kLive), 1);
    EXPECT_EQ(count_rows(history, "thread_items", "thread_id", kLive), 2);
    EXPECT_EQ(count_rows(home.codex() / "goals_1.sqlite", "thread_goals", "thread_id", "keep"), 1);
    EXPECT_TRUE(fs::exists(rollout(home, kLive, "53", false)));
    // The fixture starts with three sessions, so exactly one has gone.
    EXPECT_EQ(list_sessions(home.roots())->sessions.size(), 2u);
}

// The list's reader against the full reader, on rollouts of every shape.
TEST(CodexSummary, RowsEqualTheFullReadersRows) {
    TempHome home;
    // The databases are left out because both readers are compared on the files alone.
    copy_codex_home(home, false);
    std::vector<fs::path> files;
    // The walk takes in live and archived rollouts alike, so the fixture's real files are compared
    // along with the handmade ones.
    for (const auto& e : fs::recursive_directory_iterator(home.codex()))
        if (e.is_regular_file()) files.push_back(e.path());
    const std::string meta = R"({"timestamp":"t","type":"session_meta","payload":{"id":"abc","cwd":"/w"}})";
    // Each body is one whole rollout. The second also holds an empty line, a line with only a
    // carriage return, a record ending in one, an escaped timestamp and a last record cut off in
    // mid-string. The fourth puts a 600 KiB output before a final message whose content is a plain
    // string, not a list of blocks.
    const std::vector<std::string> bodies = {
        codex_rollout(),
        // Plain forms: messages with and without blocks, reasoning, calls, events.
        lines({meta,
               R"({"timestamp":"t","ordinal":1,"type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"<permissions>"}]}})",
               R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n</environment_context>"}]}})",
               R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":[]}})",
               R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_file"},{"type":"input_text","text":"真正的问题"}]}})",
               R"({"timestamp":"t","type":"response_item","payload":{"type":"message","id":"m","role":"assistant","content":[{"type":"output_text","text":"a\"b"}]}})",
               R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"unknown"}]}})",
               R"({"timestamp":"t","type":"response_item","payload":{"type":"reasoning","id":"rs","summary":[],"encrypted_content":"x"}})",
               R"({"timestamp":"t","type":"response_item","payload":{"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"s"}]}})",
               R"({"timestamp":"t","type":"response_item","payload":{"type":"custom_tool_call","name":"x","input":"y"}})",
               R"({"timestamp":"t","type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"c","output":"o"}})",
               R"({"timestamp":"t","type":"response_item","payload":{"type":"web_search_call"}})",
               R"({"timestamp":"t","type":"event_msg","payload":{"type":"agent_message","message":"m"}})",
               R"({"timestamp":"t\u0041","type":"response_item","payload":{"type":"function_call","name":"n","arguments":"{}"}})",
               "", "\r", R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"o"}})" "\r",
               R"x({"timestamp":"t","type":"response_item","payload":{"type":"function_call","name":"cut)x"}),
        // Only events: they count, and the first real user text is the title.
        lines({meta, R"({"timestamp":"t","type":"event_msg","payload":{"type":"user_message","message":"<environment_context>x"}})",
               R"({"timestamp":"t","type":"event_msg","payload":{"type":"user_message","message":"事件标题"}})",
               R"({"timestamp":"t","type":"event_msg","payload":{"type":"agent_message","message":"答"}})"}),
        // A record longer than the buffer, and a final line without its line feed.
        meta + "\n" + R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":")" +
            std::string(600 * 1024, 'x') + "\"}}\n" +
            R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":"末行"}})",
    };
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        files.push_back(home.root() / ("case" + std::to_string(i) + ".jsonl"));
        write_file(files.back(), bodies[i]);
    }
    for (const auto& path : files) {
        // Both readers get the same SessionFile, with archived false even for files from the
        // archive folder, so that flag cannot cause a difference.
        const SessionFile file{path, "codex", false};
        // Offset and limit of 0 make the full reader go through the file without returning
        // messages, which leaves the row and the warnings to compare.
        auto full = read_file_session(file, 0, 0);
        auto fast = summarise_codex_rollout(file);
        ASSERT_TRUE(full && fast) << path;
        // Comparing the serialised rows covers all the fields that are written out, and a mismatch
        // prints both in full.
        EXPECT_EQ(*json::to_compact(fast->row), *json::to_compact(full->session)) << path;
        EXPECT_EQ(fast->warnings, full->warnings) << path;
    }
}

}  // namespace
