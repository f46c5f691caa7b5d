/*
 * Drives the block-size histogram through its recording, clearing and dumping calls, and compares
 * the dumped text and the byte totals with exact expected values. A size below 10000 has its own
 * bucket with a current count and a peak, while sizes from 10000 up share one counter. The byte
 * total and its peak are kept apart from the buckets, and the clearing calls leave them as they
 * are. The histogram is shared by the whole process and the first recorded allocation activates
 * it, so the fixture resets it around each test.
 */
#include "stats/histogram.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory/MemoryDll.h"

namespace {

namespace mem = vesk::orl::memory;

class HistogramTest : public testing::Test {
 protected:
  void SetUp() override {
    mem::histogramResetForTests();
    // The process id and the test name keep test processes that run side by side from sharing a
    // dump file.
    path_ = testing::TempDir() + "histogram_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    std::remove(path_.c_str());
  }
  void TearDown() override {
    std::remove(path_.c_str());
    mem::histogramResetForTests();
  }

  bool fileExists() const { return ::access(path_.c_str(), F_OK) == 0; }

  // The dump as written, byte for byte; empty when no file came out.
  std::string dump() {
    // Removing the old file first means that a dump which writes nothing reads as empty, not as
    // the text of the previous dump.
    std::remove(path_.c_str());
    mem::histogramDumpToFile(path_.c_str());
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string path_;
};

constexpr char kHeadingOfSecondList[] = "\nBlocks where current is zero\n\n";

// Builds the part of the dump that comes before the first list; the caller appends the size lines
// and the heading of the second list.
std::string header(unsigned largeCurrent, unsigned largePeak, unsigned bytesCurrent,
                   unsigned bytesPeak) {
  return "Allocations greater than 10000 bytes\nCurrent:" + std::to_string(largeCurrent) +
         " Peak:" + std::to_string(largePeak) +
         "\nTotal bytes allocated. Current:" + std::to_string(bytesCurrent) +
         " Peak:" + std::to_string(bytesPeak) + "\n\n";
}

// No allocation may be recorded before the file checks, since that would activate the histogram.
TEST_F(HistogramTest, InactiveHistogramReadsZeroAndWritesNoFile) {
  mem::histogramFree(16);  // ignored while inactive, the byte total included
  mem::histogramClearPeaks();
  mem::histogramClearCurrent();
  mem::histogramSetPeaksToCurrent();
  mem::histogramClearAll();
  EXPECT_EQ(mem::histogramCurrentUsedMemory(), 0u);
  EXPECT_EQ(mem::histogramPeakUsedMemory(), 0u);
  mem::histogramDumpToFile(path_.c_str());
  EXPECT_FALSE(fileExists());

  { std::ofstream(path_) << "kept"; }
  // The existing file must keep its content, so an inactive dump may not even open it for
  // truncation.
  mem::histogramDumpToFile(path_.c_str());
  std::ifstream in(path_);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "kept");

  // The free above did not reach the total either.
  mem::histogramAllocate(3);
  // Had the free of 16 been counted, the total would have wrapped to 4294967283 instead of reading
  // 3.
  EXPECT_EQ(mem::histogramCurrentUsedMemory(), 3u);
}

// The byte peak is 16 + 16 + 20000 = 20032, reached before the free; the free takes only the
// current total down to 20016.
TEST_F(HistogramTest, DumpOfTwoSmallOneLargeAndOneFreedBlock) {
  mem::histogramAllocate(16);
  mem::histogramAllocate(16);
  mem::histogramAllocate(20000);
  mem::histogramFree(16);
  EXPECT_EQ(dump(),
            "Allocations greater than 10000 bytes\n"
            "Current:1 Peak:1\n"
            "Total bytes allocated. Current:20016 Peak:20032\n"
            "\n"
            "Size:16 Current:1 Peak:2\n"
            "\n"
            "Blocks where current is zero\n"
            "\n");
  EXPECT_EQ(mem::histogramCurrentUsedMemory(), 20016u);
  EXPECT_EQ(mem::histogramPeakUsedMemory(), 20032u);
}

// 9999 is the last size with its own bucket and 10000 the first in the large counter. The largest
// 32-bit size fills the byte total without wrapping, which holds only because each case starts
// from a reset.
TEST_F(HistogramTest, SizesSplitBetweenBucketsAndTheLargeCounter) {
  const struct {
    std::uint32_t size;
    std::string expected;
  } cases[] = {
      {0, header(0, 0, 0, 0) + "Size:0 Current:1 Peak:1\n" + kHeadingOfSecondList},
      {1, header(0, 0, 1, 1) + "Size:1 Current:1 Peak:1\n" + kHeadingOfSecondList},
      {9999, header(0, 0, 9999, 9999) + "Size:9999 Current:1 Peak:1\n" + kHeadingOfSecondList},
      {10000, header(1, 1, 10000, 10000) + kHeadingOfSecondList},
      {4294967295u, header(1, 1, 4294967295u, 4294967295u) + kHeadingOfSecondList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    mem::histogramResetForTests();
    mem::histogramAllocate(c.size);
    EXPECT_EQ(dump(), c.expected);
  }
}

TEST_F(HistogramTest, FreeNeverGoesBelowZeroInABucketButTheTotalWraps) {
  // A block of size 0 activates the histogram without adding bytes, so the free of 5 takes the
  // total from 0 to 2^32 - 5 = 4294967291. A free does not raise the peak, which stays at 0.
  mem::histogramAllocate(0);
  mem::histogramFree(5);
  EXPECT_EQ(mem::histogramCurrentUsedMemory(), 4294967291u);
  EXPECT_EQ(mem::histogramPeakUsedMemory(), 0u);
  mem::histogramFree(16);  // bucket 16 holds nothing
  mem::histogramFree(20000);
  EXPECT_EQ(mem::histogramCurrentUsedMemory(), 4294947275u);
  EXPECT_EQ(dump(),
            header(0, 0, 4294947275u, 0) + "Size:0 Current:1 Peak:1\n" + kHeadingOfSecondList);
  // Adding wraps too, and the peak compares unsigned.
  mem::histogramAllocate(30000);
  // 4294947275 + 30000 passes 2^32 and leaves 9979. That is above the old peak of 0, so the peak
  // follows.
  EXPECT_EQ(mem::histogramCurrentUsedMemory(), 9979u);
  EXPECT_EQ(mem::histogramPeakUsedMemory(), 9979u);
}

TEST_F(HistogramTest, ClearPeaksLeavesCurrentAndTheBytePeak) {
  mem::histogramAllocate(16);
  mem::histogramAllocate(16);
  mem::histogramClearPeaks();
  EXPECT_EQ(dump(), header(0, 0, 32, 32) + "Size:16 Current:2 Peak:0\n" + kHeadingOfSecondList);
  // The cleared peak is compared with the whole current count, so one more block moves it from 0
  // to 3, not to 1.
  mem::histogramAllocate(16);
  EXPECT_EQ(dump(), header(0, 0, 48, 48) + "Size:16 Current:3 Peak:3\n" + kHeadingOfSecondList);
  mem::histogramFree(16);
  mem::histogramClearPeaks();
  EXPECT_EQ(mem::histogramPeakUsedMemory(), 48u);
}

TEST_F(HistogramTest, ClearCurrentMovesBucketsWithAPeakToTheSecondList) {
  mem::histogramAllocate(16);
  mem::histogramAllocate(16);
  mem::histogramAllocate(20);
  mem::histogramAllocate(10001);
  mem::histogramClearCurrent();
  // 16 + 16 + 20 + 10001 = 10053: the buckets are emptied, but the byte total and the large
  // counter still count these blocks.
  EXPECT_EQ(mem::histogramCurrentUsedMemory(), 10053u);
  EXPECT_EQ(dump(),
            header(1, 1, 10053, 10053) + kHeadingOfSecondList + "Size:16 Peak:2\nSize:20 Peak:1\n");
}

TEST_F(HistogramTest, SetPeaksToCurrentDropsEmptiedBuckets) {
  mem::histogramAllocate(16);
  mem::histogramAllocate(16);
  mem::histogramAllocate(20);
  mem::histogramFree(20);
  mem::histogramFree(16);
  EXPECT_EQ(dump(), header(0, 0, 16, 52) + "Size:16 Current:1 Peak:2\n" + kHeadingOfSecondList +
                        "Size:20 Peak:1\n");
  // Size 20 has no live block, so its peak becomes 0 as well and it drops out of both lists. The
  // byte peak stays at 52.
  mem::histogramSetPeaksToCurrent();
  EXPECT_EQ(dump(), header(0, 0, 16, 52) + "Size:16 Current:1 Peak:1\n" + kHeadingOfSecondList);
}

// The large counter and the byte totals come through unchanged, and the size 16 line disappears
// from both lists.
TEST_F(HistogramTest, ClearAllZeroesBucketsOnly) {
  mem::histogramAllocate(16);
  mem::histogramAllocate(20000);
  mem::histogramClearAll();
  EXPECT_EQ(dump(), header(1, 1, 20016, 20016) + kHeadingOfSecondList);
}

// The sweeps stop at the highest bucket in use; a bucket left behind by a clear
// must still read as zero once a later block reaches it again.
TEST_F(HistogramTest, TopBucketIsSweptAndComesBackZeroedAfterClearAll) {
  mem::histogramAllocate(9999);
  mem::histogramAllocate(3);
  mem::histogramFree(3);
  mem::histogramClearCurrent();
  EXPECT_EQ(dump(),
            header(0, 0, 9999, 10002) + kHeadingOfSecondList + "Size:3 Peak:1\nSize:9999 Peak:1\n");
  // Bucket 9999 counts up from the cleared 0 to 1, while the byte total goes on from 9999 to
  // 19998. Setting the peaks then drops size 3, which has no live block.
  mem::histogramAllocate(9999);
  mem::histogramSetPeaksToCurrent();
  EXPECT_EQ(dump(),
            header(0, 0, 19998, 19998) + "Size:9999 Current:1 Peak:1\n" + kHeadingOfSecondList);
  mem::histogramClearAll();
  mem::histogramAllocate(3);
  EXPECT_EQ(dump(),
            header(0, 0, 20001, 20001) + "Size:3 Current:1 Peak:1\n" + kHeadingOfSecondList);
  // A bucket that kept its old values through the clear would show a count of 2 here.
  mem::histogramAllocate(9999);
  EXPECT_EQ(dump(), header(0, 0, 30000, 30000) + "Size:3 Current:1 Peak:1\n" +
                        "Size:9999 Current:1 Peak:1\n" + kHeadingOfSecondList);
}

TEST_F(HistogramTest, DumpToAPathThatCannotBeOpenedWritesNothing) {
  mem::histogramAllocate(16);
  // The parent directory does not exist, so opening the file for writing fails.
  const std::string unopenable =
      testing::TempDir() + "no_such_dir_" + std::to_string(::getpid()) + "/histogram.txt";
  mem::histogramDumpToFile(unopenable.c_str());
  EXPECT_NE(::access(unopenable.c_str(), F_OK), 0);
  // The lock was released on that way out too.
  mem::histogramAllocate(16);
  EXPECT_EQ(mem::histogramCurrentUsedMemory(), 32u);
}

TEST_F(HistogramTest, ConcurrentRecordingLosesNoCount) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 2000;
  mem::histogramAllocate(0);  // active before the race starts
  std::vector<std::thread> threads;
  // Each thread records its own number as the size, so its bucket peaks at exactly 2000 however
  // the threads interleave. Counting from 1 leaves bucket 0 to the activating block above.
  for (int t = 1; t <= kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kBlocks; ++i) {
        mem::histogramAllocate(static_cast<std::uint32_t>(t));
      }
      for (int i = 0; i < kBlocks; ++i) {
        mem::histogramFree(static_cast<std::uint32_t>(t));
      }
    });
  }
  // Readers may run at any time beside them.
  for (int i = 0; i < 200; ++i) {
    const unsigned current = mem::histogramCurrentUsedMemory();
    // The byte peak does not fall during this loop, so a peak read after the current total is at
    // least as large. Reading them the other way round could fail when a thread allocates in
    // between.
    EXPECT_LE(current, mem::histogramPeakUsedMemory());  // the peak read later
  }
  for (std::thread& t : threads) {
    t.join();
  }
  std::string expectedSecondList;
  for (int t = 1; t <= kThreads; ++t) {
    expectedSecondList += "Size:" + std::to_string(t) + " Peak:" + std::to_string(kBlocks) + "\n";
  }
  const std::string text = dump();
  EXPECT_EQ(mem::histogramCurrentUsedMemory(), 0u);
  const unsigned peak = mem::histogramPeakUsedMemory();
  // Thread 8 alone holds 8 * 2000 = 16000 bytes before its first free, which gives the lower
  // bound. The upper bound has all blocks live at once: 1 + 2 + ... + 8 = 36, times 2000, is
  // 72000.
  EXPECT_GE(peak, static_cast<unsigned>(kBlocks * kThreads));
  EXPECT_LE(peak, static_cast<unsigned>(kBlocks * 36));
  EXPECT_EQ(text, header(0, 0, 0, peak) + "Size:0 Current:1 Peak:1\n" + kHeadingOfSecondList +
                      expectedSecondList);
}

}  // namespace
