// The line address rule and the advanced-option check, as tables.

#include <gtest/gtest.h>

#include "providers/provider_address.hpp"

using namespace kavex;
using namespace kavex::providers;

namespace {
constexpr std::string_view kOffLine =
    "API 地址须使用所选平台线路的域名与路径前缀，可调整协议路径；请通过线路选择更换域名。";
}

TEST(ProviderAddress, LineDefaultsAndRequestedAddresses) {
    struct Case {
        std::string line;
        std::string format;
        std::optional<std::string> requested;
        std::string expected;  // the address, or the refusal
    } cases[] = {
        {"https://line.example/", "openai_chat", std::nullopt, "https://line.example/v1"},
        {"https://line.example/", "anthropic", std::nullopt, "https://line.example"},
        {"https://line.example/v1", "anthropic", std::nullopt, "https://line.example"},
        {"https://line.example/v1", "gemini_native", std::nullopt, "https://line.example/v1"},
        {"https://line.example/v1/v1/", "openai_responses", std::nullopt, "https://line.example/v1"},
        {"https://line.example", "openai_chat", "  ", "https://line.example/v1"},
        {"https://Line.Example/api", "anthropic", "https://line.example/api/v1beta/", "https://line.example/api/v1beta"},
        {"https://line.example/api", "anthropic", "https://line.example/apiv2", std::string(kOffLine)},
        {"https://line.example", "anthropic", "https://other.example/v1", std::string(kOffLine)},
        {"https://line.example", "anthropic", "https://line.example:8443/v1", std::string(kOffLine)},
        {"https://line.example", "anthropic", "https://line.example:443/v1", "https://line.example/v1"},
        {"https://line.example", "anthropic", "https://u@line.example/v1", std::string(kOffLine)},
        {"https://line.example", "anthropic", "https://line.example/v1?x", std::string(kOffLine)},
        {"https://line.example", "anthropic", "line.example/v1", "请输入完整的 API 请求地址。"},
        {"not a url", "anthropic", std::nullopt, "平台线路地址无效。"},
    };
    for (const auto& c : cases) {
        auto r = normalize_provider_base_url(c.line, c.format,
                                             c.requested ? std::optional<std::string_view>(*c.requested) : std::nullopt);
        EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.line << " " << c.format;
    }
    EXPECT_EQ(strip_v1_suffix("https://a.example/v1/"), "https://a.example");
    EXPECT_EQ(strip_v1_suffix("https://a.example/v1beta"), "https://a.example/v1beta");
}

TEST(ProviderAddress, AdvancedOptionsAgainstTheClient) {
    using A = settings::ProviderAdvanced;
    auto with = [](auto edit) {
        A a;
        edit(a);
        return a;
    };
    struct Case {
        std::string client;
        A advanced;
        std::vector<std::string> models;
        std::string message;  // empty: accepted
    } cases[] = {
        {"codex", {}, {}, ""},
        {"codex", with([](A& a) { a.reasoning_effort = "High"; }), {}, "高级选项包含无效的客户端设置。"},
        {"codex", with([](A& a) { a.claude_opus_model = "m"; }), {"m"}, "高级选项与当前客户端不兼容。"},
        {"claude", with([](A& a) { a.model_context_window = 1000; }), {}, "高级选项与当前客户端不兼容。"},
        {"opencode", with([](A& a) { a.sandbox_mode = "read-only"; }), {}, "高级选项与当前客户端不兼容。"},
        {"kimi", {}, {}, "请填写模型实际支持的上下文长度。"},
        {"kimi", with([](A& a) { a.model_context_window = 1000; }), {}, ""},
        {"codex", with([](A& a) { a.review_model = "r"; }), {}, "高级选项中的模型必须在已选模型列表中。"},
        {"codex", with([](A& a) { a.review_model = "r"; }), {"m", "r"}, ""},
        {"codex", with([](A& a) { a.model_context_window = 0; }), {}, "上下文与压缩阈值须为正整数 tokens。"},
        {"codex", with([](A& a) { a.model_context_window = 128000; a.model_auto_compact_token_limit = 128000; }), {}, ""},
        {"codex", with([](A& a) { a.model_context_window = 128000; a.model_auto_compact_token_limit = 128001; }), {},
         "自动压缩阈值不能超过最大上下文。"},
    };
    for (const auto& c : cases) {
        auto r = validate_provider_advanced(c.client, c.advanced, c.models);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.message) << c.client << " " << c.message;
    }
}
