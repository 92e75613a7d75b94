// The conditional request of the published desktop configuration against a
// scripted loopback platform: every answer the platform can give, and what is
// (and is never) sent.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "api/desktop_config.hpp"
#include "fakes/scripted_server.hpp"

using namespace kavex;
using fakes::Reply;

namespace {

std::string envelope(std::uint64_t version, bool success = true) {
    return R"({"success":)" + std::string(success ? "true" : "false") +
           R"(,"message":"","data":{"product":"kavex-desktop","schema_version":1,"config_version":)" +
           std::to_string(version) +
           R"(,"published_at":"2026-03-01T10:00:00+08:00","config":{"codex":{"default_model":"gpt-5.1",)"
           R"("model_reasoning_effort":"high","service_tier":null,"provider_id":"kavex","provider_name":"Kavex",)"
           R"("windows":{"sandbox":null}},"claude":{"default_model":"claude-opus"},"relay":{"default_line_id":)"
           R"("main","lines":[{"id":"main","display_name":"Main","base_url":"https://Relay.example/"}]}}}})";
}

// The envelope padded with blanks to exactly `size` bytes.
std::string envelope_of_size(std::size_t size) {
    std::string body = envelope(12);
    body.resize(size, ' ');
    return body;
}

class DesktopConfigFetch : public ::testing::Test {
protected:
    DesktopConfigFetch() : guard_(boost::asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
        net_.executor = io_.get_executor();
        net_.system_proxy_allowed = false;
    }
    ~DesktopConfigFetch() override {
        guard_.reset();
        runner_.join();
    }

    api::DesktopConfigClient client(std::uint16_t port, http::Milliseconds total = http::Milliseconds(8000)) {
        auto cfg = api::desktop_config_http_config();
        cfg.total_timeout = total;
        return api::new_desktop_config_client(net_, "http://127.0.0.1:" + std::to_string(port), cfg).value();
    }

    Result<api::DesktopConfigResponse> fetch(const api::DesktopConfigClient& c, std::optional<std::string> etag = {}) {
        return boost::asio::co_spawn(io_, api::fetch_desktop_config(c, std::move(etag), clock_),
                                     boost::asio::use_future)
            .get();
    }

    // "modified <etag> v<version> <first base url>", "not-modified <etag>", or the error's JSON.
    static std::string outcome(const Result<api::DesktopConfigResponse>& r) {
        if (!r) return r.error().to_json_text();
        std::string tag = r->etag ? *r->etag : "-";
        if (!r->modified) return "not-modified " + tag;
        return "modified " + tag + " v" + std::to_string(r->config->config_version) + " " +
               r->config->config.relay.lines.at(0).base_url;
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread runner_;
    http::Network net_;
    ManualClock clock_{make_utc_time(2026, 3, 1, 7, 26, 0)};
};

Reply with(Reply r, std::string name, std::string value) { return std::move(r).with_header(name, value); }

std::string unavailable(const char* message, const char* params) {
    return std::string(R"({"code":"DESKTOP_CONFIG_UNAVAILABLE","message":")") + message + "\"" +
           (params[0] ? std::string(R"(,"params":)") + params : std::string()) + "}";
}
std::string invalid(const char* message) {
    return std::string(R"({"code":"DESKTOP_CONFIG_INVALID","message":")") + message + "\"}";
}

TEST_F(DesktopConfigFetch, EveryAnswerHasItsOutcome) {
    const std::string ok = "modified \"desktop-config-12\" v12 https://relay.example";
    const std::string not_json = invalid("desktop configuration endpoint did not return JSON");
    const std::string too_large = invalid("desktop configuration response exceeds 256 KiB");
    const std::string bad_tag = invalid("desktop configuration ETag does not match its version");
    auto json = [](std::string body) { return Reply::json(200, std::move(body)); };
    auto chunked = [](std::string body) {
        Reply r = Reply::json(200, "");
        r.framing = Reply::Framing::Chunked;
        for (std::size_t at = 0; at < body.size(); at += 50'000) r.body.push_back({body.substr(at, 50'000)});
        return r;
    };
    Reply no_type = Reply::empty(200);
    no_type.body.push_back({envelope(12)});
    Reply dropped = with(json(envelope(12)), "ETag", "\"desktop-config-12\"");
    dropped.drop_after = 40;
    Reply huge_announced = json("{}");
    huge_announced.content_length = "262145";

    struct Row {
        const char* what;
        Reply reply;
        std::string expected;
    };
    std::vector<Row> rows = {
        {"200 strong tag", with(json(envelope(12)), "ETag", "\"desktop-config-12\""), ok},
        {"200 weak tag kept", with(json(envelope(12)), "ETag", "W/\"desktop-config-12\""),
         "modified W/\"desktop-config-12\" v12 https://relay.example"},
        {"200 without tag", json(envelope(12)), "modified - v12 https://relay.example"},
        {"200 tag of another version", with(json(envelope(12)), "ETag", "\"desktop-config-13\""), bad_tag},
        {"200 unquoted tag", with(json(envelope(12)), "ETag", "desktop-config-12"), bad_tag},
        {"200 empty tag", with(json(envelope(12)), "ETag", ""), bad_tag},
        {"200 tag with a byte above 0x7E is absent", with(json(envelope(12)), "ETag", "\"desktop-config-\xff\""),
         "modified - v12 https://relay.example"},
        {"first of two tags", with(with(json(envelope(12)), "ETag", "\"desktop-config-12\""), "ETag", "\"x\""), ok},
        {"media type with parameters",
         with(Reply::text(200, envelope(12), " Application/JSON; charset=utf-8"), "ETag", "\"desktop-config-12\""), ok},
        {"problem+json", Reply::text(200, envelope(12), "application/problem+json"), not_json},
        {"text/json", Reply::text(200, envelope(12), "text/json"), not_json},
        {"no content type", no_type, not_json},
        {"exactly 256 KiB", json(envelope_of_size(262'144)), "modified - v12 https://relay.example"},
        {"announced over 256 KiB", json(envelope_of_size(262'145)), too_large},
        {"announced length lies", huge_announced, too_large},
        {"streamed over 256 KiB", chunked(envelope_of_size(262'145)), too_large},
        {"streamed exactly 256 KiB", chunked(envelope_of_size(262'144)), "modified - v12 https://relay.example"},
        {"body dropped midway", dropped, unavailable("desktop configuration response was interrupted", "")},
        {"body not an envelope", json("{\"success\":true}"),
         invalid("invalid desktop configuration response: missing field `message` at line 1 column 16")},
        {"success false", json(envelope(12, false)), invalid("desktop configuration response was not successful")},
        {"304 with tag", with(Reply::empty(304), "ETag", "W/\"desktop-config-3\""),
         "not-modified W/\"desktop-config-3\""},
        {"304 without tag", Reply::empty(304), "not-modified -"},
        {"404", Reply::empty(404),
         unavailable("NewAPI has not published a desktop configuration", R"({"status":404})")},
        {"404 with Retry-After seconds", with(Reply::empty(404), "Retry-After", "120"),
         unavailable("NewAPI has not published a desktop configuration",
                     R"({"status":404,"retry_after_seconds":120})")},
        {"429 with Retry-After date", with(Reply::empty(429), "Retry-After", "Sun, 01 Mar 2026 07:31:00 GMT"),
         unavailable("desktop configuration requests are temporarily rate limited",
                     R"({"status":429,"retry_after_seconds":300})")},
        {"429 with unreadable Retry-After", with(Reply::empty(429), "Retry-After", "soon"),
         unavailable("desktop configuration requests are temporarily rate limited", R"({"status":429})")},
        {"500", Reply::text(500, "boom"),
         unavailable("desktop configuration endpoint returned an unsuccessful response", R"({"status":500})")},
        {"503 with Retry-After", with(Reply::empty(503), "Retry-After", "7"),
         unavailable("desktop configuration endpoint returned an unsuccessful response",
                     R"({"status":503,"retry_after_seconds":7})")},
        {"204", Reply::empty(204),
         unavailable("desktop configuration endpoint returned an unsuccessful response", R"({"status":204})")},
    };

    fakes::ScriptedServer server;
    auto c = client(server.port());
    for (auto& row : rows) {
        server.enqueue(std::move(row.reply));
        EXPECT_EQ(outcome(fetch(c)), row.expected) << row.what;
    }
}

TEST_F(DesktopConfigFetch, RequestCarriesNoCredentialsAndTheTagUnchanged) {
    fakes::ScriptedServer server;
    fakes::ScriptedServer elsewhere;
    server.enqueue(Reply::redirect(302, elsewhere.url("/api/desktop/config")));
    server.enqueue(Reply::empty(304));
    server.enqueue(Reply::empty(304));
    auto c = client(server.port());

    EXPECT_EQ(outcome(fetch(c)),
              unavailable("desktop configuration endpoint returned an unsuccessful response", R"({"status":302})"));
    EXPECT_EQ(elsewhere.request_count(), 0u);
    fetch(c, "W/\"desktop-config-5\"");
    fetch(c);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& req : reqs) {
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.target, "/api/desktop/config");
        EXPECT_EQ(req.header("accept"), "application/json");
        EXPECT_EQ(req.header("user-agent"), "Kavex-Desktop/1.2.7");
        EXPECT_FALSE(req.has_header("authorization"));
        EXPECT_FALSE(req.has_header("cookie"));
        EXPECT_FALSE(req.has_header("x-api-key"));
    }
    EXPECT_EQ(reqs[1].header("if-none-match"), "W/\"desktop-config-5\"");
    EXPECT_FALSE(reqs[0].has_header("if-none-match"));
    EXPECT_FALSE(reqs[2].has_header("if-none-match"));
}

TEST_F(DesktopConfigFetch, UnreachableOrStalledPlatform) {
    const std::string not_fetched = unavailable("could not fetch desktop configuration", "");
    EXPECT_EQ(outcome(fetch(client(fakes::closed_port()))), not_fetched);

    fakes::ScriptedServer server;
    auto c = client(server.port(), http::Milliseconds(400));
    server.enqueue(Reply::hanging());
    EXPECT_EQ(outcome(fetch(c)), not_fetched);

    Reply slow_body = Reply::json(200, "");
    slow_body.body = {{"{\"success\":"}, {"true}", fakes::Ms(3000)}};
    server.enqueue(std::move(slow_body));
    EXPECT_EQ(outcome(fetch(c)), unavailable("desktop configuration response was interrupted", ""));
}

}  // namespace
