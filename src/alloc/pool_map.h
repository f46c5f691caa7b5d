// From a block's address to the pool whose area holds it, without touching
// the block. Every chunk area is 1 MiB aligned and fits in its megabyte, and
// the map has a slot per megabyte of the low 32 bits of the address: exact
// for a 32-bit address space, a direct-mapped table modulo 4 GiB on 64-bit
// targets, where areas mapped near each other rarely meet. The map is a hint,
// never the last word: a release trusts it only when the block's header names
// that very pool and its address lies on the pool's chunk grid, so an area
// left out of the map (its slot taken by another pool's area) only sends its
// releases the way the header alone leads. A slot without an area holds a
// stand-in that refuses every release, so the look-up needs no test for
// null. The loading thread alone writes and reads it.
#ifndef MEMORYDLL_ALLOC_POOL_MAP_H
#define MEMORYDLL_ALLOC_POOL_MAP_H

#include <cstddef>
#include <cstdint>

#include "platform/compiler.h"

namespace vesk::orl::memory {

struct ChunkPool;

inline constexpr unsigned kAreaShift = 20;
inline constexpr std::size_t kAreaAlignment = std::size_t{1} << kAreaShift;

class PoolMap {
 public:
  static constexpr std::size_t kSlots = std::size_t{1} << (32 - kAreaShift);

  // The low 32 bits alone, so the slot is one 32-bit shift away.
  static constexpr std::size_t slotOf(std::uintptr_t address) noexcept {
    return static_cast<std::uint32_t>(address) >> kAreaShift;
  }

  // The pool mapped at the address's slot, or the stand-in; null only before
  // the first clear().
  MEMORYDLL_ALWAYS_INLINE static ChunkPool* lookup(const void* at) noexcept {
    return slots[slotOf(reinterpret_cast<std::uintptr_t>(at))];
  }

  // Every slot to the stand-in, which then marks a slot without an area.
  static void clear(ChunkPool* standIn) noexcept;
  // False when the area stays out of the map: its slot holds another pool,
  // or it is the slot of a null block's header, which the release looks up
  // before it tests for null.
  static bool insert(const void* area, ChunkPool* pool) noexcept;
  static void erase(const void* area, const ChunkPool* pool) noexcept;

 private:
  static ChunkPool* slots[kSlots];
  static ChunkPool* standIn;
};

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_ALLOC_POOL_MAP_H
