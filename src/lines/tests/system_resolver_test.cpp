// The system resolver behind the network's host overrides, as the line
// measurements reach it: the overrides answer first, the system's answer and
// its failures come back as they are, and a wait given up ends at once while
// the resolution's own thread finishes on its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "lines/async_tools.hpp"
#include "lines/connection.hpp"

namespace kavex::lines {
namespace {

using Addresses = std::expected<std::vector<std::string>, std::string>;

TEST(SystemResolver, OverridesFirstThenTheSystemsAnswerOrItsFailure) {
    async::Runtime runtime(2, 1);
    http::Network network{runtime.executor()};
    network.host_overrides.push_back({"line.example", 443, {"192.0.2.7", "2001:db8::7"}});
    const Resolver resolve = default_resolver(network);

    auto overridden = runtime.block_on(resolve("line.example", 443));
    ASSERT_TRUE(overridden) << overridden.error();
    EXPECT_EQ(*overridden, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));

    // Another port of the same name is not overridden: the system answers.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto system = runtime.block_on(resolve(host, 8443));
        ASSERT_TRUE(system) << system.error();
        EXPECT_NE(std::find(system->begin(), system->end(), "127.0.0.1"), system->end());
        for (const auto& a : *system) EXPECT_FALSE(a.empty());
    }

    // A name too long to be one (refused before any query leaves the
    // machine): the system's own failure, not an abandoned wait.
    auto missing = runtime.block_on(resolve(std::string(300, 'a'), 443));
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
    EXPECT_NE(missing.error(), "resolution abandoned");
}

// Raced against a deadline that has passed, the wait ends at once; the
// runtime then ends at once too, before the resolution may have, and its
// thread finds nobody to answer (the sanitizers judge what it touches).
TEST(SystemResolver, AWaitGivenUpEndsAtOnceAndLeavesTheResolutionToItself) {
    for (int round = 0; round < 20; ++round) {
        async::Runtime runtime(2, 1);
        const Resolver resolve = default_resolver(http::Network{runtime.executor()});
        Timekeeper& time = real_timekeeper();
        auto raced = runtime.block_on([](const Resolver& resolve, Timekeeper& time) -> async::Task<bool> {
            auto given_up = co_await before(time, time.now(), resolve("localhost", 443));
            co_return given_up.has_value();
        }(resolve, time));
        (void)raced;  // the resolution may win the race: either way nothing is left behind
    }
}

}  // namespace
}  // namespace kavex::lines
