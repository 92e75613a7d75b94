// The loopback and fake hosts, talked to as a page would: over real HTTP on
// 127.0.0.1, and through invoke() in process.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <thread>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fixture_assets.hpp"
#include "shell/fake_host.hpp"
#include "shell/loopback_host.hpp"
#include "support/loopback_request.hpp"

using namespace kavex;
using namespace kavex::shell;
using kavex::shell::testing::FixtureAssets;
using kavex::test::HttpAnswer;
using kavex::test::request;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

const std::string kHostIndex = "<!doctype html><html><head><script>x()</script></head><body></body></html>";

// Runs the host's event loop on a thread of its own while the test body acts as the page. Members
// that the command handler touches are declared before host, so they are still alive while host is
// destroyed.
class LoopbackHostTest : public ::testing::Test {
protected:
    // The first two hashes are global and the third belongs to the page; the policy is expected to
    // list them in that order.
    FixtureAssets fixture{{{"/index.html", kHostIndex}, {"/app.js", "run()"}}, {"'sha256-a'", "'sha256-b'"}, {"'sha256-c'"}};
    ApplicationContext context = build_application_context(fixture.table()).value();
    std::vector<InvokeRequest> seen;
    std::thread::id handler_thread;
    Reply held;
    std::promise<void> held_arrived;
    // The threads that answer late; joined before the host goes.
    std::vector<std::thread> answering;
    // Port 0 lets the system pick a free port, and with an empty token the host makes its own, so
    // tests ask host.port() and host.token().
    LoopbackHost host{context,
                      HostCallbacks{.on_command =
                                        [this](InvokeRequest req, Reply reply) {
                                            handler_thread = std::this_thread::get_id();
                                            // Recorded before any answer is given, so a test that
                                            // has its answer can already find the request here.
                                            seen.push_back(req);
                                            if (req.name == "get_snapshot") {
                                                reply.resolve(json::Object{{"version", json::Value("1.2.7")}});
                                            } else if (req.name == "held") {
                                                // Kept by the test, to answer when it chooses.
                                                held = std::move(reply);
                                                // Signalled only after the move, because the waiting
                                                // test thread takes held next.
                                                held_arrived.set_value();
                                            } else if (req.name == "later") {
                                                // Answered from another thread, after a while.
                                                answering.emplace_back([r = std::move(reply)]() mutable {
                                                    // The pause lets the handler return first, so the
                                                    // host has to cope with an answer that comes later
                                                    // and from a thread other than the loop's.
                                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                                    r.resolve(json::Value("late"));
                                                });
                                            } else {
                                                // Any other command, such as open_path, is rejected
                                                // with a coded error.
                                                reply.finish(fail(ErrorCode::CODEX_RUNNING, "请先退出"));
                                            }
                                        }},
                      LoopbackOptions{.port = 0, .token = ""}};
    std::thread loop_thread;
    std::thread::id loop_id;

    // The host is started before its loop thread exists, so the port is known when the first test
    // line runs. The promise passes the thread's id back, for checking where commands are handled.
    void SetUp() override {
        ASSERT_TRUE(host.start().has_value());
        std::promise<std::thread::id> id;
        loop_thread = std::thread([&] {
            id.set_value(std::this_thread::get_id());
            host.run();
        });
        loop_id = id.get_future().get();
    }
    // The order matters: quit() makes run() return so the loop thread can be joined, then the late
    // answers finish while the host still stands, and only then does it stop. One test has already
    // stopped the host by now, so quit() and stop() must both bear that.
    void TearDown() override {
        host.quit(0);
        loop_thread.join();
        for (auto& t : answering) t.join();
        host.stop();
    }
    std::pair<std::string, std::string> token_header() const { return {"X-Kavex-Token", host.token()}; }
};

}  // namespace

// Each refused row spoils one thing. A right token is not enough when Origin or Host is foreign,
// and a right Host is not enough without the token.
TEST_F(LoopbackHostTest, RefusesRequestsWithoutTokenOrFromElsewhere) {
    auto port = host.port();
    // The wrong token in the table is also 64 characters long, so it is refused for its content
    // and not its length.
    EXPECT_EQ(host.token().size(), 64u);
    auto own_origin = host.origin();
    // default_host is false in the rows that set or leave out Host themselves, so the helper does
    // not add its own.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        bool default_host;
        unsigned status;
    };
    // The address must be the numeric one: localhost is refused even with the right port. The
    // cookie row puts another cookie first, so the token has to be picked out of a list.
    const std::vector<Case> cases = {
        {"no token", {}, true, 403},
        {"wrong token", {{"X-Kavex-Token", std::string(64, 'a')}}, true, 403},
        {"empty token", {{"X-Kavex-Token", ""}}, true, 403},
        {"wrong cookie", {{"Cookie", "kavex_token=nope"}}, true, 403},
        {"foreign origin", {token_header(), {"Origin", "http://evil.example"}}, true, 403},
        {"other port origin", {token_header(), {"Origin", "http://127.0.0.1:1"}}, true, 403},
        {"null origin", {token_header(), {"Origin", "null"}}, true, 403},
        {"localhost host", {token_header(), {"Host", "localhost:" + std::to_string(port)}}, false, 403},
        {"foreign host", {token_header(), {"Host", "evil.example"}}, false, 403},
        {"no host", {token_header()}, false, 403},
        {"token header", {token_header()}, true, 200},
        {"own origin", {token_header(), {"Origin", own_origin}}, true, 200},
        {"cookie", {{"Cookie", "a=b; kavex_token=" + host.token()}}, true, 200},
    };
    for (const auto& c : cases) {
        auto answer = request(port, http::verb::get, "/", c.headers, {}, c.default_host);
        EXPECT_EQ(answer.status, c.status) << c.what;
        // All refusals read the same, so the answer does not tell which check failed.
        if (c.status == 403) {
            EXPECT_EQ(answer.body, "forbidden") << c.what;
        }
    }
    // The token does not open /ipc from a foreign page either.
    auto ipc = request(port, http::verb::post, "/ipc/get_snapshot", {token_header(), {"Origin", "http://x.example"}}, "{}");
    EXPECT_EQ(ipc.status, 403u);
    // None of the refused calls reached the command handler.
    EXPECT_TRUE(seen.empty());
}

// The redirect takes the token out of the address bar, and the cookie then carries it on later
// requests. HttpOnly keeps page scripts from reading it.
TEST_F(LoopbackHostTest, TradesTheTokenInTheAddressForACookie) {
    auto answer = request(host.port(), http::verb::get, "/?token=" + host.token(), {});
    EXPECT_EQ(answer.status, 303u);
    EXPECT_EQ(answer.location, "/");
    EXPECT_EQ(answer.set_cookie, "kavex_token=" + host.token() + "; Path=/; HttpOnly; SameSite=Strict");
    // A token in the address counts for opening a page, not for sending a command.
    EXPECT_EQ(request(host.port(), http::verb::post, "/ipc/x?token=" + host.token(), {}, "{}").status, 403u);
    // Only to a path of this host: what a browser would read as another host goes to the start page.
    for (std::string target : {"/tools", "//evil.example/x", "/\\evil.example"}) {
        // The third target is a slash and one backslash, which browsers read like two slashes. So
        // /tools keeps its path and the other two end at "/".
        auto moved = request(host.port(), http::verb::get, target + "?token=" + host.token(), {});
        EXPECT_EQ(moved.location, target == "/tools" ? "/tools" : "/") << target;
    }
}

// Uses a bare socket, because the head has to go out alone. A host that waited for the announced
// 1000000 bytes would leave the read below hanging.
TEST_F(LoopbackHostTest, RefusesWithoutTheTokenBeforeReadingABody) {
    // A head that announces a body which never comes: the refusal does not wait for it.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), host.port()));
    std::string head = "POST /ipc/get_snapshot HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
                       "\r\nContent-Length: 1000000\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 403u);
    // The connection has to close: body bytes arriving later would otherwise be read as the next
    // request.
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(seen.empty());
}

TEST_F(LoopbackHostTest, ServesTheEmbeddedAssets) {
    // /tools is not in the fixture. Unknown paths get the start page, so an address the page
    // handles itself can be opened directly.
    auto page = request(host.port(), http::verb::get, "/tools", {token_header()});
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, kHostIndex);
    EXPECT_EQ(page.content_type, "text/html");
    EXPECT_NE(page.csp.find("script-src 'self' 'sha256-a' 'sha256-b' 'sha256-c';"), std::string::npos) << page.csp;
    // The same fallback holds under /assets/: a missing script is answered with the HTML start
    // page.
    auto missing = request(host.port(), http::verb::get, "/assets/none.js", {token_header()});
    EXPECT_EQ(missing.content_type, "text/html");
    // The query is not part of the asset key, so /app.js?v=1 finds /app.js. Only the HTML answer
    // carries a policy.
    auto script = request(host.port(), http::verb::get, "/app.js?v=1", {token_header()});
    EXPECT_EQ(script.body, "run()");
    EXPECT_EQ(script.content_type, "text/javascript");
    EXPECT_TRUE(script.csp.empty());
}

// Follows commands from the HTTP request to the handler and back. The answer is an envelope: ok
// says whether the command succeeded, and value holds the result or the error.
TEST_F(LoopbackHostTest, CarriesCommandsToTheEventLoopAndBack) {
    auto ok = request(host.port(), http::verb::post, "/ipc/get_snapshot", {token_header()}, R"({"force":true})");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.content_type, "application/json");
    EXPECT_EQ(ok.body, R"({"ok":true,"value":{"version":"1.2.7"}})");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "get_snapshot");
    EXPECT_EQ(json::compact_text(seen[0].args), R"({"force":true})");
    // The handler ran on the thread that is inside run(), so it needs no lock against other
    // commands.
    EXPECT_EQ(handler_thread, loop_id);

    auto rejected = request(host.port(), http::verb::post, "/ipc/open_path", {token_header()}, "{}");
    EXPECT_EQ(rejected.body, R"({"ok":false,"value":{"code":"CODEX_RUNNING","message":"请先退出"}})");
    // Answered by the helper thread; the request stays open until then.
    EXPECT_EQ(request(host.port(), http::verb::post, "/ipc/later", {token_header()}, "{}").body,
              R"({"ok":true,"value":"late"})");

    // The shell's own refusals are plain strings and never reach the handler.
    auto facility = request(host.port(), http::verb::post, "/ipc/updater.check", {token_header()}, "{}");
    auto facility_value = json::parse_json_value(facility.body).value();
    // The default is true, so an envelope without ok fails the check too.
    EXPECT_FALSE(facility_value["ok"].as_bool(true));
    EXPECT_TRUE(facility_value["value"].is_string());
    // An array is valid JSON, but arguments must be an object, so it is refused inside an
    // envelope. Broken JSON below gets status 400, and GET gets 405.
    auto not_object = request(host.port(), http::verb::post, "/ipc/get_snapshot", {token_header()}, "[1]");
    EXPECT_TRUE(json::parse_json_value(not_object.body).value()["value"].is_string());
    EXPECT_EQ(request(host.port(), http::verb::post, "/ipc/get_snapshot", {token_header()}, "{oops").status, 400u);
    EXPECT_EQ(request(host.port(), http::verb::get, "/ipc/get_snapshot", {token_header()}).status, 405u);
    // Only get_snapshot, open_path and later were passed on; the four refused calls added nothing.
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(LoopbackHostTest, AnAnswerAfterStopIsDropped) {
    // A command still running when the host stops answers into nothing: no post
    // to the io_context that stop() destroyed, whichever thread answers.
    std::thread page([this] {
        // An exception leaving a thread function would end the whole program.
        try {
            request(host.port(), http::verb::post, "/ipc/held", {token_header()}, "{}");
        } catch (const std::exception&) {
            // The connection closes with the host.
        }
    });
    // Waits until the handler has put the reply away, so the host is stopped with the request
    // surely open.
    held_arrived.get_future().wait();
    host.stop();
    page.join();
    // Answers from a thread that is not the loop's, after the stop. There is nothing to compare:
    // the test passes when neither this nor the emit below crashes or hangs.
    std::thread([r = std::move(held)]() mutable { r.resolve(json::Value("too late")); }).join();
    host.emit("after-stop", json::Value());
}

TEST_F(LoopbackHostTest, StreamsEventsToThePage) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), host.port()));
    std::string head = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
                       "\r\nX-Kavex-Token: " + host.token() + "\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    std::string received;
    // Events sent before the stream is open would not reach it, so wait for the greeting first. A
    // line starting with a colon is a comment in an event stream, and pages ignore it.
    asio::read_until(socket, asio::dynamic_buffer(received), ": connected\n\n");
    EXPECT_NE(received.find("text/event-stream"), std::string::npos);

    host.emit("app-event", json::Object{{"kind", json::Value("auth_changed")}, {"signed_in", json::Value(true)}});
    // The sink is a second way into the same stream as emit().
    host.event_sink()("resource-import-available", json::Value());
    // Reading up to the second event means the first is in the buffer too, as they arrive in
    // order.
    asio::read_until(socket, asio::dynamic_buffer(received), "\"resource-import-available\",\"payload\":null}\n\n");
    EXPECT_NE(received.find("data: {\"event\":\"app-event\",\"payload\":{\"kind\":\"auth_changed\",\"signed_in\":true}}\n\n"),
              std::string::npos)
        << received;
}

TEST(FakeHostTest, RecordsWhatTheProgramDoes) {
    int tray_choices = 0;
    // Captured by reference, so the test can change the answer to a close request halfway through.
    bool hide_on_close = true;
    FakeHost host(HostCallbacks{
        .on_command = placeholder_command_handler(),
        .on_tray_item = [&](const std::string& id) { tray_choices += id == "show" ? 1 : 0; },
        .on_close_requested = [&] { return hide_on_close ? CloseAction::Hide : CloseAction::Close; },
    });

    // The placeholder handler answers with an error object. The clipboard call below gets a plain
    // string, which marks a refusal by the shell itself.
    auto outcome = host.invoke("get_snapshot");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(json::compact_text(outcome.value),
              R"({"code":"INTERNAL","message":"command `get_snapshot` is not yet built"})");
    EXPECT_TRUE(host.invoke("clipboard.write_text").value.is_string());

    host.emit("app-update", json::Object{{"phase", json::Value("idle")}});
    ASSERT_EQ(host.events().size(), 1u);
    EXPECT_EQ(host.events()[0].event, "app-update");

    host.show_window();
    host.focus_window();
    EXPECT_TRUE(host.window_state().focused);
    // The callback decides what closing means: Hide only takes the window away and leaves no quit
    // status, while Close ends the program with status 0.
    host.request_close();
    EXPECT_FALSE(host.window_state().visible);
    EXPECT_FALSE(host.quit_status().has_value());
    hide_on_close = false;
    host.request_close();
    EXPECT_EQ(host.quit_status(), 0);

    host.set_tray_menu(TrayMenu{"Kavex Desktop", {{"show", "打开 Kavex 助手"}, {"quit", "退出"}}});
    ASSERT_TRUE(host.tray_menu().has_value());
    EXPECT_EQ(host.tray_menu()->items[1].text, "退出");
    host.choose_tray_item("show");
    EXPECT_EQ(tray_choices, 1);
}

// A reply gives exactly one outcome: the first answer wins, and one destroyed unanswered rejects
// by itself, so the page is not left waiting.
TEST(ReplyTest, AnswersOnceAndRejectsWhenDropped) {
    std::vector<InvokeOutcome> outcomes;
    {
        Reply reply([&](InvokeOutcome o) { outcomes.push_back(std::move(o)); });
        reply.resolve(json::Value(1));
        reply.resolve(json::Value(2));
        EXPECT_TRUE(reply.answered());
    }
    { Reply dropped([&](InvokeOutcome o) { outcomes.push_back(std::move(o)); }); }
    // One outcome from resolve(1), none from resolve(2), and one from the dropped reply.
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(json::compact_text(outcomes[0].envelope()), R"({"ok":true,"value":1})");
    EXPECT_FALSE(outcomes[1].ok);
    EXPECT_TRUE(outcomes[1].value.is_string());
}
