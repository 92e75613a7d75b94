/*
 * Runs work on a thread with a chosen stack size, and lowers the priority or sets the name of the
 * calling thread.
 */
#include "platform/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kavex::platform {

namespace {
void* run_work(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}
}  // namespace

std::error_code run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name,
                                         const std::function<void()>& work) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return {rc, std::system_category()};
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    // The thread gets the address of the caller's `work`, not a copy. That holds because the join
    // below comes before the return; run_work restores the const.
    if (rc == 0) rc = pthread_create(&thread, &attr, &run_work, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attr);
    if (rc != 0) return {rc, std::system_category()};
    // Names are kept to 15 bytes.
    pthread_setname_np(thread, name.substr(0, 15).c_str());
    pthread_join(thread, nullptr);
    return {};
}

bool lower_this_thread_priority(int steps) noexcept {
    // On Linux a thread id names one thread to setpriority.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // -1 is also a valid niceness, so only errno, cleared beforehand, tells a failure from a
    // value.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return false;
    // 19 is the weakest priority: a thread at 15 lowered by 10 ends at 19.
    if (::setpriority(PRIO_PROCESS, tid, std::min(now + steps, 19)) != 0) return false;
    return true;
}

void name_this_thread(const std::string& name) noexcept {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace kavex::platform
