#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/async/ready_read.hpp"
#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "platform/socket_read.hpp"

using namespace kavex::async;
using namespace std::chrono_literals;

namespace {
// Completes when `count` reaches `target`.
void wait_for(std::atomic<int>& count, int target) {
    for (int i = 0; i < 5000 && count.load() < target; ++i) std::this_thread::sleep_for(1ms);
}
}  // namespace

TEST(AsyncMutex, SerialisesTasksAcrossThreads) {
    Runtime rt(8);
    AsyncMutex m;
    long counter = 0;  // guarded by m only
    std::atomic<int> done{0};
    // Coroutine lambdas take what they use as parameters: captures would dangle
    // once the lambda object is gone.
    auto worker = [](AsyncMutex& m, long& counter, std::atomic<int>& done) -> Task<void> {
        for (int i = 0; i < 50; ++i) {
            auto g = co_await m.lock();
            long v = counter;
            // Yield while holding the lock: others must queue, not enter.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 0ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            counter = v + 1;
        }
        ++done;
    };
    for (int t = 0; t < 200; ++t) rt.spawn(worker(m, counter, done));
    wait_for(done, 200);
    EXPECT_EQ(done.load(), 200);
    EXPECT_EQ(counter, 200 * 50);

    auto held = m.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(m.try_lock());
    held->release();
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
    Runtime rt(8);
    AsyncRwLockOf<int> lock(0);
    std::atomic<int> readers{0}, max_readers{0}, violations{0}, done{0};
    struct Counters {
        std::atomic<int>& readers;
        std::atomic<int>& max_readers;
        std::atomic<int>& violations;
        std::atomic<int>& done;
    } c{readers, max_readers, violations, done};
    auto worker = [](AsyncRwLockOf<int>& lock, Counters c, int t) -> Task<void> {
        auto& [readers, max_readers, violations, done] = c;
            for (int i = 0; i < 20; ++i) {
                if ((t + i) % 8 == 0) {
                    auto w = co_await lock.write();
                    if (readers.load() != 0) ++violations;
                    ++*w;
                } else {
                    auto r = co_await lock.read();
                    int now = ++readers;
                    int prev = max_readers.load();
                    while (now > prev && !max_readers.compare_exchange_weak(prev, now)) {
                    }
                    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100us);
                    co_await timer.async_wait(boost::asio::use_awaitable);
                    --readers;
                }
            }
            ++done;
    };
    for (int t = 0; t < 64; ++t) rt.spawn(worker(lock, c, t));
    wait_for(done, 64);
    EXPECT_EQ(done.load(), 64);
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(max_readers.load(), 1);
    auto read_value = [](AsyncRwLockOf<int>& lock) -> Task<int> { co_return *co_await lock.read(); };
    EXPECT_EQ(rt.block_on(read_value(lock)), 64 * 20 / 8);

    auto r = lock.try_read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(lock.try_write());
}

TEST(Notify, WakesEveryWaiter) {
    Runtime rt(4);
    Notify n;
    std::atomic<int> woken{0};
    auto waiter = [](Notify& n, std::atomic<int>& woken) -> Task<void> {
        co_await n.wait();
        ++woken;
    };
    for (int i = 0; i < 10; ++i) rt.spawn(waiter(n, woken));
    for (int i = 0; i < 1000 && n.waiting() < 10; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(n.waiting(), 10u);
    n.notify_waiters();
    wait_for(woken, 10);
    EXPECT_EQ(woken.load(), 10);
}

TEST(Notify, WaitUnlessSeesTheChangeOrTheWakeAndLeavesARace) {
    using namespace boost::asio::experimental::awaitable_operators;
    Runtime rt(2);
    Notify n;
    std::atomic<int> generation{0};
    // Already changed: no wait at all.
    rt.block_on([](Notify& n) -> Task<void> { co_await n.wait_unless([] { return true; }); }(n));
    EXPECT_EQ(n.waiting(), 0u);

    // The race's other side finishes first: the waiter is taken away.
    auto raced = rt.block_on([](Notify& n) -> Task<int> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1ms);
        auto r = co_await on_one_strand(n.wait_unless([] { return false; }) || t.async_wait(boost::asio::use_awaitable));
        co_return static_cast<int>(r.index());
    }(n));
    EXPECT_EQ(raced, 1);
    EXPECT_EQ(n.waiting(), 0u);

    // A notification after the change wakes a registered waiter.
    std::atomic<int> woken{0};
    rt.spawn([](Notify& n, std::atomic<int>& g, std::atomic<int>& woken) -> Task<void> {
        co_await n.wait_unless([&] { return g.load() != 0; });
        ++woken;
    }(n, generation, woken));
    for (int i = 0; i < 1000 && n.waiting() < 1; ++i) std::this_thread::sleep_for(1ms);
    generation = 1;
    n.notify_waiters();
    wait_for(woken, 1);
    EXPECT_EQ(woken.load(), 1);
}

// Both sides of every race end at nearly the same moment on a pool of task
// threads: the loser's cancellation must not run beside its own steps (without
// one strand under the race this crashes or loses a cancellation handler).
TEST(OnOneStrand, RacesOnTheTaskThreadsEndCleanlyAndPassOnWhatTheyThrow) {
    using namespace boost::asio::experimental::awaitable_operators;
    Runtime rt(4);
    // A cancelled wait ends the branch quietly, so only what a branch itself
    // throws comes out of a race.
    auto ticks = [](int n) -> Task<int> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < n; ++i) {
            t.expires_after(50us);
            auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) break;
        }
        co_return n;
    };
    std::atomic<int> left{400}, done{0}, wrong{0};
    for (int k = 0; k < 8; ++k)
        rt.spawn([](auto ticks, std::atomic<int>& left, std::atomic<int>& done, std::atomic<int>& wrong) -> Task<void> {
            while (left.fetch_sub(1) > 0) {
                auto race = ticks(3) || ticks(3);
                auto r = co_await on_one_strand(std::move(race));
                if (std::visit([](int v) { return v; }, r) != 3) ++wrong;
            }
            ++done;
        }(ticks, left, done, wrong));
    wait_for(done, 8);
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(wrong.load(), 0);

    auto thrown = rt.block_on([](auto ticks) -> Task<std::string> {
        auto fails = []() -> Task<int> {
            co_await boost::asio::this_coro::executor;
            throw std::runtime_error("branch failed");
        };
        try {
            auto both = fails() && ticks(1);
            co_await on_one_strand(std::move(both));
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "";
    }(ticks));
    EXPECT_EQ(thrown, "branch failed");
}

TEST(Broadcast, KeepsUpOrReportsExactLag) {
    constexpr int kProducers = 8, kEach = 1000, kTotal = kProducers * kEach;
    Broadcast<int> channel(64);
    auto fast = channel.subscribe();
    auto slow = channel.subscribe();
    std::atomic<int> sent{0}, fast_seen{0};
    std::mutex send_order;  // sends of one value at a time, producers interleave freely

    Runtime rt(8);
    std::vector<int> got;
    std::atomic<int> fast_done{0};
    auto receiver = [](Broadcast<int>::Receiver& fast, std::vector<int>& got, std::atomic<int>& fast_seen,
                       std::atomic<int>& fast_done) -> Task<void> {
        while (true) {
            auto r = co_await fast.recv();
            if (std::holds_alternative<Broadcast<int>::Closed>(r)) break;
            if (std::holds_alternative<Broadcast<int>::Lagged>(r)) {
                ADD_FAILURE() << "a receiver that keeps up lost events";
                break;
            }
            got.push_back(std::get<int>(r));
            ++fast_seen;
        }
        ++fast_done;
    };
    rt.spawn(receiver(fast, got, fast_seen, fast_done));

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                std::unique_lock g(send_order);
                // Backpressure for the fast receiver only: it never falls 64 behind.
                while (sent.load() - fast_seen.load() >= 60) {
                    g.unlock();
                    std::this_thread::yield();
                    g.lock();
                }
                channel.send(p * kEach + i);
                ++sent;
            }
        });
    for (auto& t : producers) t.join();
    channel.close();
    wait_for(fast_done, 1);
    ASSERT_EQ(fast_done.load(), 1);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kTotal));
    std::vector<int> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < kTotal; ++i) ASSERT_EQ(sorted[i], i);

    auto first = slow.try_recv();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<Broadcast<int>::Lagged>(*first));
    EXPECT_EQ(std::get<Broadcast<int>::Lagged>(*first).missed, static_cast<std::uint64_t>(kTotal - 64));
    for (int i = 0; i < 64; ++i) {
        auto v = slow.try_recv();
        ASSERT_TRUE(v && std::holds_alternative<int>(*v));
        EXPECT_EQ(std::get<int>(*v), got[kTotal - 64 + i]);
    }
    auto end = slow.try_recv();
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<Broadcast<int>::Closed>(*end));
}

TEST(Broadcast, SendWithoutSubscribersIsDropped) {
    Broadcast<int> channel(64);
    channel.send(1);
    auto late = channel.subscribe();
    EXPECT_FALSE(late.try_recv().has_value());
    channel.send(2);
    EXPECT_EQ(std::get<int>(*late.try_recv()), 2);
}

TEST(PoisonMutex, FailingHolderPoisons) {
    PoisonMutex<int> m(1);
    {
        auto g = m.lock();
        ASSERT_TRUE(g);
        **g = 2;
    }
    EXPECT_FALSE(m.is_poisoned());
    try {
        auto g = m.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.is_poisoned());
    EXPECT_FALSE(m.lock().has_value());
    EXPECT_FALSE(m.lock().has_value());  // released again, still poisoned
}

TEST(RunBlocking, ReturnsResultsAndRethrows) {
    Runtime rt(2, 2);
    auto answer = [](boost::asio::thread_pool& pool) -> Task<int> {
        co_return co_await run_blocking(pool, [] { return 41 + 1; });
    };
    EXPECT_EQ(rt.block_on(answer(rt.blocking_pool())), 42);
    auto failing = [](boost::asio::thread_pool& pool) -> Task<void> {
        co_await run_blocking(pool, [] { throw std::runtime_error("boom"); });
    };
    EXPECT_THROW(rt.block_on(failing(rt.blocking_pool())), std::runtime_error);
    EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("x"))), "x");
}

// A step that owns what it works on, moved in from a named closure: each owned
// object is released exactly once, whatever the compiler does with the
// temporaries of the co_await expression.
TEST(RunBlocking, StepsThatOwnTheirInputsReleaseThemOnce) {
    Runtime rt(2, 2);
    auto owner = std::make_shared<std::string>(64, 'k');
    auto work = [](boost::asio::thread_pool& pool, std::shared_ptr<std::string> held) -> Task<std::size_t> {
        auto step = [held = std::move(held), text = std::string(100, 'x')] { return held->size() + text.size(); };
        std::size_t n = co_await run_blocking(pool, std::move(step));
        auto touch = [held = std::string(50, 'y')] { (void)held; };
        co_await run_blocking(pool, std::move(touch));
        co_return n;
    };
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rt.block_on(work(rt.blocking_pool(), owner)), 164u);
    EXPECT_EQ(owner.use_count(), 1);
}

// Work handed to the pool runs there, its value or its exception comes back
// to the caller, and what the work owns is released exactly once; without a
// pool it runs on the calling task.
TEST(RunBlocking, ByPointerRunsOnThePoolOrWithoutOneOnTheCallingTask) {
    Runtime rt(2, 2);
    auto owner = std::make_shared<std::string>(64, 'k');
    auto work = [](boost::asio::thread_pool* pool, std::shared_ptr<std::string> held) -> Task<std::size_t> {
        const auto caller = std::this_thread::get_id();
        auto step = [held = std::move(held), caller] {
            return std::this_thread::get_id() == caller ? std::size_t{0} : held->size();
        };
        std::size_t n = co_await run_blocking(pool, std::move(step));
        bool ran = false;
        auto touch = [&ran, text = std::string(50, 'y')] { ran = !text.empty(); };
        co_await run_blocking(pool, std::move(touch));
        co_return ran ? n : 0;
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rt.block_on(work(&rt.blocking_pool(), owner)), 64u);
    EXPECT_EQ(owner.use_count(), 1);

    auto inline_value = [](boost::asio::thread_pool* pool) -> Task<int> {
        co_return co_await run_blocking(pool, [] { return 41 + 1; });
    };
    EXPECT_EQ(rt.block_on(inline_value(nullptr)), 42);
    EXPECT_EQ(rt.block_on(inline_value(&rt.blocking_pool())), 42);

    auto failing = [](boost::asio::thread_pool* pool) -> Task<int> {
        co_return co_await run_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
    };
    EXPECT_THROW(rt.block_on(failing(&rt.blocking_pool())), std::runtime_error);
    auto failing_void = [](boost::asio::thread_pool* pool) -> Task<void> {
        co_await run_blocking(pool, [] { throw std::runtime_error("boom"); });
    };
    EXPECT_THROW(rt.block_on(failing_void(&rt.blocking_pool())), std::runtime_error);
}

namespace {
// What ended, in order; frames note their end from destructors, on any thread.
class EndLog {
public:
    void note(std::string what) {
        std::lock_guard g(mutex_);
        lines_.push_back(std::move(what));
    }
    std::vector<std::string> lines() const {
        std::lock_guard g(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Notes the end of the frame that holds it.
struct Noted {
    std::function<void()> on_end;
    ~Noted() { on_end(); }
};
}  // namespace

// The program's end: the runtime shuts down, then the objects its tasks use go.
// A task whose blocking job was still queued when the pool stopped holds a lock,
// and another task holding a second lock is parked behind it; both frames must
// end within the shutdown, while the locks they release still exist. The
// holder runs on the task threads or, as the proxy's connections do, on the
// serving thread, whose frames wake the parked task as they end.
TEST(RuntimeShutdown, TasksBehindAJobThePoolNeverRanEndBeforeWhatTheyUse) {
    for (bool holder_serves : {false, true}) {
        SCOPED_TRACE(holder_serves ? "holder on the serving thread" : "holder on a task thread");
        EndLog log;
        auto note = [&](std::string what) { log.note(std::move(what)); };
        struct Owner {
            AsyncMutex first, second;
            std::function<void()> on_end;
            ~Owner() { on_end(); }
        };

        std::optional<Runtime> rt(std::in_place, 1, 1);
        auto owner = std::make_unique<Owner>();
        owner->on_end = [&] { note("owner gone"); };
        std::promise<void> let_the_pool_stop;
        auto pool_may_stop = let_the_pool_stop.get_future().share();
        boost::asio::thread_pool& pool = rt->blocking_pool();
        // The pool's one thread is busy until it stops the pool itself, so the job
        // queued behind it is never run.
        boost::asio::post(pool, [pool_may_stop, &pool] {
            pool_may_stop.wait();
            pool.stop();
        });
        std::promise<void> holder_waits, parked_waits;
        auto holder = [](Owner* o, boost::asio::thread_pool* p, std::function<void()> on_end,
                         std::promise<void>* waiting) -> Task<void> {
            Noted noted{std::move(on_end)};
            auto held = co_await o->first.lock();
            waiting->set_value();
            co_await run_blocking(*p, [] {});
        };
        auto parked = [](Owner* o, std::function<void()> on_end, std::promise<void>* waiting) -> Task<void> {
            Noted noted{std::move(on_end)};
            auto held = co_await o->second.lock();
            waiting->set_value();
            auto behind = co_await o->first.lock();
        };
        auto holding = holder(owner.get(), &pool, [&] { note("holder ended"); }, &holder_waits);
        if (holder_serves) boost::asio::co_spawn(rt->serving_context(), std::move(holding), boost::asio::detached);
        else rt->spawn(std::move(holding));
        holder_waits.get_future().wait();
        rt->spawn(parked(owner.get(), [&] { note("parked ended"); }, &parked_waits));
        parked_waits.get_future().wait();
        let_the_pool_stop.set_value();

        rt->shutdown();
        owner.reset();
        rt.reset();
        const auto ended = log.lines();
        ASSERT_EQ(ended.size(), 3u);
        EXPECT_EQ(ended.back(), "owner gone");
    }
}

namespace {
// A loop outside every runtime, run by its own thread, as the platform
// client's network once was. It is never destroyed: a frame waiting in its
// timer queue would be handed back to a runtime that is gone.
boost::asio::io_context& outside_loop() {
    struct Loop {
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep{io.get_executor()};
        Loop() {
            std::thread([this] { io.run(); }).detach();
        }
    };
    static Loop* const loop = new Loop;
    return loop->io;
}
}  // namespace

// The program's end while a request holds the App's locks and waits on a
// transfer outside the runtime: that holder never ends within the runtime's
// shutdown, and the tasks parked behind its locks (or waiting for a wake-up
// nobody will send) live only in the primitives' queues. Each of them must
// still end within the shutdown, while the locks it lets go of exist; none
// may run once their owner is gone.
TEST(RuntimeShutdown, TasksParkedBehindAHolderWaitingOutsideTheRuntimeEndWithinIt) {
    EndLog log;
    auto note = [&](std::string what) { log.note(std::move(what)); };
    struct Owner {
        AsyncMutex first;
        AsyncMutexOf<int> second{0};
        AsyncRwLock shared;
        Notify notify;
        Broadcast<int> channel{4};
        std::function<void()> on_end;
        ~Owner() { on_end(); }
    };
    enum class Wait { First, SecondThenFirst, Second, Write, ReadBehindWrite, Notified, Received };
    struct Parked {
        const char* name;
        Wait wait;
        bool serves;  // on the serving thread, as the proxy's connections are
    };
    // In order: each waits behind the ones before it where they share a lock.
    const std::vector<Parked> parked_tasks = {
        {"behind the holder", Wait::First, false},
        {"behind the holder, on the serving thread", Wait::First, true},
        {"holding a second lock, behind the holder", Wait::SecondThenFirst, false},
        {"behind the one holding the second lock", Wait::Second, false},
        {"writer behind the holder's read", Wait::Write, false},
        {"reader behind that writer", Wait::ReadBehindWrite, true},
        {"waiting for a notification", Wait::Notified, false},
        {"waiting for a value", Wait::Received, true},
    };

    std::optional<Runtime> rt(std::in_place, 2, 1);
    auto owner = std::make_unique<Owner>();
    owner->on_end = [&] { note("owner gone"); };

    auto holder = [](Owner* o, std::function<void()> on_end, std::promise<void>* holding) -> Task<void> {
        Noted noted{std::move(on_end)};
        auto first = co_await o->first.lock();
        auto read = co_await o->shared.read();
        holding->set_value();
        boost::asio::steady_timer never(outside_loop(), boost::asio::steady_timer::time_point::max());
        co_await never.async_wait(boost::asio::use_awaitable);
    };
    std::promise<void> holding;
    rt->spawn(holder(owner.get(), [&] { note("holder ended"); }, &holding));
    holding.get_future().wait();

    // A task counts itself in the step that parks it: once the runtime's threads
    // are stopped, every task counted is parked.
    auto parked = [](Owner* o, Wait wait, std::function<void()> on_end, std::atomic<int>* parking) -> Task<void> {
        Noted noted{std::move(on_end)};
        // Each result is named: g++ 12 may destroy a temporary of a co_await expression twice.
        switch (wait) {
            case Wait::First: {
                ++*parking;
                auto held = co_await o->first.lock();
                break;
            }
            case Wait::SecondThenFirst: {
                auto second = co_await o->second.lock();
                ++*parking;
                auto held = co_await o->first.lock();
                break;
            }
            case Wait::Second: {
                ++*parking;
                auto held = co_await o->second.lock();
                break;
            }
            case Wait::Write: {
                ++*parking;
                auto held = co_await o->shared.write();
                break;
            }
            case Wait::ReadBehindWrite: {
                ++*parking;
                auto held = co_await o->shared.read();
                break;
            }
            case Wait::Notified:
                ++*parking;
                co_await o->notify.wait();
                break;
            case Wait::Received: {
                auto receiver = o->channel.subscribe();
                ++*parking;
                auto got = co_await receiver.recv();
                break;
            }
        }
        ADD_FAILURE() << "a parked task went on";
    };
    std::atomic<int> parking{0};
    for (const auto& task : parked_tasks) {
        const int before = parking.load();
        std::string name = task.name;
        auto running = parked(owner.get(), task.wait, [&note, name] { note(name); }, &parking);
        if (task.serves) boost::asio::co_spawn(rt->serving_context(), std::move(running), boost::asio::detached);
        else rt->spawn(std::move(running));
        wait_for(parking, before + 1);
        ASSERT_EQ(parking.load(), before + 1) << task.name;
    }

    rt->shutdown();
    {
        std::vector<std::string> ended = log.lines();
        std::sort(ended.begin(), ended.end());
        std::vector<std::string> expected;
        for (const auto& task : parked_tasks) expected.emplace_back(task.name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ended, expected) << "every parked task ends within the shutdown; the holder waits on";
    }
    owner.reset();
    rt.reset();
    const auto ended = log.lines();
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back(), "owner gone");
    EXPECT_EQ(ended.size(), parked_tasks.size() + 1);
}

// A shutdown asked for by one of the runtime's own tasks cannot join the
// thread that runs it: that thread is left to the destructor, on another
// thread, which joins it before the context it still runs goes. The task's
// thread here goes on a moment after the destructor has begun.
TEST(RuntimeShutdown, AskedForOnItsOwnThreadLeavesThatThreadToTheDestructor) {
    for (int round = 0; round < 20; ++round) {
        std::optional<Runtime> rt(std::in_place, 2, 1);
        std::promise<void> asked;
        std::promise<void> destroying;
        std::atomic<bool> ended = false;
        rt->spawn([](Runtime* rt, std::promise<void>* asked, std::shared_future<void> go_on,
                     std::atomic<bool>* ended) -> Task<void> {
            Noted noted{[ended] { ended->store(true); }};
            rt->shutdown();
            asked->set_value();
            go_on.wait();
            co_return;
        }(&*rt, &asked, destroying.get_future().share(), &ended));
        asked.get_future().wait();
        destroying.set_value();
        rt.reset();
        EXPECT_TRUE(ended.load());
    }
}

// A connected pair of sockets on loopback: the peer, and the socket read
// with async_read_some_ready (non-blocking, its reads counting what they leave).
struct ReadyPair {
    explicit ReadyPair(boost::asio::io_context& io) : peer(io), socket(io) {
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(socket);
        socket.non_blocking(true);
        counting = kavex::platform::count_bytes_left(socket.native_handle());
    }
    boost::asio::ip::tcp::socket peer, socket;
    bool counting = false;
};

// Reads that wait for readiness after emptying the socket must still see
// every byte, in order, however the peer paces them: written before the read
// starts (the end of the stream with them, so the read that takes the last
// bytes leaves only the end, signalled once already), while it waits, more
// than its room at once, exactly its room (the read that fills its room may
// leave bytes behind), or one byte at a time; and the end of the stream. On
// a pool of threads too, where the reactor performs the read on any of them.
TEST(ReadyRead, EveryByteArrivesInOrderWhateverThePace) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    struct Pace {
        const char* name;
        std::vector<std::size_t> writes;  // sizes, in order
        std::chrono::milliseconds pause;  // before each write
        std::size_t room;                 // of each read
    };
    const std::vector<Pace> paces = {
        {"all before the reads", {5, 7, 300}, 0ms, 64},
        {"each while a read waits", {4, 4, 4, 4, 4}, 5ms, 64},
        {"more than the room", {1000, 3, 500}, 3ms, 64},
        {"exactly the room", {64, 64, 128, 64}, 3ms, 64},
        {"a byte at a time", std::vector<std::size_t>(40, 1), 1ms, 8},
    };
    for (unsigned threads : {1u, 3u}) {
        for (const auto& pace : paces) {
            SCOPED_TRACE(std::string(pace.name) + ", threads " + std::to_string(threads));
            asio::io_context io(static_cast<int>(threads));
            ReadyPair pair(io);
            auto& peer = pair.peer;
            auto& socket = pair.socket;
            ASSERT_TRUE(pair.counting);
            std::string sent;
            for (std::size_t n : pace.writes)
                for (std::size_t i = 0; i < n; ++i) sent += static_cast<char>('a' + sent.size() % 26);

            std::string got;
            std::vector<char> room(pace.room);
            std::promise<boost::system::error_code> ended;
            std::function<void()> read_on = [&] {
                async_read_some_ready(socket, asio::buffer(room), [&](boost::system::error_code ec, std::size_t n) {
                    got.append(room.data(), n);
                    if (ec) return ended.set_value(ec);
                    read_on();
                });
            };
            auto work = asio::make_work_guard(io);
            std::vector<std::thread> runners;
            for (unsigned i = 0; i < threads; ++i) runners.emplace_back([&] { io.run(); });
            std::size_t at = 0;
            if (pace.pause == 0ms) {
                asio::write(peer, asio::buffer(sent));
                peer.shutdown(tcp::socket::shutdown_send);
                at = sent.size();
                std::this_thread::sleep_for(20ms);  // the bytes and the end are signalled before the reads
            }
            asio::post(io, read_on);
            for (std::size_t n : pace.writes) {
                if (at >= sent.size()) break;
                std::this_thread::sleep_for(pace.pause);
                asio::write(peer, asio::buffer(sent.data() + at, n));
                at += n;
            }
            if (pace.pause != 0ms) peer.shutdown(tcp::socket::shutdown_send);
            auto end = ended.get_future();
            ASSERT_EQ(end.wait_for(10s), std::future_status::ready) << "a read was left waiting; got " << got.size();
            EXPECT_EQ(end.get(), asio::error::eof);
            EXPECT_EQ(got, sent);
            work.reset();
            for (auto& r : runners) r.join();
        }
    }
}

// A waiting read can be cancelled on its own, and a read after it finds the
// bytes that came meanwhile.
TEST(ReadyRead, ACancelledReadEndsAloneAndTheNextOneReads) {
    namespace asio = boost::asio;
    asio::io_context io;
    ReadyPair pair(io);
    auto& peer = pair.peer;
    auto& socket = pair.socket;
    ASSERT_TRUE(pair.counting);
    char room[16];
    std::vector<std::string> outcomes;
    auto note = [&](boost::system::error_code ec, std::size_t n) {
        outcomes.push_back(ec ? ec.message() : std::string(room, n));
    };
    // A first read empties the socket, so the next one waits without asking.
    asio::write(peer, asio::buffer("one", 3));
    async_read_some_ready(socket, asio::buffer(room), note);
    io.run_one();
    asio::cancellation_signal cancel;
    async_read_some_ready(socket, asio::buffer(room), asio::bind_cancellation_slot(cancel.slot(), note));
    io.poll();
    EXPECT_EQ(outcomes.size(), 1u);
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1], boost::system::error_code(asio::error::operation_aborted).message());
    asio::write(peer, asio::buffer("two", 3));
    async_read_some_ready(socket, asio::buffer(room), note);
    io.restart();
    io.run_one();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"one", outcomes[1], "two"}));
}

// A peer that resets right after its bytes: a read waiting when both come
// takes the bytes and empties the socket, and the reset, signalled with
// them, is not signalled again (a read that waits for readiness would wait
// for good). A read that goes on with the message asks for the socket's
// readiness again and sees the reset at once.
TEST(ReadyRead, AResetThatCameWithTheBytesIsSeenByTheReadThatGoesOn) {
    namespace asio = boost::asio;
    asio::io_context io;
    ReadyPair pair(io);
    auto& peer = pair.peer;
    auto& socket = pair.socket;
    ASSERT_TRUE(pair.counting);
    char room[64];
    std::vector<std::string> outcomes;
    auto note = [&](boost::system::error_code ec, std::size_t n) {
        outcomes.push_back(ec ? "failed: " + ec.message() : std::string(room, n));
    };
    async_read_some_ready(socket, asio::buffer(room), note);
    // Unread bytes at the peer make its close a reset.
    asio::write(socket, asio::buffer("unread", 6));
    asio::write(peer, asio::buffer("part of a message", 17));
    std::this_thread::sleep_for(20ms);
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
    std::this_thread::sleep_for(20ms);
    io.run_for(2s);
    io.restart();
    async_read_some_rearmed(socket, asio::buffer(room), note);
    io.run_for(2s);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], "part of a message");
    EXPECT_EQ(outcomes[1], "failed: " + boost::system::error_code(asio::error::connection_reset).message());
}
