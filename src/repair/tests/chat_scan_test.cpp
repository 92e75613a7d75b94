// The chat history scan on real and generated Codex homes: the findings in
// their order, the planned notification repair, and the classification of
// effective contexts.
#include <gtest/gtest.h>

#include "chat_home.hpp"
#include "core/json/reader.hpp"
#include "repair/chat_context.hpp"
#include "repair/chat_scan.hpp"

namespace kavex::repair {
namespace {

using namespace test;

std::vector<std::string> findings(const ChatScanReport& r) {
    std::vector<std::string> out;
    for (const auto& i : r.issues) out.push_back(i.code + "@" + std::to_string(i.line) + (i.repairable ? "+" : ""));
    return out;
}

// On failure the error is recorded and an empty report returned, so the calling test goes on and
// fails on its own expectations.
ChatScanReport scan(const ChatHome& h) {
    auto report = scan_chat_histories(h.home, "morvane");
    EXPECT_TRUE(report) << report.error().message();
    return report ? *report : ChatScanReport{};
}

TEST(ChatScan, TheHomeTheRealCodexWroteIsClean) {
    ChatHome h;
    copy_codex_fixture(h.home);
    const ChatScanReport report = scan(h);
    // The findings are printed on failure because the fixture is expected to have none.
    EXPECT_EQ(report.files.size(), 3u);
    EXPECT_TRUE(report.issues.empty()) << ::testing::PrintToString(findings(report));
    // Candidate order: archived_sessions sorts before sessions.
    EXPECT_EQ(report.files[0].path.begin()->native(), "archived_sessions");
    for (const auto& f : report.files) {
        const std::string stem = f.path.stem().string();
        // The id is the last 36 characters of the name without its extension, the length of a UUID
        // in text form.
        EXPECT_EQ(f.identity, stem.substr(stem.size() - 36));
        EXPECT_EQ(f.size, fs::file_size(h.home / f.path));
        EXPECT_EQ(f.sha256, sha256_hex(read_file(h.home / f.path)));
        // Nothing here is compressed, so the decoded size equals the size on disk.
        EXPECT_EQ(f.logical_size, f.size);
    }
    // Two scans of an untouched home give the same token; a run could otherwise never match the
    // scan before it.
    EXPECT_EQ(chat_scan_token(report).value(), chat_scan_token(scan(h)).value());
    EXPECT_EQ(scan_chat_histories(h.home, "no.site").error().message(), "助手站点标识无效。");
}

struct Damage {
    const char* name;
    // Takes the compressed flag, so one table entry describes both forms of the same damage.
    std::function<void(ChatHome&, bool compressed)> make;
    std::vector<std::string> expected;
};

std::string meta(int n) { return meta_line(uuid(n)); }

const std::vector<Damage>& damages() {
    static const std::vector<Damage> kDamages{
        {"notification", [](ChatHome& h, bool z) { h.rollout(1, meta(1) + user_line("hi") + notification_line(), z); },
         {"NOTIFICATION_AS_TOOL_OUTPUT@3+"}},
        {"unparsable and blank lines",
         [](ChatHome& h, bool z) { h.rollout(1, meta(1) + "not json\n" + "\n" + user_line("x"), z); },
         {"INVALID_JSONL@2", "INVALID_JSONL@3"}},
        // A damaged line holds back the repairs of its own history chain only.
        {"an unreadable line in an unrelated chat",
         [](ChatHome& h, bool z) {
             // The unreadable line is listed first although it belongs to the second chat, and the
             // first chat keeps its repair.
             h.rollout(1, meta(1) + notification_line(), z);
             h.rollout(2, meta(2) + "{\n", z);
         },
         {"INVALID_JSONL@2", "NOTIFICATION_AS_TOOL_OUTPUT@2+"}},
        {"a half-written last line in a chat that continues this one",
         [](ChatHome& h, bool z) {
             // Here the damaged chat names the first one as its history base. That puts both in
             // one chain, and the notification loses its plus sign.
             h.rollout(1, meta(1) + notification_line(), z);
             h.rollout(2, meta_line(uuid(2), R"(,"history_base":{"thread_id":")" + uuid(1) + R"(","end_byte_offset":0})") +
                              R"({"type":"response_item","payl)", z);
         },
         {"INVALID_JSONL@2", "INCOMPLETE_HISTORY_GRAPH@2"}},
        {"an unreadable head: any chat could be its parent",
         [](ChatHome& h, bool z) {
             // With its first line unreadable the second chat's parent is unknown, so the first
             // chat cannot be ruled out and is held back as well.
             h.rollout(1, meta(1) + notification_line(), z);
             h.rollout(2, "{\n" + user_line("x"), z);
         },
         {"INVALID_JSONL@1", "INVALID_SESSION_META@1", "INCOMPLETE_HISTORY_GRAPH@2"}},
        {"no session header", [](ChatHome& h, bool z) { h.rollout(1, user_line("x"), z); }, {"INVALID_SESSION_META@1"}},
        {"header of another session", [](ChatHome& h, bool z) { h.rollout(1, meta(2), z); }, {"SESSION_ID_MISMATCH@1"}},
        {"repeated member in a tool record",
         [](ChatHome& h, bool z) {
             h.rollout(1, meta(1) + R"({"type":"response_item","payload":{"type":"function_call_output","output":"a","output":"b"}})" "\n", z);
         },
         {"DUPLICATE_JSON_KEYS@2"}},
        {"a call that may own it",
         [](ChatHome& h, bool z) {
             // The open call has the same tool name as the notification, written with its
             // namespace. The output could be its answer, so it is reported but not rewritten.
             h.rollout(1,
                       meta(1) +
                           R"({"type":"response_item","payload":{"type":"function_call","name":"codex_app.send_message_to_thread","call_id":"c1"}})" "\n" +
                           notification_line(),
                       z);
         },
         {"CALL_ASSOCIATION_UNCERTAIN@3"}},
        {"no room for the rewrite",
         [](ChatHome& h, bool z) { h.rollout(1, meta(1) + notification_line("hello", 0), z); }, {"MISSING_CALL_ID@2"}},
        {"a number that would not come back as written",
         [](ChatHome& h, bool z) {
             std::string line = notification_line();
             // Puts the number in as the record's first member. Written out again, 1e2 could
             // become 100, so the record is reported without a repair.
             line.insert(1, R"("ordinal":1e2,)");
             h.rollout(1, meta(1) + line, z);
         },
         {"MISSING_CALL_ID@2"}},
        {"old failure in an archived chat",
         [](ChatHome& h, bool z) {
             // The same kind of error gets its code from the folder: in archived_sessions it is
             // old history, in sessions it is a current failure.
             h.rollout(1, meta(1) + event_line("error", "bad Certificate"), z, "archived_sessions");
             h.rollout(2, meta(2) + event_line("error", "bad certificate"), z);
         },
         {"ARCHIVED_HISTORY_ERROR@2", "CURRENT_TLS_ERROR@2"}},
        {"a recovered failure and a compacted record",
         [](ChatHome& h, bool z) {
             h.rollout(1,
                       meta(1) + event_line("stream_error", "x") +
                           R"({"type":"response_item","payload":{"type":"function_call_output","output":"o"}})" "\n" +
                           R"({"type":"compacted","payload":{"replacement_history":[]}})" "\n",
                       z);
         },
         {"HISTORICAL_ERROR_RECOVERED@2", "IGNORED_COMPACTED@3"}},
        {"a compaction without its history",
         [](ChatHome& h, bool z) {
             h.rollout(1,
                       meta(1) + R"({"type":"compacted","payload":{}})" "\n" +
                           R"({"type":"response_item","payload":{"type":"function_call_output","output":"o"}})" "\n",
                       z);
         },
         {"HISTORY_CONTEXT_UNCERTAIN@1", "HISTORY_CONTEXT_UNCERTAIN@3"}},
        {"a history base that is gone",
         [](ChatHome& h, bool z) {
             // No rollout with uuid(9) is written, so the base cannot be resolved.
             h.rollout(1, meta_line(uuid(1), R"(,"history_base":{"thread_id":")" + uuid(9) + R"(","end_byte_offset":10})"), z);
         },
         {"MISSING_HISTORY_BASE@1"}},
        {"a line over 8 MiB",
         [](ChatHome& h, bool z) { h.rollout(1, meta(1) + "\"" + std::string(kMaxLineBytes, 'x') + "\"\n" + user_line("y"), z); },
         {"FILE_TOO_LARGE@2"}},
    };
    // The last entry puts two quotes around kMaxLineBytes characters, which takes the line over
    // the limit.
    return kDamages;
}

// Both forms must give the same findings with the same line numbers, so lines are counted in the
// decoded text. A new home for each case keeps findings from mixing.
TEST(ChatScan, EachDamageIsNamedInItsOrderPlainAndCompressed) {
    for (bool compressed : {false, true}) {
        for (const auto& d : damages()) {
            SCOPED_TRACE(std::string(d.name) + (compressed ? " (zst)" : ""));
            ChatHome h;
            d.make(h, compressed);
            EXPECT_EQ(findings(scan(h)), d.expected);
        }
    }
}

TEST(ChatScan, TheWalkAndTheIndexNameWhatTheyCouldNotRead) {
    struct Case {
        const char* name;
        std::function<void(ChatHome&)> make;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"a link to a file", [](ChatHome& h) {
             // The target is a valid rollout outside the home, so it is the link itself that is
             // reported and not its content.
             write_file(h.dir / "out.jsonl", meta(1));
             fs::create_directories(h.home / "sessions");
             fs::create_symlink(h.dir / "out.jsonl", h.home / "sessions" / "x.jsonl");
         }, {"UNSAFE_PATH@0"}},
        {"a history folder that is a link to a file", [](ChatHome& h) {
             write_file(h.dir / "file", "x");
             fs::create_symlink(h.dir / "file", h.home / "sessions");
         }, {"UNSAFE_PATH@0"}},
        {"a rollout over 512 MiB on disk", [](ChatHome& h) {
             h.rollout(1, meta(1));
             // Resizing takes the file one byte over the limit without writing half a gigabyte
             // from the test. The first chat stays ordinary and yields no finding.
             fs::resize_file(h.home / h.rollout(2, meta(2)), kMaxRolloutBytes + 1);
         }, {"FILE_TOO_LARGE@0"}},
        {"a loop through links", [](ChatHome& h) {
             fs::create_directories(h.home / "sessions" / "a");
             // The link leads back to its own ancestor, so a walk that simply followed it would
             // not end.
             fs::create_directory_symlink(h.home / "sessions", h.home / "sessions" / "a" / "up");
         }, {"SCAN_INCOMPLETE@0"}},
        {"folders deeper than the walk", [](ChatHome& h) {
             fs::path deep = h.home / "sessions";
             // The rollout at the bottom is a good one; the single finding says that the walk did
             // not get that far.
             for (int i = 0; i < 24; ++i) deep /= "d";
             write_file(deep / rollout_name(1), meta(1));
         }, {"SCAN_INCOMPLETE@0"}},
        {"undecodable compressed data", [](ChatHome& h) {
             // Nothing can be decoded, so there is no header either: one finding for the data and
             // a second for the absent first line.
             write_file(h.home / "sessions" / (rollout_name(1) + ".zst"), "\x28\xb5\x2f\xfd garbage");
         }, {"INVALID_ZSTD@0", "INVALID_SESSION_META@1"}},
        {"a thread whose rollout is gone", [](ChatHome& h) {
             h.rollout(1, meta(1));
             // Both rows name paths that do not exist, yet one finding is expected, because
             // uuid(1) still has its rollout in the home. The empty state_3 index must not take
             // the place of state_5.
             h.state_index({{uuid(1), "/nowhere/a.jsonl"}, {uuid(2), (h.dir / "gone.jsonl").string()}});
             h.state_index({}, "state_3.sqlite");
         }, {"MISSING_HISTORY@0"}},
        {"an index without threads", [](ChatHome& h) {
             exec_sql(h.home / "state_12.sqlite", "CREATE TABLE other(x);");
             // A sign in the number makes this no index name. Its row has no rollout behind it,
             // and still no MISSING_HISTORY is expected.
             h.state_index({{uuid(2), "/nowhere"}}, "state_+5.sqlite");
         }, {"INDEX_SCAN_UNAVAILABLE@0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatHome h;
        c.make(h);
        EXPECT_EQ(findings(scan(h)), c.expected);
    }
}

TEST(ChatScan, AFileThatChangesWhileItIsReadGetsNoRepair) {
    ChatHome h;
    const fs::path rel = h.rollout(1, meta(1) + notification_line());
    h.rollout(2, meta(2) + notification_line("two"));
    // The callback compares whole paths, so the path is resolved first in case the temporary
    // folder is reached through a link.
    const fs::path changing = fs::canonical(h.home / rel);
    // The callback runs during the scan and appends a line to the first chat, so the file no
    // longer matches what was read.
    auto report = scan_chat_histories(h.home, "morvane", [&](const fs::path& p) {
        if (p == changing) std::ofstream(p, std::ios::binary | std::ios::app) << user_line("appended");
    });
    ASSERT_TRUE(report) << report.error().message();
    // The changed file's repair becomes incomplete with every other one.
    EXPECT_EQ(findings(*report), (std::vector<std::string>{"CHANGED_DURING_SCAN@0", "INCOMPLETE_HISTORY_GRAPH@2"}));
    EXPECT_TRUE(report->files[0].edits.empty());
    // The second chat is intact and would be repairable alone; the change in the first costs it
    // its edit too.
    EXPECT_TRUE(report->files[1].edits.empty());
}

TEST(ChatScan, ThePlannedRewriteIsAUserMessageOfTheSameLengthKeepingItsLineEnding) {
    // The empty ending stands for a last line that was never closed by a newline.
    for (const char* ending : {"\n", "\r\n", ""}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(ending)));
        ChatHome h;
        // In the file this reads as quotes escaped for JSON, so the rewrite has to decode and
        // encode them again without changing the text.
        std::string line = notification_line("<b>\\\"q\\\"</b>");
        // Removes the newline that notification_line adds, so that the ending under test replaces
        // it.
        line.pop_back();
        line += ending;
        const std::string head = meta(1);
        h.rollout(1, head + line);
        const ChatScanReport report = scan(h);
        ASSERT_EQ(report.files.size(), 1u);
        ASSERT_EQ(report.files[0].edits.size(), 1u);
        const ChatRepairEdit& e = report.files[0].edits[0];
        // Offsets count from the start of the file: the edit begins right after the header, and
        // its end includes the line ending.
        EXPECT_EQ(e.start, head.size());
        EXPECT_EQ(e.end, head.size() + line.size());
        EXPECT_EQ(e.before, line);
        ASSERT_EQ(e.after.size(), line.size());
        // The new record is shorter, and the difference is filled with spaces between the JSON and
        // the line ending. Trailing spaces are valid, so the line still parses.
        EXPECT_TRUE(e.after.ends_with(std::string(" ") + ending));
        const json::Value rewritten = json::parse_json_value(e.after).value();
        const auto& payload = *rewritten.if_object()->find("payload")->if_object();
        EXPECT_EQ(json::compact_text(json::Value(payload)),
                  R"({"type":"message","role":"user","content":[{"type":"input_text","text":"[来源：codex_app.send_message_to_thread]\n<codex_delegation><b>\"q\"</b></codex_delegation>"}]})");
        // Members outside the payload survive, and in their old order.
        EXPECT_EQ(rewritten.if_object()->at_index(0).first, "timestamp");
    }
}

// --- classification ---------------------------------------------------------

ChatFileContext context_of(std::string_view id, const std::vector<std::string>& lines) {
    ChatFileContext c;
    c.identity = std::string(id);
    c.name_id = std::string(id);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Adds one for the newline, so an offset marks the end of a record: lines of 10 and 20
        // characters end at 11 and 32.
        offset += lines[i].size() + 1;
        c.records.push_back(summarize_chat_record(json::parse_json_value(lines[i]).value(), i + 1, offset));
    }
    return c;
}

// The ordinal argument follows the number directly, so it has to bring its own comma; the three
// braces close the base, the payload and the record.
std::string head_with_base(std::string_view id, std::string_view parent, std::uint64_t offset,
                           std::string_view ordinal = "") {
    return std::string(R"({"type":"session_meta","payload":{"id":")") + std::string(id) +
           R"(","history_base":{"thread_id":")" + std::string(parent) + R"(","end_byte_offset":)" +
           std::to_string(offset) + std::string(ordinal) + "}}}";
}

const std::string kOutput = R"({"type":"response_item","payload":{"type":"function_call_output","name":"t"}})";
// The call is named "mcp__srv.t" and the output just "t"; they still have to be matched, so the
// server prefix must not count.
const std::string kCall = R"({"type":"response_item","payload":{"type":"function_call","name":"mcp__srv.t","call_id":"c"}})";

// Each finding is followed by a space, which the expected strings carry too; an empty string means
// no findings.
std::string codes(const ChatContextOutcome& o) {
    std::string out;
    for (const auto& f : o.findings) out += f.code + "@" + std::to_string(f.line) + " ";
    return out;
}

TEST(ChatContexts, LineageBoundariesAndTheirFindings) {
    const std::string parent_head = R"({"type":"session_meta","ordinal":0,"payload":{"id":"p"}})";
    const std::string parent_line = R"({"type":"response_item","ordinal":1,"payload":{"type":"message"}})";
    const std::uint64_t boundary = parent_head.size() + 1;  // after the parent's first record
    struct Case {
        const char* name;
        std::string child_head;
        std::string expected;
    };
    // The first case writes the parent as "P", so ids match regardless of case. At boundary - 1
    // the offset falls on the newline, where no record ends. The exclusive ordinal must equal that
    // of the next record, here 1.
    const std::vector<Case> cases{
        {"offset on a record end", head_with_base("c", "P", boundary), ""},
        {"offset 0 takes nothing", head_with_base("c", "p", 0), ""},
        {"offset inside a line", head_with_base("c", "p", boundary - 1), "INVALID_HISTORY_BOUNDARY@1 HISTORY_CONTEXT_UNCERTAIN@2 "},
        {"ordinal of the next record", head_with_base("c", "p", boundary, R"(,"end_ordinal_exclusive":1)"), ""},
        {"ordinal off by one", head_with_base("c", "p", boundary, R"(,"end_ordinal_exclusive":2)"),
         "INVALID_HISTORY_BOUNDARY@1 HISTORY_CONTEXT_UNCERTAIN@2 "},
        {"null ordinal is malformed", head_with_base("c", "p", boundary, R"(,"end_ordinal_exclusive":null)"),
         "INVALID_HISTORY_BOUNDARY@1 HISTORY_CONTEXT_UNCERTAIN@2 "},
        {"unknown parent", head_with_base("c", "q", boundary), "MISSING_HISTORY_BASE@1 HISTORY_CONTEXT_UNCERTAIN@2 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = classify_chat_contexts({context_of("p", {parent_head, parent_line}), context_of("c", {c.child_head, kOutput})});
        // The child's call-id-less output lies in its context whenever the lineage holds.
        EXPECT_EQ(codes(out[1]), c.expected);
        EXPECT_EQ(out[1].context_lines.contains(2), c.expected.empty());
    }
    // Two rollouts whose bases point into each other, each base inside the prefix the other takes.
    const std::uint64_t a_end = head_with_base("a", "b", 99).size() + 1;
    const std::uint64_t b_end = head_with_base("b", "a", 99).size() + 1;
    const auto cycle = classify_chat_contexts(
        {context_of("a", {head_with_base("a", "b", b_end)}), context_of("b", {head_with_base("b", "a", a_end)})});
    EXPECT_EQ(codes(cycle[0]), "HISTORY_REFERENCE_CYCLE@1 ");
    // Two files carry the parent's id in their names.
    auto twin = context_of("x", {parent_head});
    // Upper and lower case count as the same id, so this file competes with the real parent, even
    // though offset 0 would take nothing from it.
    twin.name_id = "P";
    const auto ambiguous = classify_chat_contexts({context_of("p", {parent_head}), twin, context_of("c", {head_with_base("c", "p", 0)})});
    EXPECT_EQ(codes(ambiguous[2]), "AMBIGUOUS_HISTORY_BASE@1 ");
}

TEST(ChatContexts, ChainsOfSixtyFourResolveAndLongerOnesAreCut) {
    // The count includes the chat itself and the root. A chain of 65 is reported with the same
    // code as a real cycle.
    for (int length : {64, 65}) {
        std::vector<ChatFileContext> chain;
        chain.push_back(context_of("t0", {R"({"type":"session_meta","payload":{"id":"t0"}})"}));
        for (int i = 1; i < length; ++i) {
            // Each base takes its parent's whole content, so its offset is valid and the length
            // alone decides the outcome.
            const std::uint64_t parent_end = chain.back().records.back().end_offset;
            const std::string id = "t" + std::to_string(i);
            chain.push_back(context_of(id, {head_with_base(id, "t" + std::to_string(i - 1), parent_end)}));
        }
        const auto out = classify_chat_contexts(chain);
        EXPECT_EQ(codes(out.back()), length == 64 ? "" : "HISTORY_REFERENCE_CYCLE@1 ") << length;
    }
}

TEST(ChatContexts, AssociationSubagentsAndErrorClasses) {
    const std::string subagent = R"({"type":"session_meta","payload":{"id":"s","source":{"subagent":"x"}}})";
    const std::string done = R"({"type":"event_msg","payload":{"type":"task_complete"}})";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool associated;
        std::string expected;
    };
    // An open call associates the output whether it stands before or after it. In the last case
    // task_complete ends the subagent, so its output is ignored and its error counts as recovered.
    const std::vector<Case> cases{
        {"alone", {R"({"type":"session_meta","payload":{"id":"a"}})", kOutput}, false, ""},
        {"after an open call of that name", {R"({"type":"session_meta","payload":{"id":"a"}})", kCall, kOutput}, true, ""},
        {"a call that comes later", {R"({"type":"session_meta","payload":{"id":"a"}})", kOutput, kCall}, true, ""},
        {"an error mentioning call_id", {R"({"type":"session_meta","payload":{"id":"a"}})", R"({"type":"event_msg","payload":{"type":"error","message":"no call_id"}})"}, false, "CURRENT_REQUEST_FORMAT_ERROR@2 "},
        {"a compaction failure", {R"({"type":"session_meta","payload":{"id":"a"}})", R"({"type":"event_msg","payload":{"type":"compaction_failed"}})"}, false, "COMPACTION_INTERRUPTED@2 "},
        {"a completed subagent", {subagent, kOutput, R"({"type":"event_msg","payload":{"type":"error"}})", done}, false, "IGNORED_COMPLETED_SUBAGENT@2 HISTORICAL_ERROR_RECOVERED@3 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = classify_chat_contexts({context_of("a", c.lines)});
        EXPECT_EQ(codes(out[0]), c.expected);
        EXPECT_EQ(out[0].associated_lines.contains(2) || out[0].associated_lines.contains(3), c.associated);
    }
    // A conversation whose context reaches into a completed subagent depends on it once.
    const auto out = classify_chat_contexts(
        {context_of("s", {subagent, kOutput, kOutput, done}),
         context_of("c", {head_with_base("c", "s", subagent.size() + kOutput.size() + 2)})});
    EXPECT_EQ(codes(out[0]), "IGNORED_COMPLETED_SUBAGENT@2 IGNORED_COMPLETED_SUBAGENT@3 ");
    EXPECT_EQ(codes(out[1]), "COMPLETED_SUBAGENT_HISTORY_DEPENDENCY@1 ");
}

}  // namespace
}  // namespace kavex::repair
