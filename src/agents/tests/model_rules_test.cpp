// The model rules of the further clients: which ids are text models, a key's
// limits on a catalog, and the choice with and without a requested model.

#include <gtest/gtest.h>

#include "agents/model_rules.hpp"

namespace kavex::agents {
namespace {

TEST(ModelRules, TextModels) {
    for (std::string_view yes : {"Gemini-2.5-Pro", "models/gemini-2.5-pro", "x/gemini-2.5-pro/", "gemini-"})
        EXPECT_TRUE(is_gemini_text_model(yes)) << yes;
    for (std::string_view no : {"gemini-2.5-flash-image", "gemini-embedding-001", "gemini-2.5 pro", "gemini-2.5\u3000pro",
                                "gemma-3-27b", ""})
        EXPECT_FALSE(is_gemini_text_model(no)) << no;
    EXPECT_TRUE(is_claude_desktop_model("anthropic/Claude-Sonnet-4.5"));
    EXPECT_FALSE(is_claude_desktop_model("claude-sonnet-"));
    EXPECT_FALSE(is_claude_desktop_model("gpt-4o"));
    EXPECT_FALSE(is_workbuddy_text_model("whisper-1"));
    EXPECT_TRUE(provider_model_allowed("claude_desktop", "anything"));
    EXPECT_FALSE(provider_model_allowed("antigravity", "gemini-2.5-flash-image"));
    EXPECT_TRUE(provider_model_allowed("antigravity", "gemini-2.5-pro"));
}

TEST(ModelRules, KeyLimitsAndChoice) {
    std::vector<std::string> catalog = {"gpt-4o", "claude-sonnet-4", "o3"};
    api::UserKey key;
    key.model_limits_enabled = true;
    key.model_limits = " gpt-4o , claude-sonnet-4 ";
    retain_key_limited_models(catalog, key);
    EXPECT_EQ(catalog, (std::vector<std::string>{"gpt-4o", "claude-sonnet-4"}));
    key.model_limits_enabled = false;
    retain_key_limited_models(catalog, key);
    EXPECT_EQ(catalog.size(), 2u);

    struct Case {
        std::vector<std::string> catalog;
        std::optional<std::string> asked;
        std::string client;
        std::string result;  // the model, or the error message
    };
    for (const Case& c : std::vector<Case>{
             {{"gemini-2.5-pro", "gemini-3-flash"}, std::nullopt, "gemini", "gemini-3-flash"},
             {{"gemini-2.0-flash", "gemini-exp-1206"}, std::nullopt, "gemini", "gemini-exp-1206"},
             {{"gemini-2.5-flash-image", "gpt-4o"}, std::nullopt, "antigravity",
              "所选密钥没有此客户端可用的模型，请更换密钥或输入兼容模型。"},
             {{"gemini-2.5-pro"}, "  gemini-2.5-pro ", "gemini", "gemini-2.5-pro"},
             {{"gemini-2.5-pro", "gemini-3-flash"}, "   ", "gemini", "gemini-3-flash"},
             {{"claude-opus-4", "gpt-4o"}, "gpt-4o", "claude_desktop",
              "Claude Desktop 不支持此模型名称，请选择兼容的 Claude 模型。"},
             {{"claude-opus-4", "claude-haiku-4", "gpt-4o"}, std::nullopt, "claude_desktop", "claude-opus-4"},
             {{"gemini-2.5-pro"}, "gemini-3-flash", "gemini", "所选密钥无法使用此模型。"},
             {{"zz-model", "aa-model", "gpt-6-astra"}, std::nullopt, "workbuddy", "gpt-6-astra"},
             {{"zz-model", "aa-model"}, std::nullopt, "workbuddy", "zz-model"},
             {{"dall-e-3"}, std::nullopt, "workbuddy", "此密钥没有 WorkBuddy 可用的文本模型。"},
         }) {
        auto chosen = check_client_model_compatibility(c.catalog, c.asked, c.client);
        EXPECT_EQ(chosen ? *chosen : chosen.error().message(), c.result) << c.client;
    }
}

TEST(ModelRules, WorkBuddyTextModelChoice) {
    for (std::string_view no : {"", " \u3000", "gpt\x01x", "gpt\u0085x", "Nano-Banana", "text-EMBEDDING-3", "TTS-1"})
        EXPECT_FALSE(is_workbuddy_text_model(no)) << no;
    EXPECT_TRUE(is_workbuddy_text_model("gpt-6.1-sol"));

    const std::string pick = "请选择当前密钥可用的文本对话模型。";
    const std::string none = "此密钥没有 WorkBuddy 可用的文本模型。";
    struct Case {
        std::vector<std::string> models;
        std::optional<std::string> asked;
        std::string result;  // the model, or the error message
    };
    for (const Case& c : std::vector<Case>{
             {{"gpt-6-astra", "x"}, "  gpt-6-astra \t", "gpt-6-astra"},
             {{"GPT-Image-2", "gpt-image-2"}, "gpt-image-2", pick},
             {{"Gpt-6-Astra"}, "gpt-6-astra", pick},
             {{}, "gpt-6-astra", pick},
             {{"deepseek-v4-pro", "gpt-6-astra"}, std::nullopt, "gpt-6-astra"},
             {{"text-embedding-3", "my-chat", "another-chat"}, std::nullopt, "my-chat"},
             {{"my-chat"}, "   ", "my-chat"},
             {{}, std::nullopt, none},
             {{"dall-e-3", "whisper-1"}, std::nullopt, none},
         }) {
        auto chosen = choose_workbuddy_model(c.models, c.asked);
        EXPECT_EQ(chosen ? *chosen : chosen.error().message(), c.result);
        if (!chosen) {
            EXPECT_EQ(chosen.error().code(), ErrorCode::GROUP_OR_MODEL_UNAVAILABLE);
        }
    }
}

}  // namespace
}  // namespace kavex::agents
