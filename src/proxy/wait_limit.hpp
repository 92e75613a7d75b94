#pragma once
// A time limit on one wait at a time, without racing the wait against a
// timer in coroutines of their own: the timer cancels the wait through its
// cancellation slot, and the waiter asks afterwards whether the limit ended it.
//
//     auto slot = limit.arm(Ms(90'000));
//     auto r = co_await op(asio::bind_cancellation_slot(slot, asio::use_awaitable));
//     if (limit.disarm()) ...  // the limit ran out first
//
// A client that leaves ends the wait in progress at once, and every later
// one of its request (abandon); the waiter tells it from the limit running
// out by abandoned(). Whether the client is still there is worth watching
// only in a long wait: a wait that lasts long enough is noticed (the
// connection then starts watching its client), a short one costs nothing.
//
// The waits of one connection's requests follow each other closely, each
// with a later deadline: the timer stays armed at an earlier deadline and, when it fires,
// catches up with the deadline of the wait in progress (if any), so a wait
// costs neither a timer set nor a cancellation of its own.

#include <chrono>
#include <cstdint>
#include <functional>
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

    // `notice` runs (on the timer's executor) once a wait has lasted `after`.
    void notice_long_waits(std::chrono::milliseconds after, std::function<void()> notice) {
        shared_->notice_after = after;
        shared_->notice = std::move(notice);
    }

    boost::asio::cancellation_slot arm(std::chrono::milliseconds limit) {
        Shared& s = *shared_;
        const auto now = Clock::now();
        // After the client left, a wait is cut as soon as it began.
        s.deadline = now + (s.abandoned ? std::chrono::milliseconds(0) : limit);
        s.notice_at = now + s.notice_after;
        s.noticed = !s.notice;
        s.waiting = true;
        s.fired = false;
        if (!s.armed || s.due() < s.armed_at) schedule(shared_);
        return s.signal.slot();
    }

    // Ends the limit of the wait just finished; true when it ran out (or was
    // cut because the client left).
    bool disarm() {
        shared_->waiting = false;
        return shared_->fired;
    }

    // The client went away: the wait in progress ends now, and every later
    // one as soon as it begins (the connection ends with its client).
    void abandon() {
        Shared& s = *shared_;
        if (s.abandoned) return;
        s.abandoned = true;
        if (s.waiting) {
            s.fired = true;
            s.signal.emit(boost::asio::cancellation_type::terminal);
        }
    }
    [[nodiscard]] bool abandoned() const noexcept { return shared_->abandoned; }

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
        bool abandoned = false;
        std::function<void()> notice;
        std::chrono::milliseconds notice_after{0};
        Clock::time_point notice_at;  // of the wait in progress
        bool noticed = true;          // the wait in progress needs no notice (any more)

        // What the timer must wake for next.
        [[nodiscard]] Clock::time_point due() const { return noticed ? deadline : std::min(deadline, notice_at); }
    };

    static void schedule(const std::shared_ptr<Shared>& s) {
        const std::uint64_t round = ++s->round;
        s->armed = true;
        s->armed_at = s->due();
        // Setting the expiry cancels a wait armed earlier; its handler, run
        // later, finds a newer round and leaves everything alone.
        s->timer.expires_at(s->armed_at);
        s->timer.async_wait([w = std::weak_ptr<Shared>(s), round](boost::system::error_code ec) {
            auto s = w.lock();
            if (!s || s->round != round) return;
            s->armed = false;
            // Between waits nothing is cut; the next wait arms afresh.
            if (ec || !s->waiting) return;
            const auto now = Clock::now();
            if (!s->noticed && now >= s->notice_at) {
                s->noticed = true;
                s->notice();
            }
            if (now < s->deadline) return schedule(s);
            s->fired = true;
            s->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace kavex::proxy
