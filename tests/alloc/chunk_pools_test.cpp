// ChunkPools on its own: the state that init builds, the gross-size lookup,
// chunk order and reuse, chaining of pools, the summary text and the limits.
#include "alloc/chunk_pools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "alloc/block_header.h"
#include "frame/lifecycle.h"
#include "memory/MemoryDll.h"
#include "platform/os.h"
#include "platform/runtime_heap.h"
#include "test_support.h"

namespace vesk::orl::memory {
namespace {

struct ClassRow {
  int value;
  int chunkSize;
  int chunkCount;
};

// Written out by hand, so a slip in the library's own table shows.
constexpr ClassRow kClasses[] = {
    {4, 4, 262144},  {8, 8, 131072},  {12, 12, 87381}, {16, 16, 65536}, {20, 20, 52428},
    {24, 24, 43690}, {28, 28, 37449}, {32, 32, 32768}, {48, 48, 21845}, {58, 60, 17476},
    {64, 64, 16384}, {68, 68, 15420}, {72, 72, 14563}, {76, 76, 13797}, {80, 80, 13107},
    {84, 84, 12483}, {88, 88, 11915},
};

int classIndexOf(int value) {
  for (int c = 0; c < 17; ++c) {
    if (kClasses[c].value == value) {
      return c;
    }
  }
  ADD_FAILURE() << "no class " << value;
  return 0;
}

// Each test starts from the state that process attach leaves and puts that
// state back afterwards, whatever the test did to it.
std::string expectedSummary(int liveInClassOf8);

class ChunkPoolsTest : public testing::Test {
 protected:
  void SetUp() override {
    ChunkPools::shutdown();
    ChunkPools::init();
  }
  void TearDown() override {
    heapRefusal = nullptr;
    ChunkPools::shutdown();
    ChunkPools::init();
  }

  static PoolGroup& group(int classValue) { return ChunkPools::groups[classIndexOf(classValue)]; }

  static void* take(unsigned grossSize, int expectedPool) {
    int poolIndex = -1;
    void* chunk = ChunkPools::alloc(grossSize, poolIndex);
    EXPECT_NE(chunk, nullptr) << "gross size " << grossSize;
    EXPECT_EQ(poolIndex, expectedPool) << "gross size " << grossSize;
    return chunk;
  }

  // Makes every pool of the class of 88 hold a single chunk, so the chain can
  // be filled to its 512 pools with 512 allocations.
  static void useOneChunkPoolsFor88() {
    ChunkPool* first = group(88).first;
    ASSERT_EQ(first->buffer, nullptr);
    first->setUp(88, 88);
    ASSERT_EQ(first->chunkCount, 1);
  }
};

TEST_F(ChunkPoolsTest, InitBuildsOneEmptyPoolPerClassAloneOnItsList) {
  EXPECT_TRUE(ChunkPools::isActivated());
  EXPECT_EQ(ChunkPools::classCount, 17);
  EXPECT_EQ(ChunkPools::largestGrossSize, 88);
  for (int c = 0; c < 17; ++c) {
    SCOPED_TRACE(testing::Message() << "class " << kClasses[c].value);
    const PoolGroup& g = ChunkPools::groups[c];
    ChunkPool* first = g.first;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->buffer, nullptr);
    EXPECT_EQ(loadChunkLink(first->freeList), nullptr);  // nothing linked
    EXPECT_EQ(first->chunkSize, kClasses[c].chunkSize);
    EXPECT_EQ(first->chunkCount, kClasses[c].chunkCount);
    EXPECT_EQ(first->poolBytes, 1048576);
    EXPECT_EQ(first->usedChunks(), 0);
    EXPECT_EQ(g.liveChunks(), 0);
    EXPECT_EQ(first->index, 0);
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(first->previous, nullptr);
    EXPECT_EQ(g.pools[0], first);
    for (unsigned slot = 1; slot < 512; ++slot) {
      ASSERT_EQ(g.pools[slot], nullptr) << "slot " << slot;
    }
    EXPECT_EQ(g.poolAt(512), nullptr);
    EXPECT_EQ(g.withSpace, first);
    EXPECT_TRUE(first->onSpaceList);
    EXPECT_EQ(first->nextWithSpace, nullptr);
  }
}

TEST_F(ChunkPoolsTest, GrossSizeFindsSmallestClassNotBelowIt) {
  struct Case {
    unsigned gross;
    int classValue;  // 0: no class
  };
  const Case cases[] = {{0, 4},   {4, 4},   {5, 8},   {8, 8},   {9, 12},  {32, 32},
                        {33, 48}, {48, 48}, {49, 58}, {58, 58}, {59, 64}, {60, 64},
                        {64, 64}, {65, 68}, {85, 88}, {88, 88}, {89, 0},  {0xFFFFFFFF, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gross size " << c.gross);
    int poolIndex = -1;
    void* chunk = ChunkPools::alloc(c.gross, poolIndex);
    if (c.classValue == 0) {
      EXPECT_EQ(chunk, nullptr);
      continue;
    }
    PoolGroup& expected = group(c.classValue);
    EXPECT_EQ(ChunkPools::groupByGrossSize[c.gross], &expected);
    if (c.gross == 0 || c.classValue == 4) {
      continue;  // no chunk for these; see ClassOfFourNeedsAddressWideChunks
    }
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(poolIndex, 0);
    const ChunkPool* pool = expected.first;
    const auto offset = static_cast<char*>(chunk) - reinterpret_cast<char*>(pool->buffer);
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, pool->chunkSize * pool->chunkCount);
    EXPECT_EQ(offset % pool->chunkSize, 0);
    EXPECT_TRUE(ChunkPools::free(chunk, static_cast<int>(c.gross), 0));
  }
  EXPECT_EQ(group(58).first->chunkSize, 60);
}

TEST_F(ChunkPoolsTest, ZeroAndOversizedGrossSizesGetNothing) {
  for (unsigned gross : {0u, 89u, 90u, 4096u, 0x80000000u, 0xFFFFFFFFu}) {
    int poolIndex = 7;
    EXPECT_EQ(ChunkPools::alloc(gross, poolIndex), nullptr) << gross;
  }
  int poolIndex = -1;
  EXPECT_NE(ChunkPools::alloc(88, poolIndex), nullptr);
  EXPECT_EQ(poolIndex, 0);
}

// A free chunk holds the address of the next one, which needs an address's
// width; the class of 4 is reached by no request of the entry points.
TEST_F(ChunkPoolsTest, ClassOfFourNeedsAddressWideChunks) {
  for (unsigned gross = 1; gross <= 4; ++gross) {
    int poolIndex = -1;
    void* chunk = ChunkPools::alloc(gross, poolIndex);
    if (sizeof(void*) > 4) {
      EXPECT_EQ(chunk, nullptr) << gross;
    } else {
      ASSERT_NE(chunk, nullptr) << gross;
      ChunkPools::free(chunk, static_cast<int>(gross), 0);
    }
  }
  if (sizeof(void*) > 4) {
    EXPECT_EQ(group(4).first->buffer, nullptr);
    EXPECT_EQ(group(4).liveChunks(), 0);
  }
}

TEST_F(ChunkPoolsTest, FreshAreaHandsOutAscendingChunksAndReusesLastReleasedFirst) {
  for (const int classValue : {8, 58, 88}) {
    SCOPED_TRACE(testing::Message() << "class " << classValue);
    const auto gross = static_cast<unsigned>(classValue);
    char* a = static_cast<char*>(take(gross, 0));
    char* b = static_cast<char*>(take(gross, 0));
    char* c = static_cast<char*>(take(gross, 0));
    const ChunkPool* pool = group(classValue).first;
    const int step = pool->chunkSize;
    EXPECT_EQ(a, reinterpret_cast<char*>(pool->buffer));
    EXPECT_EQ(b, a + step);
    EXPECT_EQ(c, b + step);
    EXPECT_EQ(group(classValue).liveChunks(), 3);
    EXPECT_EQ(pool->usedChunks(), 3);

    ASSERT_TRUE(ChunkPools::free(b, classValue, 0));
    ASSERT_TRUE(ChunkPools::free(a, classValue, 0));
    EXPECT_EQ(group(classValue).liveChunks(), 1);
    // Releases into a pool already on the list leave the list as it was.
    EXPECT_EQ(group(classValue).withSpace, pool);
    EXPECT_EQ(pool->nextWithSpace, nullptr);
    EXPECT_EQ(take(gross, 0), a);
    EXPECT_EQ(take(gross, 0), b);
    EXPECT_EQ(take(gross, 0), c + step);
    EXPECT_EQ(group(classValue).liveChunks(), 4);
  }
}

// liveChunks counts the whole class, and sizes sharing a class share it.
TEST_F(ChunkPoolsTest, LiveChunksCountsEveryGrossSizeOfTheClass) {
  void* x = take(49, 0);
  void* y = take(55, 0);
  void* z = take(58, 0);
  EXPECT_EQ(group(58).liveChunks(), 3);
  EXPECT_EQ(group(64).liveChunks(), 0);
  ChunkPools::free(y, 55, 0);
  ChunkPools::free(x, 49, 0);
  ChunkPools::free(z, 58, 0);
  EXPECT_EQ(group(58).liveChunks(), 0);
  EXPECT_EQ(group(58).first->usedChunks(), 0);
}

TEST_F(ChunkPoolsTest, FullFirstPoolChainsSecondPoolAtPositionOne) {
  PoolGroup& g = group(88);
  ChunkPool* first = g.first;
  std::vector<void*> chunks;
  for (int i = 0; i < 11915; ++i) {
    int poolIndex = -1;
    chunks.push_back(ChunkPools::alloc(88, poolIndex));
    ASSERT_EQ(poolIndex, 0) << "chunk " << i + 1;
  }
  EXPECT_EQ(first->usedChunks(), 11915);
  EXPECT_FALSE(first->onSpaceList);
  EXPECT_EQ(g.withSpace, nullptr);
  EXPECT_EQ(g.pools[1], nullptr);

  char* chunk11916 = static_cast<char*>(take(88, 1));
  ChunkPool* second = g.pools[1];
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->index, 1);
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(second->previous, first);
  EXPECT_EQ(chunk11916, reinterpret_cast<char*>(second->buffer));
  EXPECT_EQ(g.withSpace, second);
  EXPECT_EQ(g.liveChunks(), 11916);
  EXPECT_EQ(second->usedChunks(), 1);

  void* released = chunks[5000];
  ASSERT_TRUE(ChunkPools::free(released, 88, 0));
  EXPECT_EQ(g.withSpace, first);
  EXPECT_EQ(first->nextWithSpace, second);
  EXPECT_EQ(take(88, 0), released);
  // The first pool is full again and leaves the list; the second serves next.
  EXPECT_EQ(g.withSpace, second);
  EXPECT_EQ(take(88, 1), chunk11916 + 88);
  EXPECT_EQ(g.liveChunks(), 11917);

  // Both pools with room: the list holds each once, most recent first.
  ASSERT_TRUE(ChunkPools::free(chunks[0], 88, 0));
  ASSERT_TRUE(ChunkPools::free(chunk11916, 88, 1));
  EXPECT_EQ(g.withSpace, first);
  EXPECT_EQ(first->nextWithSpace, second);
  EXPECT_EQ(second->nextWithSpace, nullptr);
  EXPECT_EQ(take(88, 0), chunks[0]);
  EXPECT_EQ(g.withSpace, second);
}

// A class whose 512 pools are all full is served by the heap, not reported.
TEST_F(ChunkPoolsTest, ClassWithAllPoolsFullGivesNothingAndEntryPointUsesHeap) {
  useOneChunkPoolsFor88();
  PoolGroup& g = group(88);
  std::vector<void*> chunks;
  for (int i = 0; i < 512; ++i) {
    int poolIndex = -1;
    void* chunk = ChunkPools::alloc(88, poolIndex);
    ASSERT_NE(chunk, nullptr) << "chunk " << i;
    ASSERT_EQ(poolIndex, i);
    ASSERT_EQ(g.pools[i]->index, i);
    chunks.push_back(chunk);
  }
  EXPECT_EQ(g.liveChunks(), 512);
  // Once through the list head, once through the walk of the chain.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int poolIndex = -1;
    EXPECT_EQ(ChunkPools::alloc(88, poolIndex), nullptr) << "attempt " << attempt;
  }
  EXPECT_EQ(g.liveChunks(), 512);

  void* block = zm_malloc(84, 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(memtest::headerOf(block), memtest::heapHeader(88));
  EXPECT_EQ(getSizeOfAllocation(block), 84);
  zm_free(block);

  // A release anywhere in the chain makes that position serve again.
  ASSERT_TRUE(ChunkPools::free(chunks[300], 88, 300));
  EXPECT_EQ(take(88, 300), chunks[300]);
  block = zm_malloc(81, 0);
  EXPECT_EQ(memtest::headerOf(block), memtest::heapHeader(85));
  zm_free(block);
}

// A released chunk puts its pool back at the head of the list, ahead of any
// new pool; once that pool is full again the chain grows at its end.
TEST_F(ChunkPoolsTest, ReleasedPositionServesBeforeChainGrows) {
  useOneChunkPoolsFor88();
  PoolGroup& g = group(88);
  take(88, 0);
  void* c1 = take(88, 1);
  take(88, 2);
  ASSERT_TRUE(ChunkPools::free(c1, 88, 1));
  EXPECT_EQ(g.withSpace, g.pools[1]);
  void* block = zm_malloc(84, 0);
  EXPECT_EQ(static_cast<char*>(block) - 4, c1);
  EXPECT_EQ(memtest::headerOf(block), memtest::pooledHeader(88, 1));
  EXPECT_EQ(getSizeOfAllocation(block), 84);
  zm_free(block);
  EXPECT_EQ(take(88, 1), c1);
  void* c3 = take(88, 3);
  ASSERT_NE(g.pools[3], nullptr);
  EXPECT_EQ(c3, static_cast<void*>(g.pools[3]->buffer));
  EXPECT_EQ(g.pools[2]->next, g.pools[3]);
}

TEST_F(ChunkPoolsTest, PositionUpToLastSlotIsStoredAndListed) {
  PoolGroup& g = group(24);
  ChunkPool spare{};
  spare.setUp(24, 1048576);
  ChunkPools::setInternalPoolByIndex(24, 511, &spare);
  EXPECT_EQ(g.pools[511], &spare);
  EXPECT_EQ(g.poolAt(511), &spare);
  EXPECT_EQ(g.withSpace, &spare);
  EXPECT_TRUE(spare.onSpaceList);
  EXPECT_EQ(spare.nextWithSpace, g.first);
  // Not part of the chain; take it out again before teardown.
  g.pools[511] = nullptr;
  g.withSpace = g.first;
}

TEST_F(ChunkPoolsTest, PositionAboveLastSlotIsFatal) {
  ChunkPool spare{};
  spare.setUp(88, 1048576);
  for (unsigned position : {512u, 513u, 0xFFFFFFFFu}) {
    EXPECT_EXIT(ChunkPools::setInternalPoolByIndex(88, position, &spare),
                testing::KilledBySignal(SIGSEGV),
                "^Quellvarden Memory Error: memory\\.dll: setInternalPoolByIndex\\(\\) fails, "
                "should not come here\n$")
        << position;
  }
}

TEST_F(ChunkPoolsTest, RefusedChunkAreaOrPoolRecordGivesNothingAndHeapServes) {
  heapRefusal = [](HeapUse use, std::size_t) { return use == HeapUse::ChunkArea; };
  int poolIndex = -1;
  EXPECT_EQ(ChunkPools::alloc(24, poolIndex), nullptr);
  EXPECT_EQ(group(24).first->buffer, nullptr);
  EXPECT_EQ(group(24).liveChunks(), 0);
  void* block = zm_malloc(20, 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(memtest::headerOf(block), memtest::heapHeader(24));
  zm_free(block);

  heapRefusal = nullptr;
  block = zm_malloc(20, 0);
  EXPECT_EQ(memtest::headerOf(block), memtest::pooledHeader(24, 0));
  EXPECT_EQ(static_cast<char*>(block) - 4, reinterpret_cast<char*>(group(24).first->buffer));
  zm_free(block);

  useOneChunkPoolsFor88();
  void* only = take(88, 0);
  heapRefusal = [](HeapUse use, std::size_t) { return use == HeapUse::PoolRecord; };
  EXPECT_EQ(ChunkPools::alloc(88, poolIndex), nullptr);
  EXPECT_EQ(group(88).pools[1], nullptr);
  EXPECT_EQ(group(88).liveChunks(), 1);
  block = zm_malloc(84, 0);
  EXPECT_EQ(memtest::headerOf(block), memtest::heapHeader(88));
  zm_free(block);
  heapRefusal = nullptr;
  EXPECT_NE(take(88, 1), only);

  // A chained pool that cannot get its area stays in place and gets it on a
  // later request.
  heapRefusal = [](HeapUse use, std::size_t) { return use == HeapUse::ChunkArea; };
  EXPECT_EQ(ChunkPools::alloc(88, poolIndex), nullptr);
  ChunkPool* third = group(88).pools[2];
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->buffer, nullptr);
  EXPECT_EQ(group(88).liveChunks(), 2);
  heapRefusal = nullptr;
  void* late = take(88, 2);
  EXPECT_EQ(late, static_cast<void*>(third->buffer));
  EXPECT_EQ(group(88).pools[3], nullptr);
}

// A class whose first pool cannot be had at init is left out: its sizes go
// to the heap and its neighbours are unaffected.
TEST_F(ChunkPoolsTest, ClassWithoutFirstPoolSendsItsSizesToHeap) {
  ChunkPools::shutdown();
  static int poolRecords = 0;
  poolRecords = 0;
  heapRefusal = [](HeapUse use, std::size_t) {
    return use == HeapUse::PoolRecord && ++poolRecords == 3;  // the class of 12
  };
  ChunkPools::init();
  heapRefusal = nullptr;
  ASSERT_EQ(poolRecords, 17);
  EXPECT_TRUE(ChunkPools::isActivated());
  EXPECT_EQ(group(12).first, nullptr);
  for (unsigned gross = 9; gross <= 12; ++gross) {
    int poolIndex = -1;
    EXPECT_EQ(ChunkPools::alloc(gross, poolIndex), nullptr) << gross;
  }
  void* block = zm_malloc(8, 0);
  EXPECT_EQ(memtest::headerOf(block), memtest::heapHeader(12));
  zm_free(block);
  block = zm_malloc(4, 0);
  EXPECT_EQ(memtest::headerOf(block), memtest::pooledHeader(8, 0));
  zm_free(block);
  block = zm_malloc(9, 0);
  EXPECT_EQ(memtest::headerOf(block), memtest::pooledHeader(13, 0));
  zm_free(block);
  char summary[600];
  ChunkPools::printSummary(summary);
  EXPECT_EQ(std::string(summary), expectedSummary(0));
}

// The unload hook releases the pools; the load hook builds them again and
// makes the calling thread the main thread.
TEST_F(ChunkPoolsTest, DetachTearsDownAndAttachRebuilds) {
  take(24, 0);
  processDetach();
  EXPECT_FALSE(ChunkPools::isActivated());
  EXPECT_EQ(ChunkPools::groups[5].first, nullptr);

  processAttach();
  EXPECT_TRUE(ChunkPools::isActivated());
  EXPECT_EQ(mainThreadId, os::currentThreadId());
  EXPECT_EQ(group(24).liveChunks(), 0);
  void* block = zm_malloc(20, 0);
  EXPECT_EQ(memtest::headerOf(block), memtest::pooledHeader(24, 0));
  EXPECT_EQ(static_cast<char*>(block) - 4, reinterpret_cast<char*>(group(24).first->buffer));
  zm_free(block);
}

std::string pad16(const std::string& cell) { return cell + std::string(16 - cell.size(), ' '); }

std::string expectedSummary(int liveInClassOf8) {
  std::string text = "ChunkPools\n";
  for (const ClassRow& row : kClasses) {
    text += pad16(std::to_string(row.value));
  }
  text += "\n";
  for (const ClassRow& row : kClasses) {
    text += pad16(row.value == 8 ? std::to_string(liveInClassOf8) : "0");
  }
  return text + "\n";
}

TEST_F(ChunkPoolsTest, SummaryShowsClassValuesAndLiveChunks) {
  for (const int live : {0, 1}) {
    SCOPED_TRACE(testing::Message() << live << " live in the class of 8");
    if (live == 1) {
      take(8, 0);
    }
    char buffer[700];
    std::memset(buffer, '#', sizeof buffer);
    char* end = ChunkPools::printSummary(buffer);
    ASSERT_EQ(end - buffer, 557);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(std::string(buffer), expectedSummary(live));
    EXPECT_EQ(buffer[558], '#');
  }
}

TEST_F(ChunkPoolsTest, ShutdownDeactivatesAndSummarySaysSo) {
  take(8, 0);
  useOneChunkPoolsFor88();
  take(88, 0);
  take(88, 1);
  ChunkPools::shutdown();
  EXPECT_FALSE(ChunkPools::isActivated());
  EXPECT_EQ(ChunkPools::classCount, 0);
  int poolIndex = -1;
  EXPECT_EQ(ChunkPools::alloc(24, poolIndex), nullptr);
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  char* end = ChunkPools::printSummary(buffer);
  EXPECT_STREQ(buffer, "ChunkPools not activated\n");
  EXPECT_EQ(end, buffer + 25);
  EXPECT_EQ(buffer[26], '#');
}

}  // namespace
}  // namespace vesk::orl::memory
