#pragma once
// Runs blocking file or child-process work of the agents' operations on the
// blocking pool the caller gives, or on the calling task when there is none
// (tests).

#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

#include "core/async/runtime.hpp"

namespace kavex::agents {

// The trip is made in its own statement: g++ 12 destroys a temporary of a
// co_await expression twice.
template <class F>
async::Task<std::invoke_result_t<F>> on_blocking(boost::asio::thread_pool* pool, F f) {
    if (!pool) co_return f();
    auto trip = async::run_blocking(*pool, std::move(f));
    co_return co_await std::move(trip);
}

}  // namespace kavex::agents
