// Block contents that a stray write, an overlap or a lost copy cannot leave
// intact: every byte depends on the block's address, its size and a phase that
// says who wrote it last.
#ifndef MEMORYDLL_TESTS_RELIABILITY_BLOCK_PATTERN_H
#define MEMORYDLL_TESTS_RELIABILITY_BLOCK_PATTERN_H

#include <cstddef>
#include <cstdint>

namespace reliability {

inline std::uint8_t patternByte(std::uintptr_t address, std::size_t size, unsigned phase,
                                std::size_t offset) {
  std::uint64_t x = (static_cast<std::uint64_t>(address) * 0x9E3779B97F4A7C15ull) ^
                    (static_cast<std::uint64_t>(size) << 17) ^ (std::uint64_t{phase} << 45) ^
                    (offset * 0xD6E8FEB86659FD93ull);
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<std::uint8_t>(x);
}

inline void fillPattern(void* block, std::size_t size, unsigned phase) {
  auto* bytes = static_cast<std::uint8_t*>(block);
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = patternByte(address, size, phase, i);
  }
}

// Offset of the first wrong byte, or size when the block is intact.
inline std::size_t firstPatternMismatch(const void* block, std::size_t size, unsigned phase) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != patternByte(address, size, phase, i)) {
      return i;
    }
  }
  return size;
}

}  // namespace reliability

#endif  // MEMORYDLL_TESTS_RELIABILITY_BLOCK_PATTERN_H
