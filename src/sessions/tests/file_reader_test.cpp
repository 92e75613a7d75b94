/*
 * Checks how session files are found, told apart and read for Codex, Claude Code and Gemini, on
 * files written into a temporary home. The walk tests pass a list of files and a list of warnings
 * through walk_session_dir, and the limit on their number is applied afterwards by
 * keep_newest_files. The reader tests skip the walk and hand a SessionFile straight to
 * read_file_session with an offset and a limit, where 0 and 0 ask for totals and metadata without
 * messages. Warnings and refusals are compared as exact text, so a change of wording has to be
 * made here too.
 */
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sessions/discovery.hpp"
#include "sessions/file_reader.hpp"
#include "session_fixtures.hpp"

using namespace kavex;
using namespace kavex::sessions;
using namespace kavex::sessions::test;

namespace {

// For Claude only names ending in lower-case .jsonl count, so b.json and c.JSONL are passed over
// without a warning.
TEST(SessionWalk, DepthLinksAndClientFileRules) {
    TempHome home;
    const fs::path root = home.claude() / "projects";
    write_file(root / "p/a.jsonl", "x");
    write_file(root / "p/b.json", "x");
    write_file(root / "p/c.JSONL", "x");
    fs::path deep = root;
    // Builds d1/d2/…/d12 under the root. The file in d12 is at the deepest level still read; d13
    // is one too deep and gives a warning in place of its file.
    for (int i = 1; i <= 12; ++i) deep /= "d" + std::to_string(i);
    write_file(deep / "level12.jsonl", "x");
    write_file(deep / "d13/level13.jsonl", "x");
    // The link leads back to a folder that is walked anyway; following it would list a.jsonl
    // twice.
    fs::create_directory_symlink(root / "p", root / "link");

    std::vector<SessionFile> files;
    std::vector<std::string> warnings;
    ASSERT_TRUE(walk_session_dir(root, "claude", false, 0, files, warnings));
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.path.filename().string());
    // The order is part of the check: entries come in path order, so the file under d1 precedes
    // the one under p, and the warnings follow the same rule.
    EXPECT_EQ(names, (std::vector<std::string>{"level12.jsonl", "a.jsonl"}));
    EXPECT_EQ(warnings, (std::vector<std::string>{(deep / "d13").string() + "：会话目录超过 12 层，已停止扫描该子目录。",
                                                  (root / "link").string() + "：已跳过会话目录中的符号链接。"}));

    // Four rules in one folder tree: session-1 exists in both forms and only the .jsonl is kept,
    // session-2.json stands alone and is kept, other.json lacks the session- prefix, and
    // session-3.json lies outside chats.
    const fs::path chats = home.gemini() / "tmp/h/chats";
    write_file(chats / "session-1.json", "{}");
    write_file(chats / "session-1.jsonl", "{}");
    write_file(chats / "session-2.json", "{}");
    write_file(chats / "other.json", "{}");
    write_file(home.gemini() / "tmp/h/session-3.json", "{}");
    // Both lists are emptied so that the second walk is judged on its own results.
    files.clear();
    warnings.clear();
    ASSERT_TRUE(walk_session_dir(home.gemini() / "tmp", "gemini", false, 0, files, warnings));
    names.clear();
    for (const auto& f : files) names.push_back(f.path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"session-1.jsonl", "session-2.json"}));
}

TEST(SessionWalk, KeepsTheNewestFiveThousandFilesWithOneWarning) {
    TempHome home;
    const fs::path root = home.codex() / "sessions";
    fs::create_directories(root);
    // Names run against age: the oldest files come first in path order.
    const auto now = fs::file_time_type::clock::now();
    // File i is 5003 - i seconds old: r00000 is the oldest at 5003 seconds and r05002 the newest
    // at 1. One fixed "now" keeps these gaps exact however long the loop takes.
    for (int i = 0; i < 5003; ++i) {
        const fs::path p = root / fmt::format("r{:05}.jsonl", i);
        // The temporary creates an empty file and closes it before its time is set. The braces
        // matter: with parentheses the line would declare a variable named p.
        std::ofstream{p};
        fs::last_write_time(p, now - std::chrono::seconds(5003 - i));
    }
    std::vector<SessionFile> files;
    std::vector<std::string> warnings;
    ASSERT_TRUE(walk_session_dir(root, "codex", false, 0, files, warnings));
    // The walk itself has no limit on the number of files; the cut happens in the next call.
    EXPECT_EQ(files.size(), 5003u);
    keep_newest_files(files, warnings);
    ASSERT_EQ(files.size(), 5000u);
    // The three oldest, r00000 to r00002, are gone and the rest are still in path order. A cut
    // that kept the first 5000 by path would have lost the three newest instead.
    EXPECT_EQ(files.front().path.filename(), "r00003.jsonl");
    EXPECT_EQ(files.back().path.filename(), "r05002.jsonl");
    EXPECT_EQ(warnings, std::vector<std::string>{"会话超过 5000 个文件，本次仅显示最近更新的 5000 个。"});
}

TEST(SessionWalk, IdsAreOnePerFileAndGuardsRefuseLinks) {
    TempHome home;
    // None of the files named for the ids is created: an id has to be obtainable from the
    // SessionFile alone.
    SessionFile active{home.codex() / "sessions/2026/01/02/r.jsonl", "codex", false};
    SessionFile archived{home.codex() / "archived_sessions/2026/01/02/r.jsonl", "codex", true};
    EXPECT_NE(session_file_id(active), session_file_id(archived));
    EXPECT_EQ(session_file_id(active).size(), 64u);
    // The same path under another agent has to give another id, so the agent is part of it and not
    // just the location.
    EXPECT_NE(session_file_id(active), session_file_id(SessionFile{active.path, "claude", false}));
    // Names that differ only in bytes that are not UTF-8 show alike, yet are two files.
    const SessionFile ff{home.codex() / "sessions/a\xff.jsonl", "codex", false};
    const SessionFile fe{home.codex() / "sessions/a\xfe.jsonl", "codex", false};
    // The text shown for a path is therefore no key for a file; an id built from it would make one
    // of these two files stand for both.
    EXPECT_EQ(path_text(ff.path), path_text(fe.path));
    EXPECT_NE(session_file_id(ff), session_file_id(fe));

    write_file(home.root() / "real.jsonl", "x");
    fs::create_symlink(home.root() / "real.jsonl", home.root() / "link.jsonl");
    expect_refusal(remove_session_file(home.root() / "link.jsonl"), "会话必须是普通文件，未执行删除。");
    // is_symlink looks at the link itself without following it, so this shows that the refused
    // removal left the link in place.
    EXPECT_TRUE(fs::is_symlink(home.root() / "link.jsonl"));

    // None of the three levels exists yet, so the call has to create the parents as well.
    ASSERT_TRUE(ensure_session_dir(home.root() / "a/2026/01"));
    EXPECT_TRUE(fs::is_directory(home.root() / "a/2026/01"));
    // A regular file where a folder is needed must lead to a refusal, not to its replacement.
    write_file(home.root() / "file", "x");
    expect_refusal(ensure_session_dir(home.root() / "file/2026"), "会话目标目录必须是普通目录，未执行移动。");
}

TEST(CodexReader, ResponseItemsWinOverEventsAndTokensAndTitleAreRead) {
    TempHome home;
    const fs::path path = codex_path(home);
    // The appended {broken line is one of the two damaged lines the warning below counts; reading
    // goes on past it.
    write_file(path, codex_rollout() + "\n{broken\n");
    auto detail = read_file_session(SessionFile{path, "codex", false}, 0, 200);
    ASSERT_TRUE(detail) << detail.error().message();
    // The four are one user message, two from the assistant and the tool output at index 2.
    EXPECT_EQ(detail->total, 4u);
    EXPECT_EQ(detail->messages.size(), 4u);
    EXPECT_EQ(detail->messages[1].blocks[0].kind, "tool_call");
    EXPECT_EQ(detail->messages[1].blocks[0].text, R"({"cmd":"make"})");
    EXPECT_EQ(detail->messages[2].role, "tool");
    EXPECT_EQ(detail->statistics.user_messages, 1u);
    EXPECT_EQ(detail->statistics.assistant_messages, 2u);
    EXPECT_EQ(detail->statistics.tool_calls, 1u);
    EXPECT_EQ(detail->statistics.input_tokens, 120u);
    EXPECT_EQ(detail->session.title, "修复构建");
    EXPECT_EQ(detail->session.project, "/work/demo");
    EXPECT_EQ(detail->session.message_count, 4u);
    EXPECT_EQ(detail->resume_command, "codex resume " + std::string(kCodexUuid));
    EXPECT_EQ(detail->warnings, std::vector<std::string>{"已跳过 2 行未完成或损坏的记录。"});
    EXPECT_TRUE(detail->session.updated_at.ends_with("+00:00"));

    // Only event messages: they make the transcript.
    write_file(path, lines({R"({"type":"session_meta","payload":{"id":"abc"}})",
                            R"({"type":"event_msg","payload":{"type":"user_message","message":"第一\n行"}})",
                            R"({"type":"event_msg","payload":{"type":"agent_message","message":"答"}})"}));
    // With a limit of 0 the total still counts both messages while the list stays empty.
    detail = read_file_session(SessionFile{path, "codex", false}, 0, 0);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->total, 2u);
    EXPECT_TRUE(detail->messages.empty());
    // The line break inside the message becomes a space, since a title has to fit on one line.
    EXPECT_EQ(detail->session.title, "第一 行");
    // The session id here is abc; unlike the UUID above it yields no resume command.
    EXPECT_EQ(detail->resume_command, std::nullopt);

    // The first record has an id and the second has none, and the file is refused as a whole
    // instead of falling back on the first.
    write_file(path, lines({R"({"type":"session_meta","payload":{"id":"abc"}})", R"({"type":"session_meta","payload":{}})"}));
    expect_refusal(read_file_session(SessionFile{path, "codex", false}, 0, 0), "未识别到有效会话元数据。");
}

TEST(CodexReader, DeepNestingIsAnUnreadableLineAndOverLongRecordsAreSkipped) {
    TempHome home;
    const fs::path path = codex_path(home);
    // Well-formed JSON, but 100,000 arrays deep. It has to end as one unreadable line, without
    // exhausting the stack.
    std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // The padding alone reaches kRecordMaxBytes, so with the text around it the record is over the
    // limit.
    std::string huge = R"({"type":"x","pad":")" + std::string(kRecordMaxBytes, 'a') + "\"}";
    write_file(path, lines({R"({"type":"session_meta","payload":{"id":"abc"}})", deep, huge,
                            R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})"}));
    auto detail = read_file_session(SessionFile{path, "codex", false}, 0, 10);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->total, 1u);
    // The two lines are reported separately: the damaged count is 1, not 2, because the over-long
    // record has its own warning. That warning comes first although the deep line is earlier in
    // the file.
    EXPECT_EQ(detail->warnings, (std::vector<std::string>{"已跳过超过 32 MiB 的会话记录；后续记录继续读取，内容不完整。",
                                                          "已跳过 1 行未完成或损坏的记录。"}));
}

TEST(ClaudeReader, UsageCountsEachMessageOnceAndCustomTitleWins) {
    TempHome home;
    const fs::path path = home.claude() / "projects/p/s.jsonl";
    write_file(path, claude_transcript());
    // Offset 1 and limit 1 pick the second of three messages, so it is at index 0 of the page
    // while the total stays 3.
    auto detail = read_file_session(SessionFile{path, "claude", false}, 1, 1);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->total, 3u);
    ASSERT_EQ(detail->messages.size(), 1u);
    EXPECT_EQ(detail->messages[0].blocks[0].kind, "thinking");
    EXPECT_EQ(detail->statistics.input_tokens, 7u);
    EXPECT_EQ(detail->statistics.output_tokens, 3u);
    EXPECT_EQ(detail->session.title, "问候");
    EXPECT_EQ(detail->session.session_id, kClaudeUuid);
    EXPECT_EQ(detail->resume_command, "claude --resume " + std::string(kClaudeUuid));

    // The link leads to a transcript that has just been read without trouble, so the refusal is
    // due to the link alone.
    fs::create_symlink(path, home.claude() / "projects/p/l.jsonl");
    expect_refusal(read_file_session(SessionFile{home.claude() / "projects/p/l.jsonl", "claude", false}, 0, 0),
                   "会话不是普通文件。");
}

// Long transcripts: the first page's pass leaves an index, and later pages
// read only their records; every page equals the slice of the whole pass.
TEST(TranscriptPages, PagesFromTheIndexEqualTheWholePass) {
    TempHome home;
    // Joins record(0) to record(count - 1), each with its line feed, so a record's number can be
    // told from its text.
    auto numbered = [](int count, auto&& record) {
        std::string out;
        for (int i = 0; i < count; ++i) out += record(i) + "\n";
        return out;
    };
    const std::string meta = R"({"type":"session_meta","payload":{"id":"abc","cwd":"/w"}})" "\n";
    struct Case {
        const char* name;
        std::string agent;
        std::string text;
    };
    // In the first case the damage test comes first: 3 and 10 are broken lines, although 10 is
    // also a multiple of 5. Then 5 is an event, 2 a function call and 1 a user message. That
    // leaves 206 response items out of 300 lines, with events and damage between them for the
    // pages to step over.
    const std::vector<Case> cases = {
        {"response items between events and damage", "codex",
         meta + numbered(300, [](int i) {
             const std::string n = std::to_string(i);
             if (i % 7 == 3) return std::string("{broken");
             if (i % 5 == 0)
                 return R"({"type":"event_msg","payload":{"type":"agent_message","message":"e)" + n + "\"}}";
             if (i % 2 == 0)
                 return R"({"type":"response_item","payload":{"type":"function_call","name":"f","arguments":"a)" + n + "\"}}";
             return R"({"timestamp":"t)" + n +
                    R"(","type":"response_item","payload":{"type":"message","role":"user","content":"m)" + n + "\"}}";
         })},
        {"event copies only", "codex", meta + numbered(200, [](int i) {
             return R"({"type":"event_msg","payload":{"type":"user_message","message":"u)" + std::to_string(i) + "\"}}";
         })},
        {"Claude Code", "claude", numbered(150, [](int i) {
             return R"({"type":"user","sessionId":"s1","message":{"role":"user","content":"c)" + std::to_string(i) + "\"}}";
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case leaves "Claude Code.jsonl" behind, which the growth check after the loop
        // appends to; renaming that case breaks the check.
        const fs::path path = home.root() / (std::string(c.name) + ".jsonl");
        write_file(path, c.text);
        // Settled files get an index; one just written may still change within its clock tick.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
        const SessionFile file{path, c.agent, false};
        std::vector<SessionMessage> all;
        auto whole = read_file_items(file, 0, 0, [&](bool events, const SessionMessage& m) {
            // The callback gets event copies and ordinary records alike, marked by its first
            // argument. The events are kept only for a Codex text without any response_item, the
            // second case; for the other two the ordinary records make the transcript.
            if (events == (c.agent == "codex" && c.text.find("response_item") == std::string::npos)) all.push_back(m);
        });
        ASSERT_TRUE(whole) << whole.error().message();
        ASSERT_EQ(whole->total, all.size());
        // The pairs include a page that runs past the end, one that starts exactly at it, one far
        // beyond it and one with a limit of 0. With 206 messages, 200+200 has to return the last
        // six.
        for (auto [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 200}, {200, 200}, {63, 2}, {64, 1},
                                    {127, 130}, {all.size() - 1, 5}, {all.size(), 10}, {1000, 1}, {5, 0}}) {
            auto page = read_file_session(file, offset, limit);
            ASSERT_TRUE(page) << page.error().message();
            std::vector<SessionMessage> expected;
            // Counting n - offset against the limit gives an empty slice when the offset is at or
            // past the end, as the loop then does not start.
            for (std::uint64_t n = offset; n < all.size() && n - offset < limit; ++n) expected.push_back(all[n]);
            EXPECT_EQ(*json::to_compact(page->messages), *json::to_compact(expected)) << offset << "+" << limit;
            // With the messages compared and removed, what is left of the page must equal a
            // reading that asked for none: totals, statistics, title and warnings may not depend
            // on which page was requested.
            page->messages.clear();
            auto counted = read_file_session(file, 0, 0);
            EXPECT_EQ(*json::to_compact(*page), *json::to_compact(*counted)) << offset << "+" << limit;
        }
    }

    // A file that grew is read whole again.
    const fs::path path = home.root() / "Claude Code.jsonl";
    std::ofstream(path, std::ios::app) << R"({"type":"user","sessionId":"s1","message":{"role":"user","content":"new"}})" "\n";
    // Thirty minutes ago differs from the hour set in the loop, so the change shows in the time as
    // well as the size, and the file still counts as settled.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(30));
    // Offset 150 is the place of the appended record. An index left from the 150 older ones would
    // give a total of 150 and an empty page.
    auto page = read_file_session(SessionFile{path, "claude", false}, 150, 10);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 151u);
    ASSERT_EQ(page->messages.size(), 1u);
    EXPECT_EQ(page->messages[0].blocks[0].text, "new");
}

TEST(GeminiReader, DocumentAndLogReplay) {
    TempHome home;
    const fs::path doc = gemini_path(home);
    write_file(doc, gemini_document());
    // The blanks and the line feed around the path have to be trimmed, as the project is expected
    // to be exactly /work/gem.
    write_file(home.gemini() / "tmp/abc123/.project_root", "  /work/gem\n");
    auto detail = read_file_session(SessionFile{doc, "gemini", false}, 0, 10);
    ASSERT_TRUE(detail) << detail.error().message();
    EXPECT_EQ(detail->total, 2u);
    EXPECT_EQ(detail->session.title, "列出文件");
    EXPECT_EQ(detail->session.project, "/work/gem");
    EXPECT_EQ(detail->session.updated_at, "2026-01-04T00:00:00.000Z");
    const auto& blocks = detail->messages[1].blocks;
    // One Gemini message carries a tool call and its output together, in blocks 2 and 3, whereas
    // the Codex test above finds the output in a message of its own.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].text, "计划\n用 ls");
    EXPECT_EQ(blocks[2].kind, "tool_call");
    EXPECT_EQ(blocks[3].text, "a.txt");
    EXPECT_EQ(detail->statistics.input_tokens, 9u);
    EXPECT_EQ(detail->resume_command, "gemini --resume " + std::string(kGeminiUuid));

    const fs::path log = gemini_path(home, "session-log.jsonl");
    // The log is replayed in order. The second record of b takes the place of the first, the
    // garbled line is passed over, and after the rewind c is gone, which leaves a and b with the
    // text B2.
    write_file(log, lines({R"({"sessionId":"s1","messages":[]})", R"({"id":"a","type":"user","content":"/help"})",
                           R"({"id":"b","type":"user","content":"B"})", R"({"id":"c","type":"info","content":"C"})",
                           "garbled", R"({"id":"b","type":"user","content":"B2"})", R"({"$rewindTo":"c"})"}));
    detail = read_file_session(SessionFile{log, "gemini", false}, 0, 10);
    ASSERT_TRUE(detail) << detail.error().message();
    ASSERT_EQ(detail->total, 2u);
    EXPECT_EQ(detail->messages[1].blocks[0].text, "B2");
    // The first user message is /help, yet the title comes from the next one: a slash command does
    // not name a session.
    EXPECT_EQ(detail->session.title, "B2");
    EXPECT_EQ(detail->warnings, std::vector<std::string>{"Gemini 会话中存在损坏行，部分记录未能读取。"});
    // No record here reports usage, and that has to stay apart from a count of 0.
    EXPECT_EQ(detail->statistics.input_tokens, std::nullopt);

    // $set replaces the whole message list instead of adding to it: x is dropped and only y
    // remains, so the size is 1 and not 2.
    auto set_doc = parse_gemini_document(lines({R"({"sessionId":"s"})", R"({"id":"x","type":"user"})",
                                                R"({"$set":{"messages":[{"id":"y"}],"lastUpdated":"z"}})"}));
    ASSERT_TRUE(set_doc);
    EXPECT_EQ((*set_doc)["messages"].if_array()->size(), 1u);
    EXPECT_EQ((*set_doc)["lastUpdated"].as_str(), "z");

    // A messages field of the wrong type is refused, not read as an empty session. The document
    // after it has a valid but empty list and fails on the absent sessionId instead.
    write_file(doc, R"({"sessionId":"s","messages":"no"})");
    expect_refusal(read_file_session(SessionFile{doc, "gemini", false}, 0, 0), "Gemini 会话缺少消息数组。");
    write_file(doc, R"({"messages":[]})");
    expect_refusal(read_file_session(SessionFile{doc, "gemini", false}, 0, 0), "Gemini 会话缺少 sessionId，已保留原文件。");
}

}  // namespace
