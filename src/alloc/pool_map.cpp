#include "alloc/pool_map.h"

#include "alloc/block_header.h"

namespace vesk::orl::memory {

ChunkPool* PoolMap::slots[kSlots] = {};
ChunkPool* PoolMap::standIn = nullptr;

void PoolMap::clear(ChunkPool* pool) noexcept {
  standIn = pool;
  for (ChunkPool*& slot : slots) {
    slot = pool;
  }
}

bool PoolMap::insert(const void* area, ChunkPool* pool) noexcept {
  constexpr std::size_t kNullHeaderSlot = slotOf(std::uintptr_t{0} - BlockHeader::kBytes);
  const std::size_t slot = slotOf(reinterpret_cast<std::uintptr_t>(area));
  if (slot == kNullHeaderSlot || (slots[slot] != standIn && slots[slot] != pool)) {
    return false;
  }
  slots[slot] = pool;
  return true;
}

// An area that insert() refused shares its slot with another pool's area, so the slot is reset
// only while it still names this pool.
void PoolMap::erase(const void* area, const ChunkPool* pool) noexcept {
  ChunkPool*& slot = slots[slotOf(reinterpret_cast<std::uintptr_t>(area))];
  if (slot == pool) {
    slot = standIn;
  }
}

}  // namespace vesk::orl::memory
