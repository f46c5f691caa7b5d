/*
 * Drives the trace stack through pushes, pops, allocations and frees, and checks the stack levels
 * and the registry records behind them. A push takes a caller-held cache that starts at -1 and
 * receives the identifier's index; an allocation is charged to the top level's identifier and
 * returns a reference, which a free takes back. Stack and registry are shared by the whole
 * process, so the fixture resets them around each test. The state at load would be lost that way,
 * so main copies it before any test runs.
 */
#include "diag/trace_stack.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "diag_test_support.h"
#include "platform/os.h"
#include "platform/runtime_heap.h"
#include "stats/identifier_registry.h"

namespace vesk::orl::memory {
namespace {

// The stack as the load sequence left it, taken in main before any test ran.
TraceStackEntry levelsAtStart[kTraceStackLevels];
// Starts at 0, while an empty stack has -1, so the load test fails if main never takes its copy.
std::int32_t topAtStart = 0;

// Gives back a static blank record when the index names none, so a failed lookup is reported and
// the test can go on without following a null pointer.
IdentifierRecord& traceRecord(int index) {
  IdentifierRecord* record = identifierRecordAt(traceIdentifierRegistry, index);
  EXPECT_NE(record, nullptr) << "no trace record " << index;
  static IdentifierRecord none{};
  return record != nullptr ? *record : none;
}

// Runs fn on a thread other than the calling one and waits for it.
template <typename Fn>
void onOtherThread(Fn fn) {
  // Joining before returning lets fn capture the test's locals by reference, and the caller can
  // read its results without a lock.
  std::thread other(fn);
  other.join();
}

class TraceStackTest : public ::testing::Test {
 protected:
  void SetUp() override { diagtest::resetDiagnosticState(); }
  void TearDown() override {
    // The refusal hook is global. Left in place, it would make registrations in later tests throw.
    heapRefusal = nullptr;
    diagtest::resetDiagnosticState();
  }

  // Registers name through a push and returns its index.
  int pushNew(const char* name) {
    // A cache of -1 is what makes the push register the name. On a full stack the result would
    // still be -1, since the push is then ignored.
    int cache = -1;
    pushTraceIdentifier(cache, name);
    return cache;
  }
};

TEST_F(TraceStackTest, LoadLeavesEveryLevelNamingNoIdentifierAndTheStackEmpty) {
  EXPECT_EQ(topAtStart, -1);
  // The check reads the copy because SetUp has already run the level initialisation again on the
  // live stack.
  for (int level = 0; level < kTraceStackLevels; ++level) {
    EXPECT_EQ(levelsAtStart[level].identifierIndex, -1) << "level " << level;
  }
}

TEST_F(TraceStackTest, FirstPushRegistersAndCachesLaterPushesSkipTheRegistry) {
  int cache = -1;
  pushTraceIdentifier(cache, "Textures");
  EXPECT_EQ(cache, 0);
  EXPECT_EQ(traceIdentifierRegistry.recordCount, 1);
  EXPECT_STREQ(traceRecord(0).name, "Textures");
  ASSERT_EQ(traceStackTop, 0);
  EXPECT_EQ(traceStack[0].identifierIndex, 0);
  EXPECT_EQ(traceStack[0].threadId, os::currentThreadId());

  // With the cache filled, the name is not looked at: nothing new is registered.
  pushTraceIdentifier(cache, "Sounds");
  EXPECT_EQ(cache, 0);
  EXPECT_EQ(traceIdentifierRegistry.recordCount, 1);
  ASSERT_EQ(traceStackTop, 1);
  EXPECT_EQ(traceStack[1].identifierIndex, 0);

  int second = -1;
  pushTraceIdentifier(second, "Sounds");
  // "Sounds" gets index 1 only now, as the earlier push with a filled cache never registered it.
  EXPECT_EQ(second, 1);
  EXPECT_EQ(traceStackTop, 2);
  EXPECT_EQ(currentTraceIdentifier(), 1);
}

TEST_F(TraceStackTest, FullStackIgnoresPushesWithoutRegistering) {
  const int index = pushNew("Level");
  // Together with the push above this fills levels 0 to 128. Each round uses a filled cache, so
  // the registry stays at one record.
  for (int i = 1; i < kTraceStackLevels; ++i) {
    int cache = index;
    pushTraceIdentifier(cache, "Level");
  }
  ASSERT_EQ(traceStackTop, 128);

  int cache = -1;
  pushTraceIdentifier(cache, "OneTooMany");
  // The full stack is noticed before registration, so the cache stays at -1 and no record is left
  // for a name that was never pushed.
  EXPECT_EQ(cache, -1);
  EXPECT_EQ(traceStackTop, 128);
  EXPECT_EQ(traceIdentifierRegistry.recordCount, 1);
  EXPECT_EQ(traceStack[128].identifierIndex, index);
}

TEST_F(TraceStackTest, PushWithCacheOutsideTheRegistryRangeChangesNothing) {
  // Only -1 asks for registration and only 0 to 2047 can be pushed; -2 and 2048 lie just outside
  // on either side.
  for (int bad : {-2, 2048, 5000, INT_MIN, INT_MAX}) {
    int cache = bad;
    pushTraceIdentifier(cache, "Ignored");
    EXPECT_EQ(cache, bad);
    EXPECT_EQ(traceStackTop, -1) << bad;
    EXPECT_EQ(traceStack[0].identifierIndex, -1) << bad;
  }
  EXPECT_EQ(traceIdentifierRegistry.recordCount, 0);
}

// An index below 2048 that names no record yet is pushed, but charges nothing
// until the registry holds that record.
TEST_F(TraceStackTest, CacheNamingNoRecordChargesNothingUntilTheRecordExists) {
  int cache = 5;
  pushTraceIdentifier(cache, "Unregistered");
  ASSERT_EQ(traceStackTop, 0);
  EXPECT_EQ(traceStack[0].identifierIndex, 5);
  EXPECT_EQ(currentTraceIdentifier(), 5);
  // Reference 0 means the allocation was charged to no record.
  EXPECT_EQ(memoryTraceAllocate(64), 0);
  memoryTraceFree(6, 64);  // names no record: ignored
  EXPECT_EQ(traceIdentifierRegistry.recordCount, 0);

  // Registers n0 to n5, which fills indexes 0 to 5. The level pushed earlier starts to count
  // without a new push, because the record is looked up at each allocation.
  for (int i = 0; i <= 5; ++i) {
    char name[8] = "n0";
    name[1] = static_cast<char>('0' + i);
    registerIdentifier(name, traceIdentifierRegistry);
  }
  EXPECT_EQ(memoryTraceAllocate(64), 6);
  EXPECT_EQ(traceRecord(5).numAllocs, 1);
  EXPECT_EQ(traceRecord(5).bytes, 64);
  memoryTraceFree(6, 64);
  EXPECT_EQ(traceRecord(5).numAllocs, 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(traceRecord(i).numAllocs, 0) << i;
  }
}

TEST_F(TraceStackTest, FullRegistryPushGoesAheadWithIdentifierZero) {
  for (int i = 0; i < maxIdentifiers; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "id%d", i);
    registerIdentifier(name, traceIdentifierRegistry);
  }
  int cache = -1;
  pushTraceIdentifier(cache, "OneMore");
  // A full registry hands out index 0 instead of failing, and record 0 has its name replaced by
  // the error text. Further allocations are charged there, with reference 1.
  EXPECT_EQ(cache, 0);
  ASSERT_EQ(traceStackTop, 0);
  EXPECT_EQ(traceStack[0].identifierIndex, 0);
  EXPECT_STREQ(traceRecord(0).name, "ERROR. TOO MANY IDENTIFIERS");
  EXPECT_EQ(memoryTraceAllocate(8), 1);
}

TEST_F(TraceStackTest, RegistrationFailurePassesOutAndLeavesStackAndCache) {
  const int first = pushNew("Kept");
  // Refuses only the memory for registry records; other heap uses go through.
  heapRefusal = [](HeapUse use, std::size_t) { return use == HeapUse::RegistryRecord; };
  int cache = -1;
  EXPECT_THROW(pushTraceIdentifier(cache, "Refused"), std::bad_alloc);
  // Registration comes before any change to the stack, so an exception leaves nothing half done.
  // With the cache still at -1, a later push would try to register again.
  EXPECT_EQ(cache, -1);
  EXPECT_EQ(traceStackTop, 0);
  EXPECT_EQ(traceStack[0].identifierIndex, first);
  EXPECT_EQ(traceStack[1].identifierIndex, -1);
  EXPECT_EQ(traceIdentifierRegistry.recordCount, 1);
}

TEST_F(TraceStackTest, OnlyTheThreadThatPushedPopsWithTheIdentifierItHolds) {
  const int outer = pushNew("Outer");
  const int inner = pushNew("Inner");
  ASSERT_EQ(traceStackTop, 1);

  popTraceIdentifier(outer);  // not the top level's identifier
  EXPECT_EQ(traceStackTop, 1);
  EXPECT_EQ(traceStack[1].identifierIndex, inner);

  int seenByOther = 0;
  int chargedByOther = 0;
  // Results are carried out in locals and checked on the test's own thread after the join.
  onOtherThread([&] {
    popTraceIdentifier(inner);  // right identifier, wrong thread
    seenByOther = currentTraceIdentifier();
    chargedByOther = memoryTraceAllocate(10);
  });
  EXPECT_EQ(traceStackTop, 1);
  EXPECT_EQ(traceStack[1].identifierIndex, inner);
  // The other thread sees no identifier but its allocation is charged to the top.
  EXPECT_EQ(seenByOther, -1);
  EXPECT_EQ(chargedByOther, inner + 1);
  EXPECT_EQ(traceRecord(inner).numAllocs, 1);
  EXPECT_EQ(memoryTraceAllocate(20), inner + 1);
  // Both threads' allocations land on the same record: 10 + 20 = 30 bytes.
  EXPECT_EQ(traceRecord(inner).bytes, 30);
  EXPECT_EQ(traceRecord(outer).numAllocs, 0);

  const std::uint32_t pusher = traceStack[1].threadId;
  popTraceIdentifier(inner);
  EXPECT_EQ(traceStackTop, 0);
  EXPECT_EQ(traceStack[1].identifierIndex, -1);
  // A pop clears the level's identifier but keeps its thread id, which matters once the level is
  // in use again without a push.
  EXPECT_EQ(traceStack[1].threadId, pusher);
  EXPECT_EQ(currentTraceIdentifier(), outer);
  EXPECT_EQ(memoryTraceAllocate(1), outer + 1);

  popTraceIdentifier(outer);
  EXPECT_EQ(traceStackTop, -1);
  EXPECT_EQ(currentTraceIdentifier(), -1);
  EXPECT_EQ(memoryTraceAllocate(1), 0);
}

TEST_F(TraceStackTest, PopOnEmptyStackLeavesOneLevelNamingNothing) {
  // Popping an empty stack moves the top from -1 to 0, where the level names nothing and
  // allocations stay uncharged.
  popTraceIdentifier(0);
  ASSERT_EQ(traceStackTop, 0);
  EXPECT_EQ(traceStack[0].identifierIndex, -1);
  EXPECT_EQ(memoryTraceAllocate(16), 0);
  EXPECT_EQ(currentTraceIdentifier(), -1);
  // Level 0 was pushed by no thread, so no pop matches it.
  popTraceIdentifier(-1);
  EXPECT_EQ(traceStackTop, 0);

  const int index = pushNew("AboveTheEmptyLevel");
  EXPECT_EQ(traceStackTop, 1);
  EXPECT_EQ(traceStack[1].identifierIndex, index);
}

TEST_F(TraceStackTest, EmptyLevelLeftByThisThreadPopsBackToAnEmptyStack) {
  const int index = pushNew("Once");
  popTraceIdentifier(index);
  ASSERT_EQ(traceStackTop, -1);
  popTraceIdentifier(index);  // empty stack: top goes to 0
  ASSERT_EQ(traceStackTop, 0);
  // Unlike in the previous test, level 0 still carries this thread's id from the push of "Once".
  // Both the thread and the identifier -1 match, so the pop succeeds.
  popTraceIdentifier(-1);  // level 0 names nothing and was pushed by this thread
  EXPECT_EQ(traceStackTop, -1);
}

TEST_F(TraceStackTest, ReferencesAreIndexPlusOneAndZeroOrNegativeAreIgnored) {
  const int index = pushNew("First");
  ASSERT_EQ(index, 0);
  const int reference = memoryTraceAllocate(100);
  EXPECT_EQ(reference, 1);

  // Reference 1 stands for index 0, which keeps 0 free to mean "not charged".
  for (int ignored : {0, -1, INT_MIN}) {
    memoryTraceFree(ignored, 100);
    EXPECT_EQ(traceRecord(0).numAllocs, 1) << ignored;
    EXPECT_EQ(traceRecord(0).bytes, 100) << ignored;
  }

  memoryTraceFree(reference, 100);
  const IdentifierRecord& r = traceRecord(0);
  EXPECT_EQ(r.numAllocs, 0);
  EXPECT_EQ(r.bytes, 0);
  // Peaks and block bounds outlast the free; only the outstanding count and bytes go back to 0.
  EXPECT_EQ(r.peakNumAllocs, 1);
  EXPECT_EQ(r.peakBytes, 100);
  EXPECT_EQ(r.minBlock, 100);
  EXPECT_EQ(r.maxBlock, 100);
}

// Expected record after counting sizes in order. Nothing is freed, so numAllocs serves as the
// expected peak count too.
struct BlockCase {
  std::vector<int> sizes;
  int numAllocs, bytes, peakBytes, minBlock, maxBlock;
};

// In the fourth case the bytes run 40, 30, 50, so the peak is 50, and -10 doesn't become the
// minimum, which ends at 20. In the last, INT_MAX + 1 wraps to INT_MIN while the peak stays at
// INT_MAX.
TEST_F(TraceStackTest, CountedSizesFollowTheMinAndMaxBlockRules) {
  const BlockCase cases[] = {
      {{0, 5}, 2, 5, 5, 5, 5},  // peakBytes still 0 when 5 came
      {{5, 0}, 2, 5, 5, 0, 5},
      {{-10}, 1, -10, 0, 0, 0},  // negative: neither bound moves
      {{40, -10, 20}, 3, 50, 50, 20, 40},
      {{INT_MAX, 1}, 2, INT_MIN, INT_MAX, 1, INT_MAX},  // bytes wrap
  };
  int caseNumber = 0;
  for (const BlockCase& c : cases) {
    // A new name per case gives each its own record, so no counts or bounds carry over.
    char name[16];
    std::snprintf(name, sizeof name, "case%d", caseNumber++);
    int cache = -1;
    pushTraceIdentifier(cache, name);
    for (int size : c.sizes) {
      EXPECT_EQ(memoryTraceAllocate(size), cache + 1);
    }
    popTraceIdentifier(cache);
    const IdentifierRecord& r = traceRecord(cache);
    EXPECT_EQ(r.numAllocs, c.numAllocs) << name;
    EXPECT_EQ(r.bytes, c.bytes) << name;
    EXPECT_EQ(r.peakNumAllocs, c.numAllocs) << name;
    EXPECT_EQ(r.peakBytes, c.peakBytes) << name;
    EXPECT_EQ(r.minBlock, c.minBlock) << name;
    EXPECT_EQ(r.maxBlock, c.maxBlock) << name;
  }
}

}  // namespace
}  // namespace vesk::orl::memory

int main(int argc, char** argv) {
  using namespace vesk::orl::memory;
  // Must come before RUN_ALL_TESTS, because the first SetUp overwrites the state that loading
  // left.
  std::memcpy(levelsAtStart, traceStack, sizeof levelsAtStart);
  topAtStart = traceStackTop;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
