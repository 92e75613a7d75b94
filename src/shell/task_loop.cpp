/*
 * Runs posted functions one by one, in the order they were posted, on the thread that is inside
 * run().
 */
#include "shell/task_loop.hpp"

namespace kavex::shell {

int TaskLoop::run() {
    loop_thread_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return quitting_ || !tasks_.empty(); });
        // Quitting goes before waiting tasks, which stay in the queue.
        if (quitting_) break;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // Unlocked while the task runs, so that the task can call post() or quit() itself without
        // a deadlock.
        lock.unlock();
        task();
        lock.lock();
    }
    quitting_ = false;
    loop_thread_ = {};
    return status_;
}

void TaskLoop::quit(int status) {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
        status_ = status;
    }
    wake_.notify_all();
}

void TaskLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(fn));
    }
    wake_.notify_all();
}

void TaskLoop::run_pending() {
    std::deque<std::function<void()>> now;
    {
        std::lock_guard lock(mutex_);
        now.swap(tasks_);
    }
    for (auto& task : now) task();
}

}  // namespace kavex::shell
