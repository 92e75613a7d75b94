// Provider balances: the vendor table, each vendor's answer, and the query
// against the fake vendors' HTTPS endpoints, reached at their fixed names
// through a connect-to override.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "account/provider_balance.hpp"
#include "core/json/reader.hpp"
#include "fakes/balance_vendors.hpp"
#include "settings/settings_file.hpp"

using namespace kavex;
using namespace kavex::account;
namespace fs = std::filesystem;
using fakes::Reply;
using fakes::Segment;

namespace {

// Takes valid JSON only; the bad answers below fail by their content and not by their syntax.
json::Value parse(std::string_view text) { return json::parse_json_value(text).value(); }

// Comparing the compact JSON pins the field order, the number format and the absence of optional
// fields such as `total` in one go.
std::string outcome_text(const BalanceOutcome& o) { return json::to_compact(o).value(); }

}  // namespace

TEST(ProviderBalanceReaders, EachVendorsAnswerBecomesWalletsOrTheOneFailure) {
    // Amounts may be numbers or numeric text. Novita's is divided by 10000: 123456 gives 12.3456.
    // OpenRouter's remainder is credits less usage, 10 - 2.5 = 7.5, with or without a `data`
    // wrapper, and a missing usage is a failure, not a zero.
    struct Case {
        std::string vendor;
        std::string answer;
        std::string outcome;
    } cases[] = {
        {"novita", R"({"availableBalance":123456})",
         R"({"success":true,"data":[{"planName":"Novita AI","isValid":true,"remaining":12.3456,"unit":"USD"}]})"},
        {"novita", R"({"availableBalance":"123456"})",
         R"({"success":true,"data":[{"planName":"Novita AI","isValid":true,"remaining":12.3456,"unit":"USD"}]})"},
        {"openrouter", R"({"total_credits":10,"total_usage":2.5})",
         R"({"success":true,"data":[{"planName":"OpenRouter","isValid":true,"total":10.0,"used":2.5,"remaining":7.5,"unit":"USD"}]})"},
        {"openrouter", R"({"data":{"total_credits":"10","total_usage":2.5}})",
         R"({"success":true,"data":[{"planName":"OpenRouter","isValid":true,"total":10.0,"used":2.5,"remaining":7.5,"unit":"USD"}]})"},
        {"openrouter", R"({"data":{"total_credits":10}})", R"({"success":false,"error":"余额接口未返回可识别的钱包数据。"})"},
        {"deepseek", R"({"balance_infos":[{"currency":"CNY","total_balance":"0"},{"currency":"USD","total_balance":"5"}]})",
         R"({"success":true,"data":[{"planName":"USD","isValid":true,"remaining":5.0,"unit":"USD"}]})"},
        {"deepseek", R"({"balance_infos":[{"currency":"CNY","total_balance":0},{"total_balance":"0"}]})",
         R"({"success":true,"data":[{"planName":"CNY","isValid":true,"remaining":0.0,"unit":"CNY"},)"
         R"({"planName":"CNY","isValid":true,"remaining":0.0,"unit":"CNY"}]})"},
        {"deepseek", R"({"balance_infos":[]})", R"({"success":false,"error":"余额接口未返回可识别的钱包数据。"})"},
        {"deepseek", R"({"balance_infos":[{"currency":"CNY","total_balance":"much"}]})",
         R"({"success":false,"error":"余额接口未返回可识别的钱包数据。"})"},
        {"stepfun", R"({"balance":"1e3"})",
         R"({"success":true,"data":[{"planName":"StepFun","isValid":true,"remaining":1000.0,"unit":"CNY"}]})"},
        {"siliconflow-en", R"({"data":{"totalBalance":"12.5"}})",
         R"({"success":true,"data":[{"planName":"SiliconFlow","isValid":true,"remaining":12.5,"unit":"USD"}]})"},
        {"siliconflow-cn", R"({"data":{"totalBalance":3}})",
         R"({"success":true,"data":[{"planName":"SiliconFlow","isValid":true,"remaining":3.0,"unit":"CNY"}]})"},
    };
    // DeepSeek wallets at zero are dropped when another one has money, so CNY 0 and USD 5 leave
    // only USD. If both are at zero both are kept, and an entry without a currency counts as CNY.
    // SiliconFlow's unit follows the vendor id: USD for "-en", CNY for "-cn".
    for (const auto& c : cases) EXPECT_EQ(outcome_text(read_vendor_balance(c.vendor, parse(c.answer))), c.outcome) << c.answer;
    // Text that is no finite decimal number, null, and a missing `data` all read as no wallet.
    for (std::string bad : {R"({"data":{"totalBalance":"abc"}})", R"({"data":{"totalBalance":null}})", R"({})",
                            R"({"data":{"totalBalance":"NaN"}})", R"({"data":{"totalBalance":"inf"}})", R"([1])"})
        EXPECT_FALSE(read_vendor_balance("siliconflow-en", parse(bad)).success) << bad;
    // The whole text has to be the number: a leading space is refused, while a sign and an
    // exponent are accepted, "-2.5e1" being -25. A name that is not there gives nothing rather
    // than zero.
    EXPECT_EQ(read_finite_amount(parse(R"({"a":" 1"})"), "a"), std::nullopt);
    EXPECT_EQ(read_finite_amount(parse(R"({"a":"-2.5e1"})"), "a"), -25.0);
    EXPECT_EQ(read_finite_amount(parse(R"({"a":1e308})"), "b"), std::nullopt);
}

TEST(ProviderBalanceReaders, OnlyTheVendorsOfficialHttpsHostsAreRecognised) {
    // The host alone picks the endpoint: the path is dropped, letter case does not matter, and
    // StepFun's .ai host is asked at .com. Port 443 is the HTTPS default and passes; port 8443, a
    // user name in the address or plain http is refused even for a known host. An HTTPS host
    // outside the table gets a message of its own.
    struct Case {
        std::string base_url;
        std::string endpoint;  // empty: refused with `message`
        std::string message;
    } cases[] = {
        {"https://api.novita.ai/openai/v1", "https://api.novita.ai/v3/user/balance", ""},
        {"https://OpenRouter.ai/api/v1/", "https://openrouter.ai/api/v1/credits", ""},
        {"https://api.stepfun.ai/v1", "https://api.stepfun.com/v1/accounts", ""},
        {"https://api.stepfun.com", "https://api.stepfun.com/v1/accounts", ""},
        {"https://api.siliconflow.com/v1", "https://api.siliconflow.com/v1/user/info", ""},
        {"https://api.siliconflow.cn/v1", "https://api.siliconflow.cn/v1/user/info", ""},
        {"https://api.deepseek.com:443/anthropic", "https://api.deepseek.com/user/balance", ""},
        {"not a url", "", "服务商地址无效。"},
        {"http://api.deepseek.com/v1", "", "余额查询只支持已识别的官方 HTTPS 服务商地址。"},
        {"https://api.deepseek.com:8443/v1", "", "余额查询只支持已识别的官方 HTTPS 服务商地址。"},
        {"https://me@api.deepseek.com/v1", "", "余额查询只支持已识别的官方 HTTPS 服务商地址。"},
        {"https://relay.morvane.example/v1", "", "该服务商没有适配余额接口，请在服务商网站查看。"},
    };
    for (const auto& c : cases) {
        auto r = resolve_balance_endpoint(c.base_url);
        if (c.endpoint.empty()) EXPECT_EQ(r.error().message(), c.message) << c.base_url;
        else EXPECT_EQ(r.value().url, c.endpoint) << c.base_url;
    }
}

namespace {

constexpr std::string_view kKey = "sk-vendor-key-0123456789";

// The app asks the vendors by their real names. Overrides lead each name on port 443 to the local
// server, and the fake's certificate authority lets the TLS check pass for those names.
class ProviderBalanceQuery : public ::testing::Test {
protected:
    ProviderBalanceQuery() {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("kavex-balance-" + std::to_string(random()));
        fs::create_directories(root_ / "data");
        ::setenv("KAVEX_DATA_DIR", (root_ / "data").c_str(), 1);
        ::setenv("HOME", root_.c_str(), 1);
        ::unsetenv("KAVEX_VAULT_FILE");
        // Loaded only after the environment was pointed at the temp folder, so the app and its
        // vault work there and not on the data of whoever runs the tests.
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        core_ = app::App::load(env).value();
        vendors_.accept_key(std::string(kKey));
        env_.network.executor = runtime_.executor();
        env_.network.ca_bundle_pem = vendors_.ca_pem();
        // A proxy set on the machine could otherwise take the connection away from the override.
        env_.network.system_proxy_allowed = false;
        for (const auto& host : fakes::FakeBalanceVendors::hosts())
            env_.network.host_overrides.push_back(http::PinnedHost{host, 443, {"127.0.0.1"}, vendors_.port()});
        env_.blocking = &runtime_.blocking_pool();
    }
    ~ProviderBalanceQuery() override {
        // Tasks are stopped first, since they may still use the app. The app goes next and the
        // folder last, once the app no longer needs its files. The error_code form keeps a failed
        // removal from throwing out of the destructor.
        runtime_.shutdown();
        core_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void save(std::string id, std::string base_url, bool with_key = true) {
        settings::LocalProvider p;
        p.id = id;
        p.revision = "Rev-" + id;
        p.agent = "opencode";
        p.base_url = std::move(base_url);
        p.vault_handle = "local-provider-key-" + id;
        // Without a key the provider still names its vault handle, but nothing is stored under it.
        if (with_key) {
            // A failed assertion leaves only this helper; the calling test goes on.
            ASSERT_TRUE(vault_put(*core_->vault, p.vault_handle, kKey));
        }
        runtime_.block_on([](app::App& app, settings::LocalProvider p) -> async::Task<void> {
            (co_await app.settings.write())->local_providers[p.id] = p;
        }(*core_, p));
    }
    Result<ProviderBalanceResult> query(std::string id, std::string revision = {}) {
        // An empty revision stands for the saved one. It has to be filled in here, before `id` is
        // moved from on the next line.
        if (revision.empty()) revision = "Rev-" + id;
        return runtime_.block_on(query_provider_balance(*core_, env_, std::move(id), std::move(revision)));
    }
    std::string error_of(std::string id, std::string revision = {}) {
        auto r = query(std::move(id), std::move(revision));
        return r ? std::string("ok") : r.error().message();
    }

    fs::path root_;
    // Declared ahead of the members below, so it is destroyed after them; env_ keeps its executor
    // and a pointer to its blocking pool.
    async::Runtime runtime_{1, 2};
    std::shared_ptr<app::App> core_;
    fakes::FakeBalanceVendors vendors_;
    BalanceEnv env_;
};

}  // namespace

TEST_F(ProviderBalanceQuery, EveryVendorIsAskedWithTheKeyAndAnswersItsWallets) {
    const std::pair<std::string, std::string> vendors[] = {
        {"https://api.novita.ai/openai", R"({"planName":"Novita AI","isValid":true,"remaining":12.3456,"unit":"USD"})"},
        {"https://openrouter.ai/api/v1",
         R"({"planName":"OpenRouter","isValid":true,"total":10.0,"used":2.5,"remaining":7.5,"unit":"USD"})"},
        {"https://api.siliconflow.com/v1", R"({"planName":"SiliconFlow","isValid":true,"remaining":12.5,"unit":"USD"})"},
        {"https://api.siliconflow.cn/v1", R"({"planName":"SiliconFlow","isValid":true,"remaining":88.25,"unit":"CNY"})"},
        {"https://api.stepfun.ai/v1", R"({"planName":"StepFun","isValid":true,"remaining":42.5,"unit":"CNY"})"},
        {"https://api.deepseek.com", R"({"planName":"USD","isValid":true,"remaining":5.2,"unit":"USD"})"},
    };
    int n = 0;
    for (const auto& [base_url, wallet] : vendors) {
        const std::string id = "p" + std::to_string(n++);
        save(id, base_url);
        auto r = query(id);
        ASSERT_TRUE(r) << base_url << ": " << r.error().display();
        EXPECT_EQ(r->provider_id, id);
        EXPECT_EQ(r->provider_revision, "Rev-" + id);
        EXPECT_TRUE(r->checked_at.ends_with("+00:00")) << r->checked_at;
        EXPECT_EQ(outcome_text(r->result), R"({"success":true,"data":[)" + wallet + "]}") << base_url;
    }
    for (const auto& req : vendors_.requests()) {
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(kKey));
        EXPECT_EQ(req.header("accept"), std::optional<std::string>("application/json"));
    }
}

TEST_F(ProviderBalanceQuery, RefusalsComeBeforeTheVendorIsAsked) {
    save("deep", "https://api.deepseek.com/v1");
    save("relay", "https://relay.morvane.example/v1");
    save("plain", "http://api.deepseek.com/v1");
    save("keyless", "https://api.deepseek.com/v1", false);
    EXPECT_EQ(error_of("gone"), "服务商已移除。");
    // Revisions are compared exactly: the saved one is "Rev-deep", so a different case in the
    // first letter is enough for a refusal.
    EXPECT_EQ(error_of("deep", "rev-deep"), "服务商已变化，请刷新列表后再查询。");
    EXPECT_EQ(error_of("relay"), "该服务商没有适配余额接口，请在服务商网站查看。");
    EXPECT_EQ(error_of("plain"), "余额查询只支持已识别的官方 HTTPS 服务商地址。");
    EXPECT_EQ(error_of("keyless"), "服务商密钥缺失。");
    // Zero after all these refusals shows that they are decided from saved data, before the key
    // could leave the app.
    EXPECT_EQ(vendors_.request_count(), 0u);
}

TEST_F(ProviderBalanceQuery, WhatTheVendorAnswersDecidesTheReplyOrTheError) {
    save("deep", "https://api.deepseek.com/v1");
    const std::string endpoint = "api.deepseek.com/user/balance";
    const std::string cap_json = [] {
        std::string body = R"({"balance_infos":[{"currency":"CNY","total_balance":1}]})";
        // Spaces are legal after a JSON value, so this body is exactly kBalanceBodyCap bytes long
        // and still parses. One byte more is too much.
        return body + std::string(kBalanceBodyCap - body.size(), ' ');
    }();
    // A redirect is reported as an HTTP failure and not followed, so the key does not travel to
    // another address. The chunked reply announces no length: the cap has to be counted while
    // reading, and the single space after cap_json breaks it. "no wallet" is "ok" here because an
    // unrecognised balance is an outcome inside the result, not an error.
    struct Case {
        std::string name;
        Reply reply;
        std::string expected;  // the error, or "ok"
    } cases[] = {
        {"unauthorised", Reply::json(401, "{}"), "余额查询失败（HTTP 401），请检查服务商密钥或权限。"},
        {"redirect", Reply::redirect(302, "https://api.deepseek.com/elsewhere"),
         "余额查询失败（HTTP 302），请检查服务商密钥或权限。"},
        {"announced too large", Reply::json(200, "{}").with_header("x", "y"), "余额接口响应过大。"},
        {"exactly the cap", Reply::json(200, cap_json), "ok"},
        {"grows past the cap",
         [&] {
             Reply r = Reply::json(200, "");
             r.framing = Reply::Framing::Chunked;
             r.body = {Segment{cap_json, {}}, Segment{" ", {}}};
             return r;
         }(),
         "余额接口响应过大。"},
        {"cut short",
         [] {
             Reply r = Reply::json(200, R"({"balance_infos":[{"currency":"CNY","total_balance":1}]})");
             r.drop_after = 10;
             return r;
         }(),
         "余额响应读取中断，已保留上次结果。"},
        {"not json", Reply::text(200, "<html>maintenance</html>"), "余额接口返回格式无效。"},
        {"no wallet", Reply::json(200, R"({"balance_infos":[]})"), "ok"},
    };
    // The index is that of "announced too large", so a row put in ahead of it must move this
    // number too. The real body is only "{}"; it is the announced length that gets the reply
    // refused.
    cases[2].reply.content_length = std::to_string(kBalanceBodyCap + 1);
    for (auto& c : cases) {
        vendors_.set_reply(endpoint, c.reply);
        auto r = query("deep");
        EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.name;
        if (c.name == "no wallet") {
            EXPECT_EQ(outcome_text(r->result), R"({"success":false,"error":"余额接口未返回可识别的钱包数据。"})");
        }
    }
    // The redirect's target was never asked.
    for (const auto& req : vendors_.requests()) EXPECT_NE(req.target, "/elsewhere");
}

TEST_F(ProviderBalanceQuery, TheTimeLimitEndsASilentVendor) {
    save("deep", "https://api.deepseek.com/v1");
    env_.limit = std::chrono::milliseconds(300);
    Reply late = Reply::json(200, R"({"balance_infos":[]})");
    // The response head comes after 2000 ms against a limit of 300, so the request itself counts
    // as failed.
    late.head_delay = fakes::Ms(2000);
    vendors_.set_reply("api.deepseek.com/user/balance", late);
    EXPECT_EQ(error_of("deep"), "余额查询网络请求失败，已保留上次结果。");
    Reply stalled = Reply::json(200, "");
    stalled.framing = Reply::Framing::Chunked;
    // Here the head and the first piece arrive without delay and only the second piece is late.
    // The limit runs on into the body, and the error becomes that of an interrupted read.
    stalled.body = {Segment{R"({"balance_infos":)", {}}, Segment{"[]}", fakes::Ms(2000)}};
    vendors_.set_reply("api.deepseek.com/user/balance", stalled);
    EXPECT_EQ(error_of("deep"), "余额响应读取中断，已保留上次结果。");
}
