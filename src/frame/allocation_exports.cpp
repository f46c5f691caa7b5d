// The final build's allocation pair: the allocator's own work and nothing
// else. The tracking build defines the pair in src/diag/tracking/exports.cpp
// instead, around the same inline work.
#include "alloc/entry_points.h"
#include "memory/MemoryDll.h"

namespace vesk::orl::memory {

void* zm_malloc(unsigned int size, int /*unused*/) { return allocateBlock(size); }

void zm_free(void* block) { releaseBlock(block); }

}  // namespace vesk::orl::memory
