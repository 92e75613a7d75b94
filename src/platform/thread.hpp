#pragma once
// Threads with a chosen stack size, and a lower priority for background work.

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

// Lowers the calling thread's scheduling priority by `steps` niceness levels
// (only that thread's), so that work sharing a busy core with it yields to
// the threads that answer requests. False when the system refuses.
bool lower_this_thread_priority(int steps) noexcept;

// Names the calling thread (cut to the 15 bytes the system keeps), so that
// tools which list a process's threads (top, perf, a bench pinning one of
// them to a core) can tell them apart.
void name_this_thread(const std::string& name) noexcept;

}  // namespace kavex::platform
