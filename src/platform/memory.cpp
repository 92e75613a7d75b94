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

}  // namespace kavex::platform
