/*
 * Feeds paths and file contents to the configuration preview and compares the whole text it
 * returns, then checks that a secret is cut out of an error. Contents are passed in as strings,
 * with nullopt for a file that does not exist. For the Codex config a callback supplies a summary;
 * the test records what the callback receives and has it return a text that still needs redaction.
 */
#include "binding/config_preview.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/paths.hpp"

using namespace kavex;
using namespace kavex::binding;

namespace {

class Preview : public ::testing::Test {
protected:
    // The Codex paths used below lie under this folder, so the variable has to be set before
    // show() is called on them.
    void SetUp() override { ::setenv("CODEX_HOME", "/h/.codex", 1); }
    // Fixes the provider name and the secret for every call; without a summary argument the
    // callback is empty.
    static std::string show(const std::string& path, std::optional<std::string> content,
                            const CodexConfigSummary& summary = nullptr) {
        return preview_tool_config_file(path, content, "kavex", "PLACEHOLDER-SECRET", summary);
    }
};

// The output follows a fixed key order, not that of the input, where the token comes first. A
// credential is hidden even when it is a number, such as 12, while the secret inside the URL is
// replaced in place and the rest of the URL stays.
TEST_F(Preview, ClaudeSettingsShowOnlyTheEnvConnectionKeysWithCredentialsHidden) {
    EXPECT_EQ(show("/h/.claude/settings.json",
                   R"({"permissions":{},"env":{"ANTHROPIC_AUTH_TOKEN":"PLACEHOLDER-SECRET","OTHER":"x",)"
                   R"("ANTHROPIC_MODEL":7,"ANTHROPIC_BASE_URL":"https://relay.example/PLACEHOLDER-SECRET",)"
                   R"("ANTHROPIC_API_KEY":12}})"),
              "{\n  \"ANTHROPIC_BASE_URL\": \"https://relay.example/[已隐藏]\",\n"
              "  \"ANTHROPIC_AUTH_TOKEN\": \"[已隐藏]\",\n  \"ANTHROPIC_API_KEY\": \"[已隐藏]\",\n"
              "  \"ANTHROPIC_MODEL\": 7\n}");
    // An env object without a connection key gives an empty object; a missing or non-object env
    // gives the fixed sentence checked next.
    EXPECT_EQ(show("/h/.claude/settings.json", R"({"env":{"OTHER":"x"}})"), "{}");
    for (const char* no_env : {R"({"model":"x"})", R"({"env":"string"})", "not json", "[1]"})
        EXPECT_EQ(show("/h/.claude/settings.json", std::string(no_env)), "工具首次运行配置（其他内容已隐藏）") << no_env;
    EXPECT_EQ(show("/h/.claude/settings.json", std::nullopt), "文件尚不存在");
}

TEST_F(Preview, CodexFilesShowNothingOfTheAuthFileAndASummaryOfTheConfig) {
    EXPECT_EQ(show("/h/.codex/auth.json", R"({"OPENAI_API_KEY":"sk-x"})"), "凭据文件（所有内容已隐藏）");
    EXPECT_EQ(show("/h/.codex/config.toml", std::nullopt), "文件尚不存在");
    std::string seen_text, seen_provider;
    // Captures by reference, so the assertions after each call can read the arguments it was last
    // given.
    CodexConfigSummary summary = [&](std::string_view text, std::string_view provider) -> std::optional<std::string> {
        seen_text = text;
        seen_provider = provider;
        if (text.starts_with("bad")) return std::nullopt;
        return "model = \"m\"\nexperimental_bearer_token = \"sk-abcdefghijklmnop\"\n";
    };
    // The byte \xff is replaced by U+FFFD before the callback sees the text, and the token in the
    // callback's answer is redacted afterwards.
    EXPECT_EQ(show("/h/.codex/config.toml", std::string("model = 1 \xff"), summary),
              "model = \"m\"\nexperimental_bearer_token = \"[REDACTED]\"\n");
    EXPECT_EQ(seen_text, "model = 1 \xef\xbf\xbd");
    EXPECT_EQ(seen_provider, "kavex");
    EXPECT_EQ(show("/h/.codex/config.toml", std::string("bad ["), summary), "配置文件无法解析");
}

TEST(ScrubError, SecretLeavesMessageAndNestedParams) {
    KavexError e(ErrorCode::API_ERROR, "key sk-placeholder-secret refused; sk-placeholder-secret");
    json::Object inner;
    inner.insert_or_assign("inner", json::Value("uses sk-placeholder-secret"));
    e.with_param("detail", json::Value(std::move(inner)));
    KavexError s = scrub_error_secret(e, "sk-placeholder-secret");
    EXPECT_EQ(s.code(), ErrorCode::API_ERROR);
    EXPECT_EQ(s.message(), "key [已隐藏] refused; [已隐藏]");
    EXPECT_EQ(json::compact_text(json::Value(s.params())), R"({"detail":{"inner":"uses [已隐藏]"}})");
    // An error without params stays without them.
    EXPECT_TRUE(scrub_error_secret(KavexError(ErrorCode::IO, "plain"), "s").params().empty());
}

}  // namespace
