// The standalone fake platform program: it announces its origins, serves the
// account API and the relay line to the real client, and ends when its input
// closes; asked to, it serves a given model list and keys limited to some models.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/process.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/account.hpp"
#include "api/relay.hpp"
#include "api/user_keys.hpp"
#include "core/json/reader.hpp"
#include "support/build_tree.hpp"

namespace bp = boost::process;
using namespace kavex;

namespace {

// The program started with some arguments, and a client of the origins it
// announced; ending it closes its input and checks that it stopped cleanly.
struct ServedPlatform {
    bp::ipstream out;
    bp::opstream in;
    bp::child server;
    json::Value ready;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread runner{[this] { io.run(); }};
    std::optional<api::ApiClient> client;

    explicit ServedPlatform(std::vector<std::string> args) {
        args.push_back("--stop-on-stdin-eof");
        server = bp::child(kavex::test::built(KAVEX_FAKE_PLATFORM_SERVER), bp::args(args), bp::std_out > out,
                           bp::std_in < in);
        std::string line;
        if (!std::getline(out, line)) return;
        ready = json::parse_json_value(line).value();
        http::Network network;
        network.executor = io.get_executor();
        network.system_proxy_allowed = false;
        client = api::new_api_client(network, ready["platform"].as_str(), ready["relay"].as_str()).value();
    }
    template <class T>
    auto run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(io, std::move(work), boost::asio::use_future).get();
    }
    ~ServedPlatform() {
        guard.reset();
        runner.join();
        in.close();
        in.pipe().close();
        server.wait();
        EXPECT_EQ(server.exit_code(), 0);
    }
};

}  // namespace

TEST(FakePlatformServer, ServesTheClient) {
    ServedPlatform p({"--token", "tok-program-1"});
    ASSERT_TRUE(p.client);
    auto quota = p.run(api::fetch_quota(*p.client, SecretString("tok-program-1")));
    ASSERT_TRUE(quota) << quota.error().to_json_text();
    EXPECT_GT(quota->quota, 0);
    auto models = p.run(api::fetch_relay_model_list(*p.client, SecretString(p.ready["relay_key"].as_str())));
    ASSERT_TRUE(models) << models.error().to_json_text();
    EXPECT_FALSE(models->empty());
}

TEST(FakePlatformServer, ServesTheGivenModelsAndLimitedKeys) {
    ServedPlatform p({"--token", "tok-program-2", "--relay-models", "claude-sonnet-4-5,,gpt-5.1", "--limited-key",
                      "Only GPT=gpt-5.1"});
    ASSERT_TRUE(p.client);
    auto keys = p.run(api::list_user_keys_page(*p.client, SecretString("tok-program-2"), 1, 100));
    ASSERT_TRUE(keys) << keys.error().to_json_text();
    ASSERT_EQ(keys->items.size(), 2u);
    const api::UserKey& limited = keys->items[1];
    EXPECT_EQ(limited.name, "Only GPT");
    EXPECT_TRUE(limited.model_limits_enabled);
    EXPECT_EQ(limited.model_limits, "gpt-5.1");
    EXPECT_FALSE(keys->items[0].model_limits_enabled);

    // The limited key's secret is accepted by the line, which lists the given models.
    auto secret = p.run(api::reveal_user_key_request(*p.client, SecretString("tok-program-2"), limited.id));
    ASSERT_TRUE(secret) << secret.error().to_json_text();
    auto models = p.run(api::fetch_relay_model_list(*p.client, std::move(*secret)));
    ASSERT_TRUE(models) << models.error().to_json_text();
    EXPECT_EQ(*models, (std::vector<std::string>{"claude-sonnet-4-5", "gpt-5.1"}));
}
