/*
 * Exercises a hash table that groups heap blocks by the call stack that asked for them, the
 * counters kept in its records and the text reports written from it. A look-up takes frames from a
 * replaceable capture function, hashes them to a bucket and finds or appends a record there. The
 * tests choose those frames, feed sizes to the record's update (zero or more for an allocation,
 * negative for a release) and check counters, chain order or report text. Table, capture function
 * and heap refusal are global state, which the fixture clears after each of its tests; records
 * exist only between a table's set-up and its release.
 */
#include "diag/alloc_site_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "diag/trace_stack.h"
#include "diag_test_support.h"
#include "platform/runtime_heap.h"
#include "stats/identifier_registry.h"

namespace vesk::orl::memory {
namespace {

// What the capture seam hands out next, and what it was asked for last.
std::vector<std::uint32_t> nextFrames;
bool nextCaptureFails = false;
int askedMaxDepth = 0;
int askedSkipFrames = 0;

// Stands in for the stack walk. It notes what it was asked for even when it then fails, and hands
// out nextFrames whole without regard to maxDepth, so a test must keep its stacks within the
// caller's buffer.
int chosenFrames(std::uint32_t* frameBuffer, int maxDepth, int skipFrames) {
  askedMaxDepth = maxDepth;
  askedSkipFrames = skipFrames;
  if (nextCaptureFails) {
    // A negative depth means that the capture failed, which is different from 0, a valid empty
    // stack that gets a record of its own.
    return -1;
  }
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!nextFrames.empty()) {
    std::memcpy(frameBuffer, nextFrames.data(), nextFrames.size() * sizeof(std::uint32_t));
  }
  return static_cast<int>(nextFrames.size());
}

// Every field, so padding on wider targets plays no part.
auto fields(const AllocInfo& r) {
  // The tuple holds references into r, so it may be used only while r is alive. Both frames and
  // next are compared as pointers: two records are the same only if they share one frame array and
  // have the same successor in the chain.
  return std::tie(r.depth, r.frames, r.hash, r.identifierIndex, r.peakSize, r.peakNumAllocs,
                  r.currentNumAllocs, r.currentTotalSize, r.minAllocSize, r.maxAllocSize,
                  r.visualFrameNumAllocs, r.peakVisualFrameNumAllocs, r.visualFrameStamp,
                  r.physicFrameNumAllocs, r.peakPhysicFrameNumAllocs, r.physicFrameStamp, r.next);
}
bool same(const AllocInfo& a, const AllocInfo& b) { return fields(a) == fields(b); }

// Lists a bucket's records from head to tail, so a comparison with it checks order as well as
// membership. It needs a table that is set up and a bucket below hashSize.
std::vector<AllocInfo*> chain(int bucket) {
  std::vector<AllocInfo*> records;
  for (AllocInfo* r = buckets[bucket]; r != nullptr; r = r->next) {
    records.push_back(r);
  }
  return records;
}

// Distinct one-frame stacks whose hashes spread over the buckets (the hash
// rotates the high bits of a frame into the low ones).
std::vector<std::uint32_t> candidate(std::uint32_t n) { return {n * 0x9E3779B9u}; }

// Finds a stack's bucket by the table's own rule, hash modulo bucket count, without creating a
// record. Call it only after initAllocInfoTable, since hashSize is 0 without a table and would be
// the divisor.
std::uint32_t bucketOf(const std::vector<std::uint32_t>& frames) {
  return hashFrames(frames.data(), static_cast<int>(frames.size())) %
         static_cast<std::uint32_t>(hashSize);
}

// Lines of text that start with prefix, in order.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      // A last line without a line end runs to the end of the text; at then becomes size + 1 and
      // the loop stops.
      end = text.size();
    }
    std::string line = text.substr(at, end - at);
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test that does not scan the line.
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line);
    }
    at = end + 1;
  }
  return lines;
}

// Gives the one line with this prefix. With none or several it gives a text such as "<2 lines>",
// so that a comparison fails and its message shows how many there were.
std::string lineOf(const std::string& text, const std::string& prefix) {
  const std::vector<std::string> lines = linesStartingWith(text, prefix);
  if (lines.size() == 1) {
    return lines[0];
  }
  // Appended, not prefixed: g++ 12 at -O3 sees a false overlap (-Wrestrict)
  // in the insert that `"<" + std::string` makes.
  return std::string("<").append(std::to_string(lines.size())).append(" lines>");
}

// Gives each test a capture function under its control and no table; a test sets up its own with
// the bucket count it needs.
class SiteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diagtest::resetDiagnosticState();
    nextFrames.clear();
    nextCaptureFails = false;
    callStackCapture = chosenFrames;
  }
  // Runs even when an ASSERT has left the test early, so a table or a heap refusal that was still
  // in place cannot reach the next test.
  void TearDown() override {
    callStackCapture = nullptr;
    heapRefusal = nullptr;
    if (buckets != nullptr) {
      writeLeakReportAndRelease(nullptr, false);
    }
    diagtest::resetDiagnosticState();
  }

  // Looks up a stack as an allocation would: the first call for a stack creates its record, a
  // later one is a hit and moves the record to the head of its chain. Null when the capture, the
  // heap or a missing table prevents it.
  AllocInfo* site(std::vector<std::uint32_t> frames) {
    nextFrames = std::move(frames);
    return findOrInsertAllocInfo(kMaxCapturedFrames);
  }
};

// The values fit a hash that xors each frame in and then rotates left by 8 bits: 0x719FDAE9 ^ 1 =
// 0x719FDAE8, rotated 0x9FDAE871; that ^ 2 = 0x9FDAE873, rotated 0xDAE8739F. The order of the
// frames therefore counts, and an empty stack keeps the start value.
TEST(FrameHash, MatchesKnownValues) {
  const std::uint32_t one[] = {1};
  const std::uint32_t oneTwo[] = {1, 2};
  EXPECT_EQ(hashFrames(nullptr, 0), 0x719FDAE9u);
  EXPECT_EQ(hashFrames(one, 1), 0x9FDAE871u);
  EXPECT_EQ(hashFrames(oneTwo, 2), 0xDAE8739Fu);
}

// Without the seam: the capture of this configuration.
TEST(SiteTableDefaultCapture, EveryLookUpGivesTheOneDepthZeroRecordInBucket745) {
  // The sevens are markers: a capture that reports depth 0 must not have written to the buffer
  // either.
  std::uint32_t buffer[4] = {7, 7, 7, 7};
  EXPECT_EQ(captureCallStack(buffer, 4, 0), 0);
  for (std::uint32_t value : buffer) {
    EXPECT_EQ(value, 7u);
  }

  initAllocInfoTable(1024);
  ASSERT_EQ(hashSize, 1024);
  AllocInfo* first = findOrInsertAllocInfo(16);
  ASSERT_NE(first, nullptr);
  // The depth asked for plays no part here, because the captured stack is empty each time and so
  // has the same hash and depth.
  EXPECT_EQ(findOrInsertAllocInfo(128), first);
  EXPECT_EQ(findOrInsertAllocInfo(1), first);
  EXPECT_EQ(first->depth, 0);
  EXPECT_EQ(first->frames, nullptr);
  EXPECT_EQ(first->hash, 0x719FDAE9u);
  EXPECT_EQ(first->identifierIndex, 0);
  EXPECT_EQ(first->next, nullptr);
  // 0x719FDAE9 % 1024 keeps the low ten bits, 0x2E9 = 745.
  EXPECT_EQ(buckets[745], first);
  int populated = 0;
  for (int b = 0; b < hashSize; ++b) {
    populated += buckets[b] != nullptr;
  }
  EXPECT_EQ(populated, 1);
  // This test does not use the fixture, so it has to release its table itself.
  writeLeakReportAndRelease(nullptr, false);
}

TEST_F(SiteTableTest, CaptureIsAskedForAtMost128FramesSkippingThree) {
  initAllocInfoTable(8);
  nextFrames = {1};
  // Pairs of the depth wanted and the depth the capture is asked for: 500 is cut to 128, while 128
  // and 7 pass unchanged. From the second pair on the look-up is a hit, which shows that the
  // capture runs before any search.
  for (auto [wanted, asked] : {std::pair{500, 128}, {128, 128}, {7, 7}}) {
    ASSERT_NE(findOrInsertAllocInfo(wanted), nullptr);
    EXPECT_EQ(askedMaxDepth, asked) << wanted;
    EXPECT_EQ(askedSkipFrames, 3);
  }
}

TEST_F(SiteTableTest, NewRecordHoldsItsOwnFrameCopyAndZeroedCounters) {
  initAllocInfoTable(16);
  AllocInfo* r = site({0x10, 0x20, 0x30});
  ASSERT_NE(r, nullptr);
  nextFrames.assign({0, 0, 0});  // the capture buffer is not what the record keeps
  EXPECT_EQ(r->depth, 3);
  ASSERT_NE(r->frames, nullptr);
  EXPECT_EQ(r->frames[0], 0x10u);
  EXPECT_EQ(r->frames[1], 0x20u);
  EXPECT_EQ(r->frames[2], 0x30u);
  const std::uint32_t frames[] = {0x10, 0x20, 0x30};
  EXPECT_EQ(r->hash, hashFrames(frames, 3));
  // Only depth, frames and hash are taken over, so the comparison requires every other field to be
  // zero. That includes next, as the record is alone in its chain, and identifierIndex, which
  // starts at 0 and not at -1.
  AllocInfo zero{};
  zero.depth = r->depth;
  zero.frames = r->frames;
  zero.hash = r->hash;
  EXPECT_TRUE(same(*r, zero));
}

TEST_F(SiteTableTest, HitMovesRecordToChainHeadAndMissAppends) {
  initAllocInfoTable(1);  // one chain holds every record
  // Each stack is the beginning of the next one, so a comparison that ignored the depth would mix
  // them up.
  AllocInfo* a = site({1});
  AllocInfo* b = site({1, 2});
  AllocInfo* c = site({1, 2, 3});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(chain(0), (std::vector<AllocInfo*>{a, b, c}));

  EXPECT_EQ(site({1, 2, 3}), c);  // third becomes head, the others keep their order
  EXPECT_EQ(chain(0), (std::vector<AllocInfo*>{c, a, b}));
  EXPECT_EQ(site({1, 2, 3}), c);  // the head stays
  EXPECT_EQ(chain(0), (std::vector<AllocInfo*>{c, a, b}));
  EXPECT_EQ(site({1, 2}), b);  // from the tail
  EXPECT_EQ(chain(0), (std::vector<AllocInfo*>{b, c, a}));

  // The frames of b in the opposite order are a different stack: this is a miss, and the new
  // record goes to the tail, behind the records that hits have moved.
  AllocInfo* d = site({2, 1});
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(chain(0), (std::vector<AllocInfo*>{b, c, a, d}));
}

// A record found without a look-up is moved as a hit would move it: the same
// chains after the same sequence of hits, records of other chains untouched.
TEST_F(SiteTableTest, MoveToFrontMatchesTheHitOfALookUp) {
  const std::vector<std::vector<std::uint32_t>> stacks = {{1}, {1, 2}, {1, 2, 3}, {4}};
  // Indices into stacks. The sequences cover a hit on a record's first use, a repeated hit on a
  // record that is already the head, and mixed hits. With two buckets {1} and {1, 2} share a
  // chain, since both hashes are odd.
  const std::vector<std::vector<int>> hitSequences = {{2}, {0}, {3, 3}, {1, 3, 0, 2}, {2, 1, 2}};
  for (const std::vector<int>& hits : hitSequences) {
    initAllocInfoTable(2);
    std::vector<AllocInfo*> byLookUp;
    for (const auto& frames : stacks) {
      byLookUp.push_back(site(frames));
    }
    for (int hit : hits) {
      site(stacks[hit]);
    }
    const std::vector<AllocInfo*> expected[] = {chain(0), chain(1)};
    // The second round must start from a fresh table in insertion order, or the hits of the first
    // round would already have shaped its chains.
    writeLeakReportAndRelease(nullptr, false);

    initAllocInfoTable(2);
    std::vector<AllocInfo*> records;
    for (const auto& frames : stacks) {
      records.push_back(site(frames));
    }
    for (int hit : hits) {
      moveAllocInfoToFront(*records[hit]);
    }
    for (int bucket = 0; bucket < 2; ++bucket) {
      // The two rounds create different records, so their addresses cannot be compared with each
      // other. Each chain is turned into a list of stack indices instead; the pointers from the
      // released table are only looked for in byLookUp, never followed.
      std::vector<int> got, want;
      for (AllocInfo* r : chain(bucket)) {
        got.push_back(
            static_cast<int>(std::find(records.begin(), records.end(), r) - records.begin()));
      }
      for (AllocInfo* r : expected[bucket]) {
        want.push_back(
            static_cast<int>(std::find(byLookUp.begin(), byLookUp.end(), r) - byLookUp.begin()));
      }
      EXPECT_EQ(got, want) << "bucket " << bucket << ", " << hits.size() << " hits";
    }
    writeLeakReportAndRelease(nullptr, false);
  }
}

TEST_F(SiteTableTest, NewSiteJoinsTheEndOfItsOwnBucketOnly) {
  initAllocInfoTable(4);
  // Three stacks of one bucket and one of another, chosen through the hash.
  std::vector<std::vector<std::uint32_t>> same;
  std::vector<std::uint32_t> other;
  // Tries candidates until three share the bucket of candidate(1) and one lies elsewhere. The
  // first list may grow beyond three while the search for the other goes on; only its first three
  // are used.
  for (std::uint32_t n = 1; same.size() < 3 || other.empty(); ++n) {
    const std::uint32_t b = bucketOf(candidate(n));
    if (b == bucketOf(candidate(1))) {
      same.push_back(candidate(n));
    } else if (other.empty()) {
      other = candidate(n);
    }
  }
  AllocInfo* first = site(same[0]);
  // Inserted between records of the first bucket, so that a new record linked into the wrong chain
  // would show in one of the two lists below.
  AllocInfo* lone = site(other);
  AllocInfo* second = site(same[1]);
  AllocInfo* third = site(same[2]);
  EXPECT_EQ(chain(bucketOf(same[0])), (std::vector<AllocInfo*>{first, second, third}));
  EXPECT_EQ(chain(bucketOf(other)), (std::vector<AllocInfo*>{lone}));
}

TEST_F(SiteTableTest, FailedCaptureGivesNullAndCreatesNothing) {
  initAllocInfoTable(1);
  nextCaptureFails = true;
  nextFrames = {9};
  EXPECT_EQ(findOrInsertAllocInfo(16), nullptr);
  EXPECT_EQ(buckets[0], nullptr);
}

// A new site needs two bookkeeping blocks, the record and then its frame copy. Either one may be
// refused, and in both cases the chain must still hold just the record that was there before.
TEST_F(SiteTableTest, HeapRefusalGivesNullAndLeavesTheTableAsItWas) {
  struct Case {
    const char* what;
    HeapRefusal refusal;
  };
  // Static, because a lambda without captures can use it and still convert to the refusal's
  // function type. It is set to 0 for each case, as the second one refuses by position: request 1,
  // the record, is granted and request 2, the frame copy, is not.
  static int bookkeepingCalls;
  const Case cases[] = {
      {"record", [](HeapUse use, std::size_t) { return use == HeapUse::Bookkeeping; }},
      {"frame copy",
       [](HeapUse use, std::size_t) {
         return use == HeapUse::Bookkeeping && ++bookkeepingCalls == 2;
       }},
  };
  initAllocInfoTable(1);
  AllocInfo* kept = site({5});
  for (const Case& c : cases) {
    bookkeepingCalls = 0;
    heapRefusal = c.refusal;
    EXPECT_EQ(site({6, 7}), nullptr) << c.what;
    heapRefusal = nullptr;
    EXPECT_EQ(chain(0), (std::vector<AllocInfo*>{kept})) << c.what;
  }
  // The same stack succeeds once the heap gives memory again, so the failed attempts have left
  // nothing behind that blocks it.
  AllocInfo* added = site({6, 7});
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(chain(0), (std::vector<AllocInfo*>{kept, added}));
}

TEST_F(SiteTableTest, TableNotSetUpGivesNoRecords) {
  heapRefusal = [](HeapUse, std::size_t) { return true; };
  initAllocInfoTable(64);  // bucket array refused
  heapRefusal = nullptr;
  EXPECT_EQ(hashSize, 0);
  EXPECT_EQ(buckets, nullptr);
  EXPECT_EQ(site({1}), nullptr);
  // Zero buckets count as no table at all, so a look-up gives null and never reaches the modulo by
  // hashSize.
  initAllocInfoTable(0);
  EXPECT_EQ(buckets, nullptr);
  EXPECT_EQ(site({1}), nullptr);
}

TEST_F(SiteTableTest, AllocationSetsBoundsAfreshWhileNothingPeakedAndReleaseTouchesOnlyCurrent) {
  // Sizes to allocate in turn and the counters expected after the last one. In {7, 0} the peak is
  // already 7 when 0 comes, so 0 only lowers the minimum and the maximum stays 7; in {30, 10, 50}
  // the total and the peak are both 90.
  struct Case {
    std::vector<int> sizes;
    int minAllocSize, maxAllocSize, currentTotalSize, peakSize;
  };
  const Case cases[] = {
      {{0, 7}, 7, 7, 7, 7},  // peakSize still 0 when 7 came
      {{7, 0}, 0, 7, 7, 7},
      {{30, 10, 50}, 10, 50, 90, 90},
  };
  initAllocInfoTable(1);
  std::uint32_t frame = 100;
  for (const Case& c : cases) {
    // A new frame value for each case gives it a fresh record, with no bounds or peak left from
    // the case before.
    AllocInfo* r = site({frame++});
    ASSERT_NE(r, nullptr);
    for (int size : c.sizes) {
      r->update(size);
    }
    EXPECT_EQ(r->minAllocSize, c.minAllocSize);
    EXPECT_EQ(r->maxAllocSize, c.maxAllocSize);
    EXPECT_EQ(r->currentTotalSize, c.currentTotalSize);
    EXPECT_EQ(r->peakSize, c.peakSize);
    // An allocation of size 0 is counted like any other, so {0, 7} makes two.
    EXPECT_EQ(r->currentNumAllocs, static_cast<int>(c.sizes.size()));
    EXPECT_EQ(r->peakNumAllocs, static_cast<int>(c.sizes.size()));

    AllocInfo before = *r;
    // For {30, 10, 50} the release of 50 leaves 2 blocks and 40 bytes, while the peak of 90 and
    // the bounds 10 and 50 stay.
    r->update(-c.maxAllocSize);  // the release of one of the blocks counted
    before.currentNumAllocs -= 1;
    before.currentTotalSize -= c.maxAllocSize;
    EXPECT_TRUE(same(*r, before)) << "release changed more than current";
  }
}

TEST_F(SiteTableTest, PerFrameCountsRestartOneAllocationLate) {
  initAllocInfoTable(1);
  AllocInfo* r = site({1});
  ASSERT_NE(r, nullptr);
  r->update(4);
  r->update(4);
  EXPECT_EQ(r->visualFrameNumAllocs, 2);
  EXPECT_EQ(r->peakVisualFrameNumAllocs, 2);
  EXPECT_EQ(r->physicFrameNumAllocs, 2);

  // The update adds to the count and raises the peak before it compares the stamp with the frame
  // number. The third allocation thus makes 3 in frame 0's count, and only then is the count set
  // to 0 and the stamp to 1; the fourth is the first one counted for frame 1.
  visualFrameNumber = 1;
  r->update(4);  // still lands in frame 0's count, then the count restarts at 0
  EXPECT_EQ(r->peakVisualFrameNumAllocs, 3);
  EXPECT_EQ(r->visualFrameNumAllocs, 0);
  EXPECT_EQ(r->visualFrameStamp, 1);
  r->update(4);
  EXPECT_EQ(r->visualFrameNumAllocs, 1);
  EXPECT_EQ(r->peakVisualFrameNumAllocs, 3);
  // The physics counter runs on its own frame number, which has not moved.
  EXPECT_EQ(r->physicFrameNumAllocs, 4);
  EXPECT_EQ(r->peakPhysicFrameNumAllocs, 4);
  EXPECT_EQ(r->physicFrameStamp, 0);

  // A frame number below the stamp restarts the count as well, so what matters is that the number
  // differs, not that it has grown.
  physicFrameNumber = -3;
  r->update(4);
  EXPECT_EQ(r->peakPhysicFrameNumAllocs, 5);
  EXPECT_EQ(r->physicFrameNumAllocs, 0);
  EXPECT_EQ(r->physicFrameStamp, -3);
  EXPECT_EQ(r->visualFrameNumAllocs, 2);
}

TEST_F(SiteTableTest, AllocationTakesTheCallingThreadsTraceIdentifierReleaseKeepsIt) {
  initAllocInfoTable(1);
  AllocInfo* r = site({1});
  ASSERT_NE(r, nullptr);
  // An index of -1 is not registered yet; the first push of each variable gives it the next free
  // index, here 0 and then 1.
  int first = -1;
  int second = -1;
  pushTraceIdentifier(first, "Zero");
  pushTraceIdentifier(second, "One");
  r->update(8);
  EXPECT_EQ(r->identifierIndex, 1);
  popTraceIdentifier(second);
  r->update(-8);
  EXPECT_EQ(r->identifierIndex, 1);
  // With the inner identifier popped, an allocation takes the one that is still pushed. Once none
  // is left it stores -1, so a record shows the identifier of its latest allocation only.
  r->update(8);
  EXPECT_EQ(r->identifierIndex, 0);
  popTraceIdentifier(first);
  r->update(8);
  EXPECT_EQ(r->identifierIndex, -1);
}

TEST_F(SiteTableTest, TracedResetClearsCountsOfRegisteredIdentifiersOnly) {
  initAllocInfoTable(1);
  AllocInfo* untagged = site({1});
  AllocInfo* tagged = site({2});
  AllocInfo* beyond = site({3});
  for (AllocInfo* r : {untagged, tagged, beyond}) {
    r->update(10);
    r->update(30);
  }
  // Set by hand after the updates, because each allocation overwrites the identifier with that of
  // the calling thread. Index 1 remains outside the registry even after one identifier has been
  // registered below.
  untagged->identifierIndex = -1;
  tagged->identifierIndex = 0;
  beyond->identifierIndex = 1;

  const AllocInfo taggedBefore = *tagged;
  resetTracedAllocInfos();  // empty registry: nothing is traced
  EXPECT_TRUE(same(*tagged, taggedBefore));

  int only = -1;
  pushTraceIdentifier(only, "only");
  ASSERT_EQ(only, 0);
  visualFrameNumber = 2;
  tagged->update(0);  // tags it 0 and moves the stamp, which the reset must keep
  popTraceIdentifier(only);
  const AllocInfo untaggedBefore = *untagged;
  const AllocInfo beyondBefore = *beyond;
  resetTracedAllocInfos();
  EXPECT_TRUE(same(*untagged, untaggedBefore));
  EXPECT_TRUE(same(*beyond, beyondBefore));

  for (std::int32_t counter :
       {tagged->currentNumAllocs, tagged->currentTotalSize, tagged->peakSize, tagged->peakNumAllocs,
        tagged->visualFrameNumAllocs, tagged->peakVisualFrameNumAllocs,
        tagged->physicFrameNumAllocs, tagged->peakPhysicFrameNumAllocs}) {
    EXPECT_EQ(counter, 0);
  }
  // This 0 is the size of the update(0) above, which lowered the minimum from 10; it is not a
  // cleared value. The maximum of 30 shows that the reset leaves the bounds alone.
  EXPECT_EQ(tagged->minAllocSize, 0);
  EXPECT_EQ(tagged->maxAllocSize, 30);
  EXPECT_EQ(tagged->visualFrameStamp, 2);
  EXPECT_EQ(tagged->identifierIndex, 0);

  // The reset has set peakSize to 0, and with that the next allocation replaces both bounds, so
  // the old 0 and 30 do not survive it.
  tagged->update(25);  // first allocation since the reset sets both bounds
  EXPECT_EQ(tagged->minAllocSize, 25);
  EXPECT_EQ(tagged->maxAllocSize, 25);
}

TEST_F(SiteTableTest, CurrentResetClearsOnlyOutstandingCountAndBytes) {
  initAllocInfoTable(2);
  std::vector<AllocInfo*> records = {site({1}), site({2}), site({3})};
  for (AllocInfo* r : records) {
    r->update(12);
  }
  records[1]->update(-12);
  // After 12, -12, -12 the record stands at -1 blocks and -12 bytes.
  records[1]->update(-12);  // a negative count is cleared too
  std::vector<AllocInfo> expected;
  for (AllocInfo* r : records) {
    expected.push_back(*r);
    expected.back().currentNumAllocs = 0;
    expected.back().currentTotalSize = 0;
  }
  // As the comparison includes next, it also shows that the reset leaves the order of the chains
  // as it was.
  resetCurrentAllocInfos();
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(same(*records[i], expected[i])) << i;
  }
}

TEST_F(SiteTableTest, LeakReportWritesHeaderRecordLinesAndSummary) {
  initAllocInfoTable(1);
  AllocInfo* deep = site({1, 2, 3});
  // An empty stack is a record like the others; its report line ends in a space where the frames
  // would follow.
  AllocInfo* overReleased = site({});
  AllocInfo* settled = site({0xDEADBEEF});
  deep->update(16);
  deep->update(48);
  overReleased->update(-5);
  settled->update(20);
  settled->update(-20);
  // Being a leak is decided by the block count and not by the bytes: this record is left out of
  // the leaks, while the over-released one with a count of -1 is listed.
  settled->currentTotalSize = 3;  // outstanding bytes but no outstanding count

  const std::string deepLine =
      "alloc depth=3 peakSize=64 peakNumAllocs=2 currentNumAllocs=2 currentTotalSize=64 "
      "minAllocSize=16 maxAllocSize=48 0x00000001<-0x00000002<-0x00000003\n";
  const std::string overReleasedLine =
      "alloc depth=0 peakSize=0 peakNumAllocs=0 currentNumAllocs=-1 currentTotalSize=-5 "
      "minAllocSize=0 maxAllocSize=0 \n";
  const std::string settledLine =
      "alloc depth=1 peakSize=20 peakNumAllocs=1 currentNumAllocs=0 currentTotalSize=3 "
      "minAllocSize=20 maxAllocSize=20 0xdeadbeef\n";
  const std::string summary =
      "\n# AllocInfo hash table summary:\n"
      "# hash size: 1\n"
      "# populated bucket indices: 1 (1e+02%)\n"
      "# total elements: 3\n"
      "# longest chain: 3\n";

  diagtest::TempFile file("leaks");
  file.write("earlier content that must go\n");
  // The summary still counts three elements although only two lines are written: it describes the
  // records in the table, not the lines.
  writeLeaks(file.path());
  EXPECT_EQ(file.read(),
            "# Leak report format v1.10\n\n# Module dump\n\n# Allocation history (leaks only)\n" +
                deepLine + overReleasedLine + summary);

  // The true asks for all allocations, which adds the settled record; the false keeps the table,
  // so the chain can be checked afterwards; -1 sets no filter.
  writeLeakReport(file.path(), true, false, -1);
  EXPECT_EQ(file.read(),
            "# Leak report format v1.10\n\n# Module dump\n\n# Allocation history (all "
            "allocations)\n" +
                deepLine + overReleasedLine + settledLine + summary);
  EXPECT_EQ(chain(0), (std::vector<AllocInfo*>{deep, overReleased, settled}));
}

TEST_F(SiteTableTest, HistoryFilterTakesOneIdentifierOrEveryRecord) {
  initAllocInfoTable(4);
  // Records in two buckets: identifiers 4, 4 (nothing outstanding), 7 | 4, -1.
  std::vector<std::vector<std::uint32_t>> first, second;
  // Collects three stacks for the bucket of candidate(1) and two for the first other bucket that
  // turns up, so that the longest chain depends on the filter.
  for (std::uint32_t n = 1; first.size() < 3 || second.size() < 2; ++n) {
    const std::uint32_t b = bucketOf(candidate(n));
    if (b == bucketOf(candidate(1))) {
      first.push_back(candidate(n));
    } else if (second.empty() || b == bucketOf(second[0])) {
      second.push_back(candidate(n));
    }
  }
  struct Tag {
    std::vector<std::uint32_t> frames;
    int identifier;
    bool outstanding;
  };
  for (const Tag& t : {Tag{first[0], 4, true}, Tag{first[1], 4, false}, Tag{first[2], 7, true},
                       Tag{second[0], 4, true}, Tag{second[1], -1, true}}) {
    AllocInfo* r = site(t.frames);
    ASSERT_NE(r, nullptr);
    r->update(10);
    if (!t.outstanding) {
      r->update(-10);
    }
    // Must come after the updates, which store -1 here because no trace identifier is pushed.
    r->identifierIndex = t.identifier;
  }

  // Expected results for one filter. Filter 4 matches three records, two of them in one bucket,
  // but only two have blocks outstanding: 2 lines, total 3, longest 2. A negative filter lists all
  // allocations, yet only -1 takes every record; -2 is compared like any other number and matches
  // none.
  struct Case {
    int filter;
    const char* heading;
    int lines, total, longest;
  };
  const Case cases[] = {
      {-1, "# Allocation history (all allocations)", 5, 5, 3},
      {4, "# Allocation history (leaks only)", 2, 3, 2},
      {7, "# Allocation history (leaks only)", 1, 1, 1},
      {-2, "# Allocation history (all allocations)", 0, 0, 0},
  };
  diagtest::TempFile file("history");
  for (const Case& c : cases) {
    writeAllocationHistory(file.path(), c.filter);
    const std::string text = file.read();
    EXPECT_EQ(lineOf(text, "# Allocation history"), c.heading) << c.filter;
    EXPECT_EQ(static_cast<int>(linesStartingWith(text, "alloc ").size()), c.lines) << c.filter;
    EXPECT_EQ(lineOf(text, "# total elements:"), "# total elements: " + std::to_string(c.total))
        << c.filter;
    EXPECT_EQ(lineOf(text, "# longest chain:"), "# longest chain: " + std::to_string(c.longest))
        << c.filter;
    // Populated buckets are counted before the filter applies: 2 of 4 are in use in each case,
    // even where no record matches.
    EXPECT_EQ(lineOf(text, "# populated"), "# populated bucket indices: 2 (   50%)") << c.filter;
  }
}

TEST_F(SiteTableTest, RecordThatCountedNothingIsTakenByFilterZero) {
  initAllocInfoTable(1);
  // The record has had no allocation, so its identifierIndex is still the initial 0 and looks like
  // the first registered identifier.
  ASSERT_NE(site({1}), nullptr);
  diagtest::TempFile file("filter0");
  writeLeakReport(file.path(), true, false, 0);
  EXPECT_EQ(linesStartingWith(file.read(), "alloc ").size(), 1u);
  EXPECT_EQ(lineOf(file.read(), "# total elements:"), "# total elements: 1");
}

TEST_F(SiteTableTest, SummaryPercentageUsesTwoSignificantDigits) {
  struct Case {
    int bucketCount, populated;
    const char* line;
  };
  // The number is padded to five characters: 12 / 16 gives 75, 1 / 1024 gives 0.098, and 100 needs
  // three digits, so with two significant ones it turns into 1e+02.
  const Case cases[] = {
      {16, 12, "# populated bucket indices: 12 (   75%)"},
      {16, 0, "# populated bucket indices: 0 (    0%)"},
      {1024, 1, "# populated bucket indices: 1 (0.098%)"},
      {4, 4, "# populated bucket indices: 4 (1e+02%)"},
  };
  diagtest::TempFile file("summary");
  for (const Case& c : cases) {
    initAllocInfoTable(c.bucketCount);
    std::vector<bool> used(static_cast<std::size_t>(c.bucketCount), false);
    int populated = 0;
    for (std::uint32_t n = 1; populated < c.populated; ++n) {
      const std::uint32_t b = bucketOf(candidate(n));
      // One record per bucket at most, which makes the number of records equal to the number of
      // populated buckets and the longest chain 1.
      if (!used[b]) {
        used[b] = true;
        ++populated;
        ASSERT_NE(site(candidate(n)), nullptr);
      }
    }
    writeLeaks(file.path());
    const std::string text = file.read();
    EXPECT_EQ(lineOf(text, "# populated"), c.line);
    EXPECT_EQ(lineOf(text, "# hash size:"), "# hash size: " + std::to_string(c.bucketCount));
    EXPECT_EQ(lineOf(text, "# total elements:"),
              "# total elements: " + std::to_string(c.populated));
    EXPECT_EQ(lineOf(text, "# longest chain:"),
              std::string("# longest chain: ") + (c.populated > 0 ? "1" : "0"));
    EXPECT_TRUE(linesStartingWith(text, "alloc ").empty());  // nothing outstanding
    writeLeakReportAndRelease(nullptr, false);
  }
}

// With no table the bucket count is 0, so the percentage must be a fixed 0 and not the result of a
// division; the rest of the report keeps its usual form.
TEST_F(SiteTableTest, ReportBeforeSetUpPrintsZeroPercentWithoutDividing) {
  diagtest::TempFile file("unset");
  writeLeaks(file.path());
  EXPECT_EQ(file.read(),
            "# Leak report format v1.10\n\n# Module dump\n\n# Allocation history (leaks only)\n"
            "\n# AllocInfo hash table summary:\n# hash size: 0\n"
            "# populated bucket indices: 0 (    0%)\n# total elements: 0\n# longest chain: 0\n");
}

// LeakSanitizer (the sanitizer preset) fails the run if any record, frame copy
// or bucket array is left behind by these releases.
TEST_F(SiteTableTest, ReleasingReportFreesEveryRecordAndEndsTheTable) {
  struct Case {
    const char* what;
    bool withFile;
    int filter;
  };
  const Case cases[] = {
      {"no file", false, -1},
      {"file", true, -1},
      {"filter: records not taken go too", false, 4},
  };
  diagtest::TempFile file("release");
  for (const Case& c : cases) {
    initAllocInfoTable(2);
    for (std::uint32_t v = 1; v <= 6; ++v) {
      // Stack v consists of v frames of value v, so six distinct records with frame copies of
      // different lengths have to be freed.
      AllocInfo* r = site(std::vector<std::uint32_t>(v, v));
      ASSERT_NE(r, nullptr);
      r->update(static_cast<int>(v));
      r->identifierIndex = v % 2 == 0 ? 4 : -1;
    }
    // The third argument releases the table after the report. The filter limits what is reported,
    // not what is freed: with filter 4 the odd records, tagged -1, must go as well.
    writeLeakReport(c.withFile ? file.path() : nullptr, false, true, c.filter);
    EXPECT_EQ(buckets, nullptr) << c.what;
    EXPECT_EQ(hashSize, 0) << c.what;
    EXPECT_EQ(site({1}), nullptr) << c.what;  // not set up any more
    if (c.withFile) {
      EXPECT_EQ(linesStartingWith(file.read(), "alloc ").size(), 6u);
      // The report shows the size that the table had while it existed, although hashSize is
      // already 0 again by the time the file is read.
      EXPECT_EQ(lineOf(file.read(), "# hash size:"), "# hash size: 2");
    }
  }
  writeLeakReportAndRelease(diagtest::unopenablePath().c_str(), true);  // nothing to release
  initAllocInfoTable(2);
  ASSERT_NE(site({1}), nullptr);
  // A report file that cannot be opened must not keep the table alive; the release happens
  // regardless.
  writeLeakReportAndRelease(diagtest::unopenablePath().c_str(), true);
  EXPECT_EQ(buckets, nullptr);
}

TEST_F(SiteTableTest, SecondSetUpReleasesTheFirstTable) {
  initAllocInfoTable(4);
  ASSERT_NE(site({1, 2}), nullptr);
  ASSERT_NE(site({3}), nullptr);
  // The new array must start empty: no record of the first table is carried over or hashed again
  // into the larger one.
  initAllocInfoTable(8);
  EXPECT_EQ(hashSize, 8);
  for (int b = 0; b < hashSize; ++b) {
    EXPECT_EQ(buckets[b], nullptr);
  }
}

TEST(InactiveText, IsReturnedAndWrittenWithoutLineEnd) {
  EXPECT_STREQ(inactiveText(), "not active in final build");
  // Compares the pointers, not the characters: each call gives the same stored text, so the caller
  // has nothing to free.
  EXPECT_EQ(inactiveText(), inactiveText());
  diagtest::TempFile file("inactive");
  file.write("a longer earlier content\n");
  writeInactiveText(file.path());
  EXPECT_EQ(file.read(), "not active in final build");
  // For a path that cannot be opened and for a null path there is no result to check; the calls
  // only have to return.
  writeInactiveText(diagtest::unopenablePath().c_str());
  writeInactiveText(nullptr);
}

}  // namespace
}  // namespace vesk::orl::memory
