#include "platform/thread.hpp"

#include <pthread.h>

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
    if (rc == 0) rc = pthread_create(&thread, &attr, &run_work, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attr);
    if (rc != 0) return {rc, std::system_category()};
    // Names are kept to 15 bytes.
    pthread_setname_np(thread, name.substr(0, 15).c_str());
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace kavex::platform
