#pragma once
// Runs blocking file or child-process work of the agents' operations on the
// blocking pool the caller gives, or on the calling task when there is none
// (tests).

#include <boost/asio/thread_pool.hpp>

#include "core/async/runtime.hpp"

namespace kavex::agents {

template <class F>
async::Task<std::invoke_result_t<F>> on_blocking(boost::asio::thread_pool* pool, F f) {
    if (!pool) co_return f();
    auto task = async::run_blocking(*pool, std::move(f));
    co_return co_await std::move(task);
}

}  // namespace kavex::agents
