/*
 * Supplies the real clock behind Timekeeper, a counting semaphore for coroutines and a polled wait
 * on a flag. The semaphore's count changes only under its mutex, and waiters sleep on released_
 * until give_back wakes them to try again.
 */
#include "lines/async_tools.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kavex::lines {

namespace asio = boost::asio;

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    // Without this, a negative duration would become a huge unsigned number. Positive ones round
    // down: 1,999,999 ns gives 1.
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

namespace {

class RealTimekeeper final : public Timekeeper {
public:
    [[nodiscard]] MonoTime now() const override {
        return std::chrono::duration_cast<MonoTime>(std::chrono::steady_clock::now().time_since_epoch());
    }
    [[nodiscard]] SystemTime wall() const override { return real_clock().now(); }
    async::Task<void> sleep_until(MonoTime at) override {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::steady_clock::time_point(
                                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(at)));
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

Timekeeper& real_timekeeper() {
    static RealTimekeeper time;
    return time;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard g(mutex_);
    if (available_ == 0) return std::nullopt;
    --available_;
    return Permit(this);
}

async::Task<Semaphore::Permit> Semaphore::acquire() {
    for (;;) {
        std::optional<Permit> got;
        // The condition itself takes the permit, so checking and taking are one step. A woken
        // waiter can still find that another caller was faster, hence the loop.
        co_await released_.wait_unless([&] {
            got = try_acquire();
            return got.has_value();
        });
        if (got) co_return std::move(*got);
        // A release woke this wait, or the wait was cancelled: then give up holding nothing.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

std::size_t Semaphore::available() const {
    std::lock_guard g(mutex_);
    return available_;
}

// The count rises before the wake-up, so a woken waiter can find the permit, and the lock is
// already released when its try_acquire needs it.
void Semaphore::give_back() {
    {
        std::lock_guard g(mutex_);
        ++available_;
    }
    released_.notify_waiters();
}

// Holding the shared_ptr by value keeps the flag alive while the coroutine sleeps. A flag already
// set returns without sleeping.
async::Task<void> wait_for_flag(Timekeeper& time, std::shared_ptr<const std::atomic<bool>> flag) {
    while (!flag->load()) co_await time.sleep_until(time.now() + kCancelPoll);
}

}  // namespace kavex::lines
