// ChatGPT accounts from token sets, and the Codex login read as one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/tests/temp_dir.hpp"
#include "fakes/official_auth.hpp"
#include "official/codex_login.hpp"
#include "official/tokens.hpp"

using namespace kavex;
using namespace kavex::official;
namespace fs = std::filesystem;

namespace {

const ManualClock kClock{make_utc_time(2026, 3, 1, 12, 0)};
const std::int64_t kNow = now_unix_seconds(kClock);

json::Value token_set(std::string id_claims, std::string access = "opaque", std::string extra = "") {
    return *json::parse_json_value(R"({"access_token":")" + access + R"(","refresh_token":"r","id_token":")" +
                                   fakes::fake_token(id_claims) + "\"" + extra + "}");
}

}  // namespace

TEST(AccountFromTokens, IdentityLabelWorkspaceAndExpiry) {
    struct Case {
        std::string claims;
        std::string label;
        std::optional<std::string> workspace;
    } cases[] = {
        {R"({"sub":"s"})", "ChatGPT 账户", std::nullopt},
        {R"({"sub":"s","email":null,"name":"N"})", "ChatGPT 账户", std::nullopt},
        {R"({"sub":"s","email":"","name":"N"})", "", std::nullopt},
        {R"({"sub":"s","name":"a\tb\nc"})", "abc", std::nullopt},
        {R"({"sub":"s","https://api.openai.com/auth":{"chatgpt_account_id":"w1"},"chatgpt_account_id":"w2"})", "ChatGPT 账户", "w1"},
        {R"({"sub":"s","https://api.openai.com/auth":{},"chatgpt_account_id":"w2"})", "ChatGPT 账户", "w2"},
        {R"({"sub":"s","https://api.openai.com/auth":{"chatgpt_account_id":7},"chatgpt_account_id":"w2"})", "ChatGPT 账户", std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = account_from_tokens(token_set(c.claims), kClock);
        ASSERT_TRUE(a) << c.claims;
        EXPECT_EQ(a->label, c.label) << c.claims;
        EXPECT_EQ(a->workspace, c.workspace) << c.claims;
        EXPECT_EQ(a->id, "official-codex-" + sha256_hex("s:" + c.workspace.value_or(""))) << c.claims;
        EXPECT_EQ(a->kind, "codex");
        EXPECT_EQ(a->updated, "2026-03-01T12:00:00+00:00");
    }
    EXPECT_EQ(account_from_tokens(token_set(R"({"sub":"s","name":")" + std::string(200, 'x') + "\"}"), kClock)->label,
              std::string(180, 'x'));

    EXPECT_EQ(account_from_tokens(token_set(R"({"sub":"s"})"), kClock)->expires, kNow + 3600);
    EXPECT_EQ(account_from_tokens(token_set(R"({"sub":"s"})", "x", R"(,"expires_in":120)"), kClock)->expires, kNow + 120);
    EXPECT_EQ(account_from_tokens(token_set(R"({"sub":"s"})", "x", R"(,"expires_in":1.5)"), kClock)->expires, kNow + 3600);
    EXPECT_EQ(account_from_tokens(token_set(R"({"sub":"s"})", fakes::fake_access_token(77), R"(,"expires_in":120)"), kClock)
                  ->expires,
              77);
}

TEST(AccountFromTokens, Refusals) {
    struct Case {
        std::string tokens;
        std::string message;
    } cases[] = {
        {R"({"access_token":"","refresh_token":"r","id_token":"a.e30"})", "官方授权缺少访问令牌。"},
        {R"({"access_token":"a","id_token":"a.e30"})", "官方授权缺少刷新令牌。"},
        {R"({"access_token":"a","refresh_token":"r","id_token":1})", "官方授权缺少身份信息。"},
        {R"({"access_token":"a","refresh_token":"r","id_token":"nodot"})", "官方授权未返回可识别的身份信息。"},
        {R"({"access_token":"a","refresh_token":"r","id_token":"a."})", "官方身份信息格式无效。"},
        {R"({"access_token":"a","refresh_token":"r","id_token":"a.e30"})", "官方身份缺少 subject。"},
        {R"({"access_token":"a","refresh_token":"r","id_token":"a.bm90IGpzb24"})", "官方身份信息格式无效。"},
    };
    for (const auto& c : cases) {
        auto a = account_from_tokens(*json::parse_json_value(c.tokens), kClock);
        ASSERT_FALSE(a) << c.tokens;
        EXPECT_EQ(a.error().message(), c.message) << c.tokens;
        EXPECT_EQ(a.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    }
    // Padding at the end of the payload is tolerated.
    EXPECT_TRUE(decode_token_claims("h." + base64url_encode(R"({"sub":"s"})") + "==.sig"));
}

class CodexLogin : public ::testing::Test {
protected:
    test::TempDir tmp;
    std::optional<std::string> before;
    fs::path home = tmp / "codex";

    CodexLogin() {
        if (const char* h = std::getenv("CODEX_HOME")) before = h;
        fs::create_directories(home);
        ::setenv("CODEX_HOME", home.c_str(), 1);
    }
    ~CodexLogin() override {
        if (before) ::setenv("CODEX_HOME", before->c_str(), 1);
        else ::unsetenv("CODEX_HOME");
    }
    void write(const std::string& text) { std::ofstream(home / "auth.json", std::ios::trunc) << text; }
    static std::string tokens() {
        return R"({"access_token":"a","refresh_token":"r","id_token":")" + fakes::fake_id_token({"s", "w", "e@x"}) + "\"}";
    }
};

// The membership check of the conversation transition: a login that a
// white-space key or a key of another type does not spoil; nothing else.
TEST(CodexMemberLogin, OnlyAChatGptLoginWithBothTokensCounts) {
    const std::string tokens = R"("tokens":{"access_token":"a","refresh_token":"r"})";
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false},
        {"not json", false},
        {"{" + tokens + "}", true},
        {R"({"auth_mode":"chatgpt",)" + tokens + "}", true},
        {R"({"auth_mode":"ChatGPT",)" + tokens + "}", false},
        {R"({"OPENAI_API_KEY":"   ",)" + tokens + "}", true},
        {R"({"OPENAI_API_KEY":5,)" + tokens + "}", true},
        {R"({"OPENAI_API_KEY":"sk-own",)" + tokens + "}", false},
        {R"({"tokens":{"access_token":"a","refresh_token":" "}})", false},
    };
    for (const auto& [auth, member] : cases) EXPECT_EQ(has_chatgpt_member_login(auth), member) << auth.value_or("<none>");
}

TEST_F(CodexLogin, ChatGptLoginsAreImportedAndOthersRefused) {
    struct Case {
        std::string file;
        std::string message;  // empty: imported
    } cases[] = {
        {R"({"tokens":)" + tokens() + "}", ""},
        {R"({"auth_mode":"chatgpt","OPENAI_API_KEY":"","tokens":)" + tokens() + "}", ""},
        {R"({"auth_mode":5,"OPENAI_API_KEY":null,"tokens":)" + tokens() + "}", ""},
        {R"({"auth_mode":"apikey","tokens":)" + tokens() + "}", "当前 Codex 不是明确的 ChatGPT 会员登录。"},
        {R"({"auth_mode":"ChatGPT","tokens":)" + tokens() + "}", "当前 Codex 不是明确的 ChatGPT 会员登录。"},
        {R"({"auth_mode":"chatgpt","OPENAI_API_KEY":"sk-1","tokens":)" + tokens() + "}", "当前 Codex 不是明确的 ChatGPT 会员登录。"},
        {R"({"auth_mode":"chatgpt"})", "当前文件未包含会员登录凭据。"},
        {R"([1])", "当前文件未包含会员登录凭据。"},
        {R"({"tokens":{}} x)", "Codex 认证文件格式无效。"},
        {R"({"tokens":{"access_token":"a","id_token":"x.e30"}})", "官方授权缺少刷新令牌。"},
        {std::string(1'048'577, ' '), "Codex 认证文件不是受限大小的普通文件。"},
    };
    for (const auto& c : cases) {
        write(c.file);
        auto a = import_codex_login(kClock);
        if (c.message.empty()) {
            ASSERT_TRUE(a) << a.error().display();
            EXPECT_TRUE(a->imported);
            EXPECT_FALSE(a->refresh);
            EXPECT_FALSE(a->id_token);
            EXPECT_EQ(a->workspace, "w");
        } else {
            ASSERT_FALSE(a) << c.message;
            EXPECT_EQ(a.error().message(), c.message);
        }
    }

    fs::remove(home / "auth.json");
    EXPECT_EQ(import_codex_login(kClock).error().code(), ErrorCode::IO);

    // A link on the way, to the file or to its folder, is refused.
    write(R"({"tokens":)" + tokens() + "}");
    fs::create_directory_symlink(home, tmp / "linked");
    ::setenv("CODEX_HOME", (tmp / "linked").c_str(), 1);
    EXPECT_EQ(import_codex_login(kClock).error().message(), "Codex 认证路径含符号链接，请使用设备授权。");
    ::setenv("CODEX_HOME", home.c_str(), 1);
    fs::rename(home / "auth.json", tmp / "real.json");
    fs::create_symlink(tmp / "real.json", home / "auth.json");
    EXPECT_EQ(import_codex_login(kClock).error().message(), "Codex 认证路径含符号链接，请使用设备授权。");
}
