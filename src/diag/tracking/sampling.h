// The tracking build's sampled mode: which allocations take a stack, what a
// sampled block stands for at its site, and which addresses may have a record.
#ifndef MEMORYDLL_DIAG_TRACKING_SAMPLING_H
#define MEMORYDLL_DIAG_TRACKING_SAMPLING_H

#include <atomic>
#include <cstdint>

#include "platform/compiler.h"

namespace vesk::orl::memory::tracking {

// Bytes between samples on average (MEMORYDLL_SAMPLE_BYTES); 0: every block is
// recorded. Set at load, before the first event. Every thread reads it at
// every event: a cache line of its own, which no write beside it takes away.
struct alignas(64) SampleInterval {
  std::uint64_t bytes;
};
extern SampleInterval sampleInterval;

// At load, before the first event: the interval (0: the exact mode) and the
// seed (0: from the clock).
void setUpSampling(std::uint64_t bytes, std::uint64_t seed) noexcept;

// A thread's byte countdown to its next sample and its random state.
struct Sampler {
  std::int64_t countdown;
  std::uint64_t state;  // 0: not seeded yet
};

MEMORYDLL_NOINLINE bool sampleAfterCountdown(Sampler& sampler, std::int64_t size) noexcept;

// Whether an allocation of size bytes is sampled; only in the sampled mode.
MEMORYDLL_ALWAYS_INLINE bool takeSample(Sampler& sampler, std::uint32_t size) noexcept {
  sampler.countdown -= size;
  return sampler.countdown <= 0 && sampleAfterCountdown(sampler, size);
}

// What one sampled block of size bytes stands for at its site, so that the
// site's figures are estimates of the exact ones: blocks (1/p rounded to whole
// blocks) and bytes (those blocks' bytes). 1 block and size bytes in the
// exact mode.
struct SampleWeight {
  std::int32_t blocks;
  std::int32_t bytes;
};
SampleWeight sampleWeight(std::uint32_t size) noexcept;

// A counting filter keyed by the address: every block with a record is
// counted in its cell until its record is taken, so a cell of 0 rules the
// block out with one load. A saturated cell stays so.
constexpr int kFilterBits = 16;
extern std::atomic<std::uint8_t> sampledFilter[1u << kFilterBits];

MEMORYDLL_ALWAYS_INLINE std::atomic<std::uint8_t>& filterCell(std::uintptr_t address) noexcept {
  const std::uint64_t spread = static_cast<std::uint64_t>(address >> 2) * 0x9E3779B97F4A7C15ull;
  return sampledFilter[spread >> (64 - kFilterBits)];
}
MEMORYDLL_ALWAYS_INLINE bool mayHaveRecord(std::uintptr_t address) noexcept {
  return filterCell(address).load(std::memory_order_relaxed) != 0;
}
void markRecorded(std::uintptr_t address) noexcept;
void unmarkRecorded(std::uintptr_t address) noexcept;

}  // namespace vesk::orl::memory::tracking

#endif  // MEMORYDLL_DIAG_TRACKING_SAMPLING_H
