#pragma once
// Runs blocking file or child-process work of the agents' operations on the
// blocking pool the caller gives, or on the calling task when there is none
// (tests).

#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

#include "core/async/runtime.hpp"

namespace kavex::agents {

// The blocking trip itself, not a coroutine around it: one frame a call.
template <class F>
async::Task<std::invoke_result_t<F>> on_blocking(boost::asio::thread_pool* pool, F f) {
    return async::run_blocking(pool, std::move(f));
}

}  // namespace kavex::agents
