/*
 * Drives the command dispatcher end to end with small bodies registered per test, and compares the
 * exact JSON text the page would receive. A test fills a CommandBodies, moves it into a Dispatcher
 * together with the fixture's runtime and app handle, then sends requests through handler(),
 * dispatch() or a fake host. The dispatcher checks the command name first, then the arguments,
 * then whether a body exists, and the expected texts pin that order. Task bodies answer from
 * runtime threads, so the helpers block on a future, while inline bodies answer within the call.
 * Whatever a body captures by reference is declared before the dispatcher, so it outlives it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/shell_commands.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "shell/app_handle.hpp"
#include "shell/fake_host.hpp"
#include "shell/resource_links.hpp"

using namespace kavex;
using namespace kavex::commands;

namespace {

// A result with one text, one path and a map of doubles, so that a single answer shows escaping,
// path conversion and number formatting.
struct Report {
    std::string name;
    std::filesystem::path file;
    std::map<std::string, double> scores;
    // The order of the fields here is the order of the keys in the answer: name, file, scores.
    static auto json_record() {
        return json::record<Report>("Report", json::lenient, json::field("name", &Report::name),
                                    json::field("file", &Report::file), json::field("scores", &Report::scores));
    }
};

// The page's view of one answer: "ok <json>" or "rejected <json>".
std::string seen(const shell::InvokeOutcome& o) {
    // A rejection that is a bare text keeps its JSON quotes here, which tells it apart from an
    // error object in the expected strings.
    return std::string(o.ok ? "ok " : "rejected ") + json::compact_text(o.result());
}

class DispatcherTest : public ::testing::Test {
protected:
    // Calls through the host's handler, as the window does, and waits for the answer.
    std::string call(Dispatcher& d, std::string name, std::string_view args = "{}") {
        // The reply refers to this promise on the stack, so the function must not return before
        // the answer is set; waiting on the future ensures that.
        std::promise<shell::InvokeOutcome> answer;
        auto future = answer.get_future();
        d.handler()(shell::InvokeRequest{std::move(name), json::parse_json_value(args).value()},
                    shell::Reply([&answer](shell::InvokeOutcome o) { answer.set_value(std::move(o)); }));
        return seen(future.get());
    }

    // The side-by-side test blocks two task bodies at the same moment, so the runtime needs at
    // least two threads that run tasks.
    async::Runtime runtime{2, 2};
    shell::AppHandle app;
};

TEST_F(DispatcherTest, NamesAndArgumentsAreCheckedBeforeAnyBodyRuns) {
    // Atomic because the mint_key body counts on a runtime thread and the dismiss_resource_link
    // body on the calling thread.
    std::atomic<int> bodies_run = 0;
    CommandBodies bodies;
    ASSERT_TRUE(bodies.add_task_result("mint_key", [&](const CommandCall&) -> async::Task<Status> {
        ++bodies_run;
        co_return Status{};
    }));
    ASSERT_TRUE(bodies.add_inline_result("dismiss_resource_link", [&](const CommandCall&) -> Status {
        ++bodies_run;
        return {};
    }));
    // The bodies are moved in, so every registration has to come before this line.
    Dispatcher d(runtime, register_managed_states(nullptr, &app), std::move(bodies));

    struct Row {
        const char* name;
        const char* args;
        const char* answer;
    };
    // Some rows name commands that have no body here, such as toggle_local_mcp and open_url; they
    // still get the argument error, because arguments are read before a body is looked up. Names
    // are compared exactly: "get_snapshot " with its trailing space is unknown, and the space
    // shows up doubled in the message.
    const Row rows[] = {
        {"Login", "{}", R"(rejected "Command Login not found")"},
        {"get_snapshot ", "{}", R"(rejected "Command get_snapshot  not found")"},
        {"mint_key", "{}",
         R"(rejected "invalid args `deviceLabel` for command `mint_key`: command mint_key missing required key deviceLabel")"},
        {"mint_key", R"({"deviceLabel":7})",
         R"(rejected "invalid args `deviceLabel` for command `mint_key`: invalid type: integer `7`, expected a string")"},
        {"list_user_keys", R"({"page":1.5})",
         R"(rejected "invalid args `page` for command `list_user_keys`: invalid type: floating point `1.5`, expected i32")"},
        {"toggle_local_mcp", R"({"id":"a","source":"codex","enabled":"true"})",
         R"(rejected "invalid args `enabled` for command `toggle_local_mcp`: invalid type: string \"true\", expected a boolean")"},
        {"dismiss_resource_link", R"({"id":-1})",
         R"(rejected "invalid args `id` for command `dismiss_resource_link`: invalid value: integer `-1`, expected u64")"},
        {"open_url", R"({"url":null})",
         R"(rejected "invalid args `url` for command `open_url`: invalid type: null, expected a string")"},
    };
    for (const auto& r : rows) EXPECT_EQ(call(d, r.name, r.args), r.answer) << r.name << " " << r.args;
    // mint_key and dismiss_resource_link both have bodies and both were called with bad arguments
    // above, so a zero here shows that the check comes first.
    EXPECT_EQ(bodies_run, 0);

    // Extra keys and a key named like an injected state are ignored.
    EXPECT_EQ(call(d, "mint_key", R"({"deviceLabel":"pc","core":1,"extra":[]})"), "ok null");
    EXPECT_EQ(call(d, "dismiss_resource_link", R"({"id":3})"), "ok null");
    // One run for each of the two accepted calls, one as a task and one inline.
    EXPECT_EQ(bodies_run, 2);
}

TEST_F(DispatcherTest, CommandsWithoutABodyAnswerNotYetBuilt) {
    // With no bodies at all, a known name is rejected with an error object carrying a code, unlike
    // an unknown name, which gets a bare text.
    Dispatcher d(runtime, register_managed_states(nullptr, &app), CommandBodies{});
    EXPECT_EQ(call(d, "get_snapshot"),
              R"(rejected {"code":"INTERNAL","message":"command `get_snapshot` is not yet built"})");
    EXPECT_EQ(call(d, "pending_resource_link"),
              R"(rejected {"code":"INTERNAL","message":"command `pending_resource_link` is not yet built"})");
    // The arguments are still read first.
    EXPECT_EQ(call(d, "revoke_key"),
              R"(rejected "invalid args `keyId` for command `revoke_key`: command revoke_key missing required key keyId")");
}

TEST_F(DispatcherTest, ResultsAndRejectionsOfBodies) {
    CommandBodies bodies;
    bodies.add_task_result("fetch_account", [](const CommandCall&) -> async::Task<Result<Report>> {
        // The map sorts its keys by byte, so "B" comes before "a" in the answer. 15.0 keeps its
        // ".0" and 1e16 is written with an exponent, while the Chinese text passes unescaped.
        co_return Report{"已连接 \"a\\b\"\n", "/tmp/r.json", {{"b", 0.6}, {"B", 15.0}, {"a", 1e16}}};
    });
    bodies.add_task_result("fetch_models", [](const CommandCall&) -> async::Task<Result<Report>> {
        // The byte 0xff cannot occur in UTF-8, so this body succeeds but its result cannot be
        // written as JSON; the caller then gets a rejection with a bare text.
        co_return Report{"x", std::filesystem::path(std::string("/tmp/bad\xff")), {}};
    });
    bodies.add_task_result("list_keys", [](const CommandCall&) -> async::Task<Result<Report>> {
        // The parameter arrives under "params" as a number. The error of get_announcements below
        // has none, and its answer has no "params" key.
        co_return fail(KavexError(ErrorCode::RATE_LIMITED, "请稍后重试").with_param_u64("retry_after_seconds", 30));
    });
    bodies.add_task_result("get_announcements", [](const CommandCall&) -> async::Task<Status> {
        co_return fail(ErrorCode::IO, "读取失败");
    });
    bodies.add_task_result("logout", [](const CommandCall&) -> async::Task<Status> { co_return Status{}; });
    bodies.add_task_result("fetch_account_analytics", [](const CommandCall& call) -> async::Task<Result<std::int64_t>> {
        // The argument is read as an i32 and widened for the result, so -480 goes in and comes
        // back as -480.
        co_return static_cast<std::int64_t>(call.args.i32("timezoneOffsetMinutes"));
    });
    bodies.add_task("adopt_key", [](const CommandCall&) -> async::Task<shell::InvokeOutcome> {
        throw std::runtime_error("boom");
        // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call that creates the task instead of surfacing when the task runs.
        co_return shell::InvokeOutcome{};
    });
    Dispatcher d(runtime, register_managed_states(nullptr, &app), std::move(bodies));

    EXPECT_EQ(call(d, "fetch_account"),
              R"(ok {"name":"已连接 \"a\\b\"\n","file":"/tmp/r.json","scores":{"B":15.0,"a":1e16,"b":0.6}})");
    EXPECT_EQ(call(d, "fetch_models"), R"(rejected "JSON error: path contains invalid UTF-8 characters")");
    EXPECT_EQ(call(d, "list_keys"),
              R"(rejected {"code":"RATE_LIMITED","message":"请稍后重试","params":{"retry_after_seconds":30}})");
    EXPECT_EQ(call(d, "get_announcements"), R"(rejected {"code":"IO","message":"读取失败"})");
    EXPECT_EQ(call(d, "logout"), "ok null");
    EXPECT_EQ(call(d, "fetch_account_analytics", R"({"period":"7d","timezoneOffsetMinutes":-480})"), "ok -480");
    EXPECT_EQ(call(d, "adopt_key", R"({"key":"k"})"),
              R"(rejected {"code":"INTERNAL","message":"command `adopt_key` failed: boom"})");
}

TEST_F(DispatcherTest, InlineCommandsRunInTheCallAndTasksOnTheRuntime) {
    // A plain variable is enough: the inline body writes it on the same thread that reads it
    // below.
    std::thread::id inline_thread;
    // Written by the two task calls, each on its own runtime thread.
    std::atomic<std::thread::id> task_thread;
    std::latch both_started(2);
    CommandBodies bodies;
    ASSERT_FALSE(bodies.add_task("pending_resource_link", [](const CommandCall&) -> async::Task<shell::InvokeOutcome> {
        co_return shell::InvokeOutcome{};
    }));  // an inline command takes no task body
    // The reverse mismatch: open_url does not take an inline body. The next line shows that a name
    // outside the known commands is refused as well.
    ASSERT_FALSE(bodies.add_inline("open_url", [](const CommandCall&) { return shell::InvokeOutcome{}; }));
    ASSERT_FALSE(bodies.add_inline("no_such_command", [](const CommandCall&) { return shell::InvokeOutcome{}; }));
    bodies.add_inline_result("get_app_update_status", [&](const CommandCall&) -> Status {
        inline_thread = std::this_thread::get_id();
        return {};
    });
    bodies.add_task_result("get_line_probe", [&](const CommandCall& call) -> async::Task<Result<std::string>> {
        task_thread.store(std::this_thread::get_id());
        // Two calls at once run side by side: each waits for the other to start.
        both_started.count_down();
        // This blocks the thread rather than suspending the coroutine, so if the calls ran one
        // after the other the first would wait forever and the test would hang.
        both_started.wait();
        co_return call.args.string("runId");
    });
    Dispatcher d(runtime, register_managed_states(nullptr, &app), std::move(bodies));

    // An inline command has answered when dispatch returns.
    std::optional<shell::InvokeOutcome> inline_answer;
    shell::InvokeRequest status_request{"get_app_update_status", json::Value::object()};
    shell::Reply status_reply([&](shell::InvokeOutcome o) { inline_answer = std::move(o); });
    EXPECT_TRUE(d.dispatch(status_request, status_reply));
    // Read without any waiting, which only works because the reply has run before dispatch
    // returned.
    ASSERT_TRUE(inline_answer.has_value());
    EXPECT_EQ(seen(*inline_answer), "ok null");
    EXPECT_EQ(inline_thread, std::this_thread::get_id());

    // Declared outside the loop because the replies set them from runtime threads after the loop
    // pass that made them has ended.
    std::promise<std::string> first, second;
    for (auto* p : {&first, &second}) {
        std::string id = p == &first ? "r1" : "r2";
        // This request ends with its loop pass. The first call cannot get past the latch until the
        // second is dispatched, so it reads runId after its request object is gone; the call must
        // hold its own arguments.
        shell::InvokeRequest request{"get_line_probe", json::parse_json_value(R"({"runId":")" + id + "\"}").value()};
        shell::Reply reply([p](shell::InvokeOutcome o) { p->set_value(seen(o)); });
        EXPECT_TRUE(d.dispatch(request, reply));
    }
    EXPECT_EQ(first.get_future().get(), R"(ok "r1")");
    EXPECT_EQ(second.get_future().get(), R"(ok "r2")");
    // Holds the thread of whichever call stored last. Both answers have been received by now, so
    // both stores are done.
    EXPECT_NE(task_thread.load(), std::this_thread::get_id());

    shell::InvokeRequest unknown{"nope", json::Value::object()};
    shell::Reply untouched([](shell::InvokeOutcome) {});
    // For an unknown name dispatch returns false and leaves the reply open for its caller, whereas
    // a call through handler() is answered with the "not found" text.
    EXPECT_FALSE(d.dispatch(unknown, untouched));
    EXPECT_FALSE(untouched.answered());
}

TEST_F(DispatcherTest, ShellCommandsThroughTheFakeHost) {
    std::vector<std::string> opened;
    std::vector<std::string> notices;
    // The facilities stand in for the desktop: they record what would be opened or shown, so the
    // test starts no browser and shows no notification.
    app.facilities.open = [&](const std::string& target) -> Status {
        opened.push_back(target);
        return {};
    };
    // Captured by reference, so clearing it later makes the same facility fail on the next call.
    bool notifications_work = true;
    app.facilities.notify = [&](std::string_view title, std::string_view body) -> Status {
        if (!notifications_work) return fail(ErrorCode::INTERNAL, "org.freedesktop.Notifications was not provided");
        notices.push_back(std::string(title) + "|" + std::string(body));
        return {};
    };
    Dispatcher d(runtime, register_managed_states(nullptr, &app), built_command_bodies());
    // The host needs the dispatcher's handler and the dispatcher needs the app handle, so the
    // handle is given by address first and its host is filled in last.
    shell::FakeHost host(shell::HostCallbacks{.on_command = d.handler()});
    app.host = &host;

    EXPECT_EQ(seen(host.invoke("open_url", json::parse_json_value(R"({"url":"HTTPS://Example.COM/a b"})").value())),
              "ok null");
    EXPECT_EQ(seen(host.invoke("open_url", json::parse_json_value(R"({"url":"file:///etc/passwd"})").value())),
              R"(rejected {"code":"INTERNAL","message":"只能打开 http、https 或 mailto 地址。"})");
    // The working directory serves as a path that exists on any machine.
    auto here = std::filesystem::current_path().string();
    EXPECT_EQ(seen(host.invoke("open_path", json::Value(json::Object{{"path", json::Value(here)}}))), "ok null");
    // Just two entries: the file: address was rejected before it reached the open facility.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a%20b", here}));

    EXPECT_EQ(seen(host.invoke("test_notification")), "ok null");
    EXPECT_EQ(notices, std::vector<std::string>{"Kavex 助手|通知功能正常"});
    notifications_work = false;
    EXPECT_EQ(seen(host.invoke("test_notification")),
              R"(rejected {"code":"INTERNAL","message":"org.freedesktop.Notifications was not provided"})");
}

}  // namespace

TEST_F(DispatcherTest, TheFrontEndTakesResourceLinksOneByOneInArrivalOrder) {
    Dispatcher d(runtime, register_managed_states(nullptr, &app), built_command_bodies());
    EXPECT_EQ(call(d, "pending_resource_link"), "ok null");
    // Links come in through the shared state, not through a command, and are numbered from 1 in
    // order of arrival.
    ASSERT_TRUE(d.states().state->accept("kavexdesktop://v1/import?a=1"));
    ASSERT_TRUE(d.states().state->accept("kavexdesktop://v1/import?b=2"));
    // Reading does not remove the link; it is offered again until it is dismissed by its id.
    EXPECT_EQ(call(d, "pending_resource_link"), R"(ok {"id":1,"url":"kavexdesktop://v1/import?a=1"})");
    EXPECT_EQ(call(d, "dismiss_resource_link", R"({"id":2})"), "ok null");  // not the oldest: kept
    EXPECT_EQ(call(d, "pending_resource_link"), R"(ok {"id":1,"url":"kavexdesktop://v1/import?a=1"})");
    EXPECT_EQ(call(d, "dismiss_resource_link", R"({"id":1})"), "ok null");
    // Link 2 is still there, so the early dismissal of id 2 had no effect even though it was
    // answered with "ok null".
    EXPECT_EQ(call(d, "pending_resource_link"), R"(ok {"id":2,"url":"kavexdesktop://v1/import?b=2"})");
}
