// The order floor stands for the library's serving order in the benchmarks,
// so it must serve as the library does: driven by the same takes and
// releases, the same pool (the header's position), the same chunk (its
// offset in the pool's megabyte) and the same header word, take after take.
// The test process's first thread ran the attach hook, so it is the main
// thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "alloc/chunk_pools.h"
#include "alloc/pool_map.h"
#include "memory/MemoryDll.h"
#include "reference_pool.h"
#include "test_support.h"

REFERENCE_POOL_EXPORT void* ordered_malloc(unsigned int size, int unused);
REFERENCE_POOL_EXPORT void ordered_free(void* block);

namespace vesk::orl::memory {
namespace {

using memtest::headerOf;
using memtest::heapHeader;
using memtest::overwriteHeader;
using memtest::pooledHeader;

std::uintptr_t offsetInPool(const void* block) {
  return reinterpret_cast<std::uintptr_t>(block) & (kAreaAlignment - 1);
}
unsigned positionOf(const void* block) { return headerOf(block) >> 17; }

// The class of 88: caller sizes 81..84, 88-byte chunks, 11,915 of them in a
// megabyte.
constexpr unsigned kLowestOf88 = 81;
constexpr int kPerPoolOf88 = 11'915;

struct Twin {
  void* ours;
  void* theirs;
};

class OrderedFloor : public testing::Test {
 protected:
  void SetUp() override {
    ChunkPools::shutdown();
    ChunkPools::init();
  }
  void TearDown() override {
    for (const Twin& t : live) {
      release(t);
    }
    live.clear();
    ChunkPools::shutdown();
    ChunkPools::init();
  }
  // Both take a block of the size; the same pool, chunk and header, or the
  // step it went apart at.
  void take(unsigned size, int step) {
    Twin t{zm_malloc(size, 0), ordered_malloc(size, 0)};
    ASSERT_EQ(headerOf(t.theirs), headerOf(t.ours)) << "size " << size << ", step " << step;
    ASSERT_EQ(offsetInPool(t.theirs), offsetInPool(t.ours)) << "size " << size << ", step " << step;
    if (size >= kLowestOf88) {
      const unsigned position = positionOf(t.ours);
      switches += position != lastPosition ? 1 : 0;
      lastPosition = position;
      highestPosition = std::max(highestPosition, position);
    }
    live.push_back(t);
  }
  static void release(const Twin& t) {
    zm_free(t.ours);
    ordered_free(t.theirs);
  }
  void releaseAt(std::size_t at) {
    release(live[at]);
    live[at] = live.back();
    live.pop_back();
  }

  std::vector<Twin> live;
  unsigned lastPosition = 0;
  unsigned highestPosition = 0;
  int switches = 0;  // takes of the class of 88 served by another pool than the last
};

// Three full pools of the class of 88 and then churn on them: nearly every
// release puts a full pool back at the head of the list and the next take
// fills it again, and now and then a second release leaves several pools on
// the list. The other sizes, mixed in, keep the smaller classes' free lists
// and fresh chunks going.
TEST_F(OrderedFloor, ServesTheLibrarysPoolsChunksAndHeaders) {
  std::uint64_t rng = 2024;
  auto next = [&rng] {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return rng >> 33;
  };
  int of88 = 0;
  for (int step = 0; of88 < 3 * kPerPoolOf88; ++step) {
    const unsigned size = next() % 4 != 0 ? 84 : 1 + static_cast<unsigned>(next() % 84);
    of88 += size >= kLowestOf88 ? 1 : 0;
    ASSERT_NO_FATAL_FAILURE(take(size, step));
  }
  // The last take filled the third pool.
  EXPECT_EQ(highestPosition, 2u);
  const std::size_t full = live.size();
  for (int step = 0; step < 30'000; ++step) {
    if (live.size() >= full || next() % 8 == 0) {
      releaseAt(next() % live.size());
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(
        take(next() % 4 != 0 ? 84 : 1 + static_cast<unsigned>(next() % 84), step));
  }
  // The churn went through the transitions it is meant to check.
  EXPECT_GT(switches, 5'000);
  EXPECT_LE(highestPosition, 3u);
}

// The release waits for the header and refuses one that its pool cannot
// carry: the header of a chunk of the class of 88 changed in one field at a
// time.
TEST_F(OrderedFloor, ReleaseChecksTheHeaderAgainstThePool) {
  void* block = ordered_malloc(84, 0);
  const std::uint32_t header = headerOf(block);
  const unsigned position = positionOf(block);
  ASSERT_EQ(header, pooledHeader(88, position));
  const struct {
    const char* what;
    std::uint32_t header;
  } damaged[] = {
      {"another pool's position", pooledHeader(88, position + 1)},
      {"a gross size of the class below", pooledHeader(84, position)},
      {"the reserved bit", header | 1u},
      {"a heap block's", heapHeader(88)},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.what);
    EXPECT_DEATH(
        {
          overwriteHeader(block, d.header);
          ordered_free(block);
        },
        "");
  }
  // Undamaged, it goes back, and its pool serves it next.
  ordered_free(block);
  void* again = ordered_malloc(84, 0);
  EXPECT_EQ(again, block);
  ordered_free(again);
}

}  // namespace
}  // namespace vesk::orl::memory
