// A pooled block's pool comes from its address: the areas, the map from
// address to pool, the order in which chunks are carved, and that a release
// whose header disagrees with its address still ends where the header leads.
// The test process's first thread ran the attach hook, so it is the main
// thread.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc/block_header.h"
#include "alloc/chunk_pools.h"
#include "alloc/pool_map.h"
#include "memory/MemoryDll.h"
#include "test_support.h"

namespace vesk::orl::memory {
namespace {

using memtest::headerOf;
using memtest::overwriteHeader;
using memtest::pooledHeader;

char* storageOf(void* block) { return static_cast<char*>(block) - BlockHeader::kBytes; }

PoolGroup& groupOfSize(unsigned size) {
  return *ChunkPools::groupByGrossSize[size + BlockHeader::kBytes];
}

// Each test starts from freshly built pools and leaves fresh ones behind.
class PoolIdentity : public testing::Test {
 protected:
  void SetUp() override { rebuild(); }
  void TearDown() override { rebuild(); }
  static void rebuild() {
    ChunkPools::shutdown();
    ChunkPools::init();
  }
};

TEST_F(PoolIdentity, EveryClassAreaIsAlignedAndMapsToItsPool) {
  // The largest caller size of each class from 8 up; the class of 4 serves
  // no caller size.
  const unsigned sizes[] = {4, 8, 12, 16, 20, 24, 28, 44, 54, 60, 64, 68, 72, 76, 80, 84};
  for (unsigned size : sizes) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    void* block = zm_malloc(size, 0);
    ChunkPool* pool = groupOfSize(size).first;
    ASSERT_NE(pool->buffer, nullptr);
    EXPECT_EQ(storageOf(block), reinterpret_cast<char*>(pool->buffer));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pool->buffer) % kAreaAlignment, 0u);
    EXPECT_EQ(PoolMap::lookup(storageOf(block)), pool);
    EXPECT_EQ(PoolMap::lookup(pool->buffer + pool->chunkSize * (pool->chunkCount - 1)), pool);
    EXPECT_TRUE(pool->acceptsHeader(headerOf(block)));
    zm_free(block);
    EXPECT_EQ(pool->freeList, storageOf(block));
  }
}

TEST_F(PoolIdentity, ChainedPoolMapsAndTakesItsOwnReleases) {
  PoolGroup& g = groupOfSize(84);
  const int perPool = g.first->chunkCount;
  std::vector<void*> blocks;
  for (int i = 0; i <= perPool; ++i) {
    blocks.push_back(zm_malloc(84, 0));
  }
  void* chained = blocks.back();
  ChunkPool* second = g.pools[1];
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(headerOf(chained), pooledHeader(88, 1));
  EXPECT_EQ(PoolMap::lookup(storageOf(chained)), second);
  EXPECT_EQ(PoolMap::lookup(storageOf(blocks.front())), g.first);
  EXPECT_TRUE(second->acceptsHeader(headerOf(chained)));
  EXPECT_FALSE(g.first->acceptsHeader(headerOf(chained)));

  zm_free(chained);
  EXPECT_EQ(second->freeList, storageOf(chained));
  zm_free(blocks[7]);  // the full first pool goes back on the list, at its head
  EXPECT_EQ(g.withSpace, g.first);
  EXPECT_EQ(storageOf(zm_malloc(84, 0)), storageOf(blocks[7]));
  EXPECT_EQ(storageOf(zm_malloc(84, 0)), storageOf(chained));
}

// Once a class's pools are full, nearly every release puts a full pool back
// at the head of the list and the next take of the class fills it again. A
// model of the lists (each pool's free chunks last in first out, the pools
// with space last in first out) predicts every address and position.
TEST_F(PoolIdentity, FullPoolsLeaveAndRejoinTheListInOrder) {
  PoolGroup& g = groupOfSize(84);
  const int perPool = g.first->chunkCount;
  constexpr int kPools = 3;
  std::vector<void*> live;
  for (int i = 0; i < kPools * perPool; ++i) {
    live.push_back(zm_malloc(84, 0));
  }
  ASSERT_EQ(g.withSpace, nullptr);
  struct ModelPool {
    std::vector<char*> free;  // top at the back
    bool listed = false;
  };
  std::vector<ModelPool> pools(kPools);
  std::vector<int> withSpace;  // pool positions, head at the back
  std::uint64_t rng = 99;
  for (int step = 0; step < 20000; ++step) {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    // Mostly one release from a full class, then the take that fills it; now
    // and then a second release, so the list holds more than one pool.
    const bool release =
        live.size() == static_cast<std::size_t>(kPools * perPool) || (rng >> 61) == 0;
    if (release) {
      const std::size_t at = (rng >> 20) % live.size();
      const int position = static_cast<int>(headerOf(live[at]) >> 17);
      zm_free(live[at]);
      pools[position].free.push_back(storageOf(live[at]));
      if (!pools[position].listed) {
        pools[position].listed = true;
        withSpace.push_back(position);
      }
      live[at] = live.back();
      live.pop_back();
      continue;
    }
    ASSERT_FALSE(withSpace.empty());
    const int position = withSpace.back();
    ModelPool& pool = pools[position];
    void* block = zm_malloc(84, 0);
    ASSERT_EQ(storageOf(block), pool.free.back()) << "take " << step;
    ASSERT_EQ(headerOf(block), pooledHeader(88, static_cast<std::uint32_t>(position)));
    pool.free.pop_back();
    if (pool.free.empty()) {
      pool.listed = false;
      withSpace.pop_back();
    }
    live.push_back(block);
  }
  EXPECT_EQ(g.liveChunks(), static_cast<int>(live.size()));
  for (void* block : live) {
    zm_free(block);
  }
}

// The chunks come out as a list linked up front would give them: a model of
// that list, driven by the same takes and releases, predicts every address.
TEST_F(PoolIdentity, CarvedChunksFollowAListLinkedUpFront) {
  for (const unsigned size : {4u, 44u, 84u}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    void* first = zm_malloc(size, 0);
    ChunkPool* pool = groupOfSize(size).first;
    const auto stride = static_cast<std::size_t>(pool->chunkSize);
    std::vector<char*> model;  // the list linked up front, top at the back
    for (int i = pool->chunkCount - 1; i >= 1; --i) {
      model.push_back(reinterpret_cast<char*>(pool->buffer) + stride * static_cast<std::size_t>(i));
    }
    ASSERT_EQ(storageOf(first), reinterpret_cast<char*>(pool->buffer));
    std::vector<void*> live{first};
    std::uint64_t rng = 12345;
    // Enough takes to cross many pages, with releases mixed in, without
    // filling the pool.
    const int takes = pool->chunkCount / 2;
    for (int step = 0; step < takes; ++step) {
      rng = rng * 6364136223846793005ull + 1442695040888963407ull;
      if ((rng >> 61) == 0 && !live.empty()) {  // one step in eight releases
        const std::size_t at = (rng >> 20) % live.size();
        model.push_back(storageOf(live[at]));
        zm_free(live[at]);
        live[at] = live.back();
        live.pop_back();
        continue;
      }
      void* block = zm_malloc(size, 0);
      ASSERT_EQ(storageOf(block), model.back()) << "take " << step;
      model.pop_back();
      live.push_back(block);
    }
    EXPECT_EQ(groupOfSize(size).liveChunks(), static_cast<int>(live.size()));
    for (void* block : live) {
      zm_free(block);
    }
    EXPECT_EQ(groupOfSize(size).liveChunks(), 0);
  }
}

TEST_F(PoolIdentity, OnlyTouchedPagesOfANewAreaBecomeResident) {
  void* block = zm_malloc(16, 0);
  ChunkPool* pool = groupOfSize(16).first;
  const std::size_t pages = kAreaAlignment / static_cast<std::size_t>(::getpagesize());
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(::mincore(pool->buffer, kAreaAlignment, resident.data()), 0);
  std::size_t count = 0;
  for (unsigned char r : resident) {
    count += r & 1u;
  }
  EXPECT_LE(count, 2u) << "of " << pages << " pages";
  zm_free(block);
}

// An area whose map slot another area holds (on 64-bit targets, one 4 GiB
// away) still serves, and its releases find the pool by the header alone:
// while the pool serves, as while it is full and off the list, each comes
// back at the next take in the order the list gives.
TEST_F(PoolIdentity, AreaLeftOutOfTheMapTakesBackByTheHeader) {
  // Another area's record in every slot, so that the next areas find theirs
  // taken; its own area lies where no block does.
  static ChunkPool elsewhere{};
  elsewhere.buffer = reinterpret_cast<std::uint8_t*>(&elsewhere);
  for (std::uintptr_t slot = 0; slot < PoolMap::kSlots; ++slot) {
    PoolMap::insert(reinterpret_cast<void*>(slot << kAreaShift), &elsewhere);
  }
  PoolGroup& g = groupOfSize(84);
  const int perPool = g.first->chunkCount;
  std::vector<void*> blocks;
  for (int i = 0; i < perPool + 3; ++i) {
    blocks.push_back(zm_malloc(84, 0));
  }
  ASSERT_NE(g.pools[1], nullptr);
  ASSERT_EQ(PoolMap::lookup(storageOf(blocks[0])), &elsewhere);
  ASSERT_EQ(PoolMap::lookup(storageOf(blocks.back())), &elsewhere);

  // The second pool serves: two releases into it, taken back last first.
  void* a = blocks[perPool];
  void* b = blocks[perPool + 1];
  zm_free(a);
  zm_free(b);
  EXPECT_EQ(zm_malloc(84, 0), b);
  EXPECT_EQ(zm_malloc(84, 0), a);
  // Into the full first pool: it serves next, then the second again.
  void* c = blocks[5];
  zm_free(c);
  EXPECT_EQ(g.withSpace, g.first);
  void* again = zm_malloc(84, 0);
  EXPECT_EQ(again, c);
  EXPECT_EQ(headerOf(again), pooledHeader(88, 0));
  blocks.push_back(zm_malloc(84, 0));
  EXPECT_EQ(storageOf(blocks.back()), storageOf(blocks[perPool + 2]) + g.first->chunkSize);
  EXPECT_EQ(g.liveChunks(), perPool + 4);
  for (void* block : blocks) {
    zm_free(block);
  }
}

// A header that does not match what the address implies: within the pool's
// own area only a header that differs in the reserved bit 0 alone, or names
// another gross size of the same class, is still that pool's chunk. Every
// other mismatch would put the chunk on a list it does not belong to (another
// position, another class, the heap for a cleared pooled bit), so the pools
// refuse it; so they do for a pooled header on memory outside every area.
TEST_F(PoolIdentity, HeaderWithinTheSameClassStillReleasesToThePool) {
  const std::uint32_t headers[] = {pooledHeader(21, 0), pooledHeader(24, 0) | 1u};
  for (const std::uint32_t word : headers) {
    SCOPED_TRACE(testing::Message() << "header " << word);
    void* block = zm_malloc(20, 0);
    overwriteHeader(block, word);
    zm_free(block);
    EXPECT_EQ(groupOfSize(20).first->freeList, storageOf(block));
    EXPECT_EQ(zm_malloc(20, 0), block);
    zm_free(block);
  }
}

TEST_F(PoolIdentity, HeaderThatNamesAnotherPlaceIsRefused) {
  struct Case {
    const char* what;
    std::uint32_t header;
    bool outsideEveryArea;
  };
  const Case cases[] = {
      {"an empty position", pooledHeader(24, 5), false},
      {"a position past the last", pooledHeader(24, 512), false},
      {"a gross size above every class", pooledHeader(89, 0), false},
      {"a gross size of another class", pooledHeader(40, 0), false},
      {"another position of the class", pooledHeader(24, 1), false},
      {"a cleared pooled bit", memtest::heapHeader(24), false},
      {"a pooled header outside every area", pooledHeader(24, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          alignas(8) static unsigned char outside[64];
          // A second position in the class of 24 exists, so naming it is no
          // empty slot.
          std::vector<void*> filler;
          if (c.header == pooledHeader(24, 1)) {
            for (int i = 0; i <= groupOfSize(20).first->chunkCount; ++i) {
              filler.push_back(zm_malloc(20, 0));
            }
          }
          zm_malloc(40, 0);  // the class of 48 has its area
          void* block = c.outsideEveryArea ? static_cast<void*>(outside + 8)
                        : filler.empty()   ? zm_malloc(20, 0)
                                           : filler.front();  // in position 0
          overwriteHeader(block, c.header);
          zm_free(block);
          std::fputs("release returned\n", stderr);
          std::_Exit(0);
        },
        testing::KilledBySignal(SIGSEGV),
        "^Quellvarden Memory Error: memory\\.dll: chunkPools::free fails, should not come "
        "here!\n$");
  }
}

#if !defined(MEMTEST_SANITIZER_HEAP)
// Under an address-space limit the area cannot be had: the request is served
// by the heap, and once the limit is lifted a later request gets the area.
TEST_F(PoolIdentity, AreaRefusedUnderAddressSpaceLimitIsTakenLater) {
  EXPECT_EXIT(
      {
        rlimit original{};
        ::getrlimit(RLIMIT_AS, &original);
        long pages = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(2);
        std::fclose(statm);
        // Room for small heap blocks, none for a 1 MiB area.
        rlimit tight = original;
        tight.rlim_cur =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(::getpagesize()) + (256u << 10);
        if (::setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(3);
        void* refused = zm_malloc(70, 0);
        const bool servedByHeap = headerOf(refused) == memtest::heapHeader(74);
        const bool noArea = groupOfSize(70).first->buffer == nullptr;
        ::setrlimit(RLIMIT_AS, &original);
        void* later = zm_malloc(70, 0);
        const bool pooledLater =
            headerOf(later) == pooledHeader(74, 0) &&
            storageOf(later) == reinterpret_cast<char*>(groupOfSize(70).first->buffer);
        zm_free(refused);
        zm_free(later);
        std::fprintf(stderr, "heap %d no-area %d pooled-later %d\n", servedByHeap, noArea,
                     pooledLater);
        std::_Exit(servedByHeap && noArea && pooledLater ? 0 : 1);
      },
      testing::ExitedWithCode(0), "heap 1 no-area 1 pooled-later 1");
}
#endif

}  // namespace
}  // namespace vesk::orl::memory
