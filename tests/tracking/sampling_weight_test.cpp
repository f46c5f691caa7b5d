// What one sampled block stands for at its site, at the ends of the interval
// the setting accepts and of the sizes a block may have: a block is sampled
// with probability p = 1 - exp(-size/N), counts as 1/p blocks rounded and as
// those blocks' bytes, and both stop at what a site's 32-bit counters hold.
#include <gtest/gtest.h>

#include <cstdint>

#include "diag/tracking/sampling.h"

namespace {

namespace tracking = vesk::orl::memory::tracking;

TEST(SampleWeight, AtTheExtremes) {
  constexpr std::int32_t kMost = 2147483647;
  constexpr std::uint64_t kLargestInterval = std::uint64_t{1} << 40;
  const struct {
    std::uint64_t interval;
    std::uint32_t size;
    std::int32_t blocks, bytes;
  } cases[] = {
      {0, 100, 1, 100},  // the exact mode
      {1, 1, 2, 2},      // p = 1 - 1/e: 1.58 blocks
      {1, 100, 1, 100},  // p = 1 within a double
      {524288, 16, 32769, 32769 * 16},  // 1/p = N/s + 1/2 and a little
      {524288, 524288, 2, 1048576},
      {kLargestInterval, 1, kMost, kMost},  // 2^40 blocks: past the counters
      {kLargestInterval, 1u << 20, 1048577, kMost},
      {kLargestInterval, (1u << 30) - 5, 1025, kMost},  // the largest heap block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " " << c.size);
    tracking::setUpSampling(c.interval, 1);
    const tracking::SampleWeight weight = tracking::sampleWeight(c.size);
    EXPECT_EQ(weight.blocks, c.blocks);
    EXPECT_EQ(weight.bytes, c.bytes);
  }
  tracking::setUpSampling(0, 0);
}

}  // namespace
