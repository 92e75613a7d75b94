// The standalone fake platform program: it announces its origins, serves the
// account API and the relay line to the real client, and ends when its input
// closes.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/process.hpp>

#include <thread>

#include "api/account.hpp"
#include "api/relay.hpp"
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
