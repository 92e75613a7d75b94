/*
 * Checks the helpers that turn parsed client content into the common session blocks, and the small
 * functions around them for JSON output, resume commands, times, paging and row order. The block
 * tests feed literal JSON to a converter and look at kind, name and text; content it does not know
 * is dropped or kept as an event, depending on the converter. No files or stores are involved, so
 * each test stands alone.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "sessions/records.hpp"

using namespace kavex;
using namespace kavex::sessions;

namespace {

json::Value parse(std::string_view text) { return *json::parse_json_value(text); }

TEST(SessionRecords, WrittenWithTheMemberOrderNullsAndOmissions) {
    EXPECT_EQ(*json::to_compact(SessionList{}), R"({"sessions":[],"warnings":[]})");
    // An unset data_url is left out of the object, while the unset token counts and resume_command
    // of SessionDetail are written as null. Readers of this JSON see the difference.
    EXPECT_EQ(*json::to_compact(make_block("text", "", "hello")), R"({"kind":"text","name":"","text":"hello"})");
    SessionBlock image = make_block("image", "", "会话内嵌图片");
    image.data_url = "data:image/png;base64,AA==";
    EXPECT_EQ(*json::to_compact(image),
              R"({"data_url":"data:image/png;base64,AA==","kind":"image","name":"","text":"会话内嵌图片"})");
    SessionDetail detail;
    EXPECT_EQ(*json::to_compact(detail),
              R"({"statistics":{"user_messages":0,"assistant_messages":0,"tool_calls":0,"input_tokens":null,"output_tokens":null},)"
              R"("revision":"","session":{"id":"","session_id":"","title":"","project":"","agent":"","updated_at":"",)"
              R"("archived":false,"message_count":0,"storage":""},"messages":[],"total":0,"resume_command":null,"warnings":[]})");
}

TEST(SessionRecords, ResumeCommandNeedsAUuidAndAKnownClient) {
    EXPECT_EQ(build_resume_command("codex", "0199A1B2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"),
              "codex resume 0199A1B2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(build_resume_command("claude", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"),
              "claude --resume 0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(build_resume_command("gemini", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"),
              "gemini --resume 0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(build_resume_command("opencode", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), std::nullopt);
    // This text also has 36 characters and four hyphens, but the first hyphen sits after 12 digits
    // and not 8, so length and count alone would not catch it.
    EXPECT_EQ(build_resume_command("codex", "0199a1b2c3d4-7e5f-8a9b-0c1d2e3f4a5b-"), std::nullopt);
    EXPECT_EQ(build_resume_command("codex", "g199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), std::nullopt);
}

TEST(SessionRecords, ImagesAreEmbeddedOnlyWhenCheckedByFormatAndSize) {
    // The first 8 bytes are the PNG signature; "rest" is no image data, which shows that the check
    // looks at the start and does not decode the picture.
    const std::string png = base64_encode(std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
    const std::string gif = base64_encode("GIF89a....");
    const std::string big_png = base64_encode(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(524'289, 'x'));
    struct Case {
        std::string element;
        bool embedded;
    } cases[] = {
        {R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + png + R"("}})", true},
        {R"({"type":"input_image","image_url":"data:image/png;base64,)" + png + R"("})", true},
        {R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" + png + R"("}})", true},
        {R"({"type":"image_url","image_url":"https://example.test/a.png"})", false},
        {R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":")" + gif + R"("}})", false},
        {R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":")" + png + R"("}})", false},
        {R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + big_png + R"("}})", false},
        {R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"!!"}})", false},
    };
    for (const auto& c : cases) {
        // A block comes back for rejected images too, with the fallback text and no data_url.
        // Among the false cases are a PNG labelled as JPEG, where label and bytes disagree, a GIF
        // that matches its label, and data that is not base64.
        auto block = image_block(parse(c.element));
        EXPECT_EQ(block.kind, "image");
        EXPECT_EQ(block.data_url.has_value(), c.embedded) << c.element.substr(0, 80);
        if (c.embedded) {
            EXPECT_EQ(*block.data_url, "data:image/png;base64," + png);
            EXPECT_EQ(block.text, kImageEmbeddedText);
        } else {
            EXPECT_EQ(block.text, kImageFallbackText);
        }
    }
}

TEST(SessionRecords, ContentElementsBecomeBlocksByType) {
    auto blocks = content_blocks(parse(
        R"([{"type":"input_text","text":"a"},{"type":7},{"type":"thinking","thinking":"t"},{"type":"tool_use","name":"Read"},)"
        R"({"type":"tool_result","tool_use_id":"u1","content":[{"type":"text","text":"x"}]},{"type":"other"}])"));
    // Six elements give four blocks: a type that is not a string and an unknown type are dropped
    // without an error.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].kind, "text");
    EXPECT_EQ(blocks[1].kind, "thinking");
    EXPECT_EQ(blocks[2].kind, "tool_call");
    EXPECT_EQ(blocks[2].text, "null");
    EXPECT_EQ(blocks[3].name, "u1");
    EXPECT_EQ(blocks[3].text, R"([{"type":"text","text":"x"}])");
    EXPECT_EQ(content_blocks(parse(R"("plain")")).at(0).text, "plain");
    EXPECT_TRUE(content_blocks(parse("5")).empty());
}

TEST(SessionRecords, GeminiPartsFollowTheFirstRuleThatApplies) {
    // The order of the rules shows where a part fits two: text with a functionCall stays text, and
    // the call is not reported. A thought has to be the boolean true, since the string "true"
    // leaves plain text. Inline data is taken in both spellings, inlineData and inline_data.
    struct Case {
        const char* part;
        const char* kind;
        const char* name;
    } cases[] = {
        {R"("s")", "text", ""},
        {R"({"text":"x","thought":true})", "thinking", ""},
        {R"({"text":"x","thought":"true"})", "text", ""},
        {R"({"text":"x","functionCall":{"name":"f"}})", "text", ""},
        {R"({"inlineData":{"mimeType":"application/pdf","data":"AA=="}})", "attachment", "application/pdf"},
        {R"({"inline_data":{"mime_type":"image/png","data":"AA=="}})", "image", ""},
        {R"({"fileData":{}})", "attachment", "附件"},
        {R"({"functionCall":{"name":"f","args":{"a":1}}})", "tool_call", "f"},
        {R"({"function_response":{"name":"f","response":"r"}})", "tool_result", "f"},
        {R"({})", "event", "未识别的 Gemini 内容"},
    };
    for (const auto& c : cases) {
        auto b = gemini_part_block(parse(c.part));
        EXPECT_EQ(b.kind, c.kind) << c.part;
        EXPECT_EQ(b.name, c.name) << c.part;
    }
    EXPECT_EQ(gemini_part_block(parse("{}")).text, "{}");
}

TEST(SessionRecords, OpencodePartsTable) {
    std::vector<json::Value> parts{
        parse(R"({"type":"text"})"),
        parse(R"({"type":"tool","tool":"bash"})"),
        parse(R"({"type":"tool","tool":"bash","state":{"output":null,"error":"e"}})"),
        parse(R"({"type":"file","mime":"Image/png","filename":"a.png"})"),
        parse(R"({"type":"file","mime":"image/png","url":"https://x/a.png"})"),
        parse(R"({"type":"step-start","n":1})"),
        parse(R"({"type":3})"),
    };
    auto blocks = convert_opencode_parts(parts);
    // Seven parts give eight blocks, because a tool part with an output also yields a result; from
    // there on the block index is one ahead of the part index.
    ASSERT_EQ(blocks.size(), 8u);
    EXPECT_EQ(blocks[0].kind, "text");
    EXPECT_EQ(blocks[0].text, "");
    EXPECT_EQ(blocks[1].kind, "tool_call");
    EXPECT_EQ(blocks[1].text, "null");
    EXPECT_EQ(blocks[2].kind, "tool_call");
    EXPECT_EQ(blocks[3].kind, "tool_result");
    // The output member is present though null, so it wins over the error text "e".
    EXPECT_EQ(blocks[3].text, "null");
    // The match on the MIME type is case-sensitive: "Image/png" makes an attachment and
    // "image/png" an image.
    EXPECT_EQ(blocks[4].kind, "attachment");
    EXPECT_EQ(blocks[4].name, "a.png");
    EXPECT_EQ(blocks[5].kind, "image");
    EXPECT_FALSE(blocks[5].data_url);
    EXPECT_EQ(blocks[6].kind, "event");
    EXPECT_EQ(blocks[6].name, "step-start");
    EXPECT_EQ(blocks[6].text, R"({"type":"step-start","n":1})");
    EXPECT_EQ(blocks[7].name, "");
}

TEST(SessionRecords, MillisecondTimes) {
    EXPECT_EQ(millis_to_rfc3339(0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(millis_to_rfc3339(1'714'552'215'250), "2024-05-01T08:30:15.250+00:00");
    // Division must round down for times before 1970: -1 is second -1 plus 999 ms, while rounding
    // towards zero would give second 0 and a negative fraction.
    EXPECT_EQ(millis_to_rfc3339(-1), "1969-12-31T23:59:59.999+00:00");
    EXPECT_EQ(millis_to_rfc3339(INT64_MAX), "");
    EXPECT_EQ(millis_to_rfc3339(INT64_MIN), "");
}

TEST(SessionRecords, PagingClampsAndRowOrder) {
    EXPECT_EQ(clamp_page_limit(0), 1u);
    EXPECT_EQ(clamp_page_limit(1000), 200u);
    std::vector<SessionMessage> items(8);
    for (std::size_t i = 0; i < items.size(); ++i) items[i].role = std::to_string(i);
    // Items 5 to 7 are left, so the page is shorter than the limit; a start of 9 lies past the end
    // and gives none.
    auto page = page_of(items, 5, 10);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].role, "5");
    EXPECT_TRUE(page_of(items, 9, 10).empty());

    std::vector<SessionRow> rows(4);
    rows[0].id = "b", rows[0].updated_at = "2026-01-01T00:00:00+00:00";
    rows[1].id = "a", rows[1].updated_at = "2026-01-01T00:00:00+00:00";
    rows[2].id = "c", rows[2].updated_at = "";
    rows[3].id = "d", rows[3].updated_at = "2026-02-01T00:00:00+00:00";
    // Newest first; a and b share a time and fall back to the id in rising order, and the row
    // without a time goes last.
    sort_session_rows(rows);
    EXPECT_EQ(rows[0].id, "d");
    EXPECT_EQ(rows[1].id, "a");
    EXPECT_EQ(rows[2].id, "b");
    EXPECT_EQ(rows[3].id, "c");
}

}  // namespace
