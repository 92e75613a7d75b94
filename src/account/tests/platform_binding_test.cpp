// The platform binding check of a saved provider against the fake platform.

#include "account/platform_binding.hpp"
#include "key_harness.hpp"

using namespace kavex;
using namespace kavex::account;
using namespace kavex::account::keytest;

namespace {

// Adds two keys next to the account's key 1: key 7 may use only two models, and key 8 is disabled.
// bound() builds a provider that passes, and the tests then change what it was saved with or what
// surrounds it.
class PlatformBinding : public KeyHarness {
protected:
    PlatformBinding() {
        fakes::FakeUserKey limited;
        limited.id = 7;
        limited.secret = "sk-limited-0000000000000000000000000000";
        limited.model_limits_enabled = true;
        limited.model_limits = "gpt-a, gpt-b";
        add_key(limited);
        fakes::FakeUserKey disabled;
        disabled.id = 8;
        disabled.secret = "sk-disabled-000000000000000000000000000";
        disabled.status = 2;
        add_key(disabled);
    }
    // The provider's address lies under the line's, and the handle names the vault entry that the
    // tests fill with key 1's text. The model list also fits key 7's limits, so a provider bound
    // to key 7 needs only another handle to pass.
    settings::LocalProvider bound(std::int64_t key_id = 1) {
        settings::LocalProvider p;
        p.id = "provider-p";
        p.agent = "codex";
        p.api_format = "openai_chat";
        p.base_url = "https://cdn.morvane.example/v1";
        p.vault_handle = "local-provider-key-p";
        // Has to be qualified: inside the fixture the bare name means the fixture itself.
        settings::PlatformBinding b;
        b.line_base_url = "https://cdn.morvane.example/";
        b.issuer = issuer();
        b.subject = "user-1";
        b.key_id = key_id;
        b.line_id = "cdn";
        b.models = {"gpt-a"};
        p.platform = b;
        return p;
    }
    std::string secret_of(std::int64_t id) {
        std::string out;
        platform_.edit_account("user-1", [&](fakes::FakeAccount& a) {
            for (const auto& k : a.user_keys)
                if (k.id == id) out = k.secret;
        });
        return out;
    }
    Status check(const settings::LocalProvider& p) { return run(validate_platform_binding(*app_, p, token())); }
};

}  // namespace

TEST_F(PlatformBinding, ABindingPassesOnlyWhileEverythingItWasSavedWithHolds) {
    // Both entries hold what the platform has now, so the cases below choose between them by
    // handle alone.
    ASSERT_TRUE(vault_put(*app_->vault, "local-provider-key-p", secret_of(1)));
    ASSERT_TRUE(vault_put(*app_->vault, "local-provider-key-limited", secret_of(7)));
    auto ok = check(bound());
    ASSERT_TRUE(ok) << ok.error().display();

    using P = settings::LocalProvider;
    auto edit = [this](auto change, std::int64_t key_id = 1) {
        P p = bound(key_id);
        change(p);
        return p;
    };
    // The vault entry must hold the current text of the bound key: key 7's entry under key 1 reads
    // as rotated, and passes when the id is 7. Key 7 allows "gpt-a" and "gpt-b", so "gpt-c" alone
    // spoils {"gpt-b", "gpt-c"}. The row for key 8 still points to key 1's text, so its message
    // shows that a disabled key is reported before a text mismatch.
    struct Case {
        P provider;
        std::string message;  // empty: passes
    } cases[] = {
        {edit([](P&) {}), ""},
        // Saved before the line address was kept: the line's default address counts.
        {edit([](P& p) { p.platform->line_base_url.reset(); }), ""},
        {edit([](P& p) { p.platform->line_base_url.reset(); p.base_url = "https://cdn.morvane.example/v2"; }),
         "平台线路地址已变化，请重新保存服务商。"},
        {edit([](P& p) { p.platform->line_base_url = "https://us.morvane.example"; }),
         "平台线路地址已变化，请重新保存服务商。"},
        {edit([](P& p) { p.base_url = "https://us.morvane.example/v1"; }),
         "API 地址须使用所选平台线路的域名与路径前缀，可调整协议路径；请通过线路选择更换域名。"},
        {edit([](P& p) { p.platform->line_id = "gone"; }), "平台线路已移除，请重新选择。"},
        {edit([](P& p) { p.platform->key_id = 0; }), "请选择当前账户的个人密钥。"},
        {edit([](P& p) { p.platform->subject = "user-2"; }), "账户已变化，请重新选择密钥。"},
        {edit([](P& p) { p.platform->advanced.claude_opus_model = "gpt-a"; }), "高级选项与当前客户端不兼容。"},
        {edit([](P& p) { p.vault_handle = "local-provider-key-gone"; }), "绑定凭据缺失，请重新保存。"},
        {edit([](P& p) { p.vault_handle = "local-provider-key-limited"; }), "平台密钥已轮换，请重新绑定保存。"},
        {edit([](P& p) { p.vault_handle = "local-provider-key-limited"; }, 7), ""},
        {edit([](P& p) { p.vault_handle = "local-provider-key-limited"; p.platform->models = {"gpt-b", "gpt-c"}; }, 7),
         "密钥模型权限已变化，请重新选择模型。"},
        {edit([](P&) {}, 8), "此密钥已停用、过期或额度耗尽"},
    };
    for (const auto& c : cases) {
        auto r = check(c.provider);
        // Folds both outcomes into one text, so an unexpected pass shows up as an empty string
        // against the wanted message.
        EXPECT_EQ(r ? std::string() : r.error().message(), c.message) << c.message;
    }
    settings::LocalProvider plain;
    EXPECT_TRUE(check(plain));  // no binding: nothing to check

    // Signed out: the binding no longer belongs to anyone.
    store_session(std::nullopt);
    EXPECT_EQ(check(bound()).error().message(), "账户已变化，请重新选择密钥。");
}

TEST_F(PlatformBinding, ASignInDuringTheRevealLeavesTheBindingUnchecked) {
    ASSERT_TRUE(vault_put(*app_->vault, "local-provider-key-p", secret_of(1)));
    // A sign-in attempt starts while the platform reveals the key: the
    // session still names "user-1", but the attempt counter moved.
    platform_.set_intercept([this](const fakes::RecordedRequest& r) -> std::optional<fakes::Reply> {
        // Runs before the fake platform answers, and returning nothing lets the normal answer
        // follow. The reveal itself goes through, so it is the moved counter that makes the check
        // refuse.
        if (r.target.ends_with("/key")) app::begin_login_attempt(*app_);
        return std::nullopt;
    });
    EXPECT_EQ(check(bound()).error().message(), "账户已变化，请重新选择密钥。");
}

TEST_F(PlatformBinding, ASiteOfAnotherIssuerRefusesTheBinding) {
    ASSERT_TRUE(vault_put(*app_->vault, "local-provider-key-p", secret_of(1)));
    // The account and its session stay, but the site configuration in force
    // now names another identity provider than the one the key was bound under.
    runtime_.block_on([](app::App& app) -> async::Task<void> {
        // The write guard is released when this coroutine ends, so it is no longer held when the
        // check runs.
        auto site = co_await app.site.write();
        site->issuer = "https://other-login.example";
    }(*app_));
    const std::size_t before = platform_requests();
    EXPECT_EQ(check(bound()).error().message(), "平台身份已变化，请重新绑定。");
    EXPECT_EQ(platform_requests(), before);  // refused before the key is looked up
}
