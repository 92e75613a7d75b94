// Every bench runs with the heap set up as the program sets it at start.
#include "platform/memory.hpp"

namespace {

const bool kHeapSetUp = (kavex::platform::keep_freed_heap_for_reuse(), true);

}  // namespace
