#pragma once
// Locks and channels for tasks: a mutex and a read-write lock that may be held
// across awaits (both with try-lock), a wake-all notification, a broadcast
// channel that tells a slow receiver how much it missed, and a blocking mutex
// that remembers being left by a failing holder.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kavex::async {

namespace asio = boost::asio;

namespace detail {
// The frames parked on these primitives live only in the primitives' queues,
// out of reach of their context's own shutdown: a task parked behind a holder
// that waits on something outside the context would otherwise be handed back
// only as the primitive is destroyed, after the objects its frame refers to.
// Each context keeps a list of the tasks parked on its executors and ends them
// as it shuts down.
struct Parked {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;  // guarded by the list's mutex
    Parked* prev = nullptr;
    Parked* next = nullptr;
    bool listed = false;
};

struct ParkedList {
    std::mutex mutex;
    bool shut_down = false;
    Parked* head = nullptr;

    void unlink(Parked* p) {
        if (!p->listed) return;
        if (p->prev) p->prev->next = p->next;
        else head = p->next;
        if (p->next) p->next->prev = p->prev;
        p->prev = p->next = nullptr;
        p->listed = false;
    }
};

class ParkedTasks : public asio::execution_context::service {
public:
    inline static asio::execution_context::id id;

    explicit ParkedTasks(asio::execution_context& context)
        : asio::execution_context::service(context), list_(std::make_shared<ParkedList>()) {}

    const std::shared_ptr<ParkedList>& list() const { return list_; }

private:
    // The context's scheduler was made first and is shut down last: a handler
    // given up here hands its frame to the scheduler's queue, whose own
    // shutdown then destroys it, within the same shutdown of the context.
    void shutdown() override {
        std::vector<asio::any_completion_handler<void()>> ended;
        {
            std::lock_guard g(list_->mutex);
            list_->shut_down = true;
            while (Parked* p = list_->head) {
                if (p->handler) ended.emplace_back(std::move(p->handler));
                list_->unlink(p);
            }
        }
        // Outside the list's lock: a frame that ends may let go of a lock whose
        // next waiter is on this list.
        ended.clear();
    }

    std::shared_ptr<ParkedList> list_;
};

// A parked task's resumption, taken from its waker.
struct Resumption {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;

    // Resumes the task on its own executor, never inside the caller.
    void resume() && {
        asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
    }
};

// A parked task: its executor and the handler that resumes it, listed with
// its context until it is taken. A task its context has already ended can no
// longer be taken: whoever would have handed it a lock passes over it.
class Waker {
public:
    Waker(asio::any_io_executor executor, asio::any_completion_handler<void()> handler)
        : list_(asio::use_service<ParkedTasks>(asio::query(executor, asio::execution::context)).list()),
          parked_(new Parked{std::move(executor), std::move(handler)}) {
        std::lock_guard g(list_->mutex);
        // A context already shut down runs nothing more: the task stays with
        // the primitive, as an unlisted waiter.
        if (list_->shut_down) return;
        parked_->next = list_->head;
        if (list_->head) list_->head->prev = parked_;
        list_->head = parked_;
        parked_->listed = true;
    }
    Waker(Waker&& o) noexcept : list_(std::move(o.list_)), parked_(std::exchange(o.parked_, nullptr)) {}
    Waker& operator=(Waker&& o) noexcept {
        if (this != &o) {
            drop();
            list_ = std::move(o.list_);
            parked_ = std::exchange(o.parked_, nullptr);
        }
        return *this;
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker() { drop(); }

    // The task's resumption, or nothing when its context has ended it.
    std::optional<Resumption> take() {
        if (!parked_) return std::nullopt;
        std::optional<Resumption> out;
        {
            std::lock_guard g(list_->mutex);
            list_->unlink(parked_);
            if (parked_->handler) out.emplace(std::move(parked_->executor), std::move(parked_->handler));
        }
        delete std::exchange(parked_, nullptr);
        return out;
    }

private:
    void drop() {
        if (!parked_) return;
        {
            std::lock_guard g(list_->mutex);
            list_->unlink(parked_);
        }
        // A waiter dropped with its primitive: its handler hands the frame
        // back to its executor, as Asio does with any abandoned handler.
        delete std::exchange(parked_, nullptr);
    }

    std::shared_ptr<ParkedList> list_;
    Parked* parked_ = nullptr;
};

// Resumes a parked task unless its context has ended it; false in that case.
inline bool wake(Waker&& w) {
    auto r = w.take();
    if (!r) return false;
    std::move(*r).resume();
    return true;
}

// Parks the calling task until `park` hands its waker to someone or calls it.
template <class Park>
asio::awaitable<void> park_until_woken(Park&& park) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            asio::any_io_executor ex = asio::get_associated_executor(handler);
            park(Waker(std::move(ex), std::move(handler)));
        },
        asio::use_awaitable);
}
}  // namespace detail

// ---------------------------------------------------------------------------

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        explicit operator bool() const noexcept { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    asio::awaitable<Guard> lock() {
        {
            std::lock_guard g(state_);
            if (!locked_) {
                locked_ = true;
                co_return Guard(this);
            }
        }
        co_await detail::park_until_woken([this](detail::Waker w) {
            std::unique_lock g(state_);
            if (!locked_) {
                // A task its context has ended takes nothing.
                auto r = w.take();
                if (!r) return;
                locked_ = true;
                g.unlock();
                std::move(*r).resume();
            } else {
                waiters_.push_back(std::move(w));
            }
        });
        // Ownership was handed over by the releasing holder.
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        std::lock_guard g(state_);
        if (locked_) return std::nullopt;
        locked_ = true;
        return Guard(this);
    }

    bool is_locked() const {
        std::lock_guard g(state_);
        return locked_;
    }

private:
    // Hands the lock to the first waiter still parked; those their context
    // has ended are passed over.
    void unlock() {
        std::unique_lock g(state_);
        while (!waiters_.empty()) {
            auto next = std::move(waiters_.front());
            waiters_.pop_front();
            if (auto r = next.take()) {
                g.unlock();
                std::move(*r).resume();
                return;
            }
        }
        locked_ = false;
    }

    mutable std::mutex state_;
    bool locked_ = false;
    std::deque<detail::Waker> waiters_;
};

// A value behind an AsyncMutex.
template <class T>
class AsyncMutexOf {
public:
    class Guard {
    public:
        Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
        T& operator*() const { return *v_; }
        T* operator->() const { return v_; }

    private:
        AsyncMutex::Guard g_;
        T* v_;
    };

    template <class... A>
    explicit AsyncMutexOf(A&&... a) : value_(std::forward<A>(a)...) {}

    asio::awaitable<Guard> lock() { co_return Guard(co_await m_.lock(), &value_); }
    std::optional<Guard> try_lock() {
        auto g = m_.try_lock();
        if (!g) return std::nullopt;
        return Guard(std::move(*g), &value_);
    }

private:
    AsyncMutex m_;
    T value_;
};

// ---------------------------------------------------------------------------

// Many readers or one writer, granted in arrival order: a reader that comes
// after a waiting writer waits behind it, so writers are not starved.
class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard() = default;
        explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
        ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept {
            if (this != &o) {
                release();
                l_ = std::exchange(o.l_, nullptr);
            }
            return *this;
        }
        ~ReadGuard() { release(); }
        void release() {
            if (l_) std::exchange(l_, nullptr)->release_read();
        }

    private:
        AsyncRwLock* l_ = nullptr;
    };
    class WriteGuard {
    public:
        WriteGuard() = default;
        explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
        WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept {
            if (this != &o) {
                release();
                l_ = std::exchange(o.l_, nullptr);
            }
            return *this;
        }
        ~WriteGuard() { release(); }
        void release() {
            if (l_) std::exchange(l_, nullptr)->release_write();
        }

    private:
        AsyncRwLock* l_ = nullptr;
    };

    asio::awaitable<ReadGuard> read() {
        {
            std::lock_guard g(state_);
            if (!writer_ && waiters_.empty()) {
                ++readers_;
                co_return ReadGuard(this);
            }
        }
        co_await detail::park_until_woken([this](detail::Waker w) {
            std::unique_lock g(state_);
            if (!writer_ && waiters_.empty()) {
                auto r = w.take();
                if (!r) return;
                ++readers_;
                g.unlock();
                std::move(*r).resume();
            } else {
                waiters_.push_back({false, std::move(w)});
            }
        });
        co_return ReadGuard(this);
    }

    asio::awaitable<WriteGuard> write() {
        {
            std::lock_guard g(state_);
            if (!writer_ && readers_ == 0 && waiters_.empty()) {
                writer_ = true;
                co_return WriteGuard(this);
            }
        }
        co_await detail::park_until_woken([this](detail::Waker w) {
            std::unique_lock g(state_);
            if (!writer_ && readers_ == 0 && waiters_.empty()) {
                auto r = w.take();
                if (!r) return;
                writer_ = true;
                g.unlock();
                std::move(*r).resume();
            } else {
                waiters_.push_back({true, std::move(w)});
            }
        });
        co_return WriteGuard(this);
    }

    std::optional<ReadGuard> try_read() {
        std::lock_guard g(state_);
        if (writer_ || !waiters_.empty()) return std::nullopt;
        ++readers_;
        return ReadGuard(this);
    }

    std::optional<WriteGuard> try_write() {
        std::lock_guard g(state_);
        if (writer_ || readers_ || !waiters_.empty()) return std::nullopt;
        writer_ = true;
        return WriteGuard(this);
    }

private:
    struct Waiter {
        bool writer;
        detail::Waker waker;
    };

    void release_read() {
        std::unique_lock g(state_);
        --readers_;
        grant(g);
    }
    void release_write() {
        std::unique_lock g(state_);
        writer_ = false;
        grant(g);
    }
    // Hands the lock to the waiters at the front that can hold it together,
    // passing over those their context has ended.
    void grant(std::unique_lock<std::mutex>& g) {
        std::vector<detail::Resumption> woken;
        while (!waiters_.empty() && !writer_) {
            auto& front = waiters_.front();
            if (front.writer && readers_ != 0) break;
            const bool writer = front.writer;
            auto r = front.waker.take();
            waiters_.pop_front();
            if (!r) continue;
            if (writer) writer_ = true;
            else ++readers_;
            woken.push_back(std::move(*r));
        }
        g.unlock();
        for (auto& r : woken) std::move(r).resume();
    }

    std::mutex state_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiters_;
};

// A value behind an AsyncRwLock.
template <class T>
class AsyncRwLockOf {
public:
    template <class G, class P>
    class Guard {
    public:
        Guard(G g, P* v) : g_(std::move(g)), v_(v) {}
        P& operator*() const { return *v_; }
        P* operator->() const { return v_; }

    private:
        G g_;
        P* v_;
    };
    using Read = Guard<AsyncRwLock::ReadGuard, const T>;
    using Write = Guard<AsyncRwLock::WriteGuard, T>;

    template <class... A>
    explicit AsyncRwLockOf(A&&... a) : value_(std::forward<A>(a)...) {}

    asio::awaitable<Read> read() { co_return Read(co_await l_.read(), &value_); }
    asio::awaitable<Write> write() { co_return Write(co_await l_.write(), &value_); }
    std::optional<Read> try_read() {
        auto g = l_.try_read();
        if (!g) return std::nullopt;
        return Read(std::move(*g), &value_);
    }
    std::optional<Write> try_write() {
        auto g = l_.try_write();
        if (!g) return std::nullopt;
        return Write(std::move(*g), &value_);
    }

private:
    AsyncRwLock l_;
    T value_;
};

// ---------------------------------------------------------------------------

namespace detail {
// One wait_unless: its timer and a notification's flag, touched only on its strand.
struct TimedWaiter : std::enable_shared_from_this<TimedWaiter> {
    explicit TimedWaiter(const asio::any_io_executor& ex)
        : strand(asio::make_strand(ex)), timer(strand, asio::steady_timer::time_point::max()) {}
    // The caller's cancellation slot is only touched here, in the caller's own
    // context: the timer's wait starts on this strand, possibly on another
    // thread, where registering in the caller's slot would race a cancellation.
    template <class Handler>
    void start(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([self = shared_from_this()](asio::cancellation_type) {
                asio::post(self->strand, [self] { self->timer.cancel(); });
            });
        asio::dispatch(strand, [self = shared_from_this(),
                                h = asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler))]() mutable {
            self->timer.async_wait(std::move(h));
            if (self->notified) self->timer.cancel();
        });
    }
    void wake() {
        asio::post(strand, [self = shared_from_this()] {
            self->notified = true;
            self->timer.cancel();
        });
    }
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    bool notified = false;
};
}  // namespace detail

// Wakes every task waiting at the moment of the notification; later waiters
// wait for the next one.
class Notify {
public:
    asio::awaitable<void> wait() {
        co_await detail::park_until_woken([this](detail::Waker w) {
            std::lock_guard g(state_);
            waiters_.push_back(std::move(w));
        });
    }
    // Waits for the next notification unless `done()` already holds. `done`
    // is asked under the lock that registers the waiter, so a change made
    // before a notification is seen by the question or by the wake-up. A
    // cancelled wait (the loser of a race) ends at once.
    template <class Done>
    asio::awaitable<void> wait_unless(Done done) {
        auto waiter = std::make_shared<detail::TimedWaiter>(co_await asio::this_coro::executor);
        {
            std::lock_guard g(state_);
            if (done()) co_return;
            timed_.push_back(waiter);
        }
        // g++ 12 may destroy temporaries of a co_await expression twice: the
        // initiation holds nothing that owns.
        detail::TimedWaiter* w = waiter.get();
        auto token = asio::as_tuple(asio::use_awaitable);
        co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [w](auto handler) { w->start(std::move(handler)); }, token);
        std::lock_guard g(state_);
        std::erase(timed_, waiter);
    }
    void notify_waiters() {
        std::vector<detail::Waker> woken;
        std::vector<std::shared_ptr<detail::TimedWaiter>> timed;
        {
            std::lock_guard g(state_);
            woken.swap(waiters_);
            timed.swap(timed_);
        }
        for (auto& w : woken) detail::wake(std::move(w));
        for (auto& t : timed) t->wake();
    }
    std::size_t waiting() const {
        std::lock_guard g(state_);
        return waiters_.size() + timed_.size();
    }

private:
    mutable std::mutex state_;
    std::vector<detail::Waker> waiters_;
    std::vector<std::shared_ptr<detail::TimedWaiter>> timed_;
};

// ---------------------------------------------------------------------------

// A channel where every receiver sees every value sent after it subscribed,
// holding at most `capacity` unread values per receiver; a receiver that falls
// further behind loses the oldest and learns how many it missed.
template <class T>
class Broadcast {
    struct Shared;

public:
    struct Lagged {
        std::uint64_t missed;
    };
    struct Closed {};
    using Received = std::variant<T, Lagged, Closed>;

    class Receiver {
    public:
        Receiver(std::shared_ptr<Shared> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}

        // A value, the count missed (the next receive continues with the oldest kept), or Closed.
        std::optional<Received> try_recv() {
            std::lock_guard g(s_->mutex);
            return take_locked();
        }

        asio::awaitable<Received> recv() {
            while (true) {
                std::optional<Received> got;
                co_await detail::park_until_woken([&](detail::Waker w) {
                    std::unique_lock g(s_->mutex);
                    got = take_locked();
                    if (got) {
                        g.unlock();
                        detail::wake(std::move(w));
                    } else {
                        s_->waiters.push_back(std::move(w));
                    }
                });
                if (got) co_return std::move(*got);
            }
        }

    private:
        std::optional<Received> take_locked() {
            auto& s = *s_;
            std::uint64_t oldest = s.next_seq - s.buffer.size();
            if (next_ < oldest) {
                Lagged l{oldest - next_};
                next_ = oldest;
                return Received(l);
            }
            if (next_ < s.next_seq) {
                T v = s.buffer[static_cast<std::size_t>(next_ - oldest)];
                ++next_;
                return Received(std::move(v));
            }
            if (s.closed) return Received(Closed{});
            return std::nullopt;
        }

        std::shared_ptr<Shared> s_;
        std::uint64_t next_;
    };

    explicit Broadcast(std::size_t capacity) : s_(std::make_shared<Shared>()) { s_->capacity = capacity; }
    ~Broadcast() { close(); }

    Receiver subscribe() {
        std::lock_guard g(s_->mutex);
        return Receiver(s_, s_->next_seq);
    }

    // Sends to every current subscriber; without subscribers the value is dropped.
    void send(T value) {
        std::vector<detail::Waker> woken;
        {
            std::lock_guard g(s_->mutex);
            if (s_->buffer.size() == s_->capacity) s_->buffer.pop_front();
            s_->buffer.push_back(std::move(value));
            ++s_->next_seq;
            woken.swap(s_->waiters);
        }
        for (auto& w : woken) detail::wake(std::move(w));
    }

    void close() {
        if (!s_) return;
        std::vector<detail::Waker> woken;
        {
            std::lock_guard g(s_->mutex);
            s_->closed = true;
            woken.swap(s_->waiters);
        }
        for (auto& w : woken) detail::wake(std::move(w));
    }

private:
    struct Shared {
        std::mutex mutex;
        std::size_t capacity = 0;
        std::deque<T> buffer;
        std::uint64_t next_seq = 0;
        bool closed = false;
        std::vector<detail::Waker> waiters;
    };
    std::shared_ptr<Shared> s_;
};

// ---------------------------------------------------------------------------

struct Poisoned {};

// A blocking mutex over a value. A holder that leaves by an exception marks it
// poisoned; later lockers get Poisoned (the lock released again) so each
// caller can report its own message.
template <class T>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(PoisonMutex* m) : m_(m), uncaught_(std::uncaught_exceptions()) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), uncaught_(o.uncaught_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!m_) return;
            if (std::uncaught_exceptions() > uncaught_) m_->poisoned_ = true;
            m_->mutex_.unlock();
        }
        T& operator*() const { return m_->value_; }
        T* operator->() const { return &m_->value_; }

    private:
        PoisonMutex* m_;
        int uncaught_;
    };

    template <class... A>
    explicit PoisonMutex(A&&... a) : value_(std::forward<A>(a)...) {}

    std::expected<Guard, Poisoned> lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            return std::unexpected(Poisoned{});
        }
        return Guard(this);
    }
    bool is_poisoned() const { return poisoned_; }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace kavex::async
