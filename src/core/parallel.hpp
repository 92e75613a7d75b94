#pragma once
// Independent calls spread over a few threads.

#include <cstddef>
#include <functional>

namespace kavex {

// Calls work(i) once for every i below `count`, on this thread and at most
// `threads` - 1 others, each taking the next i until none is left; returns
// once every call has. A helper that cannot be started leaves its share to
// the others. A call that throws ends it: the calls not yet begun are not
// made, and the exception is thrown again here once those running beside it
// have ended.
void for_each_index(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work);

}  // namespace kavex
