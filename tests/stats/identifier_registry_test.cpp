/*
 * Checks how allocation sizes are counted per name in the identifier registry. A caller's cache of
 * -1 makes the trace calls look the name up, register it if new, and store the record's index,
 * which later calls use without reading the name. Those calls count into the process-wide
 * resourceIdentifierRegistry, while the tests of naming and lookup mostly use a registry owned by
 * the fixture. Since the shared registry outlives each test, it has to be emptied around every one
 * for indexes to start at 0 again.
 */
#include "stats/identifier_registry.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "memory/MemoryDll.h"
#include "platform/runtime_heap.h"

namespace {

namespace mem = vesk::orl::memory;
using mem::IdentifierRecord;
using mem::IdentifierRegistry;

struct Counters {
  std::int32_t numAllocs, bytes, peakNumAllocs, peakBytes, minBlock, maxBlock;
  bool operator==(const Counters&) const = default;
};

Counters countersOf(const IdentifierRecord& r) {
  return {r.numAllocs, r.bytes, r.peakNumAllocs, r.peakBytes, r.minBlock, r.maxBlock};
}

// gtest finds this by argument-dependent lookup, so a failed comparison prints named counters
// instead of raw bytes.
void PrintTo(const Counters& c, std::ostream* os) {
  *os << "{numAllocs " << c.numAllocs << ", bytes " << c.bytes << ", peakNumAllocs "
      << c.peakNumAllocs << ", peakBytes " << c.peakBytes << ", minBlock " << c.minBlock
      << ", maxBlock " << c.maxBlock << "}";
}

class RegistryTest : public testing::Test {
 protected:
  void SetUp() override { mem::discardIdentifierRecords(mem::resourceIdentifierRegistry); }
  void TearDown() override {
    // Cleared here and not in the test body, so that the hook is gone even after a failed ASSERT
    // returns early; otherwise later tests would be refused their records.
    mem::heapRefusal = nullptr;
    mem::discardIdentifierRecords(*registry_);
    mem::discardIdentifierRecords(mem::resourceIdentifierRegistry);
  }

  IdentifierRegistry& registry() { return *registry_; }
  static IdentifierRecord& resource(int index) {
    IdentifierRecord* r = mem::identifierRecordAt(mem::resourceIdentifierRegistry, index);
    // Throwing makes a missing record fail the test instead of dereferencing null.
    if (r == nullptr) {
      throw std::out_of_range("no resource record " + std::to_string(index));
    }
    return *r;
  }

 private:
  std::unique_ptr<IdentifierRegistry> registry_ = std::make_unique<IdentifierRegistry>();
};

TEST_F(RegistryTest, FirstAllocationRegistersAndCounts) {
  int cache = -1;
  mem::resourceTraceAllocate(cache, "Textures", 100);
  EXPECT_EQ(cache, 0);
  ASSERT_EQ(mem::resourceIdentifierRegistry.recordCount, 1);
  EXPECT_STREQ(resource(0).name, "Textures");
  EXPECT_EQ(countersOf(resource(0)), (Counters{1, 100, 1, 100, 100, 100}));

  mem::resourceTraceFree(cache, "Textures", 100);
  // A free lowers only the two current figures; peaks and block extremes keep what the allocation
  // set.
  EXPECT_EQ(countersOf(resource(0)), (Counters{0, 0, 1, 100, 100, 100}));
}

TEST_F(RegistryTest, NameIsLookedAtOnlyWhileTheCacheHoldsMinusOne) {
  int first = -1;
  mem::resourceTraceAllocate(first, "Textures", 100);
  int second = -1;
  mem::resourceTraceAllocate(second, "TEXTURES", 10);
  EXPECT_EQ(second, 0);
  // With 0 already in the cache, "Sounds" is neither compared nor registered, and its byte lands
  // in "Textures": 100 + 10 + 1 = 111, with 1 as the new minBlock.
  int cached = 0;
  mem::resourceTraceAllocate(cached, "Sounds", 1);
  EXPECT_EQ(cached, 0);
  EXPECT_EQ(mem::resourceIdentifierRegistry.recordCount, 1);
  EXPECT_EQ(countersOf(resource(0)), (Counters{3, 111, 3, 111, 1, 100}));
}

TEST_F(RegistryTest, CountingSequencesOnAFreshRecord) {
  struct Step {
    bool allocate;
    int size;
  };
  // Negative sizes change bytes but leave minBlock and maxBlock alone. Frees never raise a peak:
  // in the last case 0 - INT_MIN wraps to INT_MIN, and taking 1 more wraps to INT_MAX, yet
  // peakBytes stays 0. In "free then allocate", -30 + 10 leaves -20, so peakBytes is still 0 and
  // 10 replaces the initial minBlock.
  const struct {
    const char* what;
    std::vector<Step> steps;
    Counters expected;
  } cases[] = {
      // peakBytes still 0 when 5 comes, so 5 replaces the 0.
      {"0 then 5", {{true, 0}, {true, 5}}, {2, 5, 2, 5, 5, 5}},
      {"5 then 0", {{true, 5}, {true, 0}}, {2, 5, 2, 5, 0, 5}},
      {"7 then 3 then 9", {{true, 7}, {true, 3}, {true, 9}}, {3, 19, 3, 19, 3, 9}},
      {"negative first", {{true, -10}}, {1, -10, 1, 0, 0, 0}},
      {"negative after positive", {{true, 4}, {true, -10}}, {2, -6, 2, 4, 4, 4}},
      {"free before allocate", {{false, 30}}, {-1, -30, 0, 0, 0, 0}},
      {"free then allocate", {{false, 30}, {true, 10}}, {0, -20, 0, 0, 10, 10}},
      {"bytes wrap past the top",
       {{true, INT_MAX}, {true, 1}},
       {2, INT_MIN, 2, INT_MAX, 1, INT_MAX}},
      {"bytes wrap past the bottom", {{false, INT_MIN}, {false, 1}}, {-2, INT_MAX, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mem::discardIdentifierRecords(mem::resourceIdentifierRegistry);
    int cache = -1;
    for (const Step& s : c.steps) {
      if (s.allocate) {
        mem::resourceTraceAllocate(cache, "Meshes", s.size);
      } else {
        mem::resourceTraceFree(cache, "Meshes", s.size);
      }
    }
    // Holds for the cases that begin with a free too, since a free with an unset cache registers
    // the name just as an allocation does.
    EXPECT_EQ(cache, 0);
    EXPECT_EQ(countersOf(resource(0)), c.expected);
  }
}

TEST_F(RegistryTest, NamesCompareWithoutRegardToLetterCaseOnly) {
  // '[' and '{' differ by 0x20, exactly as 'A' and 'a' do, so folding by that bit alone would
  // wrongly match "a[" with "A{".
  const struct {
    const char* registered;
    const char* searched;
    bool same;
  } cases[] = {
      {"Textures", "tEXTURES", true},
      {"a_b-1", "A_B-1", true},
      {"", "", true},
      {"Textures", "Textures ", false},
      {"Textur", "Textures", false},
      {"a[", "A{", false},  // folding touches letters only
      {"abc", "abd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.registered) + " / " + c.searched);
    mem::discardIdentifierRecords(registry());
    ASSERT_EQ(mem::registerIdentifier(c.registered, registry()), 0);
    EXPECT_EQ(mem::registerIdentifier(c.searched, registry()), c.same ? 0 : 1);
    EXPECT_EQ(registry().recordCount, c.same ? 1 : 2);
  }
}

TEST_F(RegistryTest, NamesAreStoredWithinTheFieldAndZeroPadded) {
  const std::string longName(300, 'x');
  ASSERT_EQ(mem::registerIdentifier("ab", registry()), 0);
  ASSERT_EQ(mem::registerIdentifier(longName.c_str(), registry()), 1);
  const IdentifierRecord& shortRecord = *registry().records[0];
  // Nothing of the placeholder name may linger behind the short name.
  for (std::size_t i = 2; i < sizeof shortRecord.name; ++i) {
    ASSERT_EQ(shortRecord.name[i], '\0') << "at " << i;
  }
  const IdentifierRecord& longRecord = *registry().records[1];
  EXPECT_EQ(std::string(longRecord.name), longName.substr(0, 256));
  // Registering by itself counts nothing; only the trace calls touch the counters.
  EXPECT_EQ(countersOf(longRecord), (Counters{0, 0, 0, 0, 0, 0}));
  // The stored 256 characters do not equal the 300 searched for.
  EXPECT_EQ(mem::registerIdentifier(longName.c_str(), registry()), 2);
  // Records 1 and 2 now both store these 256 characters, and the lower index is the answer.
  EXPECT_EQ(mem::registerIdentifier(longName.substr(0, 256).c_str(), registry()), 1);
}

TEST_F(RegistryTest, FullRegistryCountsEveryNewNameInRecordZero) {
  IdentifierRegistry& full = mem::resourceIdentifierRegistry;
  int zeroCache = -1;
  // Gives record 0 a count of its own first, to show that the overflow adds to it: 8 + 2 = 10
  // bytes in 2 allocations.
  mem::resourceTraceAllocate(zeroCache, "name0", 8);
  for (int i = 1; i < mem::maxIdentifiers; ++i) {
    ASSERT_EQ(mem::registerIdentifier(("name" + std::to_string(i)).c_str(), full), i);
  }
  ASSERT_EQ(full.recordCount, 2048);

  int cache = -1;
  mem::resourceTraceAllocate(cache, "one too many", 2);
  EXPECT_EQ(cache, 0);
  EXPECT_EQ(full.recordCount, 2048);
  EXPECT_STREQ(resource(0).name, "ERROR. TOO MANY IDENTIFIERS");
  EXPECT_EQ(countersOf(resource(0)), (Counters{2, 10, 2, 10, 2, 8}));
  // Known names other than record 0's are still found where they were.
  EXPECT_EQ(mem::registerIdentifier("NAME2047", full), 2047);
  // Record 0 lost this name to the error text, so 0 comes back here as the overflow answer, not as
  // a match.
  EXPECT_EQ(mem::registerIdentifier("name0", full), 0);
  EXPECT_EQ(full.recordCount, 2048);
}

TEST_F(RegistryTest, RefusedRecordThrowsAndChangesNothing) {
  int known = -1;
  mem::resourceTraceAllocate(known, "Textures", 4);
  const Counters before = countersOf(resource(0));
  // Returning true refuses the request; other heap uses still go through.
  mem::heapRefusal = [](mem::HeapUse use, std::size_t) {
    return use == mem::HeapUse::RegistryRecord;
  };
  int cache = -1;
  EXPECT_THROW(mem::resourceTraceAllocate(cache, "Sounds", 4), std::bad_alloc);
  EXPECT_EQ(cache, -1);
  // The free also has to register the unknown name, so it meets the same refusal, and the cache
  // stays at -1 for a later retry.
  EXPECT_THROW(mem::resourceTraceFree(cache, "Sounds", 4), std::bad_alloc);
  EXPECT_EQ(cache, -1);
  EXPECT_THROW(mem::registerIdentifier("Sounds", registry()), std::bad_alloc);
  EXPECT_EQ(registry().recordCount, 0);
  EXPECT_EQ(mem::resourceIdentifierRegistry.recordCount, 1);
  EXPECT_EQ(countersOf(resource(0)), before);
  // Known names still count without a new record.
  mem::resourceTraceAllocate(known, "Textures", 4);
  EXPECT_EQ(resource(0).numAllocs, 2);
}

TEST_F(RegistryTest, CacheNamingNoRecordCountsNothingAndStaysAsItIs) {
  int known = -1;
  mem::resourceTraceAllocate(known, "Textures", 4);
  const Counters before = countersOf(resource(0));
  // With one record, 1 is the first index not given out, 2047 the last possible slot and 2048 the
  // first beyond capacity. -1 is missing because it alone asks for a lookup.
  for (int bad : {1, 2047, 2048, -2, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(bad);
    int cache = bad;
    mem::resourceTraceAllocate(cache, "Sounds", 4);
    mem::resourceTraceFree(cache, "Sounds", 4);
    EXPECT_EQ(cache, bad);
    EXPECT_EQ(mem::resourceIdentifierRegistry.recordCount, 1);
    EXPECT_EQ(countersOf(resource(0)), before);
  }
}

TEST_F(RegistryTest, RecordAtAnswersOnlyForIndexesGivenOut) {
  ASSERT_EQ(mem::registerIdentifier("a", registry()), 0);
  ASSERT_EQ(mem::registerIdentifier("b", registry()), 1);
  EXPECT_EQ(mem::identifierRecordAt(registry(), 0), registry().records[0]);
  EXPECT_EQ(mem::identifierRecordAt(registry(), 1), registry().records[1]);
  // Index 2 lies within capacity but equals recordCount, so it is refused; -1 has no special
  // meaning in this call.
  for (int bad : {-1, 2, 2048, INT_MIN}) {
    EXPECT_EQ(mem::identifierRecordAt(registry(), bad), nullptr) << bad;
  }
}

}  // namespace
