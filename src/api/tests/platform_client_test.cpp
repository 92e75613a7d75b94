/*
 * Checks the rules for issuer URLs, the desktop config address built from an issuer, and the
 * client that fetches that address. The first two tests are plain calls on strings. The last one
 * runs a real exchange against loopback servers: a second thread drives the io_context while the
 * test thread waits in fetch_sync.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "api/build_settings.hpp"
#include "api/desktop_config.hpp"
#include "api/platform_client.hpp"
#include "fakes/scripted_server.hpp"

using namespace kavex;

namespace {

// Built from the build setting, so the expected text follows whatever domain is configured.
std::string refused_message() {
    return std::string(api::build::refused_issuer_domain) + " is denied on anonymous surfaces by the backend";
}

TEST(PlatformClient, IssuerRules) {
    const std::string refused(api::build::refused_issuer_domain);
    struct Row {
        std::string url;
        const char* error;  // nullptr: accepted
    };
    const Row rows[] = {
        {"https://platform.example", nullptr},
        {"https://platform.example/", nullptr},
        {"https://platform.example:8443", nullptr},
        {"http://LOCALHOST:8080", nullptr},
        {"http://127.0.0.1:9999/", nullptr},
        {"http://[::1]:1", nullptr},
        {"http://[0:0:0:0:0:0:0:1]:80", nullptr},
        {"http://platform.example", "issuer must be https"},
        {"http://127.0.0.2", "issuer must be https"},
        {"ftp://platform.example", "issuer must be https"},
        {"https://platform.example//", "issuer must be a host root with no path"},
        {"https://platform.example/api", "issuer must be a host root with no path"},
        {"https://platform.example/?", "issuer must not carry query, fragment, or userinfo"},
        {"https://platform.example#", "issuer must not carry query, fragment, or userinfo"},
        {"https://user@platform.example", "issuer must not carry query, fragment, or userinfo"},
        {"https://" + refused, "refused"},
        {"https://WWW." + refused + "/", "refused"},
        {"https://not" + refused, nullptr},
        {"platform.example", "relative URL without a base"},
        {"https://platform.example:99999", "invalid port number"},
    };
    for (const auto& row : rows) {
        auto got = api::validate_issuer_url(row.url);
        if (!row.error) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on an accepted URL.
            EXPECT_TRUE(got) << row.url << ": " << got.error().message();
            continue;
        }
        ASSERT_FALSE(got) << row.url;
        EXPECT_EQ(got.error().code(), ErrorCode::ISSUER_REJECTED);
        // "refused" is a marker in the table, swapped here for the full message; other rows hold
        // the exact text.
        EXPECT_EQ(got.error().message(), std::string(row.error) == "refused" ? refused_message() : row.error)
            << row.url;
        EXPECT_TRUE(got.error().params().empty());
    }
}

TEST(PlatformClient, DesktopConfigUrl) {
    // The result is normalised: the host is lower-cased and the default port 443 is dropped. The
    // next case keeps 8080, which is not the default for http.
    EXPECT_EQ(api::desktop_config_url("https://Platform.Example:443/").value(),
              "https://platform.example/api/desktop/config");
    EXPECT_EQ(api::desktop_config_url("http://127.0.0.1:8080").value(), "http://127.0.0.1:8080/api/desktop/config");
    // Only a password is given, with an empty user name. That is enough to be refused, and with a
    // different message from the userinfo one in IssuerRules.
    auto password = api::desktop_config_url("https://:secret@platform.example");
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error().message(), "backend URL contains credentials");
    auto path = api::desktop_config_url("https://platform.example/x");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "issuer must be a host root with no path");

    auto unavailable = api::desktop_config_unavailable_error("m");
    EXPECT_EQ(unavailable.code(), ErrorCode::DESKTOP_CONFIG_UNAVAILABLE);
    EXPECT_EQ(api::desktop_config_invalid_error("m").code(), ErrorCode::DESKTOP_CONFIG_INVALID);
}

TEST(PlatformClient, DesktopConfigClientTalksAsSpecified) {
    fakes::ScriptedServer server;
    fakes::ScriptedServer elsewhere;
    server.enqueue(fakes::Reply::redirect(302, elsewhere.url("/api/desktop/config")));
    boost::asio::io_context io;
    // Without the guard, run() would return at once for lack of work and the runner thread would
    // end before the fetch.
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    http::Network net;
    net.executor = io.get_executor();
    net.system_proxy_allowed = false;
    // The issuer is passed with a trailing slash, and the endpoint must still come out with a
    // single one before "api".
    auto client = api::new_desktop_config_client(net, server.origin() + "/");
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->endpoint_url, server.url("/api/desktop/config"));
    const auto& cfg = client->transport.config();
    EXPECT_EQ(cfg.connect_timeout, std::chrono::seconds(5));
    EXPECT_EQ(cfg.total_timeout, std::chrono::seconds(8));
    EXPECT_TRUE(cfg.http1_only);

    auto got = client->transport.fetch_sync(http::Request::get(client->endpoint_url));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status(), 302);  // handed back, never followed
    EXPECT_EQ(elsewhere.request_count(), 0u);
    auto req = server.requests().at(0);
    EXPECT_EQ(req.header("user-agent"), "Kavex-Desktop/1.2.7");
    EXPECT_FALSE(req.has_header("authorization"));
    EXPECT_FALSE(req.has_header("cookie"));

    // A bad issuer fails when the client is made, so there is no client that could send a request
    // to it.
    auto refused = api::new_desktop_config_client(net, "http://platform.example");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::ISSUER_REJECTED);

    // The guard has to go before the join: while it is held, run() does not return and join()
    // would wait forever.
    guard.reset();
    runner.join();
}

}  // namespace
