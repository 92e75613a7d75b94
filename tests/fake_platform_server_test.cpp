// The standalone fake platform program: it announces its origins, serves the
// account API and the relay line to the real client, and ends when its input
// closes; asked to, it serves a given model list and keys limited to some models.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/process.hpp>

#include <thread>

#include "api/account.hpp"
#include "api/relay.hpp"
#include "api/user_keys.hpp"
#include "core/json/reader.hpp"

namespace bp = boost::process;
using namespace kavex;

TEST(FakePlatformServer, ServesTheClient) {
    bp::ipstream out;
    bp::opstream in;
    bp::child server(KAVEX_FAKE_PLATFORM_SERVER, "--token", "tok-program-1", "--stop-on-stdin-eof",
                     bp::std_out > out, bp::std_in < in);
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    auto ready = json::parse_json_value(line).value();

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    http::Network network;
    network.executor = io.get_executor();
    network.system_proxy_allowed = false;
    auto client = api::new_api_client(network, ready["platform"].as_str(), ready["relay"].as_str()).value();

    auto quota = boost::asio::co_spawn(io, api::fetch_quota(client, SecretString("tok-program-1")), boost::asio::use_future).get();
    ASSERT_TRUE(quota) << quota.error().to_json_text();
    EXPECT_GT(quota->quota, 0);
    auto models = boost::asio::co_spawn(io, api::fetch_relay_model_list(client, SecretString(ready["relay_key"].as_str())),
                                        boost::asio::use_future)
                      .get();
    ASSERT_TRUE(models) << models.error().to_json_text();
    EXPECT_FALSE(models->empty());

    guard.reset();
    runner.join();
    in.close();
    in.pipe().close();
    server.wait();
    EXPECT_EQ(server.exit_code(), 0);
}

TEST(FakePlatformServer, ServesTheGivenModelsAndLimitedKeys) {
    bp::ipstream out;
    bp::opstream in;
    bp::child server(KAVEX_FAKE_PLATFORM_SERVER, "--token", "tok-program-2", "--relay-models",
                     "claude-sonnet-4-5,,gpt-5.1", "--limited-key", "Only GPT=gpt-5.1", "--stop-on-stdin-eof",
                     bp::std_out > out, bp::std_in < in);
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    auto ready = json::parse_json_value(line).value();

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    http::Network network;
    network.executor = io.get_executor();
    network.system_proxy_allowed = false;
    auto client = api::new_api_client(network, ready["platform"].as_str(), ready["relay"].as_str()).value();

    auto keys = boost::asio::co_spawn(io, api::list_user_keys_page(client, SecretString("tok-program-2"), 1, 100),
                                      boost::asio::use_future)
                    .get();
    ASSERT_TRUE(keys) << keys.error().to_json_text();
    ASSERT_EQ(keys->items.size(), 2u);
    const api::UserKey& limited = keys->items[1];
    EXPECT_EQ(limited.name, "Only GPT");
    EXPECT_TRUE(limited.model_limits_enabled);
    EXPECT_EQ(limited.model_limits, "gpt-5.1");
    EXPECT_FALSE(keys->items[0].model_limits_enabled);

    // The limited key's secret is accepted by the line, which lists the given models.
    auto secret = boost::asio::co_spawn(io, api::reveal_user_key_request(client, SecretString("tok-program-2"), limited.id),
                                        boost::asio::use_future)
                      .get();
    ASSERT_TRUE(secret) << secret.error().to_json_text();
    auto models = boost::asio::co_spawn(io, api::fetch_relay_model_list(client, std::move(*secret)), boost::asio::use_future).get();
    ASSERT_TRUE(models) << models.error().to_json_text();
    EXPECT_EQ(*models, (std::vector<std::string>{"claude-sonnet-4-5", "gpt-5.1"}));

    guard.reset();
    runner.join();
    in.close();
    in.pipe().close();
    server.wait();
    EXPECT_EQ(server.exit_code(), 0);
}
