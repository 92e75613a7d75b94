#pragma once
// A time limit on one wait at a time, without racing the wait against a
// timer in coroutines of their own: the timer cancels the wait through its
// cancellation slot, and the waiter asks afterwards whether the limit ended it.
//
//     auto slot = limit.arm(Ms(90'000));
//     auto r = co_await op(asio::bind_cancellation_slot(slot, asio::use_awaitable));
//     if (limit.disarm()) ...  // the limit ran out first

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kavex::proxy {

class WaitLimit {
public:
    explicit WaitLimit(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}
    WaitLimit(const WaitLimit&) = delete;
    WaitLimit& operator=(const WaitLimit&) = delete;

    boost::asio::cancellation_slot arm(std::chrono::milliseconds limit) {
        const std::uint64_t round = ++shared_->round;
        shared_->fired = false;
        timer_.expires_after(limit);
        // A timer that expired while its handler was already queued must not
        // cut a later wait: the round tells them apart.
        timer_.async_wait([w = std::weak_ptr<Shared>(shared_), round](boost::system::error_code ec) {
            if (ec) return;
            auto s = w.lock();
            if (!s || s->round != round) return;
            s->fired = true;
            s->signal.emit(boost::asio::cancellation_type::terminal);
        });
        return shared_->signal.slot();
    }

    // Ends the limit of the wait just finished; true when it ran out.
    bool disarm() {
        ++shared_->round;
        timer_.cancel();
        return shared_->fired;
    }

private:
    struct Shared {
        boost::asio::cancellation_signal signal;
        std::uint64_t round = 0;
        bool fired = false;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    boost::asio::steady_timer timer_;
};

}  // namespace kavex::proxy
