/*
 * Lays out a throwaway home folder and fills it with small session stores, so that tests run
 * against real files and databases. TempHome owns the folder and turns it into the SessionRoots
 * the session code takes; the text builders return file contents, the path helpers say where they
 * belong, and write_file or create_db puts them on disk. A test makes the home first, writes into
 * it and lists it through roots() while that home is still alive.
 */
#pragma once
// Builders of small client stores in a temp home: Codex rollouts (active and
// archived), Claude Code transcripts, Gemini documents and logs, OpenCode's
// database (both generations) and its JSON storage tree. Every store is
// written from literals by the test itself.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "sessions/records.hpp"

namespace kavex::sessions::test {

namespace fs = std::filesystem;

// Owns one folder under the system's temp path for the length of a scope. The path helpers only
// compose names: no client folder exists until something is written into it.
class TempHome {
public:
    TempHome() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not
        // a literal. It returns a pointer into tmpl, which root_ copies before tmpl goes.
        std::string tmpl = (fs::temp_directory_path() / "kavex-sessions-XXXXXX").string();
        root_ = mkdtemp(tmpl.data());
    }
    ~TempHome() {
        // With an error_code a failed removal is reported in ec; the other overload would throw,
        // and an exception leaving a destructor ends the test program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // A copy would name the same folder, and the first of the two to go would delete it under the
    // other.
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const fs::path& root() const { return root_; }
    fs::path codex() const { return root_ / ".codex"; }
    fs::path claude() const { return root_ / ".claude"; }
    fs::path gemini() const { return root_ / ".gemini"; }
    fs::path opencode_data() const { return root_ / ".local/share/opencode"; }
    fs::path opencode_db() const { return opencode_data() / "opencode.db"; }
    fs::path storage() const { return opencode_data() / "storage"; }

    // The processes a Codex change sees: none unless a test plants some.
    SessionRoots roots() const {
        // Filled by position, so the order here must follow the members of SessionRoots.
        SessionRoots r{codex(), claude(), gemini(), opencode_db(), storage()};
        // Captures this and copies the list at the time of the call, so processes planted after
        // roots() are seen too. The returned roots must not outlive this home.
        r.codex_processes = [this] { return processes; };
        return r;
    }
    std::vector<platform::ProcessEntry> processes;

private:
    fs::path root_;
};

// A CONFIG_AMBIGUOUS refusal with exactly this message.
inline void expect_refusal(const auto& r, std::string_view message) {
    // ASSERT returns from this helper only: it keeps error() from being called on a result that
    // holds a value, but the calling test goes on after the failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(r.error().message(), message);
}

inline void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    // Binary mode keeps line ends byte for byte. An existing file is rewritten in place, so it
    // stays the same file on disk with new content, which replacing it by a rename would not give.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Ends every line with a newline, the last one too, so a further record can be appended straight
// after the result. The lines "a" and "b" give four bytes; an empty list gives an empty string.
inline std::string lines(std::initializer_list<std::string_view> ls) {
    std::string out;
    for (auto l : ls) {
        out += l;
        out += '\n';
    }
    return out;
}

inline constexpr std::string_view kCodexUuid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view kClaudeUuid = "5f0e9a3c-1b2d-4c6e-8f70-9a1b2c3d4e5f";
inline constexpr std::string_view kGeminiUuid = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

// A small Codex rollout: meta, one user and one assistant message, a tool call
// and its output, and a token count.
inline std::string codex_rollout(std::string_view id = kCodexUuid) {
    // In the raw literals the backslashes stay JSON escapes, so the line breaks of the tool output
    // do not split its record. The user text stands in two records, a response_item and an
    // event_msg, and a test that replaces it changes both.
    return lines({
        std::string(R"({"timestamp":"2026-01-02T03:04:05.000Z","type":"session_meta","payload":{"id":")") +
            std::string(id) + R"(","cwd":"/work/demo"}})",
        R"({"timestamp":"2026-01-02T03:04:06.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"修复构建"}]}})",
        R"({"timestamp":"2026-01-02T03:04:07.000Z","type":"event_msg","payload":{"type":"user_message","message":"修复构建"}})",
        R"({"timestamp":"2026-01-02T03:04:08.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"cmd\":\"make\"}","call_id":"call_1"}})",
        R"({"timestamp":"2026-01-02T03:04:09.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":"ok\r\ndone\n"}})",
        R"({"timestamp":"2026-01-02T03:04:10.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"已修复。"}]}})",
        R"({"timestamp":"2026-01-02T03:04:11.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":120,"output_tokens":30}}}})",
    });
}

inline fs::path codex_path(const TempHome& home, std::string_view name = "rollout-2026-01-02T03-04-05-a.jsonl",
                           bool archived = false) {
    // The day folder is fixed whatever the name says, so two rollouts in one home need different
    // names.
    return home.codex() / (archived ? "archived_sessions" : "sessions") / "2026/01/02" / name;
}

inline std::string claude_transcript() {
    // Both assistant records carry the message id m1 with different usage: 5 and 1, then 7 and 3.
    // Adding up the records would give 12 and 4, while taking the last one for the id gives 7 and
    // 3. The session id and folder stand in the first record only.
    return lines({
        std::string(R"({"type":"user","sessionId":")") + std::string(kClaudeUuid) +
            R"(","cwd":"/work/app","timestamp":"2026-01-03T00:00:00Z","message":{"role":"user","content":"你好"}})",
        R"({"type":"assistant","timestamp":"2026-01-03T00:00:01Z","message":{"id":"m1","role":"assistant","content":[{"type":"thinking","thinking":"想一想"},{"type":"text","text":"在。"}],"usage":{"input_tokens":5,"output_tokens":1}}})",
        R"({"type":"assistant","timestamp":"2026-01-03T00:00:02Z","message":{"id":"m1","role":"assistant","content":[{"type":"tool_use","name":"Read","input":{"path":"a"}}],"usage":{"input_tokens":7,"output_tokens":3}}})",
        R"({"type":"custom-title","customTitle":"问候"})",
    });
}

inline std::string gemini_document() {
    // One JSON document without a final newline, not a line-based log. The message times are plain
    // words, so only lastUpdated can be read as a time.
    return std::string(R"({"sessionId":")") + std::string(kGeminiUuid) +
           R"(","lastUpdated":"2026-01-04T00:00:00.000Z","messages":[)"
           R"({"id":"1","type":"user","timestamp":"t1","content":"列出文件"},)"
           R"({"id":"2","type":"gemini","timestamp":"t2","content":"好的","thoughts":[{"subject":"计划","description":"用 ls"}],)"
           R"("toolCalls":[{"name":"ls","args":{"dir":"."},"resultDisplay":"a.txt"}],"tokens":{"input":9,"output":4}}]})";
}

inline fs::path gemini_path(const TempHome& home, std::string_view name = "session-2026-01-04.json") {
    return home.gemini() / "tmp/abc123/chats" / name;
}

inline void exec_sql(sqlite::Database& db, std::string_view sql) {
    auto r = db.exec(sql);
    // Throws instead of using ASSERT, which works only in functions returning void; create_db
    // below returns a value and reports failure the same way.
    if (!r) throw std::runtime_error(r.error().message);
}

inline sqlite::Database create_db(const fs::path& path) {
    fs::create_directories(path.parent_path());
    auto db = sqlite::Database::open(path, {.write = true, .create = true});
    if (!db) throw std::runtime_error(db.error().message);
    return std::move(*db);
}

// Newer generation: session_v2 and session_message.
inline void newer_opencode_db(const fs::path& path) {
    auto db = create_db(path);
    // The tables are made without IF NOT EXISTS, so a second call on the same path throws. Here a
    // message keeps its text, tool call and tokens in its own data column, and the session also
    // has a row in session_pending and in event_sequence.
    exec_sql(db, R"(
CREATE TABLE session_v2(id TEXT, title TEXT, directory TEXT, time_updated INTEGER);
CREATE TABLE session_message(id TEXT, session_id TEXT, type TEXT, time_created INTEGER, time_updated INTEGER, seq INTEGER, data TEXT);
CREATE TABLE session_pending(session_id TEXT);
CREATE TABLE event_sequence(aggregate_id TEXT);
INSERT INTO session_v2 VALUES('ses_new1','新会话','/work/oc',1714552215250);
INSERT INTO session_message VALUES('m1','ses_new1','user',1714552215000,1714552215000,1,'{"text":"你好"}');
INSERT INTO session_message VALUES('m2','ses_new1','assistant',1714552216000,1714552216000,2,'{"content":[{"type":"text","text":"在。"},{"type":"tool","tool":"bash","state":{"input":{"cmd":"ls"},"output":"a"}}],"tokens":{"input":3,"output":2}}');
INSERT INTO session_pending VALUES('ses_new1');
INSERT INTO event_sequence VALUES('ses_new1');
)");
}

// Older generation: session, message and part.
inline void older_opencode_db(const fs::path& path) {
    auto db = create_db(path);
    // The text lies in part rows tied to a message by message_id, while role and tokens stay in
    // the message row. The title is empty, so a listing finds no stored name for this session.
    exec_sql(db, R"(
CREATE TABLE session(id TEXT, title TEXT, directory TEXT, time_updated INTEGER);
CREATE TABLE message(id TEXT, session_id TEXT, time_created INTEGER, data TEXT);
CREATE TABLE part(id TEXT, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT);
INSERT INTO session VALUES('ses_old1','','/work/old',1714552215000);
INSERT INTO message VALUES('msg_a','ses_old1',1,'{"role":"user"}');
INSERT INTO message VALUES('msg_b','ses_old1',2,'{"role":"assistant","tokens":{"input":10,"output":5}}');
INSERT INTO part VALUES('p1','msg_a','ses_old1',1,'{"type":"text","text":"问题"}');
INSERT INTO part VALUES('p2','msg_b','ses_old1',2,'{"type":"reasoning","text":"思考"}');
INSERT INTO part VALUES('p3','msg_b','ses_old1',3,'{"type":"text","text":"回答"}');
)");
}

// One legacy storage session with two messages of one part each.
inline void legacy_storage(const fs::path& storage, std::string_view sid = "ses_leg1") {
    // The session id is both a file or folder name and a JSON value, so the two must be built from
    // the same string.
    const std::string s(sid);
    write_file(storage / "session/proj" / (s + ".json"),
               R"({"id":")" + s + R"(","title":"旧会话","directory":"/work/leg","time":{"updated":1714552215250}})");
    write_file(storage / "message" / s / "msg_1.json",
               R"({"id":"msg_1","sessionID":")" + s + R"(","role":"user","time":{"created":1}})");
    // Unlike msg_1 this record has no sessionID, so only its folder ties it to the session.
    write_file(storage / "message" / s / "msg_2.json",
               R"({"id":"msg_2","role":"assistant","time":{"created":2},"tokens":{"input":4,"output":2}})");
    write_file(storage / "part/msg_1/prt_1.json", R"({"id":"prt_1","messageID":"msg_1","type":"text","text":"嗨"})");
    // Has no messageID: the folder msg_2 is the one link to its message. Part folders are named by
    // message and not by session, so a second session written to the same storage shares them.
    write_file(storage / "part/msg_2/prt_2.json", R"({"id":"prt_2","type":"text","text":"你好"})");
}

// One session of every client and store under `home` laid out as the clients
// keep them (HOME, with XDG_DATA_HOME at home/.local/share).
inline void fill_client_stores(const fs::path& home) {
    // These paths repeat the ones TempHome composes, so TempHome::roots() finds them when given
    // its own root(). Five sessions result: one each for Codex, Claude Code and Gemini, and two
    // for OpenCode, from the newer database and the storage tree.
    write_file(home / ".codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-a.jsonl", codex_rollout());
    write_file(home / ".claude/projects/p/s.jsonl", claude_transcript());
    write_file(home / ".gemini/tmp/abc123/chats/session-2026-01-04.json", gemini_document());
    newer_opencode_db(home / ".local/share/opencode/opencode.db");
    legacy_storage(home / ".local/share/opencode/storage");
}

}  // namespace kavex::sessions::test
