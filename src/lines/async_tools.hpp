#pragma once
// Waiting tools of the line measurements and probe runs: the time source they
// sleep and time by (real, or moved by a test), a counting semaphore whose
// permits free themselves, a value handed over once, and a race of a wait
// against a deadline and a cancel flag that is looked at every 25 ms.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/time.hpp"

namespace kavex::lines {

using Ms = std::chrono::milliseconds;

// Whole milliseconds of a duration, truncated; 0 for a negative one.
std::uint64_t whole_ms(std::chrono::nanoseconds d);

// The time a run is measured and paced by.
class Timekeeper {
public:
    virtual ~Timekeeper() = default;
    [[nodiscard]] virtual MonoTime now() const = 0;
    [[nodiscard]] virtual SystemTime wall() const = 0;
    // Completes at `at` (at once when it has passed). A cancelled sleep ends
    // with asio::error::operation_aborted.
    virtual async::Task<void> sleep_until(MonoTime at) = 0;
};
// The steady clock and the system's wall clock.
Timekeeper& real_timekeeper();

// A counting semaphore for tasks. A permit is given back when it goes.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : available_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    class Permit {
    public:
        Permit() = default;
        explicit Permit(Semaphore* s) : s_(s) {}
        Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                s_ = std::exchange(o.s_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (auto* s = std::exchange(s_, nullptr)) s->give_back();
        }
        [[nodiscard]] bool held() const { return s_ != nullptr; }

    private:
        Semaphore* s_ = nullptr;
    };

    std::optional<Permit> try_acquire();
    // Waits for a permit; a cancelled wait takes none.
    async::Task<Permit> acquire();
    [[nodiscard]] std::size_t available() const;

private:
    void give_back();
    mutable std::mutex mutex_;
    std::size_t available_;
    async::Notify released_;
};

// A value set once by one side and awaited by the other.
template <class T>
class OneShot {
public:
    void set(T value) {
        {
            std::lock_guard g(mutex_);
            value_ = std::move(value);
        }
        ready_.notify_waiters();
    }
    // Waits for the value and takes it; a cancelled wait ends at once.
    async::Task<std::optional<T>> take() {
        co_await ready_.wait_unless([this] {
            std::lock_guard g(mutex_);
            return value_.has_value();
        });
        std::lock_guard g(mutex_);
        co_return std::exchange(value_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
    async::Notify ready_;
};

inline constexpr Ms kCancelPoll{25};

// Completes once the flag is set: looked at now and then every 25 ms.
async::Task<void> wait_for_flag(Timekeeper& time, std::shared_ptr<const std::atomic<bool>> flag);

// How a raced wait ended.
enum class RaceEnd : std::uint8_t { done, deadline, cancelled };

template <class T>
struct Raced {
    RaceEnd end = RaceEnd::done;
    std::optional<T> value;  // when done
};

// The work, unless the deadline passes or the flag is set first.
// g++ 12 takes the frame of a coroutine that awaits `a || b` for one made by
// another allocator (GCC bug 109224); the frame's own new and delete do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
async::Task<Raced<T>> race(Timekeeper& time, MonoTime deadline, std::shared_ptr<const std::atomic<bool>> cancel,
                           async::Task<T> work) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto sleep = time.sleep_until(deadline);
    auto flag = wait_for_flag(time, std::move(cancel));
    auto all = std::move(work) || std::move(sleep) || std::move(flag);
    auto raced = co_await async::on_one_strand(std::move(all));
    if (raced.index() == 0) co_return Raced<T>{RaceEnd::done, std::get<0>(std::move(raced))};
    co_return Raced<T>{raced.index() == 1 ? RaceEnd::deadline : RaceEnd::cancelled, std::nullopt};
}
// The work, unless the deadline passes first (then none).
template <class T>
async::Task<std::optional<T>> before(Timekeeper& time, MonoTime deadline, async::Task<T> work) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto sleep = time.sleep_until(deadline);
    auto both = std::move(work) || std::move(sleep);
    auto raced = co_await async::on_one_strand(std::move(both));
    if (raced.index() == 0) co_return std::get<0>(std::move(raced));
    co_return std::nullopt;
}
#pragma GCC diagnostic pop

}  // namespace kavex::lines
