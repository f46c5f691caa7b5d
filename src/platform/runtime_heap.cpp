/*
 * Holds the refusal hook that heapRefused consults; null refuses nothing.
 */
#include "platform/runtime_heap.h"

namespace vesk::orl::memory {

#if defined(MEMORYDLL_FAULT_INJECTION)
HeapRefusal heapRefusal = nullptr;
#endif

}  // namespace vesk::orl::memory
