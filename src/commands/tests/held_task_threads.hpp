#pragma once
// Every task thread of a runtime held until release() (or the holder goes):
// a task spawned meanwhile does not start, while what runs on other threads
// (the window's inline calls, the proxy's serving thread) goes on.

#include <future>
#include <latch>

#include <boost/asio/post.hpp>

#include "core/async/runtime.hpp"

namespace kavex::commands::test {

class HeldTaskThreads {
public:
    // `threads`: the runtime's task threads, each of which is held on return.
    HeldTaskThreads(async::Runtime& runtime, int threads) {
        std::latch held(threads);
        std::shared_future<void> released = release_.get_future().share();
        for (int i = 0; i < threads; ++i)
            boost::asio::post(runtime.context(), [&held, released] {
                held.count_down();
                released.wait();
            });
        held.wait();
    }
    ~HeldTaskThreads() { release(); }
    HeldTaskThreads(const HeldTaskThreads&) = delete;
    HeldTaskThreads& operator=(const HeldTaskThreads&) = delete;

    void release() {
        if (released_) return;
        released_ = true;
        release_.set_value();
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

}  // namespace kavex::commands::test
