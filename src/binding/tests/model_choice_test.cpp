// The model a key serves a client with, and the checks of a client's verification reply.

#include <gtest/gtest.h>

#include "binding/model_choice.hpp"

using namespace kavex;

TEST(ModelChoice, RanksAndChoosesForEachClient) {
    using binding::auto_model_tier;
    struct Row {
        const char* id;
        bool claude;
        std::optional<int> rank;
    };
    // Case and anything up to the slash are ignored, so openai/GPT-5-Codex ranks as a codex model
    // with 0, and "models/" leaves nothing to rank. Being close to a ranked name is not enough:
    // the audio and search variants, gpt-4-turbo and chatgpt-4o-latest have no rank. For Claude
    // the family decides, opus 1, sonnet 2, haiku 3, and "sonnet-4" without the claude prefix gets
    // none.
    const Row rows[] = {
        {"openai/GPT-5-Codex", false, 0}, {"gpt-5", false, 1},       {"gpt-5.1", false, 1},
        {"o4-mini", false, 2},            {"o3", false, 2},          {"gpt-4o", false, 3},
        {"gpt-4.1-mini", false, 3},       {"gpt-4", false, {}},      {"gpt-4-turbo", false, {}},
        {"o1", false, {}},                {"chatgpt-4o-latest", false, {}}, {"gpt-4o-audio-preview", false, {}},
        {"gpt-5-search-api", false, {}},  {"models/", false, {}},    {"claude-opus-4-1", true, 1},
        {"anthropic/claude-sonnet-4", true, 2}, {"Claude-3-5-Haiku", true, 3}, {"claude-instant", true, {}},
        {"sonnet-4", true, {}},
    };
    for (const auto& r : rows) EXPECT_EQ(auto_model_tier(r.id, r.claude), r.rank) << r.id;

    using binding::choose_model_for_key;
    using binding::ToolKind;
    // The numerically higher version, 5.10, is not preferred over 5.2.
    EXPECT_EQ(choose_model_for_key({"gpt-5.2", "gpt-5.10"}, std::nullopt, {}, ToolKind::Codex, {}).value(), "gpt-5.2");
    // A requested model is trimmed before the lookup and wins over the automatic choice; when it
    // is not on offer the call fails and does not fall back to o3.
    EXPECT_EQ(choose_model_for_key({"o3", "gpt-5"}, std::string(" gpt-5 "), {}, ToolKind::Codex, {}).value(), "gpt-5");
    EXPECT_EQ(choose_model_for_key({"o3"}, std::string("gpt-5"), {}, ToolKind::Codex, {}).error().message(),
              "指定模型不可用于所选密钥。请选择可用模型，或使用自动选择模型。");
    // my-model is picked over gpt-5 when both the third and the last argument name it; with the
    // last list empty the choice is gpt-5.
    EXPECT_EQ(choose_model_for_key({"my-model", "gpt-5"}, std::nullopt, {"my-model"}, ToolKind::Codex, {"my-model"}).value(),
              "my-model");
    EXPECT_EQ(choose_model_for_key({"my-model", "gpt-5"}, std::nullopt, {"my-model"}, ToolKind::Codex, {}).value(), "gpt-5");
    // A Codex-style model is no candidate for Claude Code, so nothing remains to choose.
    EXPECT_EQ(choose_model_for_key({"gpt-5"}, std::nullopt, {}, ToolKind::ClaudeCode, {}).error().code(),
              ErrorCode::GROUP_OR_MODEL_UNAVAILABLE);
}

TEST(ModelChoice, ClaudeMessagesStreamIsCheckedEventByEvent) {
    using namespace binding;
    // A complete reply in order: message start, one text block opened, filled and closed, a stop
    // reason, then message_stop. The ping, the non-text delta and the trailing [DONE] are
    // tolerated. The broken cases below refer to these events by index.
    const std::vector<SseEvent> good = {
        {R"({"type":"message_start","message":{"type":"message","role":"assistant","id":"m1","content":[],"stop_reason":null}})", "message_start"},
        {R"({"type":"ping"})", std::nullopt},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", std::nullopt},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"OK"}})", std::nullopt},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})", std::nullopt},
        {R"({"type":"content_block_stop","index":0})", std::nullopt},
        {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", std::nullopt},
        {R"({"type":"message_stop"})", std::nullopt},
        {"[DONE]", std::nullopt},
    };
    // One state object carries the progress from event to event; finish then judges whether the
    // whole stream was complete.
    ClaudeMessagesStreamState state;
    for (const auto& e : good) ASSERT_TRUE(read_claude_messages_event(state, e)) << e.data;
    EXPECT_TRUE(finish_claude_messages_stream(state));

    // Replays the good stream with a single event swapped, on a fresh state, and returns the first
    // error message. An error can come from the event itself or only from finish, and both count.
    auto broken_at = [&](std::size_t index, SseEvent replacement) {
        ClaudeMessagesStreamState s;
        for (std::size_t i = 0; i < good.size(); ++i) {
            auto r = read_claude_messages_event(s, i == index ? replacement : good[i]);
            if (!r) return r.error().message();
        }
        auto f = finish_claude_messages_stream(s);
        return f ? std::string("ok") : f.error().message();
    };
    const std::string m1 = "Claude Messages 未返回完整有效的流式文字回复，尚不能确认模型可用。";
    // In turn: a reply cut off by max_tokens, a block opened again before it was closed, an event
    // name that contradicts the type in its data, and [DONE] standing in for message_stop.
    EXPECT_EQ(broken_at(6, {R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})", std::nullopt}), m1);
    EXPECT_EQ(broken_at(5, {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", std::nullopt}), m1);
    EXPECT_EQ(broken_at(7, {R"({"type":"message_stop"})", "message_delta"}), m1);
    EXPECT_EQ(broken_at(7, {"[DONE]", std::nullopt}), m1);
    // Here the sequence is intact but the text is only blanks, which has a message of its own.
    EXPECT_EQ(broken_at(3, {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"  "}})", std::nullopt}),
              "Claude Messages 未返回完整有效的文字回复，尚不能确认模型可用。");

    // The failure code is recorded for the same address as the one in the facts, and this
    // saturation is what becomes RATE_LIMITED. The report text travels in the params.
    CodexCheckFacts facts{true, true, false, std::string("https://a"), {{"https://a", "API_UPSTREAM_SATURATED"}}, "report"};
    auto e = codex_verification_error(facts);
    EXPECT_EQ(e.code(), ErrorCode::RATE_LIMITED);
    EXPECT_EQ(e.to_json_text(),
              R"({"code":"RATE_LIMITED","message":"Codex 配置后验证未通过","params":{"diagnostics_report":"report"}})");
    // A missing installation takes precedence, although the saturation is still present in the
    // facts.
    facts.installed = false;
    EXPECT_EQ(codex_verification_error(facts).code(), ErrorCode::CODEX_NOT_INSTALLED);
}
