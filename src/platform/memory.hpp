#pragma once
// Handing freed heap memory back to the system.

namespace kavex::platform {

// Returns the free pages the allocator keeps (after a burst of large buffers
// it keeps them all) to the system. Walks the whole heap: call it from quiet
// moments, not per request. True when any memory was returned.
bool release_free_heap_memory() noexcept;

}  // namespace kavex::platform
