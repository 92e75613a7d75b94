// The chat repair's file-level pieces: how places are named and joined, the
// rollout reader and the same-length rewrite, the record checks and the JSON
// form the scan token digests.
#include <gtest/gtest.h>

#include "chat_home.hpp"
#include "core/json/reader.hpp"
#include "repair/chat_paths.hpp"
#include "repair/chat_records.hpp"
#include "repair/record_checks.hpp"
#include "repair/rollout_io.hpp"

namespace kavex::repair {
namespace {

using namespace test;

// A success has no message, so one comparison serves both the accepted and the refused rows.
std::string message_of(const Result<fs::path>& r) { return r ? std::string() : r.error().message(); }

// Both directory links lead to the same folder, so their different outcomes come from where the
// link stands: below sessions it is followed, in the place of sqlite it is refused. The third link
// stands below sessions too, but leads to a file and is refused for that.
TEST(ChatPaths, LinksAreFollowedOnlyToFoldersInsideTheHistoryFolders) {
    ChatHome h;
    fs::create_directories(h.home / "sessions" / "2026");
    fs::create_directories(h.dir / "elsewhere");
    write_file(h.dir / "elsewhere" / "a.jsonl", "{}\n");
    fs::create_directory_symlink(h.dir / "elsewhere", h.home / "sessions" / "linked");
    fs::create_directory_symlink(h.dir / "elsewhere", h.home / "sqlite");
    fs::create_symlink(h.dir / "elsewhere" / "a.jsonl", h.home / "sessions" / "file.jsonl");
    const fs::path dir = resolve_chat_home(h.home).value();

    struct Case {
        const char* relative;
        std::string_view refusal;  // empty: accepted
    };
    // A single dot inside the path is accepted and the file need not exist. A leading dot, a step
    // upwards and an absolute path are refused as invalid, with a different message from that for
    // links.
    const Case cases[] = {
        {"sessions/linked/a.jsonl", ""},
        {"sessions/2026/./missing.jsonl", ""},
        {"sqlite/x.db", kChatPathLink},
        {"sessions/file.jsonl", kChatPathLink},
        {"sessions/../state_5.sqlite", kChatPathInvalid},
        {"./sessions", kChatPathInvalid},
        {"/etc/passwd", kChatPathInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(message_of(resolve_chat_path(dir, c.relative)), c.refusal);
    }
    // Inside, an existing path becomes canonical; a missing one and one outside stay joined.
    EXPECT_EQ(resolve_chat_path(dir, "sessions/linked/a.jsonl").value(), fs::canonical(h.dir / "elsewhere" / "a.jsonl"));
    // The missing file has no canonical form of its own, yet its place below the resolved home is
    // still given.
    EXPECT_EQ(resolve_chat_path(dir, "sessions/new.jsonl").value(), dir / "sessions" / "new.jsonl");
    EXPECT_EQ(resolve_chat_path(dir, "").value(), dir);
}

TEST(ChatPaths, TheHomeMustBeAFolderAndStayWhereItWas) {
    ChatHome h;
    write_file(h.dir / "file", "x");
    fs::create_directory_symlink(h.home, h.dir / "link");
    EXPECT_EQ(resolve_chat_home(h.dir / "missing").error().message(), kChatHomeMissing);
    // A plain file gets the same message as a missing path.
    EXPECT_EQ(resolve_chat_home(h.dir / "file").error().message(), kChatHomeMissing);
    // The home is named through a link here, and the resolved folder is what later checks compare
    // with.
    const fs::path dir = resolve_chat_home(h.dir / "link").value();
    EXPECT_EQ(dir, fs::canonical(h.home));
    EXPECT_TRUE(check_chat_home_unchanged(h.dir / "link", dir));
    // The link keeps its name but now leads to another folder, so the same argument that passed
    // above has to fail.
    fs::remove(h.dir / "link");
    fs::create_directories(h.dir / "other");
    fs::create_directory_symlink(h.dir / "other", h.dir / "link");
    EXPECT_EQ(check_chat_home_unchanged(h.dir / "link", dir).error().message(), kChatHomeMoved);

    // Doubled slashes and single dots do not count as a difference. Letter case does, and ".." is
    // not worked out, so "a/../b" is not "b".
    EXPECT_TRUE(same_path("sessions/2024/a.jsonl", "sessions//2024/./a.jsonl"));
    EXPECT_FALSE(same_path("Sessions/a.jsonl", "sessions/a.jsonl"));
    EXPECT_FALSE(same_path("a/../b", "b"));
    // The last of these has 41 characters, all of a kind that is otherwise accepted, so it fails
    // by its length.
    for (const char* bad : {"", "a.b", "a b", "0123456789012345678901234567890123456789x"})
        EXPECT_FALSE(validate_site_id(bad)) << bad;
    EXPECT_TRUE(validate_site_id("morvane_2-x"));
}

TEST(RolloutNames, OnlyJsonlAndJsonlZstAreRollouts) {
    // A bare ".jsonl.zst" counts because its ending is compared as text, while a bare ".jsonl"
    // does not, since a name that begins with its only dot has no extension.
    for (const char* yes : {"a.jsonl", "x/b.jsonl.zst", ".jsonl.zst"}) EXPECT_TRUE(is_rollout_file_name(yes)) << yes;
    for (const char* no : {"a.JSONL", "a.jsonl.gz", "rollout.json", ".jsonl", "a.zst"})
        EXPECT_FALSE(is_rollout_file_name(no)) << no;
}

// Fills in just the three fields that the rewrite reads; the others keep their defaults.
ChatFileInfo info_of(std::string_view content, bool compressed, std::vector<ChatRepairEdit> edits) {
    ChatFileInfo f;
    f.compressed = compressed;
    f.logical_size = content.size();
    f.edits = std::move(edits);
    return f;
}

// The rewrite of `stored` with `edits`, or the refusal's message.
std::string rewrite(const ChatHome& h, std::string_view stored, const ChatFileInfo& file) {
    write_file(h.dir / "source", stored);
    // Has to be a new file, which is why both ways out of this function remove it: the table tests
    // call it again in the same folder.
    auto target = platform::create_new(h.dir / "target", 0600);
    {
        FileSink sink(*target);
        auto done = rewrite_rollout_with_edits(open_shared_for_read(h.dir / "source").value(), sink, file);
        if (!done) {
            fs::remove(h.dir / "target");
            // The prefix keeps a refusal apart from rewritten content, as both come back as a
            // string.
            return "refused: " + done.error().message();
        }
    }
    // The target is still open at this point. FileSink holds no buffer of its own, so what it
    // wrote can already be read back.
    std::string out = read_file(h.dir / "target");
    fs::remove(h.dir / "target");
    return out;
}

// The text is three lines of 5 bytes, 15 in all, so the line starts are 0, 5 and 10.
TEST(RolloutRewrite, ReplacesRangesInPlaceAndRefusesWhatWouldMoveOrDiffer) {
    ChatHome h;
    const std::string text = "aaaa\nbbbb\ncccc\n";
    struct Case {
        const char* name;
        std::vector<ChatRepairEdit> edits;
        std::uint64_t logical;
        std::string expected;
    };
    // Each refused row breaks one rule. The overlapping edit names the right bytes for 4 to 9 and
    // fails only because the edit before it ended at 5. The longer one puts 6 bytes in the place
    // of 5. The short source runs out after 15 of the 20 bytes before the edit.
    const std::vector<Case> cases{
        {"two edits touching", {{0, 5, "aaaa\n", "AAAA\n"}, {5, 10, "bbbb\n", "BBBB\n"}}, 15, "AAAA\nBBBB\ncccc\n"},
        {"empty edit", {{5, 5, "", ""}}, 15, text},
        {"overlapping", {{0, 5, "aaaa\n", "AAAA\n"}, {4, 9, "\nbbbb", "\nBBBB"}}, 15, "refused: " + std::string(kEditMovesOffsets)},
        {"longer after", {{0, 5, "aaaa\n", "AAAAA\n"}}, 15, "refused: " + std::string(kEditMovesOffsets)},
        {"before changed", {{5, 10, "bbbX\n", "BBBB\n"}}, 15, "refused: " + std::string(kEditBytesChanged)},
        {"source shorter", {{20, 21, "x", "y"}}, 21, "refused: " + std::string(kSourceTooShort)},
        {"source grew", {}, 10, "refused: " + std::string(kLogicalSizeChanged)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatFileInfo file = info_of(text, false, c.edits);
        // Replaces the true 15 set by info_of, so that a row can claim a size its source does not
        // have.
        file.logical_size = c.logical;
        EXPECT_EQ(rewrite(h, text, file), c.expected);
    }
}

TEST(RolloutRewrite, ACompressedRolloutComesBackAsOneFrameOfTheRepairedText) {
    ChatHome h;
    // Two frames in, one frame out.
    const std::string stored = zstd_frame("aaaa\n") + zstd_frame("bbbb\n");
    // Offset 5 counts decoded bytes and is the first byte of the second frame, so the edit also
    // shows that positions run on across frames.
    const ChatFileInfo file = info_of("aaaa\nbbbb\n", true, {{5, 10, "bbbb\n", "BBBB\n"}});
    const std::string out = rewrite(h, stored, file);
    EXPECT_EQ(zstd_decode(out), "aaaa\nBBBB\n");
    // The first frame is as long as the whole output, so no second one follows it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(out.data(), out.size()), out.size());

    // Damaged compressed data is a read error of the reader, not of its opening.
    write_file(h.dir / "bad", "not zstd at all");
    auto reader = open_rollout_reader(open_shared_for_read(h.dir / "bad").value(), true);
    // Opening sets up the decoder without taking a byte from the file; the first read is what
    // meets the bad data.
    ASSERT_TRUE(reader);
    char buf[64];
    auto got = reader->read(buf, sizeof buf);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), ErrorCode::IO);
}

TEST(RolloutFiles, IdentityChangesWhenAFileIsReplacedAndDigestsStopAtTheirBound) {
    ChatHome h;
    write_file(h.dir / "a", "one");
    const std::string first = chat_file_identity(open_shared_for_read(h.dir / "a").value()).value();
    // Two separate openings of one file agree, so the identity does not depend on the handle.
    EXPECT_EQ(chat_file_identity(open_shared_for_read(h.dir / "a").value()).value(), first);
    // The old file stays under another name, so its inode cannot be handed out again.
    fs::rename(h.dir / "a", h.dir / "old");
    write_file(h.dir / "a", "one");
    // The content is again "one", so the difference comes from the file itself and not from its
    // bytes.
    EXPECT_NE(chat_file_identity(open_shared_for_read(h.dir / "a").value()).value(), first);

    EXPECT_EQ(hash_chat_file(h.dir / "a").value(), (DigestPair{sha256_hex("one"), 3}));
    // Exactly the bound is read; one byte more is refused.
    const platform::File a = open_shared_for_read(h.dir / "a").value();
    EXPECT_EQ(hash_open_file(a, 3, "too large").value().size, 3u);
    // The same open file is hashed a second time. This fails as expected only because hashing goes
    // back to the start; from the end it would read 0 bytes and pass.
    EXPECT_EQ(hash_open_file(a, 2, "too large").error().message(), "too large");
}

TEST(RecordChecks, DuplicateMembersAnywhereAndTrailingValuesFail) {
    // Deeper than the nesting cap of the reader, so the failure comes from entering a container.
    const std::string deep(200, '[');
    struct Case {
        std::string text;
        bool passes;
    };
    // A name may come back in a nested object or in a sibling, but not within one object, even
    // when one of the two is spelled with an escape. Text after the first value and text without a
    // value fail as well.
    const std::vector<Case> cases{
        {R"({"a":1,"b":{"a":2}})", true},
        {R"([{"a":1},{"a":1}])", true},
        {R"({"a":1,"a":2})", false},
        {R"({"x":{"a":1,"\u0061":2}})", false},
        {R"({"a":1} {"b":2})", false},
        {deep, false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // Compares just whether there was a failure; the exact words are checked once, below the
        // loop.
        EXPECT_EQ(duplicate_json_member_failure(c.text).empty(), c.passes);
    }
    EXPECT_EQ(duplicate_json_member_failure(R"({"a":1,"a":2})"), "duplicate JSON member");
}

TEST(RecordChecks, CallIdsNamesAndNumbers) {
    auto payload = [](std::string_view text) { return json::parse_json_value(text).value(); };
    // A call id of blanks counts as missing, and so does the number 7 in the next case.
    EXPECT_TRUE(tool_call_id_missing(payload(R"({"type":"function_call_output","call_id":"   "})")));
    EXPECT_TRUE(tool_call_id_missing(payload(R"({"type":"custom_tool_call","call_id":7})")));
    EXPECT_TRUE(tool_call_id_missing(payload(R"({"type":"function_call"})")));
    EXPECT_FALSE(tool_call_id_missing(payload(R"({"type":"function_call","call_id":"c1"})")));
    // No call id here either, but this type is not a tool call and needs none.
    EXPECT_FALSE(tool_call_id_missing(payload(R"({"type":"message"})")));

    EXPECT_TRUE(is_uuid_text("0A1B2C3D-0000-4000-8000-00000000000a"));
    // Has the right length, with an underscore where position 8 needs a dash.
    EXPECT_FALSE(is_uuid_text("0A1B2C3D_0000-4000-8000-00000000000a"));
    // The 1e5 and the 2 inside the string are left out, although an escaped quote stands between
    // them. Numbers keep their spelling: -0.50 does not become -0.5.
    EXPECT_EQ(number_lexemes(R"({"a":"1e5 \"2","b":[1e5,-0.50,3]})"),
              (std::vector<std::string_view>{"1e5", "-0.50", "3"}));
}

TEST(ChatRecords, TheReportWritesTheSameTextTwiceAndEditsAsBytes) {
    ChatScanReport report;
    report.home = "/h";
    report.site = "morvane";
    ChatFileInfo f;
    f.path = "sessions/a.jsonl";
    f.edits.push_back({10, 11, "a", "b"});
    report.files.push_back(f);
    // Both issues are pushed with the same last argument, so the difference in informational
    // checked below comes from the code.
    push_chat_issue(report, "sessions/a.jsonl", 3, "IGNORED_COMPACTED", "m", false);
    push_chat_issue(report, "sessions/A.jsonl", 0, "MISSING_HISTORY_BASE", "m", false);
    const std::string text = json::to_compact(report).value();
    EXPECT_EQ(json::to_compact(report).value(), text);
    // Unset fields are written as null and not left out, and the edit texts become byte values: 97
    // for "a", 98 for "b".
    EXPECT_NE(text.find(R"("identity":null,"referenced":null,"edits":[{"start":10,"end":11,"before":[97],"after":[98]}])"),
              std::string::npos)
        << text;
    EXPECT_TRUE(report.issues[0].informational);
    EXPECT_FALSE(report.issues[1].informational);
    // The id is the first 16 hex digits of the digest of the path, so two paths that differ only
    // in case get different ids.
    EXPECT_EQ(report.issues[0].file_id, sha256_hex("sessions/a.jsonl").substr(0, 16));
    EXPECT_NE(report.issues[0].file_id, report.issues[1].file_id);
    const std::string token = chat_scan_token(report).value();
    // Changing the recorded digest of one file is enough to change the token.
    report.files[0].sha256 = "x";
    EXPECT_NE(chat_scan_token(report).value(), token);
    // The byte 0xff cannot occur in UTF-8, so this home has no JSON form and the token ends in an
    // error.
    report.home = fs::path(std::string("/h\xff"));
    EXPECT_EQ(chat_scan_token(report).error().code(), ErrorCode::INTERNAL);
}

}  // namespace
}  // namespace kavex::repair
