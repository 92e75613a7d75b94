#pragma once
// An event loop of posted tasks, standing in for a window system's loop in the
// hosts that have no window.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kavex::shell {

class TaskLoop {
public:
    // Runs posted tasks on the calling thread until quit(); returns the status.
    int run();
    void quit(int status);
    void post(std::function<void()> fn);
    // Runs the tasks queued now, then returns (for tests that drive the loop).
    void run_pending();
    [[nodiscard]] bool running_here() const { return std::this_thread::get_id() == loop_thread_; }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool quitting_ = false;
    int status_ = 0;
    std::thread::id loop_thread_;
};

}  // namespace kavex::shell
