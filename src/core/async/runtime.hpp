#pragma once
// The asynchronous runtime: an Asio io_context run by a few threads for tasks,
// a second one run by a single thread for the local proxy's serving, and a
// separate pool for blocking file, process and database work.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kavex::async {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

// The text of an exception that ended a task, for the INTERNAL error it becomes.
std::string exception_text(const std::exception_ptr& e);

class Runtime {
public:
    // threads: task threads (0 = hardware concurrency, at least 2); blocking: blocking pool size.
    explicit Runtime(unsigned threads = 0, unsigned blocking = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return ctx_.get_executor(); }
    asio::io_context& context() { return ctx_; }
    // The local proxy's own context, run by one thread: its accept loop,
    // connections, timers and upstream sockets. Each request is a chain of
    // short steps posted one after another; on the task threads every post
    // woke an idle thread to run it elsewhere, which cost more than the step.
    asio::any_io_executor serving_executor() { return serving_.get_executor(); }
    asio::io_context& serving_context() { return serving_; }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Runs a task; an exception that escapes it is logged and dropped.
    void spawn(Task<void> task, std::string name = {});

    // Runs a task to completion from outside the runtime (tests, start-up).
    template <class T>
    T block_on(Task<T> task) {
        std::promise<T> done;
        auto future = done.get_future();
        asio::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e, auto... value) {
            if (e) done.set_exception(e);
            else done.set_value(std::move(value)...);
        });
        return future.get();
    }
    void block_on(Task<void> task);

    // Stops the task threads and the serving thread and destroys the pending
    // tasks of both, so that a task's frame ends while the objects it refers
    // to (declared after the runtime) still exist; the runtime itself takes no
    // further work after this. Called from one of its own threads, it leaves
    // that thread and the pending tasks to the destructor, which must then
    // run on another thread.
    void shutdown();

private:
    // An io_context only gives up its pending handlers when it is destroyed;
    // shutting its services down early is what its destructor does first.
    struct Context : asio::io_context {
        using asio::io_context::io_context;
        using asio::io_context::shutdown;
    };
    Context ctx_;
    // Hint 1: only its own thread runs it, so what that thread posts to it
    // goes on the thread's own queue; other threads still post safely.
    Context serving_{1};
    // A job still queued when the pool stops keeps its task's handler until
    // the pool is destroyed; shutting it down early gives those back too.
    struct Pool : asio::thread_pool {
        using asio::thread_pool::thread_pool;
        using asio::execution_context::shutdown;
    };
    Pool blocking_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> serving_work_;
    std::vector<std::thread> threads_;
    std::thread serving_thread_;
};

// A borrowed callable; it must outlive the trip (the caller's frame holds it).
class JobRef {
public:
    template <class F>
    explicit JobRef(F& f) : self_(&f), run_([](void* self) { (*static_cast<F*>(self))(); }) {}
    void operator()() const { run_(self_); }

private:
    void* self_;
    void (*run_)(void*);
};

// One round trip to the blocking pool that every job shares: the job runs on
// the pool and the caller resumes on its own executor, an exception of the
// job rethrown there. It is not a template, so a call site compiles to a call
// and a small thunk instead of its own copy of Asio's post-and-dispatch
// operations, which are most of a coroutine-heavy source's code. Without a
// pool (tests give none) the job runs on the calling task.
Task<void> run_job_on_pool(asio::thread_pool* pool, JobRef job);

// Runs f on the blocking pool (or, with none, on the calling task) and resumes
// the caller on its own executor with the result; an exception of f is
// rethrown in the caller.
// f and its result stay in this coroutine's frame (suspended until the pool
// has run it): g++ 12 destroys a temporary of a co_await expression twice, so
// the trip is made in its own statement and owns nothing. The same holds for
// callers: a closure that owns something (a shared_ptr, a string) must not be
// written inline inside a co_await expression; make it in its own statement
// first.
template <class F>
auto run_blocking(asio::thread_pool* pool, F f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        auto trip = run_job_on_pool(pool, JobRef(f));
        co_await std::move(trip);
    } else {
        std::optional<R> out;
        auto job = [&f, &out] { out.emplace(f()); };
        auto trip = run_job_on_pool(pool, JobRef(job));
        co_await std::move(trip);
        co_return std::move(*out);
    }
}

// The same trip, handed back as it is: no coroutine of its own.
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> Task<std::invoke_result_t<F>> {
    return run_blocking(&pool, std::move(f));
}

// Awaits `work` on a strand of the caller's executor; the caller resumes on
// its own. Asio's awaitable operators (`a || b`, `a && b`) start their branches
// on the executor they run on and cancel the loser from the winner's thread;
// on the task threads that races the loser's own steps over its cancellation
// slots, which are not thread-safe (a crash, or a cancellation handler lost).
// Such an expression is therefore always awaited through this.
namespace detail {
// co_spawn hands a default-made value beside an exception; not every T has one.
template <class T>
Task<std::optional<T>> optional_result(Task<T> work) {
    co_return co_await std::move(work);
}
}  // namespace detail

template <class T>
Task<T> on_one_strand(Task<T> work) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    if constexpr (std::is_void_v<T>) {
        // As in run_job_on_pool, the initiation owns nothing: both stay in this frame.
        auto start = [s = &strand, w = &work](auto handler) { asio::co_spawn(*s, std::move(*w), std::move(handler)); };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(start,
                                                                                             asio::use_awaitable);
    } else {
        auto wrapped = detail::optional_result(std::move(work));
        auto start = [s = &strand, w = &wrapped](auto handler) {
            asio::co_spawn(*s, std::move(*w), std::move(handler));
        };
        auto out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                 void(std::exception_ptr, std::optional<T>)>(start,
                                                                                            asio::use_awaitable);
        co_return std::move(*out);
    }
}

}  // namespace kavex::async
