#include "platform/memory.hpp"

#include <malloc.h>

namespace kavex::platform {

bool release_free_heap_memory() noexcept {
#if defined(__GLIBC__)
    return ::malloc_trim(0) != 0;
#else
    return false;
#endif
}

void keep_freed_heap_for_reuse() noexcept {
#if defined(__GLIBC__)
    // glibc moves both limits up to the largest block freed so far. Until a
    // large one has been freed, each large document's memory is unmapped or
    // trimmed when it goes and faulted in again by the next, at a cost of
    // up to half the document's time. These are the values its own
    // adjustment ends at; release_free_heap_memory hands the rest back when
    // the program is quiet.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace kavex::platform
