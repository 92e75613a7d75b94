#pragma once
// Runs blocking file or child-process work of the agents' operations on the
// blocking pool the caller gives, or on the calling task when there is none
// (tests).

#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <type_traits>

#include "core/async/blocking_job.hpp"
#include "core/async/runtime.hpp"

namespace kavex::agents {

// The pool trip is the shared one; f and its result stay in this frame.
template <class F>
async::Task<std::invoke_result_t<F>> on_blocking(boost::asio::thread_pool* pool, F f) {
    using R = std::invoke_result_t<F>;
    if (!pool) co_return f();
    if constexpr (std::is_void_v<R>) {
        auto job = [&f] { f(); };
        auto trip = async::run_job_on_pool(*pool, async::JobRef(job));
        co_await std::move(trip);
    } else {
        std::optional<R> out;
        auto job = [&f, &out] { out.emplace(f()); };
        auto trip = async::run_job_on_pool(*pool, async::JobRef(job));
        co_await std::move(trip);
        co_return std::move(*out);
    }
}

}  // namespace kavex::agents
