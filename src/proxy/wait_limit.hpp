#pragma once
// A time limit on one wait at a time, without racing the wait against a
// timer in coroutines of their own: the timer cancels the wait through its
// cancellation slot, and the waiter asks afterwards whether the limit ended it.
//
//     auto slot = limit.arm(Ms(90'000));
//     auto r = co_await op(asio::bind_cancellation_slot(slot, asio::use_awaitable));
//     if (limit.disarm()) ...  // the limit ran out first
//
// The waits of one connection's requests follow each other closely, each
// with a later deadline: the timer stays armed at an earlier deadline and, when it fires,
// catches up with the deadline of the wait in progress (if any), so a wait
// costs neither a timer set nor a cancellation of its own.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kavex::proxy {

class WaitLimit {
public:
    explicit WaitLimit(boost::asio::any_io_executor executor) : shared_(std::make_shared<Shared>(std::move(executor))) {}
    WaitLimit(const WaitLimit&) = delete;
    WaitLimit& operator=(const WaitLimit&) = delete;
    // Moved only between waits: a pending timer handler holds the shared
    // part, not the limit.
    WaitLimit(WaitLimit&&) = default;

    boost::asio::cancellation_slot arm(std::chrono::milliseconds limit) {
        Shared& s = *shared_;
        s.deadline = Clock::now() + limit;
        s.waiting = true;
        s.fired = false;
        if (!s.armed || s.deadline < s.armed_at) schedule(shared_);
        return s.signal.slot();
    }

    // Ends the limit of the wait just finished; true when it ran out.
    bool disarm() {
        shared_->waiting = false;
        return shared_->fired;
    }

private:
    using Clock = boost::asio::steady_timer::clock_type;
    struct Shared {
        explicit Shared(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
        boost::asio::steady_timer timer;
        boost::asio::cancellation_signal signal;
        Clock::time_point deadline;  // of the wait in progress, or of the last one
        Clock::time_point armed_at;
        std::uint64_t round = 0;
        bool armed = false;
        bool waiting = false;
        bool fired = false;
    };

    static void schedule(const std::shared_ptr<Shared>& s) {
        const std::uint64_t round = ++s->round;
        s->armed = true;
        s->armed_at = s->deadline;
        // Setting the expiry cancels a wait armed earlier; its handler, run
        // later, finds a newer round and leaves everything alone.
        s->timer.expires_at(s->deadline);
        s->timer.async_wait([w = std::weak_ptr<Shared>(s), round](boost::system::error_code ec) {
            auto s = w.lock();
            if (!s || s->round != round) return;
            s->armed = false;
            // Between waits nothing is cut; the next wait arms afresh.
            if (ec || !s->waiting) return;
            if (Clock::now() < s->deadline) return schedule(s);
            s->fired = true;
            s->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace kavex::proxy
