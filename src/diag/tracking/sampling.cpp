// The sampled mode's settings, its per-thread random countdown, the weight of
// a sampled block and the filter of addresses that may have a record.
#include "diag/tracking/sampling.h"

#include <algorithm>
#include <cmath>

#include "diag/tracking/platform.h"

namespace vesk::orl::memory::tracking {

SampleInterval sampleInterval{0};
std::atomic<std::uint8_t> sampledFilter[1u << kFilterBits];

namespace {

std::uint64_t seedSetting = 0;  // MEMORYDLL_SAMPLE_SEED; 0: from the clock
std::atomic<std::uint64_t> seedsGiven{0};

std::uint64_t splitMix(std::uint64_t& x) noexcept {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xorshift64*: small, fast, and good enough for a countdown.
std::uint64_t nextRandom(std::uint64_t& state) noexcept {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

// Bytes to the next sample: exponentially distributed with mean
// the interval, so that every byte is equally likely to be the one sampled.
std::int64_t drawCountdown(std::uint64_t& state) noexcept {
  // 53 random bits, in (0, 1].
  const double u = static_cast<double>((nextRandom(state) >> 11) + 1) * 0x1.0p-53;
  const double bytes = -std::log(u) * static_cast<double>(sampleInterval.bytes);
  return static_cast<std::int64_t>(bytes) + 1;
}

}  // namespace

void setUpSampling(std::uint64_t bytes, std::uint64_t seed) noexcept {
  sampleInterval.bytes = bytes;
  seedSetting = seed;
}

bool sampleAfterCountdown(Sampler& sampler, std::int64_t size) noexcept {
  if (sampler.state == 0) {
    // Each thread its own stream: the seed, or the clock, mixed with the
    // order in which threads first allocate.
    std::uint64_t x = (seedSetting != 0 ? seedSetting : platform::monotonicNanoseconds()) +
                      seedsGiven.fetch_add(1, std::memory_order_relaxed) * 0x632BE59BD9B4E019ull;
    sampler.state = splitMix(x) | 1;
    // The first countdown starts with this allocation, which only it takes.
    sampler.countdown = drawCountdown(sampler.state) - size;
    if (sampler.countdown > 0) {
      return false;
    }
  }
  // One sample per crossing, however many intervals a large block spans:
  // the weight accounts for the rest.
  sampler.countdown = drawCountdown(sampler.state);
  return true;
}

SampleWeight sampleWeight(std::uint32_t size) noexcept {
  if (sampleInterval.bytes == 0) {
    return SampleWeight{1, static_cast<std::int32_t>(size)};
  }
  // A block of s bytes is sampled with probability 1 - exp(-s/N). Its bytes
  // are its blocks' (rounded as they are), so that a site's bytes are what
  // its blocks in the blocks file add up to. Both saturate at what a site's
  // 32-bit counters hold: 1-byte blocks at an interval of 2^40 stand for
  // 2^40 blocks each.
  constexpr double kMost = 2147483647.0;
  const double interval = static_cast<double>(sampleInterval.bytes);
  const double chance = -std::expm1(-static_cast<double>(size) / interval);
  const double blocks = std::min(std::round(1.0 / chance), kMost);
  const double bytes = std::min(blocks * static_cast<double>(size), kMost);
  return SampleWeight{static_cast<std::int32_t>(blocks), static_cast<std::int32_t>(bytes)};
}

void markRecorded(std::uintptr_t address) noexcept {
  std::atomic<std::uint8_t>& cell = filterCell(address);
  std::uint8_t seen = cell.load(std::memory_order_relaxed);
  while (seen != 255 && !cell.compare_exchange_weak(seen, static_cast<std::uint8_t>(seen + 1),
                                                    std::memory_order_relaxed)) {
  }
}

void unmarkRecorded(std::uintptr_t address) noexcept {
  std::atomic<std::uint8_t>& cell = filterCell(address);
  std::uint8_t seen = cell.load(std::memory_order_relaxed);
  while (seen != 255 && seen != 0 &&
         !cell.compare_exchange_weak(seen, static_cast<std::uint8_t>(seen - 1),
                                     std::memory_order_relaxed)) {
  }
}

}  // namespace vesk::orl::memory::tracking
