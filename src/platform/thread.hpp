#pragma once
// Threads with a chosen stack size.

#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

namespace kavex::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and the given name
// (cut to what the system keeps), and waits for it. Fails only when the thread
// cannot be created; `work` then does not run.
std::error_code run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name,
                                         const std::function<void()>& work);

}  // namespace kavex::platform
