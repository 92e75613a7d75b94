#include "agents/blocking.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/async/runtime.hpp"

using namespace kavex;
using namespace kavex::agents;

// Work handed to the pool runs there, its value or its exception comes back
// to the caller, and what the work owns is released exactly once; without a
// pool it runs on the calling task.
TEST(OnBlocking, RunsOnThePoolAndBringsBackTheValueOrTheFailure) {
    async::Runtime rt(2, 2);
    auto owner = std::make_shared<std::string>(64, 'k');
    auto work = [](boost::asio::thread_pool* pool, std::shared_ptr<std::string> held) -> async::Task<std::size_t> {
        const auto caller = std::this_thread::get_id();
        auto step = [held = std::move(held), caller] {
            return std::this_thread::get_id() == caller ? std::size_t{0} : held->size();
        };
        std::size_t n = co_await on_blocking(pool, std::move(step));
        bool ran = false;
        auto touch = [&ran, text = std::string(50, 'y')] { ran = !text.empty(); };
        co_await on_blocking(pool, std::move(touch));
        co_return ran ? n : 0;
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rt.block_on(work(&rt.blocking_pool(), owner)), 64u);
    EXPECT_EQ(owner.use_count(), 1);

    auto inline_value = [](boost::asio::thread_pool* pool) -> async::Task<int> {
        co_return co_await on_blocking(pool, [] { return 41 + 1; });
    };
    EXPECT_EQ(rt.block_on(inline_value(nullptr)), 42);
    EXPECT_EQ(rt.block_on(inline_value(&rt.blocking_pool())), 42);

    auto failing = [](boost::asio::thread_pool* pool) -> async::Task<int> {
        co_return co_await on_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
    };
    EXPECT_THROW(rt.block_on(failing(&rt.blocking_pool())), std::runtime_error);
    auto failing_void = [](boost::asio::thread_pool* pool) -> async::Task<void> {
        co_await on_blocking(pool, [] { throw std::runtime_error("boom"); });
    };
    EXPECT_THROW(rt.block_on(failing_void(&rt.blocking_pool())), std::runtime_error);
}
