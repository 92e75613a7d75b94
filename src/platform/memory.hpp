#pragma once
// When freed heap memory goes back to the system.

namespace kavex::platform {

// Returns the free pages the allocator keeps (after a burst of large buffers
// it keeps them all) to the system. Walks the whole heap: call it from quiet
// moments, not per request. True when any memory was returned.
bool release_free_heap_memory() noexcept;

// Called once at start, before other threads: the heap keeps what large
// documents free for the next one instead of handing it back at once, so a
// document's cost does not depend on what the process did before it.
void keep_freed_heap_for_reuse() noexcept;

}  // namespace kavex::platform
