// The HTTP client against the scripted loopback server: every feature the
// later subsystems lean on, with short injected time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async/runtime.hpp"
#include "core/http/client.hpp"
#include "core/http/client_loop.hpp"
#include "fakes/paced_peer.hpp"
#include "fakes/scripted_server.hpp"
#include "platform/process.hpp"
#include "support/child_limits.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using kavex::fakes::Reply;
using kavex::fakes::ScriptedServer;
using kavex::fakes::Segment;
namespace http = kavex::http;

namespace {

class HttpClient : public ::testing::Test {
protected:
    void TearDown() override {
        // Lets stopped transfers and their clients finish on the executor.
        io.restart();
        io.poll();
    }

    http::Network network(std::string ca_pem = {}) {
        http::Network n;
        n.executor = io.get_executor();
        n.ca_bundle_pem = std::move(ca_pem);
        n.system_proxy_allowed = false;
        return n;
    }

    http::Client client(http::ClientConfig config = {}, std::string ca_pem = {}) {
        return http::Client::create(network(std::move(ca_pem)), std::move(config)).value();
    }

    // A client whose plain http:// requests take the plain transport, or one
    // that follows redirects and so sends every request through libcurl.
    http::Client client_through(bool curl) {
        http::ClientConfig config;
        if (curl) config.redirects = http::RedirectPolicy::limited();
        return client(std::move(config));
    }
    static const char* transport_name(bool curl) { return curl ? "libcurl engine" : "plain transport"; }

    // Runs the awaitable on the test's executor until it is done.
    template <class T>
    T run(asio::awaitable<T> aw) {
        std::optional<T> out;
        std::exception_ptr failure;
        bool finished = false;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
            [&](std::exception_ptr e) {
                failure = e;
                finished = true;
            });
        io.restart();
        auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!finished && std::chrono::steady_clock::now() < give_up) io.run_one_for(50ms);
        if (failure) std::rethrow_exception(failure);
        if (!finished) throw std::runtime_error("the test coroutine did not finish");
        return std::move(*out);
    }
    void run(asio::awaitable<void> aw) {
        run([&]() -> asio::awaitable<bool> {
            co_await std::move(aw);
            co_return true;
        }());
    }

    http::Expected<http::FullResponse> fetch(const http::Client& c, http::Request r) {
        return run(c.fetch(std::move(r)));
    }

    // Runs the coroutine on `ex` (the test's context or a strand of it) with
    // the context on two threads, until the coroutine is done.
    template <class Executor, class F>
    void run_on_two_threads(Executor ex, F coroutine) {
        std::promise<void> done;
        asio::co_spawn(ex, std::move(coroutine), [&](std::exception_ptr) {
            done.set_value();
            io.stop();
        });
        io.restart();
        std::thread second([&] { io.run_for(10s); });
        io.run_for(10s);
        second.join();
        done.get_future().get();
    }

    asio::io_context io;
};

#define CO_REQUIRE(cond)                        \
    if (!(cond)) {                              \
        ADD_FAILURE() << "required: " << #cond; \
        co_return;                              \
    }

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// A server stall far longer than any answer takes, and the bound that shows a
// stalled exchange was not waited for (wide, for loaded and instrumented runs).
constexpr auto kStall = 30s;
constexpr auto kPrompt = 10s;

// A chunked 200 answer sending these pieces of body, each after its delay.
Reply chunked_reply(std::vector<Segment> body) {
    Reply r = Reply::text(200, "");
    r.framing = Reply::Framing::Chunked;
    r.body = std::move(body);
    return r;
}

// A chunked answer that sends one byte of body and then stalls.
Reply stalls_after_one_byte() { return chunked_reply({{"a", 0ms}, {"b", kStall}}); }

// ---- requests and answers ----------------------------------------------------

TEST_F(HttpClient, SendsMethodsHeadersAndBodies) {
    ScriptedServer server;
    server.set_handler([](const auto& req) { return Reply::text(200, req.method + " " + req.target); });
    http::ClientConfig cfg;
    cfg.user_agent = "Kavex-Desktop/1.2.7";
    cfg.default_headers = {{"Accept", "application/json"}, {"X-Default", "d"}};
    auto c = client(cfg);

    auto got = fetch(c, http::Request::get(server.url("/api/a?x=1")).header("x-default", "overridden"));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->status(), 200);
    EXPECT_EQ(got->body, "GET /api/a?x=1");
    EXPECT_EQ(*got->header("content-type"), "text/plain");

    ASSERT_TRUE(fetch(c, http::Request::post_json(server.url("/json"), R"({"a":1})")));
    ASSERT_TRUE(fetch(c, http::Request::post_form(server.url("/form"), {{"grant_type", "code"}, {"x", "a b&c"}})));
    http::Request put;
    put.method = http::Method::Put;
    put.url = server.url("/put");
    put.body = "raw";
    put.content_type = "text/plain";
    ASSERT_TRUE(fetch(c, put));
    http::Request del;
    del.method = http::Method::Delete;
    del.url = server.url("/keys/7");
    ASSERT_TRUE(fetch(c, del));

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].header("user-agent"), "Kavex-Desktop/1.2.7");
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
    EXPECT_EQ(reqs[0].header("x-default"), "overridden");
    EXPECT_EQ(reqs[0].version, "HTTP/1.1");
    EXPECT_FALSE(reqs[0].has_header("expect"));
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, R"({"a":1})");
    EXPECT_EQ(reqs[1].header("content-type"), "application/json");
    EXPECT_EQ(reqs[2].body, "grant_type=code&x=a+b%26c");
    EXPECT_EQ(reqs[2].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[3].method, "PUT");
    EXPECT_EQ(reqs[3].body, "raw");
    EXPECT_EQ(reqs[4].method, "DELETE");
    EXPECT_EQ(reqs[4].target, "/keys/7");
    EXPECT_TRUE(reqs[4].body.empty());
    // One kept-alive connection served all of them.
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(HttpClient, RequestsFromAParsedUrlGoWhereItPoints) {
    // Both transports (plain http, and libcurl for a client that follows
    // redirects) take the caller's parsed URL and do not read the text again.
    ScriptedServer server;
    server.set_handler([](const auto& req) { return Reply::text(200, req.method + " " + req.target); });
    http::ClientConfig follows;
    follows.redirects = http::RedirectPolicy::limited();
    for (const auto& c : {client(), client(follows)}) {
        auto u = kavex::url::Url::parse(server.url("/a/./b/../c?q=1#frag"));
        ASSERT_TRUE(u);
        auto get = http::Request::get(*u);
        EXPECT_EQ(get.url, u->href());
        get.url = "not parsed again";
        auto got = fetch(c, std::move(get));
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->body, "GET /a/c?q=1");
        EXPECT_EQ(got->head.url, u->href());

        auto post = fetch(c, http::Request::post_json(*u, "{}"));
        ASSERT_TRUE(post) << post.error().display();
        EXPECT_EQ(post->body, "POST /a/c?q=1");

        // A shared URL stands for the text and the parsed form; its owner
        // may let it go as soon as the request is made.
        auto shared = std::make_shared<const http::SharedUrl>(*u);
        auto to_shared = http::Request::post_json(shared, "{}");
        shared.reset();
        EXPECT_EQ(to_shared.url_text(), u->href());
        auto sent = fetch(c, std::move(to_shared));
        ASSERT_TRUE(sent) << sent.error().display();
        EXPECT_EQ(sent->body, "POST /a/c?q=1");
        EXPECT_EQ(sent->head.url, u->href());
    }
}

TEST_F(HttpClient, ASharedBodyIsSentAsItStandsByEitherTransport) {
    ScriptedServer server;
    server.set_handler([](const auto& req) { return Reply::text(200, req.body); });
    const auto shared = std::make_shared<const std::string>(R"({"shared":"body"})");
    for (bool curl : {false, true}) {
        auto req = http::Request::post_json(server.url("/s"), "");
        req.body.reset();
        req.shared_body = shared;
        auto got = fetch(client_through(curl), std::move(req));
        ASSERT_TRUE(got) << transport_name(curl) << ": " << got.error().display();
        EXPECT_EQ(got->body, *shared) << transport_name(curl);
        EXPECT_EQ(server.requests().back().header("content-type"), "application/json") << transport_name(curl);
    }
}

TEST_F(HttpClient, RequestsOfChangingShapeCarryNothingOver) {
    // One client in turn: the same method and headers again (the handle is
    // used as it is), then other methods, bodies and headers; each request
    // goes out exactly as asked, with nothing left from the one before.
    ScriptedServer server;
    server.set_handler([](const auto& req) { return Reply::text(200, req.method); });
    auto c = client();
    auto with = [&](http::Method m, std::string path, std::optional<std::string> body) {
        http::Request r;
        r.method = m;
        r.url = server.url(path);
        r.body = std::move(body);
        if (r.body) r.content_type = "text/plain";
        return r;
    };
    struct Case {
        http::Request request;
        std::string method;
        std::string body;
        std::optional<std::string> marker;  // the X-Marker header the server must see, if any
    };
    std::vector<Case> cases;
    cases.push_back({http::Request::get(server.url("/1")), "GET", "", std::nullopt});
    cases.push_back({http::Request::get(server.url("/2")).header("X-Marker", "a"), "GET", "", "a"});
    cases.push_back({http::Request::get(server.url("/3")).header("X-Marker", "b"), "GET", "", "b"});
    cases.push_back({http::Request::get(server.url("/4")), "GET", "", std::nullopt});
    cases.push_back({with(http::Method::Post, "/5", "first"), "POST", "first", std::nullopt});
    cases.push_back(
        {with(http::Method::Post, "/6", "a longer second body"), "POST", "a longer second body", std::nullopt});
    cases.push_back({with(http::Method::Put, "/7", "put"), "PUT", "put", std::nullopt});
    cases.push_back({with(http::Method::Get, "/8", std::nullopt), "GET", "", std::nullopt});
    cases.push_back({with(http::Method::Head, "/9", std::nullopt), "HEAD", "", std::nullopt});
    cases.push_back({with(http::Method::Get, "/10", std::nullopt), "GET", "", std::nullopt});
    cases.push_back({with(http::Method::Delete, "/11", std::nullopt), "DELETE", "", std::nullopt});
    cases.push_back({with(http::Method::Delete, "/12", "gone"), "DELETE", "gone", std::nullopt});
    cases.push_back({with(http::Method::Patch, "/13", "p"), "PATCH", "p", std::nullopt});
    cases.push_back({with(http::Method::Get, "/14", std::nullopt), "GET", "", std::nullopt});
    for (auto& k : cases) {
        auto got = fetch(c, k.request);
        ASSERT_TRUE(got) << k.request.url << ": " << got.error().display();
        EXPECT_EQ(got->body, k.method == "HEAD" ? "" : k.method) << k.request.url;
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(reqs[i].target);
        EXPECT_EQ(reqs[i].target, "/" + std::to_string(i + 1));
        EXPECT_EQ(reqs[i].method, cases[i].method);
        EXPECT_EQ(reqs[i].body, cases[i].body);
        EXPECT_EQ(reqs[i].header("x-marker"), cases[i].marker);
        EXPECT_EQ(reqs[i].has_header("content-type"), !cases[i].body.empty());
    }
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(HttpClient, LargeBodiesBothWays) {
    ScriptedServer server;
    std::string big = repeat('x', 3 << 20);
    server.set_handler(
        [&](const auto& req) { return Reply::text(200, req.body.size() == big.size() ? big : "wrong"); });
    auto got = fetch(client(), http::Request::post_json(server.url("/"), big));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->body.size(), big.size());
}

std::vector<std::string_view> lines_of(const http::ResponseHead& h) {
    auto lines = h.lines();
    return {lines.begin(), lines.end()};
}

// A head built line by line, as both transports build it.
TEST(ResponseHead, KeepsItsLinesAndFindsHeadersByName) {
    http::ResponseHead h;
    EXPECT_EQ(h.status_line(), "");
    EXPECT_TRUE(h.lines().empty());
    h.add_line("X-Early: 1");  // an interim answer's line, dropped by the status line below
    h.set_status_line("HTTP/1.1 200 OK");
    for (std::string_view line : {"Content-Type-Extra: no", "Content-Type : spaced", "content-type:\t a/b \t",
                                  "", "NoColon", "Set-Cookie: a=1", "set-cookie: b=2"})
        h.add_line(line);
    EXPECT_EQ(h.status_line(), "HTTP/1.1 200 OK");
    EXPECT_EQ(lines_of(h), (std::vector<std::string_view>{"Content-Type-Extra: no", "Content-Type : spaced",
                                                          "content-type:\t a/b \t", "NoColon", "Set-Cookie: a=1",
                                                          "set-cookie: b=2"}));
    struct Row {
        std::string_view name;
        std::optional<std::string_view> first;
    };
    for (const Row& row : {Row{"Content-Type", "a/b"}, Row{"content-type-extra", "no"}, Row{"NoColon", std::nullopt},
                           Row{"X-Early", std::nullopt}, Row{"Set-Cookie", "a=1"}, Row{"Content-Type:", std::nullopt},
                           Row{"", std::nullopt}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(h.header(row.name), row.first);
    }
    EXPECT_EQ(h.headers("SET-COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
    // A copy and a move keep every line.
    http::ResponseHead copy = h;
    http::ResponseHead moved = std::move(h);
    EXPECT_EQ(lines_of(copy), lines_of(moved));
    EXPECT_EQ(copy.status_line(), moved.status_line());
}

// A head taken whole from its CR LF lines is the head built line by line.
TEST(ResponseHead, AWholeHeadIsItsLines) {
    const std::vector<std::vector<std::string_view>> heads = {
        {"HTTP/1.1 200 OK"},
        {"HTTP/1.1 404 Not Found", "Content-Length: 0"},
        {"HTTP/1.1 200 ", "X-Empty:", "ETag: \"v\xE9\xFF\"", "Retry-After: \t120 \t", "content-length: 12"},
    };
    for (const auto& lines : heads) {
        std::string raw;
        http::ResponseHead by_line;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            raw += lines[i];
            raw += "\r\n";
            if (i == 0) by_line.set_status_line(lines[i]);
            else by_line.add_line(lines[i]);
        }
        http::ResponseHead whole;
        whole.set_status_line("HTTP/1.1 100 Continue");  // what came before is replaced
        whole.add_line("X-Early: 1");
        whole.set_crlf_lines(raw);
        http::ResponseHead found;  // where its status line ends given
        found.set_crlf_lines(raw, lines[0].size());
        SCOPED_TRACE(lines[0]);
        for (http::ResponseHead* h : {&whole, &found}) {
            EXPECT_EQ(h->status_line(), by_line.status_line());
            EXPECT_EQ(lines_of(*h), lines_of(by_line));
            EXPECT_EQ(h->content_length(), by_line.content_length());
        }
        // Lines added after it come after its own, a CR at a line's end kept.
        for (http::ResponseHead* h : {&by_line, &whole}) {
            h->add_line("X-Late: 1");
            h->add_line("X-Odd: a\r");
        }
        EXPECT_EQ(lines_of(whole), lines_of(by_line));
        EXPECT_EQ(whole.header("x-late"), "1");
        EXPECT_EQ(lines_of(whole).back(), "X-Odd: a\r");
    }
}

// Both transports fill the head alike.
TEST_F(HttpClient, RawHeadersKeepTheirBytes) {
    for (bool curl : {false, true}) {
        SCOPED_TRACE(transport_name(curl));
        ScriptedServer server;
        Reply r = Reply::text(200, "ok");
        r.headers = {{"ETag", "\"v\xE9\xFF\""}, {"Retry-After", "  120 \t"}, {"retry-after", "5"}, {"X-Empty", ""}};
        server.enqueue(r);
        auto got = fetch(client_through(curl), http::Request::get(server.url("/")));
        ASSERT_TRUE(got);
        const auto& h = got->head;
        EXPECT_EQ(h.status_line(), "HTTP/1.1 200 OK");
        const auto lines = lines_of(h);
        ASSERT_EQ(lines.size(), 5u);  // the server's Content-Length last
        EXPECT_EQ(lines[0], "ETag: \"v\xE9\xFF\"");
        EXPECT_EQ(lines[1], "Retry-After:   120 \t");
        EXPECT_EQ(lines[3], "X-Empty: ");
        EXPECT_EQ(lines[4], "Content-Length: 2");
        EXPECT_EQ(h.header("etag"), "\"v\xE9\xFF\"");
        EXPECT_FALSE(h.header_text("etag"));             // bytes outside visible ASCII: as if absent
        EXPECT_EQ(h.header_text("RETRY-AFTER"), "120");  // the first one, blanks removed
        EXPECT_EQ(h.headers("retry-after"), (std::vector<std::string_view>{"120", "5"}));
        EXPECT_EQ(h.header("x-empty"), "");
        EXPECT_EQ(h.content_length(), 2u);
        EXPECT_FALSE(h.header("missing"));
    }
}

TEST_F(HttpClient, InterimAnswersAreSkipped) {
    for (bool curl : {false, true}) {
        SCOPED_TRACE(transport_name(curl));
        ScriptedServer server;
        Reply r;
        r.raw_head = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n";
        r.body = {{"hi", 0ms}};
        server.enqueue(r);
        auto got = fetch(client_through(curl), http::Request::get(server.url("/")));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status(), 201);
        EXPECT_EQ(got->body, "hi");
        EXPECT_EQ(got->head.status_line(), "HTTP/1.1 201 Created");
        EXPECT_EQ(lines_of(got->head), std::vector<std::string_view>{"Content-Length: 2"});
    }
}

// Usual heads are read in one pass of the plain transport's own, any other by
// the full parser: each form gives the same answer, and the connection is
// kept only when the head allows it.
TEST_F(HttpClient, AnswerHeadsOfEveryForm) {
    struct Row {
        std::string head;
        std::string body;
        int status;  // 0: a Protocol failure
        std::string got;
        bool kept;
    };
    // A long usual head, and one longer than a read of the socket.
    auto long_head = [](std::size_t value_size) {
        return "HTTP/1.1 200 OK\r\nX-Long: " + std::string(value_size, 'v') + "\r\nContent-Length: 2\r\n\r\n";
    };
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "hi", 200, "hi", true},
        {long_head(4000), "hi", 200, "hi", true},
        {long_head(20000), "hi", 200, "hi", true},
        {"HTTP/1.1 201 Created\r\nContent-Length:  2 \t\r\nConnection: close\r\n\r\n", "hi", 201, "hi", false},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", "", 200, "", true},
        {"HTTP/1.1 200 Ok\xE9\r\nX-A: \xE9\xFF\r\ncontent-length: 1\r\n\r\n", "!", 200, "!", true},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n", "no!", 404, "no!", true},
        // Left to the full parser.
        {"HTTP/1.1 200 OK\r\nConnection: close, x\r\nContent-Length: 2\r\n\r\n", "hi", 200, "hi", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "2\r\nhi\r\n0\r\n\r\n", 200, "hi", true},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "", 204, "", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n", "hi", 0, "", false},
        {"HTTP/1.1 200 OK\r\nBad Name: 1\r\nContent-Length: 2\r\n\r\n", "hi", 0, "", false},
        {"HTTP/1.1 200 OK\r\nX-Bad: a\x01\r\nContent-Length: 2\r\n\r\n", "hi", 0, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.head);
        ScriptedServer server;
        Reply first;
        first.raw_head = row.head;
        first.body = {{row.body, 0ms}};
        server.enqueue(first);
        server.enqueue(Reply::text(200, "next"));
        auto c = client();
        auto got = fetch(c, http::Request::get(server.url("/")));
        if (row.status == 0) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, http::ErrorKind::Protocol);
        } else {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(got->status(), row.status);
            EXPECT_EQ(got->body, row.got);
            EXPECT_EQ(got->head.status_line(), row.head.substr(0, row.head.find("\r\n")));
            std::vector<std::string_view> sent;
            std::string_view rest = std::string_view(row.head).substr(row.head.find("\r\n") + 2);
            for (auto end = rest.find("\r\n"); end > 0; end = rest.find("\r\n")) {
                sent.push_back(rest.substr(0, end));
                rest.remove_prefix(end + 2);
            }
            EXPECT_EQ(lines_of(got->head), sent);
        }
        auto next = fetch(c, http::Request::get(server.url("/")));
        ASSERT_TRUE(next) << next.error().display();
        EXPECT_EQ(next->body, "next");
        EXPECT_EQ(next->timings.reused_connection, row.kept);
    }
}

TEST_F(HttpClient, RefusesUnusableRequests) {
    auto c = client();
    struct Row {
        http::Request req;
        const char* why;
    };
    http::Request bad_header = http::Request::get("http://127.0.0.1:1/");
    bad_header.header("X-Inject", "a\r\nHost: evil");
    http::Request bad_name = http::Request::get("http://127.0.0.1:1/");
    bad_name.header("Bad Name", "v");
    Row rows[] = {
        {http::Request::get("file:///etc/passwd"), "file scheme"},
        {http::Request::get("ftp://127.0.0.1/x"), "ftp scheme"},
        {http::Request::get("not a url"), "not a URL"},
        {bad_header, "line break in a value"},
        {bad_name, "space in a name"},
    };
    for (auto& row : rows) {
        auto got = fetch(c, row.req);
        ASSERT_FALSE(got) << row.why;
        EXPECT_EQ(got.error().kind, http::ErrorKind::InvalidRequest) << row.why << ": " << got.error().display();
    }
}

// ---- connection failures and time-outs ----------------------------------------

TEST_F(HttpClient, RefusedConnectionAndUnknownHost) {
    auto c = client();
    auto refused =
        fetch(c, http::Request::get("http://127.0.0.1:" + std::to_string(kavex::fakes::closed_port()) + "/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::ErrorKind::Connect);
    EXPECT_TRUE(refused.error().is_connect_failure());
    EXPECT_FALSE(refused.error().is_timeout());
    EXPECT_EQ(refused.error().text, "Couldn't connect to server");
    EXPECT_NE(std::find(refused.error().causes.begin(), refused.error().causes.end(), "Connection refused"),
              refused.error().causes.end())
        << refused.error().display();

    auto unknown = fetch(c, http::Request::get("http://no-such-host.invalid/"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, http::ErrorKind::Dns) << unknown.error().display();
    EXPECT_TRUE(unknown.error().is_connect_failure());
}

// The causes a user is told apart, over both transports where both serve:
// a refused connection, a server that closes without a byte of an answer
// (the request having gone out, so a POST may have acted), a time-out, an
// untrusted certificate and an unknown name.
TEST_F(HttpClient, EachFailureNamesItsCause) {
    ScriptedServer tls_server(ScriptedServer::Options{true, std::nullopt});
    const std::string refused_url = "http://127.0.0.1:" + std::to_string(kavex::fakes::closed_port()) + "/";
    for (bool curl : {false, true}) {
        SCOPED_TRACE(transport_name(curl));
        ScriptedServer server;
        const auto c = client_through(curl);
        auto refused = fetch(c, http::Request::get(refused_url));
        ASSERT_FALSE(refused);
        EXPECT_EQ(http::failure_cause_name(refused.error()), "refused") << refused.error().display();
        EXPECT_FALSE(refused.error().sent_unanswered());

        server.enqueue(Reply::hanging_up());
        auto silent = fetch(c, http::Request::post_json(server.url("/keys"), "{}"));
        ASSERT_FALSE(silent);
        EXPECT_EQ(http::failure_cause_name(silent.error()), "no_answer") << silent.error().display();
        EXPECT_TRUE(silent.error().sent_unanswered());
        EXPECT_EQ(server.request_count(), 1u);

        server.enqueue(Reply::hanging());
        http::Request slow = http::Request::post_json(server.url("/keys"), "{}");
        slow.total_timeout = 300ms;
        auto timed_out = fetch(c, std::move(slow));
        ASSERT_FALSE(timed_out);
        EXPECT_EQ(http::failure_cause_name(timed_out.error()), "timeout") << timed_out.error().display();
        EXPECT_TRUE(timed_out.error().sent_unanswered());
    }
    auto untrusted = fetch(client(), http::Request::get(tls_server.url("/")));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(http::failure_cause_name(untrusted.error()), "certificate") << untrusted.error().display();
    EXPECT_FALSE(untrusted.error().sent_unanswered());
    EXPECT_EQ(tls_server.request_count(), 0u);
    auto trusted = fetch(client({}, tls_server.pki().ca_cert_pem), http::Request::get(tls_server.url("/")));
    ASSERT_TRUE(trusted) << trusted.error().display();
    auto unknown = fetch(client(), http::Request::get("https://no-such-host.invalid/"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(http::failure_cause_name(unknown.error()), "dns") << unknown.error().display();
}

TEST_F(HttpClient, ConnectTimeoutCoversTheTlsHandshake) {
    kavex::fakes::SilentListener silent;
    http::ClientConfig cfg;
    cfg.connect_timeout = 150ms;
    // The peer never answers the handshake: only the time-out can end this.
    auto got = fetch(client(cfg), http::Request::get("https://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, http::ErrorKind::Timeout) << got.error().display();
    EXPECT_TRUE(got.error().before_connected);
    EXPECT_TRUE(got.error().is_connect_failure());
}

TEST_F(HttpClient, TotalTimeoutWhileWaitingAndWhileReading) {
    ScriptedServer server;
    http::ClientConfig cfg;
    cfg.total_timeout = 10s;
    auto c = client(cfg);

    // No answer: the request's own override applies.
    server.enqueue(Reply::hanging());
    http::Request wait = http::Request::get(server.url("/hang"));
    wait.total_timeout = 200ms;
    auto got = fetch(c, wait);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, http::ErrorKind::Timeout);
    EXPECT_FALSE(got.error().before_connected);
    EXPECT_FALSE(got.error().is_connect_failure());

    // A body that stalls: the head and the first bytes arrive, then the time-out.
    Reply stall = Reply::text(200, "");
    stall.body = {{"first", 0ms}, {"never", kStall}};
    server.enqueue(stall);
    http::Request slow = http::Request::get(server.url("/slow"));
    slow.total_timeout = 1s;
    run([&]() -> asio::awaitable<void> {
        auto r = co_await c.send(slow);
        CO_REQUIRE(r);
        EXPECT_EQ(r->status(), 200);
        auto first = co_await r->next_chunk();
        CO_REQUIRE(first);
        EXPECT_EQ(*first, "first");
        auto next = co_await r->next_chunk();
        CO_REQUIRE(!next);
        EXPECT_EQ(next.error().kind, http::ErrorKind::Timeout);
        auto again = co_await r->next_chunk();  // the failure stays
        EXPECT_FALSE(again);
    }());
}

// The stall limit: a request that a server stops taking (a listener that
// never reads), and one sent whole whose answer never comes, each end and
// say which; an answer that keeps moving, if slowly, runs far past the
// limit. libcurl counts whole seconds, and a stall a few seconds later than
// that.
namespace {
void check_stall_limit(bool curl,
                       const std::function<http::Expected<http::FullResponse>(http::Request)>& fetch) {
    kavex::fakes::SilentListener listener;
    const std::string deaf = "http://127.0.0.1:" + std::to_string(listener.port()) + "/upload";
    auto body = std::make_shared<const std::string>(64 << 20, 'b');
    const auto limit = curl ? 1000ms : 300ms;

    http::Request put;
    put.method = http::Method::Put;
    put.url = deaf;
    put.shared_body = body;
    put.stall_timeout = limit;
    auto started = std::chrono::steady_clock::now();
    auto unsent = fetch(std::move(put));
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error().kind, http::ErrorKind::Timeout) << unsent.error().display();
    EXPECT_EQ(unsent.error().detail, http::FailureDetail::StalledSending) << unsent.error().display();
    EXPECT_EQ(http::failure_cause_name(unsent.error()), "timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    ScriptedServer server;
    server.enqueue(Reply::hanging());
    http::Request wait = http::Request::post_json(server.url("/keys"), "{}");
    wait.stall_timeout = limit;
    auto unanswered = fetch(std::move(wait));
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().detail, http::FailureDetail::StalledAnswer) << unanswered.error().display();
    EXPECT_TRUE(unanswered.error().sent_unanswered());

    // A segment every tenth of the limit, for three limits and more.
    Reply slow = Reply::text(200, "");
    for (int i = 0; i < 40; ++i) slow.body.push_back({std::string(100, 'x'), limit / 10});
    server.enqueue(slow);
    http::Request moving = http::Request::get(server.url("/slow"));
    moving.stall_timeout = limit;
    auto got = fetch(std::move(moving));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->body.size(), 4000u);
}
}  // namespace

TEST_F(HttpClient, TheStallLimitEndsOnlyATransferThatStopsMovingPlainly) {
    const auto c = client_through(false);
    check_stall_limit(false, [&](http::Request r) { return fetch(c, std::move(r)); });
}

TEST_F(HttpClient, TheStallLimitEndsOnlyATransferThatStopsMovingThroughLibcurl) {
    const auto c = client_through(true);
    check_stall_limit(true, [&](http::Request r) { return fetch(c, std::move(r)); });
}

namespace {
http::Request put_of(const std::string& url, std::size_t bytes, std::chrono::milliseconds stall) {
    http::Request put;
    put.method = http::Method::Put;
    put.url = url;
    put.shared_body = std::make_shared<const std::string>(bytes, 'b');
    put.stall_timeout = stall;
    return put;
}

// `text` sent a byte at a time, each after `every`.
std::vector<Segment> drip(std::string_view text, std::chrono::milliseconds every) {
    std::vector<Segment> out;
    for (const char c : text) out.push_back({std::string(1, c), every});
    return out;
}
}  // namespace

// The stall limit counts what the peer took and what it sent, not what the
// system took to send: the system sizes its own buffers, and a body may lie
// in them whole long before a slow link has carried it. A peer that stops
// reading ends an upload as not sent, whether the body fits those buffers or
// not, and is reset; a slow one that keeps reading runs on far past the
// limit; one that sends a byte now and then, of its head or of its body, is
// a stall too, told as a trickle (each drip would last twice kPrompt).
TEST_F(HttpClient, TheStallLimitCountsWhatThePeerTookAndSent) {
    constexpr auto limit = 300ms;
    using End = kavex::fakes::PacedPeer::End;
    for (const bool curl : {false, true}) {
        SCOPED_TRACE(transport_name(curl));
        const auto c = client_through(curl);
        for (const std::size_t bytes : {std::size_t(1) << 20, std::size_t(16) << 20}) {
            SCOPED_TRACE(bytes);
            kavex::fakes::PacedPeer deaf(0);
            const auto started = std::chrono::steady_clock::now();
            auto got = fetch(c, put_of(deaf.url("/up"), bytes, limit));
            const auto took = std::chrono::steady_clock::now() - started;
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().detail, http::FailureDetail::StalledSending) << got.error().display();
            EXPECT_FALSE(got.error().trickled) << got.error().display();
            EXPECT_GE(took, limit);
            EXPECT_LT(took, kPrompt);
            ASSERT_TRUE(deaf.wait_for_end(kPrompt));
            EXPECT_EQ(deaf.end(), End::reset);
        }

        // 512 KiB at a pace of 512 KiB a second, which its small receive
        // buffer slows further: over a second, against a limit of 0.3.
        kavex::fakes::PacedPeer slow(512 * 1024);
        auto carried = fetch(c, put_of(slow.url("/up"), 512 << 10, limit));
        ASSERT_TRUE(carried) << carried.error().display();
        EXPECT_EQ(carried->status(), 201);
        EXPECT_EQ(slow.body_read(), std::size_t(512) << 10);

        ScriptedServer server;
        Reply head = Reply::text(200, "");
        head.raw_head = "";
        head.framing = Reply::Framing::UntilClose;
        head.body = drip("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(120, 'p') + "\r\nContent-Length: 2\r\n\r\nok",
                         limit / 2);
        Reply body = Reply::text(200, "");
        body.body = drip(std::string(140, 'x'), limit / 2);
        for (const auto& [what, reply] : {std::pair{"head", head}, std::pair{"body", body}}) {
            SCOPED_TRACE(what);
            server.enqueue(reply);
            http::Request get = http::Request::get(server.url("/drip"));
            get.stall_timeout = limit;
            const auto started = std::chrono::steady_clock::now();
            auto dripped = fetch(c, std::move(get));
            ASSERT_FALSE(dripped);
            EXPECT_EQ(dripped.error().detail, http::FailureDetail::StalledAnswer) << dripped.error().display();
            EXPECT_TRUE(dripped.error().trickled) << dripped.error().display();
            EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt);
        }
    }
}

// An upload given up before the peer has all of it is reset, not closed: a
// closed socket would still hand on what the system holds of it, which may
// be the whole rest of the body, and the server would take it as whole.
TEST_F(HttpClient, AnUploadGivenUpIsReset) {
    for (const bool curl : {false, true}) {
        SCOPED_TRACE(transport_name(curl));
        kavex::fakes::PacedPeer slow(256 * 1024);
        const auto c = client_through(curl);
        run([&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
            auto raced = co_await (c.fetch(put_of(slow.url("/up"), 1 << 20, 30s)) ||
                                   timer.async_wait(asio::use_awaitable));
            CO_REQUIRE(raced.index() == 1);
        }());
        ASSERT_TRUE(slow.wait_for_end(kPrompt));
        EXPECT_EQ(slow.end(), kavex::fakes::PacedPeer::End::reset);
        EXPECT_LT(slow.body_read(), std::size_t(1) << 20);
    }
}

// ---- bodies -----------------------------------------------------------------

TEST_F(HttpClient, BodyCapsAnnouncedAndStreamed) {
    ScriptedServer server;
    auto c = client();
    struct Row {
        const char* name;
        Reply reply;
        bool ok;
    };
    auto length = [](std::size_t n) { return Reply::text(200, repeat('a', n)); };
    auto chunked = [](std::size_t n) {
        return chunked_reply({{repeat('a', n / 2), 0ms}, {repeat('b', n - n / 2), 5ms}});
    };
    auto lying = [] {
        // Announces too much and then stalls: refused at once, nothing waited for.
        Reply r = Reply::text(200, "");
        r.content_length = "1000000";
        r.body = {{"aaa", kStall}};
        return r;
    };
    Row rows[] = {
        {"exact length", length(1000), true},           {"one over, announced", length(1001), false},
        {"exact, chunked", chunked(1000), true},        {"one over, chunked", chunked(1001), false},
        {"announced far over, stalls", lying(), false},
    };
    for (auto& row : rows) {
        server.enqueue(row.reply);
        http::Request req = http::Request::get(server.url("/"));
        req.max_body_bytes = 1000;
        auto start = std::chrono::steady_clock::now();
        auto got = fetch(c, req);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt) << row.name;
        if (row.ok) {
            ASSERT_TRUE(got) << row.name << ": " << got.error().display();
            EXPECT_EQ(got->body.size(), 1000u);
        } else {
            ASSERT_FALSE(got) << row.name;
            EXPECT_EQ(got.error().kind, http::ErrorKind::TooLarge) << row.name;
        }
    }

    // The head of an answer announced too large is still there to look at.
    server.enqueue(length(5000));
    run([&]() -> asio::awaitable<void> {
        http::Request req = http::Request::get(server.url("/"));
        req.max_body_bytes = 10;
        auto r = co_await c.send(req);
        CO_REQUIRE(r);
        EXPECT_EQ(r->head().content_length(), 5000u);
        auto chunk = co_await r->next_chunk();
        CO_REQUIRE(!chunk);
        EXPECT_EQ(chunk.error().kind, http::ErrorKind::TooLarge);
    }());

    // A HEAD's Content-Length names the object, not a body of its own: an
    // object far over the cap is answered, by either transport, and the
    // connection kept serves the next request.
    for (const bool curl : {false, true}) {
        SCOPED_TRACE(curl ? "libcurl" : "plain");
        auto each = client_through(curl);
        Reply big = Reply::empty(200);
        big.content_length = "200000000";
        server.enqueue(big);
        server.enqueue(length(1000));
        http::Request head = http::Request::get(server.url("/"));
        head.method = http::Method::Head;
        head.max_body_bytes = 1000;
        auto headed = fetch(each, head);
        ASSERT_TRUE(headed) << headed.error().display();
        EXPECT_EQ(headed->head.content_length(), 200000000u);
        EXPECT_TRUE(headed->body.empty());
        http::Request get = http::Request::get(server.url("/"));
        get.max_body_bytes = 1000;
        auto got = fetch(each, get);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->body, repeat('a', 1000));
    }
}

TEST_F(HttpClient, BodyDroppedMidway) {
    ScriptedServer server;
    auto c = client();
    Reply fixed = Reply::text(200, repeat('a', 100));
    fixed.drop_after = 40;
    Reply chunked = Reply::sse({{"data: 1\n\n", 0ms}, {"data: 2\n\n", 0ms}});
    chunked.drop_after = 12;
    for (Reply& r : {std::ref(fixed), std::ref(chunked)}) {
        server.enqueue(r);
        run([&]() -> asio::awaitable<void> {
            auto resp = co_await c.send(http::Request::get(server.url("/")));
            CO_REQUIRE(resp);
            std::string got;
            for (;;) {
                auto chunk = co_await resp->next_chunk();
                if (!chunk) {
                    EXPECT_EQ(chunk.error().kind, http::ErrorKind::Reset) << chunk.error().display();
                    break;
                }
                if (chunk->empty()) {
                    ADD_FAILURE() << "a cut body ended as if complete";
                    break;
                }
                got += *chunk;
            }
            EXPECT_LE(got.size(), 40u);
        }());
    }
}

TEST_F(HttpClient, StreamedBodyWithEarlyStop) {
    ScriptedServer server;
    auto c = client();
    std::vector<Segment> events;
    events.push_back({"data: first\n\n", 0ms});
    for (int i = 0; i < 30; ++i) events.push_back({"data: more\n\n", 1s});
    server.enqueue(Reply::sse(events));
    server.set_handler([](const auto&) { return Reply::text(200, "after"); });

    auto start = std::chrono::steady_clock::now();
    run([&]() -> asio::awaitable<void> {
        auto r = co_await c.send(http::Request::get(server.url("/stream")));
        CO_REQUIRE(r);
        EXPECT_EQ(r->header("content-type"), "text/event-stream");
        auto first = co_await r->next_chunk();
        CO_REQUIRE(first);
        EXPECT_EQ(*first, "data: first\n\n");
        r->stop();
        auto after = co_await r->next_chunk();
        EXPECT_FALSE(after);  // stopped: no more body
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);

    // The client goes on working (on a new connection: the stopped one is closed).
    auto next = fetch(c, http::Request::get(server.url("/next")));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "after");
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(HttpClient, ReadAfterStopCompletesOnTheReadersOwnExecutor) {
    // The refusal is queued on the reader's executor at once: nothing of it
    // runs on another thread, which could still hold the executor when its
    // owner has gone.
    ScriptedServer server;
    auto c = client();
    server.enqueue(stalls_after_one_byte());
    auto r = run(c.send(http::Request::get(server.url("/"))));
    ASSERT_TRUE(r);
    r->stop();
    std::optional<http::Expected<std::string>> got;
    std::thread::id ran_on;
    r->async_next_chunk(asio::bind_executor(io, [&](http::Expected<std::string> chunk) {
        ran_on = std::this_thread::get_id();
        got = std::move(chunk);
    }));
    io.restart();
    io.poll();
    ASSERT_TRUE(got);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().kind, http::ErrorKind::Cancelled);
}

TEST_F(HttpClient, DroppingTheResponseStopsTheTransfer) {
    ScriptedServer server;
    auto c = client();
    server.enqueue(stalls_after_one_byte());
    auto start = std::chrono::steady_clock::now();
    auto status = run([&]() -> asio::awaitable<int> {
        auto r = co_await c.send(http::Request::get(server.url("/")));
        co_return r ? r->status() : 0;
    }());  // the Response dies here
    EXPECT_EQ(status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
}

TEST_F(HttpClient, BackPressureKeepsEveryByte) {
    // More than the client buffers, read with pauses: the transfer pauses and
    // resumes, on both transports. The reader pauses once per MiB it has taken,
    // not once per chunk (whose size each transport decides), so a slow
    // machine cannot stretch the test past its time limit.
    for (const bool through_curl : {false, true}) {
        SCOPED_TRACE(transport_name(through_curl));
        ScriptedServer server;
        std::vector<Segment> pieces;
        for (int i = 0; i < 24; ++i) pieces.push_back({repeat(static_cast<char>('a' + i), 256 * 1024), 0ms});
        server.enqueue(chunked_reply(std::move(pieces)));
        auto c = client_through(through_curl);
        run([&]() -> asio::awaitable<void> {
            auto resp = co_await c.send(http::Request::get(server.url("/")));
            CO_REQUIRE(resp);
            std::string all;
            std::size_t pause_at = 0;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (;;) {
                if (all.size() >= pause_at) {
                    timer.expires_after(30ms);
                    co_await timer.async_wait(asio::use_awaitable);
                    pause_at = all.size() + (1 << 20);
                }
                auto chunk = co_await resp->next_chunk();
                CO_REQUIRE(chunk);
                if (chunk->empty()) break;
                all += *chunk;
            }
            CO_REQUIRE(all.size() == 24u * 256 * 1024);
            for (int i = 0; i < 24; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i) * 256 * 1024], 'a' + i);
        }());
    }
}

// ---- cancellation -------------------------------------------------------------

TEST_F(HttpClient, CancellingWaits) {
    ScriptedServer server;
    auto c = client();
    server.enqueue(Reply::hanging());
    run([&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        auto first =
            co_await (c.send(http::Request::get(server.url("/hang"))) || timer.async_wait(asio::use_awaitable));
        CO_REQUIRE(first.index() == 1);  // the timer won; the request was abandoned
    }());

    // A cancelled read gives up only the wait: the body goes on.
    server.enqueue(chunked_reply({{"a", 0ms}, {"b", 800ms}}));
    run([&]() -> asio::awaitable<void> {
        auto r = co_await c.send(http::Request::get(server.url("/slow")));
        CO_REQUIRE(r);
        auto a = co_await r->next_chunk();
        CO_REQUIRE(a && *a == "a");
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        auto raced = co_await (r->next_chunk() || timer.async_wait(asio::use_awaitable));
        CO_REQUIRE(raced.index() == 1);
        auto b = co_await r->next_chunk();
        CO_REQUIRE(b);
        EXPECT_EQ(*b, "b");
        auto end = co_await r->next_chunk();
        CO_REQUIRE(end);
        EXPECT_EQ(*end, "");
    }());
}

TEST_F(HttpClient, CancelledWholeReadKeepsItsBytes) {
    // A read of the rest given up while the body is still coming: what it had
    // taken so far is read again by the next read, on both transports.
    for (const bool through_curl : {false, true}) {
        SCOPED_TRACE(transport_name(through_curl));
        ScriptedServer server;
        server.enqueue(chunked_reply({{"first-", 0ms}, {"second-", 0ms}, {"last", 400ms}}));
        auto c = client_through(through_curl);
        run([&]() -> asio::awaitable<void> {
            auto r = co_await c.send(http::Request::get(server.url("/slow")));
            CO_REQUIRE(r);
            asio::steady_timer timer(co_await asio::this_coro::executor, 150ms);
            auto raced = co_await (r->read_rest() || timer.async_wait(asio::use_awaitable));
            CO_REQUIRE(raced.index() == 1);
            auto rest = co_await r->read_rest();
            CO_REQUIRE(rest);
            EXPECT_EQ(*rest, "first-second-last");
        }());
    }
}

// ---- redirects ----------------------------------------------------------------

TEST_F(HttpClient, RedirectPolicies) {
    ScriptedServer a;
    ScriptedServer b;
    a.set_handler([&](const kavex::fakes::RecordedRequest& req) {
        if (req.target == "/to-b") return Reply::redirect(302, b.url("/landed"));
        if (req.target == "/local") return Reply::redirect(301, "/landed?from=local");
        if (req.target == "/chain") return Reply::redirect(302, "/chain2");
        if (req.target == "/chain2") return Reply::redirect(307, "/chain3");
        if (req.target == "/chain3") return Reply::redirect(308, "/landed");
        if (req.target == "/see-other") return Reply::redirect(303, "/landed");
        if (req.target == "/temporary") return Reply::redirect(307, "/landed");
        if (req.target == "/mailto") return Reply::redirect(302, "mailto:x@y.example");
        return Reply::text(200, "A " + req.method + " " + req.target + " " + req.body);
    });
    b.set_handler([](const auto& req) { return Reply::text(200, "B " + req.target); });

    struct Row {
        const char* path;
        http::RedirectPolicy policy;
        int status;  // 0: refused
        const char* body;
    };
    const Row rows[] = {
        {"/to-b", http::RedirectPolicy::none(), 302, ""},
        {"/to-b", http::RedirectPolicy::limited(), 200, "B /landed"},
        {"/to-b", http::RedirectPolicy::same_origin(), 0, nullptr},
        {"/local", http::RedirectPolicy::same_origin(), 200, "A GET /landed?from=local "},
        {"/chain", http::RedirectPolicy::limited(3), 200, "A GET /landed "},
        {"/chain", http::RedirectPolicy::limited(2), 0, nullptr},
        {"/mailto", http::RedirectPolicy::limited(), 0, nullptr},
    };
    for (const auto& row : rows) {
        http::ClientConfig cfg;
        cfg.redirects = row.policy;
        auto got = fetch(client(cfg), http::Request::get(a.url(row.path)));
        if (row.status == 0) {
            ASSERT_FALSE(got) << row.path;
            EXPECT_EQ(got.error().kind, http::ErrorKind::RedirectRefused) << row.path;
            continue;
        }
        ASSERT_TRUE(got) << row.path << ": " << got.error().display();
        EXPECT_EQ(got->status(), row.status) << row.path;
        EXPECT_EQ(got->body, row.body) << row.path;
    }

    // Methods: 303 continues with GET and no body, 307 keeps both.
    http::ClientConfig cfg;
    cfg.redirects = http::RedirectPolicy::limited();
    auto c = client(cfg);
    auto see_other = fetch(c, http::Request::post_json(a.url("/see-other"), "{}"));
    ASSERT_TRUE(see_other);
    EXPECT_EQ(see_other->body, "A GET /landed ");
    EXPECT_EQ(see_other->head.redirects, 1u);
    EXPECT_EQ(see_other->head.url, a.url("/landed"));
    auto temporary = fetch(c, http::Request::post_json(a.url("/temporary"), "{\"k\":1}"));
    ASSERT_TRUE(temporary);
    EXPECT_EQ(temporary->body, "A POST /landed {\"k\":1}");
}

TEST_F(HttpClient, CredentialsStayBehindOnAnotherOrigin) {
    ScriptedServer a;
    ScriptedServer b;
    a.set_handler([&](const auto& req) {
        if (req.target == "/away") return Reply::redirect(302, b.url("/x"));
        if (req.target == "/home") return Reply::redirect(302, "/x");
        return Reply::text(200, "a");
    });
    b.set_handler([](const auto&) { return Reply::text(200, "b"); });
    http::ClientConfig cfg;
    cfg.redirects = http::RedirectPolicy::limited();
    cfg.default_headers = {{"Cookie", "session=1"}};
    auto c = client(cfg);
    auto req = [&](const std::string& url) {
        return http::Request::get(url).header("Authorization", "Bearer sk-secret-token").header("X-Other", "kept");
    };
    ASSERT_TRUE(fetch(c, req(a.url("/away"))));
    ASSERT_TRUE(fetch(c, req(a.url("/home"))));

    auto at_b = b.requests();
    ASSERT_EQ(at_b.size(), 1u);
    EXPECT_FALSE(at_b[0].has_header("authorization"));
    EXPECT_FALSE(at_b[0].has_header("cookie"));
    EXPECT_EQ(at_b[0].header("x-other"), "kept");
    auto at_a = a.requests();
    ASSERT_EQ(at_a.size(), 3u);
    EXPECT_EQ(at_a[2].target, "/x");  // same origin: they go along
    EXPECT_EQ(at_a[2].header("authorization"), "Bearer sk-secret-token");
    EXPECT_EQ(at_a[2].header("cookie"), "session=1");
}

TEST_F(HttpClient, HttpsNeverRedirectsDownToHttp) {
    ScriptedServer plain;
    ScriptedServer secure({.tls = true});
    secure.set_handler([&](const auto&) { return Reply::redirect(302, plain.url("/leak")); });
    http::ClientConfig cfg;
    cfg.redirects = http::RedirectPolicy::limited();
    auto got = fetch(client(cfg, secure.pki().ca_cert_pem),
                     http::Request::get(secure.url("/")).header("Authorization", "Bearer sk-secret-token"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, http::ErrorKind::RedirectRefused);
    EXPECT_EQ(got.error().text, "redirect from https to http refused");
    EXPECT_EQ(plain.request_count(), 0u);
}

// ---- TLS, names, proxies ------------------------------------------------------

TEST_F(HttpClient, TlsTrustsOnlyWhatItIsGiven) {
    ScriptedServer server({.tls = true});
    server.set_handler([](const auto&) { return Reply::text(200, "secure"); });

    auto trusted = fetch(client({}, server.pki().ca_cert_pem), http::Request::get(server.url("/")));
    ASSERT_TRUE(trusted) << trusted.error().display();
    EXPECT_EQ(trusted->body, "secure");
    EXPECT_GT(trusted->timings.tls_done, trusted->timings.connected);

    auto untrusted = fetch(client(), http::Request::get(server.url("/")));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, http::ErrorKind::Tls) << untrusted.error().display();
    EXPECT_TRUE(untrusted.error().is_connect_failure());

    auto other_ca = kavex::fakes::make_test_pki();
    auto wrong = fetch(client({}, other_ca.ca_cert_pem), http::Request::get(server.url("/")));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, http::ErrorKind::Tls);
}

TEST_F(HttpClient, AlpnOffersOnlyHttp11WhenAsked) {
    ScriptedServer server({.tls = true});
    server.set_handler([](const auto&) { return Reply::text(200, "ok"); });
    http::ClientConfig only11;
    only11.http1_only = true;
    ASSERT_TRUE(fetch(client(only11, server.pki().ca_cert_pem), http::Request::get(server.url("/"))));
    ASSERT_TRUE(fetch(client({}, server.pki().ca_cert_pem), http::Request::get(server.url("/"))));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].alpn_offered, std::vector<std::string>{"http/1.1"});
    EXPECT_NE(std::find(reqs[1].alpn_offered.begin(), reqs[1].alpn_offered.end(), "h2"), reqs[1].alpn_offered.end());
}

TEST_F(HttpClient, PinnedAddressesAndTestOverrides) {
    // A client's own pin (as the line measurement pins resolved addresses).
    ScriptedServer plain;
    plain.set_handler([](const auto& req) { return Reply::text(200, req.header("host").value_or("")); });
    http::ClientConfig cfg;
    cfg.pinned = {{"relay.example", plain.port(), {"127.0.0.1"}}};
    std::string name_url = "http://relay.example:" + std::to_string(plain.port()) + "/";
    auto got = fetch(client(cfg), http::Request::get(name_url));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->body, "relay.example:" + std::to_string(plain.port()));
    // The pin belongs to that client only.
    auto other = fetch(client(), http::Request::get(name_url));
    ASSERT_FALSE(other);

    // A test's override of a public name, with a certificate for it.
    ScriptedServer secure({.tls = true, .pki = kavex::fakes::make_test_pki({"platform.example"}, {})});
    secure.set_handler([](const auto&) { return Reply::text(200, "platform"); });
    http::Network net = network(secure.pki().ca_cert_pem);
    net.host_overrides = {{"platform.example", secure.port(), {"127.0.0.1"}}};
    auto c = http::Client::create(net, {}).value();
    auto via = fetch(c, http::Request::get("https://platform.example:" + std::to_string(secure.port()) + "/"));
    ASSERT_TRUE(via) << via.error().display();
    EXPECT_EQ(via->body, "platform");

    // A fixed https name on port 443 reaches the server's own port; the name
    // still goes to the server (certificate, Host), over both transports.
    net.host_overrides = {{"platform.example", 443, {"127.0.0.1"}, secure.port()},
                          {"relay.example", 80, {"127.0.0.1"}, plain.port()}};
    auto moved = http::Client::create(net, {}).value();
    auto fixed = fetch(moved, http::Request::get("https://platform.example/v1"));
    ASSERT_TRUE(fixed) << fixed.error().display();
    EXPECT_EQ(fixed->body, "platform");
    EXPECT_EQ(secure.requests().back().header("host"), std::optional<std::string>("platform.example"));
    auto plain_fixed = fetch(moved, http::Request::get("http://relay.example/"));
    ASSERT_TRUE(plain_fixed) << plain_fixed.error().display();
    EXPECT_EQ(plain_fixed->body, "relay.example");
}

TEST_F(HttpClient, ExplicitProxyIsUsedAndOffMeansDirect) {
    // A forward proxy sees the absolute URL in the request line.
    ScriptedServer proxy;
    proxy.set_handler([](const auto& req) { return Reply::text(200, "via proxy " + req.target); });
    ScriptedServer direct;
    direct.set_handler([](const auto&) { return Reply::text(200, "direct"); });
    http::ClientConfig cfg;
    cfg.proxy = {http::ProxyMode::Explicit, proxy.origin()};
    auto got = fetch(client(cfg), http::Request::get(direct.url("/x")));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->body, "via proxy " + direct.url("/x"));
    auto off = fetch(client(), http::Request::get(direct.url("/x")));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->body, "direct");
}

// ---- timings, reuse, concurrency ----------------------------------------------

TEST_F(HttpClient, TimingsAndConnectionReuse) {
    ScriptedServer server;
    server.set_handler([](const auto&) { return Reply::text(200, "t"); });
    http::ClientConfig cfg;
    cfg.pinned = {{"timed.example", server.port(), {"127.0.0.1"}}};
    auto c = client(cfg);
    std::string url = "http://timed.example:" + std::to_string(server.port()) + "/";
    auto first = fetch(c, http::Request::get(url));
    auto second = fetch(c, http::Request::get(url));
    ASSERT_TRUE(first && second);
    const auto& t = first->timings;
    EXPECT_FALSE(t.reused_connection);
    EXPECT_GT(t.connected.count(), 0);
    EXPECT_LE(t.dns_done, t.connected);
    EXPECT_LE(t.connected, t.first_byte);
    EXPECT_LE(t.first_byte, t.total);
    EXPECT_EQ(t.tls_done.count(), 0);
    EXPECT_TRUE(second->timings.reused_connection);
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(HttpClient, TimingsReadOnAnotherThreadWhileTheBodyComes) {
    // A requester on no strand: the transfer runs on a strand of its own and
    // the answer's timings are read on a thread of their own while the body
    // still comes (the sanitizer's build sees any write they race with).
    ScriptedServer server;
    server.enqueue(Reply::text(200, "first"));
    server.enqueue(Reply::sse({{"data: a\n\n", 0ms}, {"data: b\n\n", 20ms}}));
    auto c = client();
    std::vector<http::Timings> seen;
    run_on_two_threads(io.get_executor(), [&]() -> asio::awaitable<void> {
        auto first = co_await c.fetch(http::Request::get(server.url("/1")));
        CO_REQUIRE(first);
        auto r = co_await c.send(http::Request::get(server.url("/2")));
        CO_REQUIRE(r);
        http::Timings meanwhile;
        std::thread reader([&] { meanwhile = r->timings(); });
        auto rest = co_await r->read_rest();
        reader.join();
        seen.push_back(meanwhile);
        CO_REQUIRE(rest);
        EXPECT_EQ(*rest, "data: a\n\ndata: b\n\n");
        seen.push_back(r->timings());
    });
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& t : seen) {
        EXPECT_TRUE(t.reused_connection);
        EXPECT_GT(t.first_byte.count(), 0);
    }
    EXPECT_EQ(seen[1].first_byte, seen[0].first_byte);
    EXPECT_GE(seen[1].total, seen[1].first_byte);
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(HttpClient, KeptConnectionClosedByTheServerIsReplacedOnce) {
    ScriptedServer server;
    // Kept alive as far as the client can tell, then closed by the server.
    auto closing = [](std::string body) {
        Reply r;
        r.raw_head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        r.body = {{std::move(body), 0ms}};
        r.close = true;
        return r;
    };
    server.enqueue(closing("one"));
    server.enqueue(Reply::text(200, "two"));
    server.enqueue(Reply::hanging_up());
    auto c = client();
    auto one = fetch(c, http::Request::get(server.url("/1")));
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_EQ(one->body, "one");
    // A POST is not sent twice: it finds the connection closed before it goes
    // out. (The server counts it ended once the client's side took the close in.)
    ASSERT_TRUE(server.wait_for_open_connections(0));
    auto two = fetch(c, http::Request::post_json(server.url("/2"), "{}"));
    ASSERT_TRUE(two) << two.error().display();
    EXPECT_EQ(two->body, "two");
    EXPECT_FALSE(two->timings.reused_connection);
    // Its replacement, kept, breaks after the next POST went out: not sent again.
    auto three = fetch(c, http::Request::post_json(server.url("/3"), "{}"));
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().kind, http::ErrorKind::Reset) << three.error().display();
    std::vector<std::size_t> sent_on;
    for (const auto& seen : server.requests()) sent_on.push_back(seen.connection);
    EXPECT_EQ(sent_on, (std::vector<std::size_t>{1, 2, 2}));
    EXPECT_EQ(server.connection_count(), 2u);
}

// A kept connection that breaks after the request went out, before any
// answer: only a request whose second sending cannot change the outcome goes
// out again, on a fresh connection (MKCOL and UNLOCK too: sent again after
// they acted, they change nothing). A POST, PATCH or LOCK may have acted, and
// is never sent twice, by either transport, over TLS too (libcurl sends
// any request again when a reused connection gave no answer). A conditional
// write that went through would read its own change as another's 412, so it
// takes a connection of its own from the start.
TEST_F(HttpClient, ARequestIsSentAgainOnlyWhenThatCannotChangeItsOutcome) {
    auto request = [](http::Method method, std::vector<http::Header> headers, bool body) {
        http::Request r;
        r.method = method;
        r.headers = std::move(headers);
        if (body) r.body = "bytes";
        return r;
    };
    struct Case {
        const char* name;
        http::Request request;
        bool resent;
        bool own_connection;  // never on the kept one
    };
    const std::vector<Case> cases = {
        {"GET", request(http::Method::Get, {}, false), true, false},
        {"PROPFIND", request(http::Method::Propfind, {{"depth", "0"}}, false), true, false},
        {"PUT", request(http::Method::Put, {}, true), true, false},
        {"PUT If-Match", request(http::Method::Put, {{"If-Match", "\"e1\""}}, true), false, true},
        {"PUT If-None-Match", request(http::Method::Put, {{"if-none-match", "*"}}, true), false, true},
        {"POST", request(http::Method::Post, {}, true), false, false},
        {"PATCH", request(http::Method::Patch, {}, true), false, false},
        {"MKCOL", request(http::Method::Mkcol, {}, false), true, false},
        {"PUT under a lock", request(http::Method::Put, {{"If", "(<opaquelocktoken:e1>)"}}, true), false, true},
        {"LOCK", request(http::Method::Lock, {{"depth", "0"}}, true), false, false},
        {"UNLOCK", request(http::Method::Unlock, {{"lock-token", "<opaquelocktoken:e1>"}}, false), true, false},
        {"OPTIONS", request(http::Method::Options, {}, false), true, false},
    };
    enum class Over { plain, curl, tls };
    for (Over over : {Over::plain, Over::curl, Over::tls}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(over == Over::tls ? "libcurl over TLS" : transport_name(over == Over::curl)) +
                         ", " + c.name);
            ScriptedServer server(ScriptedServer::Options{.tls = over == Over::tls});
            server.enqueue(Reply::text(200, "first"));
            server.enqueue(Reply::hanging_up());  // reads the request, then closes without an answer
            server.enqueue(Reply::text(200, "again"));
            auto client = over == Over::tls ? this->client({}, server.pki().ca_cert_pem)
                                            : client_through(over == Over::curl);
            ASSERT_TRUE(fetch(client, http::Request::get(server.url("/first"))));
            http::Request r = c.request;
            r.url = server.url("/x");
            auto got = fetch(client, std::move(r));
            std::vector<std::size_t> sent_on;
            for (const auto& seen : server.requests())
                if (seen.target == "/x") sent_on.push_back(seen.connection);
            if (c.resent) {
                ASSERT_TRUE(got) << got.error().display();
                EXPECT_EQ(got->body, "again");
                EXPECT_EQ(sent_on, (std::vector<std::size_t>{1, 2}));
            } else {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error().kind, http::ErrorKind::Reset) << got.error().display();
                EXPECT_EQ(sent_on, (std::vector<std::size_t>{c.own_connection ? 2u : 1u}));
            }
        }
    }
}

// A lane's requests, one after another, are the client's own exchanges:
// the same answers, reading the bytes sent; they go out on the connection the
// lane kept (to the same host and port), and on another one where they go
// elsewhere; a request sent while the answer before it is still held works
// beside it; a request the plain transport does not take goes as the client
// sends it; and the lane's connection goes back to the client when it ends.
TEST_F(HttpClient, ALanesRequestsAreTheClientsExchangesOnItsKeptConnection) {
    ScriptedServer a, b;
    auto echo = [](const kavex::fakes::RecordedRequest& r) {
        return Reply::text(200, r.method + " " + r.target + " " + r.body).with_header("X-Seen", r.target);
    };
    a.set_handler(echo);
    b.set_handler(echo);
    auto c = client();
    struct Step {
        const ScriptedServer* server;
        std::string path;
        bool post;
        bool keep_answer;     // the answer is held while the next request goes
        bool reused;          // on a connection that had served before
    };
    const std::vector<Step> steps = {
        {&a, "/1", false, false, false},
        {&a, "/2", true, false, true},
        {&b, "/3", false, false, false},
        {&a, "/4", true, false, true},  // the client's cache had a's connection
        {&a, "/5", false, true, true},
        {&a, "/6", true, false, true},  // beside /5's answer, on the connection it left
        {&a, "/7", false, false, true},
    };
    std::optional<http::Lane> lane(std::in_place);
    run([&]() -> asio::awaitable<void> {
        std::optional<http::Response> held;
        std::string held_path;
        for (const Step& step : steps) {
            http::Request r = step.post ? http::Request::post_json(step.server->url(step.path), "{\"n\":1}")
                                        : http::Request::get(step.server->url(step.path));
            r.header("authorization", "Bearer secret");
            r.holds_secrets = true;
            auto answer = co_await lane->async_send(c, std::move(r), asio::use_awaitable);
            CO_REQUIRE(answer);
            EXPECT_EQ(answer->status(), 200) << step.path;
            EXPECT_EQ(answer->header("x-seen"), step.path);
            EXPECT_EQ(answer->timings().reused_connection, step.reused) << step.path;
            if (held) {
                auto rest = co_await held->read_rest();
                CO_REQUIRE(rest);
                EXPECT_EQ(*rest, "GET " + held_path + " ");
                held.reset();
            }
            if (step.keep_answer) {
                held.emplace(std::move(*answer));
                held_path = step.path;
                continue;
            }
            auto body = co_await answer->read_rest();
            CO_REQUIRE(body);
            EXPECT_EQ(*body, std::string(step.post ? "POST " : "GET ") + step.path + (step.post ? " {\"n\":1}" : " "));
        }
        // Not the plain transport's (user information goes to libcurl).
        auto other = co_await lane->async_send(
            c, http::Request::get("http://user@127.0.0.1:" + std::to_string(a.port()) + "/8"), asio::use_awaitable);
        CO_REQUIRE(other);
        auto body = co_await other->read_rest();
        CO_REQUIRE(body);
        EXPECT_EQ(*body, "GET /8 ");
    }());
    // /8 carries the URL's user information instead.
    for (const auto& r : a.requests()) {
        if (r.target != "/8") {
            EXPECT_EQ(r.header("authorization"), "Bearer secret") << r.target;
        }
    }
    const std::size_t opened = a.connection_count();
    EXPECT_EQ(b.connection_count(), 1u);
    // The lane's connection to a is the client's again once the lane ends.
    lane.reset();
    auto after = fetch(c, http::Request::get(a.url("/9")));
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_TRUE(after->timings.reused_connection);
    EXPECT_EQ(a.connection_count(), opened);
}

// A connection the lane kept and the server closed meanwhile is replaced
// once, as the client's own kept connections are.
TEST_F(HttpClient, ALanesKeptConnectionClosedByTheServerIsReplacedOnce) {
    ScriptedServer server;
    Reply closing;
    closing.raw_head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
    closing.body = {{"one", 0ms}};
    closing.close = true;
    server.enqueue(closing);
    server.enqueue(Reply::text(200, "two"));
    auto c = client();
    http::Lane lane;
    run([&]() -> asio::awaitable<void> {
        for (std::string want : {"one", "two"}) {
            if (want == "two") CO_REQUIRE(server.wait_for_open_connections(0));
            auto answer = co_await lane.async_send(c, http::Request::post_json(server.url("/"), "{}"), asio::use_awaitable);
            CO_REQUIRE(answer);
            EXPECT_FALSE(answer->timings().reused_connection);
            auto body = co_await answer->read_rest();
            CO_REQUIRE(body);
            EXPECT_EQ(*body, want);
        }
    }());
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(HttpClient, ManyRequestsAtOnceFromCopies) {
    // More at once than the engine takes from its socket set in one go, twice
    // over: each request in flight has its own connection, and the second
    // round finds them all kept. Each asks a second time as soon as its
    // answer is in, from inside the engine's delivery of the answers.
    constexpr int kAtOnce = 150;
    for (const bool through_curl : {false, true}) {
        SCOPED_TRACE(transport_name(through_curl));
        ScriptedServer server;
        server.set_handler([](const auto& req) {
            Reply r = Reply::text(200, req.target);
            r.head_delay = 20ms;
            return r;
        });
        auto c = client_through(through_curl);
        for (int round = 0; round < 2; ++round) {
            run([&]() -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                int done = 0;
                asio::steady_timer all(ex, std::chrono::steady_clock::time_point::max());
                for (int i = 0; i < kAtOnce; ++i) {
                    asio::co_spawn(
                        ex,
                        [copy = c, i, &server]() -> asio::awaitable<bool> {
                            bool ok = true;
                            for (const char* again : {"", "/again"}) {
                                const std::string path = "/" + std::to_string(i) + again;
                                auto r = co_await copy.fetch(http::Request::get(server.url(path)));
                                ok = ok && r && r->body == path;
                            }
                            co_return ok;
                        },
                        [&](std::exception_ptr, bool ok) {
                            EXPECT_TRUE(ok);
                            if (++done == kAtOnce) all.cancel();
                        });
                }
                boost::system::error_code ec;
                co_await all.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                EXPECT_EQ(done, kAtOnce);
            }());
            EXPECT_EQ(server.request_count(), static_cast<std::size_t>(2 * kAtOnce * (round + 1)));
            EXPECT_EQ(server.connection_count(), static_cast<std::size_t>(kAtOnce));
        }
    }
}

// ---- blocking forms -----------------------------------------------------------

TEST_F(HttpClient, AnswersOnTheCallersStrandOfAnIoContext) {
    // Transfers live on strands of an io_context: any other executor is refused.
    asio::thread_pool pool(1);
    http::Network elsewhere = network();
    elsewhere.executor = pool.get_executor();
    auto refused = http::Client::create(elsewhere, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::ErrorKind::Internal);

    // A caller on a strand is answered on it, head, body and whole answer,
    // by either transport, while other work runs on the context's other thread.
    for (const bool through_curl : {false, true}) {
        SCOPED_TRACE(transport_name(through_curl));
        ScriptedServer server;
        auto c = client_through(through_curl);
        auto strand = asio::make_strand(io);
        std::vector<bool> on_strand;
        run_on_two_threads(strand, [&]() -> asio::awaitable<void> {
            auto whole = co_await c.fetch(http::Request::get(server.url("/a")));
            on_strand.push_back(whole && strand.running_in_this_thread());
            auto r = co_await c.send(http::Request::get(server.url("/b")));
            on_strand.push_back(r && strand.running_in_this_thread());
            if (r) {
                auto rest = co_await r->read_rest();
                on_strand.push_back(rest && strand.running_in_this_thread());
            }
        });
        EXPECT_EQ(on_strand, (std::vector<bool>{true, true, true}));
    }
}

TEST_F(HttpClient, ChunksReadOnTheTransfersStrandAreTheBodyAsItCame) {
    // A requester on a strand has its transfer run there, where a chunk that
    // is read already goes to it at once: the body, its end and a cut body
    // come as they do by any other way, and on the strand.
    Reply cut = Reply::text(200, repeat('a', 100));
    cut.drop_after = 40;
    struct Case {
        const char* name;
        Reply reply;
        std::string body;  // what comes, all of it or (cut) at most this much
        bool cut;
    };
    const std::vector<Case> cases{
        {"counted", Reply::text(200, repeat('b', 5000)), repeat('b', 5000), false},
        {"empty", Reply::text(200, ""), "", false},
        {"chunked in pieces", Reply::sse({{"data: 1\n\n", 0ms}, {"data: 2\n\n", 30ms}, {"data: 3\n\n", 0ms}}),
         "data: 1\n\ndata: 2\n\ndata: 3\n\n", false},
        {"cut", cut, repeat('a', 40), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedServer server;
        server.enqueue(k.reply);
        auto c = client();
        auto strand = asio::make_strand(io);
        std::string got;
        bool all_on_strand = true;
        std::vector<std::string> after;  // what each read after the end (or the cut) gave
        run_on_two_threads(strand, [&]() -> asio::awaitable<void> {
            auto r = co_await c.send(http::Request::get(server.url("/")));
            CO_REQUIRE(r);
            auto outcome = [](const http::Expected<std::string>& v) {
                return v ? (v->empty() ? std::string("end") : "bytes") : "failure " + v.error().display();
            };
            for (;;) {
                auto chunk = co_await r->next_chunk();
                all_on_strand = all_on_strand && strand.running_in_this_thread();
                if (!chunk || chunk->empty()) {
                    after.push_back(outcome(chunk));
                    break;
                }
                got += *chunk;
            }
            for (int i = 0; i < 2; ++i) after.push_back(outcome(co_await r->next_chunk()));
        });
        EXPECT_TRUE(all_on_strand);
        ASSERT_EQ(after.size(), 3u);
        if (k.cut) {
            EXPECT_LE(got.size(), k.body.size());
            EXPECT_EQ(got, k.body.substr(0, got.size()));
            EXPECT_TRUE(after[0].starts_with("failure")) << after[0];
        } else {
            EXPECT_EQ(got, k.body);
            EXPECT_EQ(after[0], "end");
        }
        // After the end or a failure, every further read gives the same.
        EXPECT_EQ(after[1], after[0]);
        EXPECT_EQ(after[2], after[0]);
    }
}

TEST_F(HttpClient, BlockingFormsWaitOnTheirOwnThread) {
    ScriptedServer server;
    server.set_handler([](const auto& req) {
        if (req.target == "/stream") return Reply::sse({{"one\n", 0ms}, {"two\n", 30ms}, {"three\n", kStall}});
        return Reply::text(200, "whole");
    });
    auto c = client();
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    auto whole = c.fetch_sync(http::Request::get(server.url("/")));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, "whole");

    std::string seen;
    int heads = 0;
    auto start = std::chrono::steady_clock::now();
    auto streamed = c.stream_sync(
        http::Request::get(server.url("/stream")),
        [&](const http::ResponseHead& head) {
            ++heads;
            return head.status == 200;
        },
        [&](std::string_view chunk) {
            seen += chunk;
            return seen.find("two") == std::string::npos;  // stop once "two" arrived
        });
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(streamed->stopped);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(seen, "one\ntwo\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);

    // On the executor's own thread the blocking form refuses instead of waiting for itself.
    std::promise<http::ErrorKind> on_io;
    asio::post(io, [&] { on_io.set_value(c.fetch_sync(http::Request::get(server.url("/"))).error().kind); });
    EXPECT_EQ(on_io.get_future().get(), http::ErrorKind::Internal);
    // Likewise for a client given a strand over the context: its thread would wait the same.
    http::Network over_strand = network();
    over_strand.executor = asio::make_strand(io);
    auto on_strand_client = http::Client::create(over_strand, {}).value();
    std::promise<http::ErrorKind> on_io_again;
    asio::post(io, [&] {
        on_io_again.set_value(on_strand_client.fetch_sync(http::Request::get(server.url("/"))).error().kind);
    });
    EXPECT_EQ(on_io_again.get_future().get(), http::ErrorKind::Internal);

    guard.reset();
    io.stop();
    runner.join();
}

// ---- the program's quit ------------------------------------------------------

// What a task waiting on a transfer refers to, as a command's task refers to
// the App: at quit the runtime stops first, then this goes.
struct QuitOwner {
    http::Client client;
    int tasks_ended = 0;
    ~QuitOwner() { std::puts("owner gone"); }
};

constexpr const char* kQuitCase = "KAVEX_HTTP_QUIT_CASE";

// The child's side: a task waits on a server that stalls (for the head, or
// midway through the body) when the program ends as the desktop does.
void quit_with_a_waiting_transfer(std::string_view which) {
    const bool curl = which.starts_with("libcurl");
    const bool in_body = which.ends_with("body");
    // The client on a loop of its own, as the platform's client is: the
    // transfer outlives the runtime whose task waits on it, and fails on that
    // loop's thread when the server goes.
    const bool own_loop = which.find("own loop") != std::string_view::npos;
    asio::io_context loop(1);
    auto keep_loop = asio::make_work_guard(loop);
    std::thread loop_thread([&] { loop.run(); });
    struct Joined {
        asio::io_context& loop;
        std::thread& thread;
        ~Joined() {
            // Time for the loop to take the server's going before it stops.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            loop.stop();
            thread.join();
        }
    } joined{loop, loop_thread};
    // A server that stalls for good: only the quit can end the transfer.
    static constexpr auto kForGood = std::chrono::hours(24);
    ScriptedServer server;
    server.set_handler([in_body](const auto&) {
        if (in_body) return chunked_reply({{"a", 0ms}, {"b", kForGood}});
        Reply r = Reply::text(200, "late");
        r.head_delay = kForGood;
        return r;
    });
    kavex::async::Runtime runtime(2, 1);
    http::Network network;
    network.executor = own_loop ? asio::any_io_executor(loop.get_executor()) : runtime.executor();
    network.system_proxy_allowed = false;
    http::ClientConfig config;
    if (curl) config.redirects = http::RedirectPolicy::limited();
    auto owner = std::make_unique<QuitOwner>(http::Client::create(network, std::move(config)).value());
    std::promise<void> waiting;
    runtime.spawn(
        [](QuitOwner& o, std::string url, bool in_body, std::promise<void>& waiting) -> asio::awaitable<void> {
            // Ends with the task's frame, touching what the frame refers to.
            struct Ends {
                QuitOwner& o;
                ~Ends() {
                    ++o.tasks_ended;
                    std::puts("task ended");
                }
            } ends{o};
            if (!in_body) waiting.set_value();
            auto r = co_await o.client.send(http::Request::get(url));
            if (!r) co_return;
            auto first = co_await r->next_chunk();
            waiting.set_value();
            auto rest = co_await r->next_chunk();
            (void)first;
            (void)rest;
        }(*owner, server.url("/"), in_body, waiting));
    waiting.get_future().wait();
    ASSERT_TRUE(server.wait_for_requests(1, kForGood));
    std::fflush(stdout);
    // The desktop's teardown: the tasks stop while the App is there, then the App goes.
    runtime.shutdown();
    owner.reset();
    std::fflush(stdout);
}

// Each case in a child process of its own (this program again), so that the
// sanitizers' checks at its end (memory used after free, leaks) judge the
// whole teardown. What is asked of the quit is that it ends the transfer at
// all, whatever the machine's speed: the server would stall it for good, so a
// quit that waits on it never ends, and the test's own time limit shows that.
TEST(HttpClientAtQuit, WaitingTransfersEndWhileWhatTheirTasksUseIsThere) {
    if (const char* which = std::getenv(kQuitCase)) return quit_with_a_waiting_transfer(which);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    for (const char* which :
         {"plain transport, waiting for the head", "plain transport, waiting in the body",
          "libcurl engine, waiting for the head", "libcurl engine, waiting in the body",
          "plain transport on its own loop, waiting for the head", "plain transport on its own loop, waiting in the body",
          "libcurl engine on its own loop, waiting for the head", "libcurl engine on its own loop, waiting in the body"}) {
        SCOPED_TRACE(which);
        auto command = kavex::platform::new_hidden_command(self);
        command.arg("--gtest_filter=HttpClientAtQuit.*").set_env(kQuitCase, which);
        auto out = kavex::platform::run_command_with_limits(command, kavex::test::kChildRunLimit);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->status, 0u) << out->stderr_bytes;
        EXPECT_NE(out->stdout_bytes.find("task ended\nowner gone\n"), std::string::npos) << out->stdout_bytes;
    }
}

// ---- a loop of the client's own ----------------------------------------------

constexpr const char* kStopCase = "KAVEX_HTTP_STOP_CASE";

// The child's side: a task on a strand of a runtime takes an answer's head and
// drops the answer, which stops its transfer on the client's own loop, and the
// runtime ends at once; round after round, so that the loop's thread meets the
// stop before, during and after the runtime's end. The stopped transfer must
// hold nothing of the ended runtime (its strand, most of all).
void stop_as_the_runtime_ends(std::string_view which) {
    constexpr int kRounds = 25;
    http::ClientLoop loop;
    ScriptedServer server;
    server.set_handler([](const auto&) { return stalls_after_one_byte(); });
    http::Network network = loop.network();
    network.system_proxy_allowed = false;
    http::ClientConfig config;
    if (which.starts_with("libcurl")) config.redirects = http::RedirectPolicy::limited();
    auto client = http::Client::create(network, std::move(config)).value();
    int heads = 0;
    for (int round = 0; round < kRounds; ++round) {
        kavex::async::Runtime runtime(2, 1);
        runtime.block_on(kavex::async::on_one_strand(
            [](const http::Client& c, std::string url, int& heads) -> asio::awaitable<void> {
                auto answer = co_await c.send(http::Request::get(url));
                if (answer && answer->status() == 200) ++heads;
            }(client, server.url("/"), heads)));
    }
    std::printf("%d heads\n", heads);
    std::fflush(stdout);
}

// In a child process of its own (this program again), so that the sanitizers'
// checks at its end judge what the loop's thread did after each runtime went.
TEST(HttpClientOnItsOwnLoop, ATransferStoppedAsItsRuntimeEndsHoldsNothingOfIt) {
    if (const char* which = std::getenv(kStopCase)) return stop_as_the_runtime_ends(which);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    for (const char* which : {"plain transport", "libcurl engine"}) {
        SCOPED_TRACE(which);
        auto command = kavex::platform::new_hidden_command(self);
        command.arg("--gtest_filter=HttpClientOnItsOwnLoop.ATransferStopped*").set_env(kStopCase, which);
        auto out = kavex::platform::run_command_with_limits(command, kavex::test::kChildRunLimit);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->status, 0u) << out->stderr_bytes;
        EXPECT_NE(out->stdout_bytes.find("25 heads\n"), std::string::npos) << out->stdout_bytes;
    }
}

// The loop's end gives a transfer that still waits back to its requester,
// whose runtime goes on, and joins its thread; the client made on it may
// outlive it. A read asked for just as the loop ends may be dropped with its
// task instead: either way the task ends, and at once.
TEST(HttpClientOnItsOwnLoop, ItsEndGivesWaitingTransfersBackAndItsClientsMayOutliveIt) {
    struct Outcome {
        std::optional<http::Expected<std::string>> got;  // none: dropped with its task
        std::promise<void> ended;
    };
    for (const bool curl : {false, true}) {
        for (const bool in_body : {false, true}) {
            SCOPED_TRACE(std::string(curl ? "libcurl engine" : "plain transport") +
                         (in_body ? ", waiting in the body" : ", waiting for the head"));
            ScriptedServer server;
            server.set_handler([in_body](const auto&) {
                if (in_body) return stalls_after_one_byte();
                Reply r = Reply::text(200, "late");
                r.head_delay = kStall;
                return r;
            });
            kavex::async::Runtime runtime(2, 1);
            auto loop = std::make_unique<http::ClientLoop>();
            http::Network network = loop->network();
            network.system_proxy_allowed = false;
            http::ClientConfig config;
            if (curl) config.redirects = http::RedirectPolicy::limited();
            std::optional<http::Client> client(http::Client::create(network, std::move(config)).value());
            std::promise<void> in_the_body;
            Outcome outcome;
            runtime.spawn([](const http::Client& c, std::string url, std::promise<void>& in_the_body,
                             Outcome& o) -> asio::awaitable<void> {
                struct Ends {
                    Outcome& o;
                    ~Ends() { o.ended.set_value(); }
                } ends{o};
                auto answer = co_await c.send(http::Request::get(url));
                if (!answer) {
                    o.got = std::unexpected(std::move(answer.error()));
                    co_return;
                }
                auto first = co_await answer->next_chunk();
                in_the_body.set_value();
                o.got = co_await answer->next_chunk();
                (void)first;
            }(*client, server.url("/"), in_the_body, outcome));
            ASSERT_TRUE(server.wait_for_requests(1, kStall));
            if (in_body) in_the_body.get_future().wait();
            const auto start = std::chrono::steady_clock::now();
            loop.reset();
            ASSERT_EQ(outcome.ended.get_future().wait_for(kPrompt), std::future_status::ready);
            EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
            // A send the server has is the engine's: it is given back, never dropped.
            if (!in_body) {
                ASSERT_TRUE(outcome.got);
            }
            if (outcome.got) {
                ASSERT_FALSE(*outcome.got);
                EXPECT_EQ(outcome.got->error().kind, http::ErrorKind::Cancelled);
                EXPECT_EQ(outcome.got->error().text, "the program is closing");
            }
            // Its connection pool and strands are the ended loop's.
            client.reset();
        }
    }
}

}  // namespace
