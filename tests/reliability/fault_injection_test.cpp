// The runtime heap refusing each kind of request the library makes of it.
// Pool memory that cannot be had must cost the host nothing but a heap
// header; a host block that cannot be had is fatal.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "alloc/block_header.h"
#include "alloc/chunk_pools.h"
#include "block_pattern.h"
#include "diag/trace_stack.h"
#include "fatal_stop.h"
#include "memory/MemoryDll.h"
#include "platform/runtime_heap.h"
#include "stats/identifier_registry.h"

namespace {

using namespace vesk::orl::memory;
using reliability::fatalOutput;

constexpr int kUses = 5;

// Which requests to refuse: all of a kind, or only the n-th of a kind.
struct Refusals {
  bool all[kUses] = {};
  long onlyNth[kUses] = {-1, -1, -1, -1, -1};
  long seen[kUses] = {};
  long refused[kUses] = {};

  static int slot(HeapUse use) { return static_cast<int>(use); }
  void refuseAll(HeapUse use) { all[slot(use)] = true; }
  void refuseNth(HeapUse use, long n) { onlyNth[slot(use)] = n; }
  void lift() {
    for (int u = 0; u < kUses; ++u) {
      all[u] = false;
      onlyNth[u] = -1;
    }
  }
};

Refusals refusals;

bool refuse(HeapUse use, std::size_t) {
  const int u = Refusals::slot(use);
  const long n = refusals.seen[u]++;
  if (refusals.all[u] || refusals.onlyNth[u] == n) {
    ++refusals.refused[u];
    return true;
  }
  return false;
}

long totalRefused() {
  long sum = 0;
  for (long r : refusals.refused) sum += r;
  return sum;
}

PoolGroup& groupOf(std::uint32_t callerSize) {
  return *ChunkPools::groupByGrossSize[callerSize + BlockHeader::kBytes];
}

// Every test starts from freshly built pools with no chunk area, and counts
// the library's heap requests from there.
class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    ChunkPools::shutdown();
    refusals = Refusals{};
    heapRefusal = &refuse;
    ChunkPools::init();
  }
  void TearDown() override {
    heapRefusal = nullptr;
    survived += totalRefused();
  }

 public:
  static inline long survived = 0;

  // A block the host can use and give back, served by the allocator expected.
  static void* expectUsableBlock(std::uint32_t size, bool pooled) {
    void* p = zm_malloc(size, 0);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return nullptr;
    const BlockHeader h = BlockHeader::load(static_cast<char*>(p) - BlockHeader::kBytes);
    const std::uint32_t gross = (size == 0 ? 1 : size) + BlockHeader::kBytes;
    EXPECT_EQ(h.pooled(), pooled) << "size " << size;
    if (pooled) {
      EXPECT_EQ(h.word, BlockHeader::pooledBlock(gross, h.poolIndex()).word) << "size " << size;
      EXPECT_LT(h.poolIndex(), static_cast<unsigned>(kPoolsPerClass));
    } else {
      EXPECT_EQ(h.word, BlockHeader::heapBlock(gross).word) << "size " << size;
    }
    EXPECT_EQ(h.grossSize(), gross);
    EXPECT_EQ(getSizeOfAllocation(p), static_cast<int>(gross - BlockHeader::kBytes));
    reliability::fillPattern(p, gross - BlockHeader::kBytes, 0);
    return p;
  }
  static void releaseIntact(void* p) {
    const auto size = static_cast<std::size_t>(getSizeOfAllocation(p));
    EXPECT_EQ(reliability::firstPatternMismatch(p, size, 0), size);
    zm_free(p);
  }

  // Takes every chunk of the first pool of the class that serves callerSize.
  static std::vector<void*> fillFirstPool(std::uint32_t callerSize) {
    PoolGroup& group = groupOf(callerSize);
    std::vector<void*> blocks;
    while (group.first->buffer == nullptr || group.first->usedChunks() < group.first->chunkCount) {
      blocks.push_back(zm_malloc(callerSize, 0));
    }
    return blocks;
  }
};

TEST_F(FaultInjection, RefusedChunkAreaSendsEveryPooledSizeToTheHeap) {
  refusals.refuseAll(HeapUse::ChunkArea);
  std::vector<void*> blocks;
  for (std::uint32_t size = 0; size <= kLargestPooledSize; ++size) {
    blocks.push_back(expectUsableBlock(size, false));
  }
  EXPECT_GE(refusals.refused[Refusals::slot(HeapUse::ChunkArea)], 16);
  for (int c = 0; c < ChunkPools::classCount; ++c) {
    EXPECT_EQ(ChunkPools::groups[c].first->buffer, nullptr);
    EXPECT_EQ(ChunkPools::groups[c].liveChunks(), 0);
    EXPECT_EQ(ChunkPools::groups[c].first->usedChunks(), 0);
  }
  for (void* p : blocks) releaseIntact(p);

  // The pools were not damaged by the refusals: the same sizes are pooled now.
  refusals.lift();
  blocks.clear();
  for (std::uint32_t size = 0; size <= kLargestPooledSize; ++size) {
    blocks.push_back(expectUsableBlock(size, true));
  }
  for (void* p : blocks) releaseIntact(p);
  for (int c = 0; c < ChunkPools::classCount; ++c) {
    EXPECT_EQ(ChunkPools::groups[c].liveChunks(), 0);
  }
}

// A class whose first pool is full needs a second pool: its record and then
// its chunk area. Refusing either must leave the chain able to grow later.
struct ChainCase {
  const char* name;
  HeapUse refused;
  bool recordChained;  // the second pool's record exists after the refusal
};
// By name: printed as bytes, the padding would be read uninitialised.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class SecondPoolRefused : public FaultInjection, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(SecondPoolRefused, RequestGoesToTheHeapAndTheChainGrowsLater) {
  constexpr std::uint32_t kSize = 84;  // the class of 88, 11,915 chunks a pool
  PoolGroup& group = groupOf(kSize);
  std::vector<void*> pooled = fillFirstPool(kSize);
  ASSERT_EQ(pooled.size(), static_cast<std::size_t>(group.first->chunkCount));

  refusals.refuseAll(GetParam().refused);
  void* fromHeap = expectUsableBlock(kSize, false);
  EXPECT_GT(refusals.refused[Refusals::slot(GetParam().refused)], 0);
  EXPECT_EQ(group.pools[1] != nullptr, GetParam().recordChained);
  EXPECT_EQ(group.liveChunks(), group.first->chunkCount);

  refusals.lift();
  void* second = expectUsableBlock(kSize, true);
  const BlockHeader h = BlockHeader::load(static_cast<char*>(second) - BlockHeader::kBytes);
  EXPECT_EQ(h.poolIndex(), 1u);
  ASSERT_NE(group.pools[1], nullptr);
  EXPECT_EQ(group.pools[1]->index, 1);
  EXPECT_EQ(group.first->next, group.pools[1]);

  releaseIntact(fromHeap);
  releaseIntact(second);
  for (void* p : pooled) zm_free(p);
  EXPECT_EQ(group.liveChunks(), 0);
  EXPECT_EQ(group.first->usedChunks(), 0);
  EXPECT_EQ(group.pools[1]->usedChunks(), 0);
}

INSTANTIATE_TEST_SUITE_P(Refusals, SecondPoolRefused,
                         ::testing::Values(ChainCase{"PoolRecord", HeapUse::PoolRecord, false},
                                           ChainCase{"ChunkArea", HeapUse::ChunkArea, true}),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(FaultInjection, FirstPoolRefusedAtStartLeavesOnlyItsClassOnTheHeap) {
  // The sixth class (24) loses its first pool record while the pools are built.
  ChunkPools::shutdown();
  refusals.refuseNth(HeapUse::PoolRecord, refusals.seen[Refusals::slot(HeapUse::PoolRecord)] + 5);
  ChunkPools::init();
  ASSERT_EQ(refusals.refused[Refusals::slot(HeapUse::PoolRecord)], 1);
  ASSERT_TRUE(ChunkPools::isActivated());
  EXPECT_EQ(ChunkPools::groups[5].first, nullptr);
  EXPECT_EQ(ChunkPools::groupByGrossSize[24], nullptr);

  struct Expect {
    std::uint32_t size;
    bool pooled;
  };
  const Expect table[] = {{16, true}, {17, false}, {20, false}, {21, true}, {84, true}};
  std::vector<void*> blocks;
  for (const Expect& e : table) {
    blocks.push_back(expectUsableBlock(e.size, e.pooled));
  }
  for (void* p : blocks) releaseIntact(p);
}

// A host block the heap refuses ends the process with the size in the text.
struct HostBlockCase {
  const char* name;
  std::uint32_t size;
  bool onOtherThread;
  bool alsoRefuseChunkArea;
  const char* text;
};
void PrintTo(const HostBlockCase& c, std::ostream* os) { *os << c.name; }

class HostBlockRefused : public FaultInjection,
                         public ::testing::WithParamInterface<HostBlockCase> {};

TEST_P(HostBlockRefused, IsFatalWithTheSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const HostBlockCase& c = GetParam();
  EXPECT_EXIT(
      {
        reliability::catchDeliberateFault();
        refusals.refuseAll(HeapUse::HostBlock);
        if (c.alsoRefuseChunkArea) refusals.refuseAll(HeapUse::ChunkArea);
        if (c.onOtherThread) {
          std::thread([&c] { zm_malloc(c.size, 0); }).join();
        } else {
          zm_malloc(c.size, 0);
        }
      },
      ::testing::ExitedWithCode(reliability::kStoppedByFault), fatalOutput(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, HostBlockRefused,
    ::testing::Values(HostBlockCase{"LargeOnMainThread", 100, false, false,
                                    "memory\\.dll: all alloc attempts failed for size 100"},
                      HostBlockCase{"SmallOnOtherThread", 10, true, false,
                                    "memory\\.dll: all alloc attempts failed for size 10"},
                      // With no pool memory either, the zero rule still shapes the text.
                      HostBlockCase{"ZeroWithoutPoolMemory", 0, false, true,
                                    "memory\\.dll: all alloc attempts failed for size 1"}),
    [](const ::testing::TestParamInfo<HostBlockCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(FaultInjection, PooledRequestsNeverAskTheHeapForAHostBlock) {
  // With the pools working, a refused host block must not matter to them.
  refusals.refuseAll(HeapUse::HostBlock);
  std::vector<void*> blocks;
  for (std::uint32_t size = 0; size <= kLargestPooledSize; ++size) {
    blocks.push_back(expectUsableBlock(size, true));
  }
  EXPECT_EQ(refusals.refused[Refusals::slot(HeapUse::HostBlock)], 0);
  for (void* p : blocks) releaseIntact(p);
}

// A registry record the heap refuses: std::bad_alloc out of the caller, with
// the registry, the caller's cache and the trace stack as they were.
struct RegistryCase {
  const char* name;
  IdentifierRegistry* registry;
  void (*call)(int& cachedIndex, const char* name);
};
void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }

class RegistryRecordRefused : public FaultInjection,
                              public ::testing::WithParamInterface<RegistryCase> {
 protected:
  void SetUp() override {
    FaultInjection::SetUp();
    discardIdentifierRecords(resourceIdentifierRegistry);
    discardIdentifierRecords(traceIdentifierRegistry);
    traceStackTop = -1;
    initTraceStackLevels();
  }
  void TearDown() override {
    discardIdentifierRecords(resourceIdentifierRegistry);
    discardIdentifierRecords(traceIdentifierRegistry);
    traceStackTop = -1;
    initTraceStackLevels();
    FaultInjection::TearDown();
  }
};

TEST_P(RegistryRecordRefused, PassesBadAllocAndChangesNothing) {
  const RegistryCase& c = GetParam();
  IdentifierRegistry& registry = *c.registry;
  int known = -1;
  c.call(known, "known");
  ASSERT_EQ(known, 0);
  const int stackTop = traceStackTop;
  IdentifierRecord* const first = registry.records[0];

  refusals.refuseAll(HeapUse::RegistryRecord);
  int fresh = -1;
  EXPECT_THROW(c.call(fresh, "fresh"), std::bad_alloc);
  EXPECT_EQ(refusals.refused[Refusals::slot(HeapUse::RegistryRecord)], 1);
  EXPECT_EQ(fresh, -1);
  EXPECT_EQ(registry.recordCount, 1);
  EXPECT_EQ(registry.records[0], first);
  EXPECT_EQ(registry.records[1], nullptr);
  EXPECT_EQ(traceStackTop, stackTop);
  // A name already registered needs no record, so the refusal does not matter.
  int again = -1;
  EXPECT_NO_THROW(c.call(again, "KNOWN"));
  EXPECT_EQ(again, 0);

  refusals.lift();
  c.call(fresh, "fresh");
  EXPECT_EQ(fresh, 1);
  ASSERT_EQ(registry.recordCount, 2);
  EXPECT_STREQ(registry.records[1]->name, "fresh");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RegistryRecordRefused,
    ::testing::Values(
        RegistryCase{"ResourceTraceAllocate", &resourceIdentifierRegistry,
                     [](int& cache, const char* name) { resourceTraceAllocate(cache, name, 64); }},
        RegistryCase{"ResourceTraceFree", &resourceIdentifierRegistry,
                     [](int& cache, const char* name) { resourceTraceFree(cache, name, 64); }},
        RegistryCase{"PushTraceIdentifier", &traceIdentifierRegistry,
                     [](int& cache, const char* name) { pushTraceIdentifier(cache, name); }}),
    [](const ::testing::TestParamInfo<RegistryCase>& info) {
      return std::string(info.param.name);
    });

class SurvivedFaults : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("faults injected and survived: %ld\n", FaultInjection::survived);
  }
};
const auto* const kSurvivedFaults = ::testing::AddGlobalTestEnvironment(new SurvivedFaults);

}  // namespace
