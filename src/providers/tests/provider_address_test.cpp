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

TEST(ProviderAddress, ClientProtocolsAndUserProviderFields) {
    struct Format {
        std::string client;
        std::optional<std::string> chosen;
        std::string expected;
    } formats[] = {
        {"codex", std::nullopt, "openai_responses"},
        {"codex", "openai_chat", "API 协议与客户端不兼容，请重新选择。"},
        {"gemini", "", "gemini_native"},
        {"claude_desktop", std::nullopt, "anthropic"},
        {"opencode", "gemini_native", "gemini_native"},
        {"qoder_cn", "gemini_native", "API 协议与客户端不兼容，请重新选择。"},
        {"copilot", "anthropic", "anthropic"},
        {"opencode", "copilot", "API 协议与客户端不兼容，请重新选择。"},
        {"opencode", "openai_chat ", "API 协议与客户端不兼容，请重新选择。"},
        {"", "openai_chat", "不支持的服务商客户端。"},
        {"Codex", std::nullopt, "不支持的服务商客户端。"},
    };
    for (const auto& f : formats) {
        auto r = normalize_client_api_format(f.client, f.chosen ? std::optional<std::string_view>(*f.chosen) : std::nullopt);
        EXPECT_EQ(r ? *r : r.error().message(), f.expected) << f.client;
    }

    struct Field {
        std::string client;
        std::string name;
        std::string model;
        std::string url;
        std::string expected;
    } fields[] = {
        {"opencode", "n", "m", " HTTPS://API.Example.COM/v1/ ", "https://api.example.com/v1"},
        {"dsh", std::string(120, 'n'), std::string(200, 'm'), "http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"vim", "n", "m", "https://a.example", "此工具尚不支持配置。"},
        {"opencode", " ", "m", "https://a.example", "请输入有效的服务商名称与模型。"},
        {"opencode", std::string(121, 'n'), "m", "https://a.example", "请输入有效的服务商名称与模型。"},
        {"opencode", "n", "m\tx", "https://a.example", "请输入有效的服务商名称与模型。"},
        {"opencode", "n", std::string(201, 'm'), "https://a.example", "请输入有效的服务商名称与模型。"},
        {"opencode", "n", "m", "api.example.com/v1", "请输入完整的 HTTP 或 HTTPS API 地址。"},
        {"opencode", "n", "m", "ftp://api.example.com", "API 地址不能包含用户名、密码、查询参数或片段。"},
        {"opencode", "n", "m", "https://u@api.example.com", "API 地址不能包含用户名、密码、查询参数或片段。"},
        {"opencode", "n", "m", "https://api.example.com/v1#x", "API 地址不能包含用户名、密码、查询参数或片段。"},
    };
    for (const auto& f : fields) {
        auto r = validate_local_provider_fields(f.client, std::nullopt, f.name, f.model, f.url);
        EXPECT_EQ(r ? *r : r.error().message(), f.expected) << f.url;
    }
    EXPECT_EQ(validate_local_provider_fields("codex", "anthropic", "n", "m", "https://a.example").error().message(),
              "API 协议与客户端不兼容，请重新选择。");
}
