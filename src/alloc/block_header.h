// The 4-byte word in front of every block: which allocator served it and, for a
// pooled block, the gross size and pool position that lead straight back.
#ifndef MEMORYDLL_ALLOC_BLOCK_HEADER_H
#define MEMORYDLL_ALLOC_BLOCK_HEADER_H

#include <cstdint>
#include <cstring>

#include "alloc/tool_hooks.h"
#include "platform/compiler.h"

namespace vesk::orl::memory {

struct BlockHeader {
  std::uint32_t word;

  static constexpr std::uint32_t kPooledBit = 0x2;
  static constexpr std::uint32_t kBytes = 4;
  // Largest gross size a heap header can carry (30 bits).
  static constexpr std::uint32_t kMaxHeapGrossSize = (1u << 30) - 1;

  // The fields do not overlap, so the sum is their bitwise union; written as
  // a sum, the gross-size term and the flag fold into one address computation.
  static constexpr BlockHeader pooledBlock(std::uint32_t grossSize, std::uint32_t poolIndex) {
    return BlockHeader{(poolIndex << 17) + grossSize * 4 + kPooledBit};
  }
  static constexpr BlockHeader heapBlock(std::uint32_t grossSize) {
    return BlockHeader{grossSize << 2};
  }

  constexpr bool pooled() const { return (word & kPooledBit) != 0; }
  constexpr std::uint32_t pooledGrossSize() const { return (word >> 2) & 0x7FFF; }
  constexpr std::uint32_t poolIndex() const { return word >> 17; }
  constexpr std::uint32_t heapGrossSize() const { return word >> 2; }
  constexpr std::uint32_t grossSize() const {
    return pooled() ? pooledGrossSize() : heapGrossSize();
  }

  // Headers sit at 4-byte boundaries, but read them as bytes so no typed
  // access depends on that; with the tool hooks, past the tools' checks.
  MEMORYDLL_ALWAYS_INLINE static BlockHeader load(const void* at) noexcept {
    return BlockHeader{toolhooks::load32(at)};
  }
  MEMORYDLL_ALWAYS_INLINE void store(void* at) const noexcept { toolhooks::store32(at, word); }
};

// The thread that ran the load hook; 0 until then. Written once, before the
// host can call in.
extern std::uint32_t mainThreadId;

inline constexpr std::uint32_t saneBlockSizeLimit = 0x6000000;
// Largest caller size served from the pools: 84 + 4 = the largest class.
inline constexpr std::uint32_t kLargestPooledSize = 84;

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_ALLOC_BLOCK_HEADER_H
