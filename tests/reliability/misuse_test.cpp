// What a host can get wrong: a damaged pooled header, and a pooled block
// released by a thread other than the loading one. Both end the process.
//
// A header that names an existing pool is trusted: the release does not check
// that the chunk lies in that pool's area. The check would add 6 instructions
// to the 38 of a pooled zm_free (about 16%), too much for the hot path.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "alloc/block_header.h"
#include "alloc/chunk_pools.h"
#include "fatal_stop.h"
#include "memory/MemoryDll.h"

namespace {

using namespace vesk::orl::memory;
using reliability::fatalOutput;

struct DamagedHeader {
  const char* name;
  std::uint32_t grossSize;
  std::uint32_t poolIndex;
};

class DamagedPooledHeader : public ::testing::TestWithParam<DamagedHeader> {};

TEST_P(DamagedPooledHeader, ReleaseIsFatal) {
  const DamagedHeader& d = GetParam();
  EXPECT_EXIT(
      {
        reliability::catchDeliberateFault();
        void* p = zm_malloc(20, 0);
        BlockHeader::pooledBlock(d.grossSize, d.poolIndex)
            .store(static_cast<char*>(p) - BlockHeader::kBytes);
        zm_free(p);
      },
      ::testing::ExitedWithCode(reliability::kStoppedByFault),
      fatalOutput("memory\\.dll: chunkPools::free fails, should not come here!"));
}

INSTANTIATE_TEST_SUITE_P(Misuse, DamagedPooledHeader,
                         ::testing::Values(DamagedHeader{"GrossSizeJustAboveTheLargestClass", 89,
                                                         0},
                                           DamagedHeader{"LargestGrossSizeField", 0x7FFF, 0},
                                           DamagedHeader{"PositionJustPastTheChain", 24, 512},
                                           DamagedHeader{"LargestPositionField", 24, 0x7FFF},
                                           // Positions that exist but hold no pool yet.
                                           DamagedHeader{"EmptySlotInAUsedClass", 24, 1},
                                           DamagedHeader{"EmptySlotInTheLargestClass", 88, 511}),
                         [](const ::testing::TestParamInfo<DamagedHeader>& info) {
                           return std::string(info.param.name);
                         });

TEST(ForeignRelease, PooledBlockFromAnotherThreadIsFatalAndMarksTheHeader) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        void* p = zm_malloc(20, 0);
        ASSERT_TRUE(BlockHeader::load(static_cast<char*>(p) - BlockHeader::kBytes).pooled());
        reliability::catchDeliberateFault(static_cast<char*>(p) - BlockHeader::kBytes);
        std::thread([p] { zm_free(p); }).join();
      },
      ::testing::ExitedWithCode(reliability::kStoppedByFault),
      fatalOutput("memory\\.dll: thread [1-9][0-9]* is deallocating main thread memory"));
}

TEST(ForeignRelease, HeapBlocksMayBeReleasedByAnyThread) {
  // The counterpart of the fatal case: the same thread mix is fine for heap
  // blocks, in both directions, and leaves the crash location alone.
  void* fromMain = zm_malloc(200, 0);
  void* fromWorker = nullptr;
  std::thread([&] {
    fromWorker = zm_malloc(10, 0);
    zm_free(fromMain);
  }).join();
  ASSERT_NE(fromWorker, nullptr);
  EXPECT_FALSE(BlockHeader::load(static_cast<char*>(fromWorker) - BlockHeader::kBytes).pooled());
  zm_free(fromWorker);
  EXPECT_EQ(getCrashLocation(), nullptr);
}

}  // namespace
