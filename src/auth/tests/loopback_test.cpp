// The redirect receiver served over real loopback connections: the HTTP
// client for ordinary requests, raw sockets for what a client would not send.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "auth/loopback.hpp"
#include "core/http/client.hpp"

using namespace kavex;
using namespace kavex::auth;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;display:flex;align-items:center;justify-content:center;height:100vh;"
    "margin:0;background:#f6f7f4;color:#1b1f26}main{text-align:center}h1{font-weight:600;font-size:22px}"
    "p{color:#4e5766}";

TEST(CallbackPage, PagesAndAnswersByteForByte) {
    std::string en_fail = callback_page("en-US", false);
    EXPECT_EQ(en_fail, std::string("<!doctype html><html lang=\"en-US\"><head><meta charset=\"utf-8\"><title>"
                                   "Sign-in not completed</title><style>") +
                           std::string(kStyle) +
                           "</style></head><body><main><h1>Sign-in not completed</h1><p>Please return to Kavex "
                           "Desktop and try again.</p></main></body></html>");
    EXPECT_EQ(callback_response(404, en_fail),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(en_fail.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" +
                  en_fail);
    EXPECT_TRUE(callback_response(400, "x").starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(callback_response(200, "x").starts_with("HTTP/1.1 200 OK\r\n"));

    std::string zh_ok = callback_page("zh-CN", true);
    EXPECT_EQ(zh_ok, std::string("<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>登录成功"
                                 "</title><style>") +
                         std::string(kStyle) +
                         "</style></head><body><main><h1>登录成功</h1><p>你可以关闭这个页面，回到 morvane "
                         "桌面版继续。</p></main></body></html>");
    // The length counts UTF-8 bytes.
    EXPECT_NE(callback_response(200, zh_ok).find("Content-Length: " + std::to_string(zh_ok.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(callback_page("zh-TW", false).find("<title>登录未完成</title>"), std::string::npos);
    EXPECT_NE(callback_page("zh", false).find("<p>请回到 morvane 桌面版重试。</p>"), std::string::npos);
    EXPECT_NE(callback_page("ZH", true).find("<title>Signed in</title>"), std::string::npos);
    EXPECT_NE(callback_page("", true).find("<html lang=\"\"><head>"), std::string::npos);
    EXPECT_NE(callback_page("en", true).find("<p>You can close this page and return to Kavex Desktop.</p>"),
              std::string::npos);
    // A tag from the settings stays an attribute value.
    EXPECT_NE(callback_page("x\"><script>&", true).find("<html lang=\"x&quot;&gt;&lt;script&gt;&amp;\"><head>"),
              std::string::npos);
}

TEST(CallbackQuery, FormRulesAndLastValueWins) {
    // A cut sequence is one U+FFFD, as the Encoding standard's decoder has it.
    auto q = parse_callback_query("state=a&&state=b&flag&code=%E4%B8%AD+z&bad=%FF&cut=%E4%B8!&e=x=y");
    std::map<std::string, std::string> want = {{"state", "b"},       {"flag", ""},
                                               {"code", "中 z"},     {"bad", "\xEF\xBF\xBD"},
                                               {"cut", "\xEF\xBF\xBD!"}, {"e", "x=y"}};
    EXPECT_EQ(q, want);
    EXPECT_TRUE(parse_callback_query("").empty());
}

class Receiver : public ::testing::Test {
protected:
    void SetUp() override {
        runner = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        work.reset();
        io.stop();
        runner.join();
    }

    std::future<Result<CallbackOutcome>> start(std::string state, std::string language,
                                               std::chrono::milliseconds limit = 10s,
                                               std::chrono::milliseconds read = 5s) {
        auto done = std::make_shared<std::promise<Result<CallbackOutcome>>>();
        auto future = done->get_future();
        asio::co_spawn(io, wait_for_callback(listener, std::move(state), std::move(language), limit, {read}),
                       [done](std::exception_ptr e, Result<CallbackOutcome> r) {
                           if (e) done->set_exception(e);
                           else done->set_value(std::move(r));
                       });
        return future;
    }

    std::string url(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + std::string(target);
    }
    http::FullResponse get(std::string_view target) {
        http::Network network;
        network.executor = io.get_executor();
        network.system_proxy_allowed = false;
        auto client = http::Client::create(network, {}).value();
        return client.fetch_sync(http::Request::get(url(target))).value();
    }
    // Sends the bytes on a connection of its own and reads until the receiver closes it.
    std::string raw(std::string_view bytes) {
        asio::io_context own;
        asio::ip::tcp::socket socket(own);
        socket.connect(listener.local_endpoint());
        asio::write(socket, asio::buffer(bytes));
        std::string out;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(out), ec);
        return out;
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    RedirectListener listener = bind_redirect_listener(io.get_executor()).value();
    std::thread runner;
};

TEST_F(Receiver, KeepsWaitingPastStrayRequestsAndTakesTheCode) {
    auto outcome = start("S-1", "en-US", 20s, 200ms);
    EXPECT_EQ(redirect_uri_for(listener.local_endpoint().port()),
              "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/oauth/callback");

    auto favicon = get("/favicon.ico");
    EXPECT_EQ(favicon.status(), 404);
    EXPECT_EQ(favicon.body, callback_page("en-US", false));
    EXPECT_EQ(raw("HEAD /oauth/callback?state=S-1&code=c HTTP/1.1\r\n\r\n"),
              callback_response(404, callback_page("en-US", false)));
    EXPECT_EQ(get("/oauth/callback/?state=S-1&code=c").status(), 404);

    // A connection that says nothing is dropped unanswered; the next is served.
    asio::io_context own;
    asio::ip::tcp::socket silent(own);
    silent.connect(listener.local_endpoint());

    auto ok = get("/oauth/callback?state=wrong&state=S-1&code=abc%2Fd");
    EXPECT_EQ(ok.status(), 200);
    EXPECT_EQ(ok.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(ok.header("connection"), "close");
    EXPECT_EQ(ok.header("cache-control"), "no-store");
    EXPECT_EQ(ok.body, callback_page("en-US", true));
    auto result = outcome.get();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, (CallbackOutcome{CallbackOutcome::Kind::Code, "abc/d", "", ""}));

    std::string nothing;
    boost::system::error_code ec;
    asio::read(silent, asio::dynamic_buffer(nothing), ec);
    EXPECT_EQ(nothing, "");
}

TEST_F(Receiver, ProviderErrorIsAnOutcomeWithTheFailurePage) {
    auto outcome = start("S", "zh-CN");
    auto answer = get("/oauth/callback?state=S&error=access_denied");
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.body, callback_page("zh-CN", false));
    EXPECT_EQ(outcome.get().value(), (CallbackOutcome{CallbackOutcome::Kind::Error, "", "access_denied", ""}));

    outcome = start("S", "en");
    (void)get("/oauth/callback?state=S&error=server_error&error_description=down+for+now");
    EXPECT_EQ(outcome.get().value(),
              (CallbackOutcome{CallbackOutcome::Kind::Error, "", "server_error", "down for now"}));
}

TEST_F(Receiver, RequestLinesWithLfOnlyOrNoBreakReadAlike) {
    for (std::string_view request : {"GET /oauth/callback?state=S&code=c1 HTTP/1.1\n\n",
                                     "GET /oauth/callback?state=S&code=c1 HTTP/1.1\r\nHost: x\r\n\r\n",
                                     "GET  \t/oauth/callback?state=S&code=c1"}) {
        auto outcome = start("S", "en");
        EXPECT_EQ(raw(request), callback_response(200, callback_page("en", true))) << request;
        EXPECT_EQ(outcome.get().value().code, "c1");
    }
}

TEST_F(Receiver, RefusedRedirectsEndTheWait) {
    struct Row {
        const char* target;
        ErrorCode code;
        const char* message;
    };
    const Row rows[] = {
        {"/oauth/callback", ErrorCode::STATE_MISMATCH, "state mismatch on the OAuth callback"},
        {"/oauth/callback?code=c", ErrorCode::STATE_MISMATCH, "state mismatch on the OAuth callback"},
        {"/oauth/callback?state=S-2&code=c", ErrorCode::STATE_MISMATCH, "state mismatch on the OAuth callback"},
        {"/oauth/callback?state=S-11&code=c", ErrorCode::STATE_MISMATCH, "state mismatch on the OAuth callback"},
        {"/oauth/callback?state=S-1", ErrorCode::TOKEN_EXCHANGE_FAILED, "callback carried neither code nor error"},
        {"/oauth/callback?state=S-1&code=", ErrorCode::TOKEN_EXCHANGE_FAILED,
         "callback carried neither code nor error"},
        {"/oauth/callback?state=S-1&code=c&error=e", ErrorCode::TOKEN_EXCHANGE_FAILED,
         "callback carried neither code nor error"},
    };
    for (const auto& row : rows) {
        auto outcome = start("S-1", "en");
        auto answer = get(row.target);
        EXPECT_EQ(answer.status(), 400) << row.target;
        EXPECT_EQ(answer.body, callback_page("en", false)) << row.target;
        auto result = outcome.get();
        ASSERT_FALSE(result) << row.target;
        EXPECT_EQ(result.error().code(), row.code) << row.target;
        EXPECT_EQ(result.error().message(), row.message) << row.target;
    }
}

TEST_F(Receiver, TimeLimit) {
    auto at_once = start("S", "en", 0ms);
    auto result = at_once.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::TOKEN_EXCHANGE_FAILED);
    EXPECT_EQ(result.error().message(), "login timed out waiting for the browser");

    auto started = std::chrono::steady_clock::now();
    auto later = start("S", "en", 150ms);
    EXPECT_EQ(later.get().error().message(), "login timed out waiting for the browser");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

}  // namespace
