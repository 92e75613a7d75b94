#include "core/async/runtime.hpp"

#include <spdlog/spdlog.h>

#include "platform/thread.hpp"

#include <algorithm>

namespace kavex::async {

std::string exception_text(const std::exception_ptr& e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

Runtime::Runtime(unsigned threads, unsigned blocking) : blocking_(std::max(1u, blocking)) {
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    work_.emplace(asio::make_work_guard(ctx_));
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
    serving_work_.emplace(asio::make_work_guard(serving_));
    serving_thread_ = std::thread([this] {
        platform::name_this_thread("kavex-serving");
        serving_.run();
    });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    work_.reset();
    serving_work_.reset();
    ctx_.stop();
    serving_.stop();
    bool on_own_thread = false;
    auto end = [&](std::thread& t) {
        if (t.get_id() == std::this_thread::get_id()) {
            // Its own caller cannot be joined: it stays joinable, for the
            // destructor (which must run on another thread) to join once the
            // work that asked for this returns.
            on_own_thread = true;
        } else if (t.joinable()) {
            t.join();
        }
    };
    for (auto& t : threads_) end(t);
    std::erase_if(threads_, [](const std::thread& t) { return !t.joinable(); });
    end(serving_thread_);
    blocking_.stop();
    blocking_.join();
    // A task whose job the pool never started would otherwise live on, with
    // the locks it holds and every task parked behind them, until the pool
    // itself is destroyed, after the objects they refer to; its handler goes
    // back to the task threads' queue here and ends with the rest below.
    if (!on_own_thread) blocking_.shutdown();
    // A task frame suspended on a timer, socket or lock would otherwise be
    // destroyed by the io_context's destructor, after the App it refers to.
    // A task parked on a lock or channel of sync.hpp is ended here too, even
    // behind a holder that waits outside the runtime: each context lists them.
    // From one of the runtime's own threads the frame being run is live, so
    // that case is left to the destructor. The proxy's frames end first: what
    // they let go of may wake a task (a lock's next holder), and that task's
    // handler then ends with the task threads' queue.
    if (!on_own_thread) {
        serving_.shutdown();
        ctx_.shutdown();
    }
}

void Runtime::spawn(Task<void> task, std::string name) {
    asio::co_spawn(ctx_, std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (e) spdlog::error("task {} ended abnormally: {}", name.empty() ? "(unnamed)" : name, exception_text(e));
    });
}

void Runtime::block_on(Task<void> task) {
    std::promise<void> done;
    auto future = done.get_future();
    asio::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e) {
        if (e) done.set_exception(e);
        else done.set_value();
    });
    future.get();
}

// The job stays in this coroutine's frame (suspended until the pool has run
// it): g++ 12 destroys a temporary of a co_await expression twice, so the
// initiation closure below must own nothing.
Task<void> run_job_on_pool(asio::thread_pool* pool, JobRef job) {
    if (pool == nullptr) {
        job();
        co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [pool, jp = &job](auto handler) mutable {
            asio::post(*pool, [jp, handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                try {
                    (*jp)();
                } catch (...) {
                    error = std::current_exception();
                }
                auto ex = asio::get_associated_executor(handler);
                asio::dispatch(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            });
        },
        asio::use_awaitable);
}

}  // namespace kavex::async
