// zm_malloc, zm_free and getSizeOfAllocation as the host sees them. The test
// process's first thread ran the attach hook, so it is the main thread.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "alloc/failure.h"
#include "memory/MemoryDll.h"
#include "test_support.h"

namespace vesk::orl::memory {
namespace {

using memtest::headerOf;
using memtest::heapHeader;
using memtest::pooledHeader;

struct SizeCase {
  unsigned size;
  std::uint32_t header;
  int reportedSize;
};

TEST(EntryPoints, MainThreadHeadersAndSizes) {
  const SizeCase cases[] = {
      {0, 22, 1},                      // zero rule: gross 5, class of 8
      {1, pooledHeader(5, 0), 1},      //
      {4, pooledHeader(8, 0), 4},      //
      {20, pooledHeader(24, 0), 20},   //
      {54, pooledHeader(58, 0), 54},   // class of 58 keeps its own gross size
      {84, 354, 84},                   // largest pooled size
      {85, 356, 85},                   // first heap size
      {1000, heapHeader(1004), 1000},  //
      {70000, heapHeader(70004), 70000},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    void* block = zm_malloc(c.size, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 4, 0u);
    EXPECT_EQ(headerOf(block), c.header);
    EXPECT_EQ(getSizeOfAllocation(block), c.reportedSize);
    std::memset(block, 0xA5, c.size);
    zm_free(block);
  }
}

TEST(EntryPoints, OtherThreadGetsHeapBlocksAndMayFreeThem) {
  const SizeCase cases[] = {
      {0, heapHeader(5), 1},
      {10, 56, 10},
      {84, heapHeader(88), 84},
      {85, heapHeader(89), 85},
  };
  std::thread worker([&] {
    for (const SizeCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "size " << c.size);
      void* block = zm_malloc(c.size, 0);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(headerOf(block), c.header);
      EXPECT_EQ(getSizeOfAllocation(block), c.reportedSize);
      zm_free(block);
    }
  });
  worker.join();
}

// Heap blocks cross threads freely; pooled blocks may be used anywhere but
// come home to the main thread.
TEST(EntryPoints, BlocksCrossThreadsTheAllowedWays) {
  void* fromWorker = nullptr;
  void* pooled = zm_malloc(30, 0);
  std::thread worker([&] {
    fromWorker = zm_malloc(30, 0);
    std::memset(pooled, 0x11, 30);
    EXPECT_EQ(getSizeOfAllocation(pooled), 30);
  });
  worker.join();
  ASSERT_NE(fromWorker, nullptr);
  EXPECT_EQ(headerOf(fromWorker), heapHeader(34));
  EXPECT_EQ(headerOf(pooled), pooledHeader(34, 0));
  zm_free(fromWorker);
  zm_free(pooled);

  void* fromMain = zm_malloc(200, 0);
  std::thread releaser([&] { zm_free(fromMain); });
  releaser.join();
  EXPECT_EQ(getCrashLocation(), nullptr);
}

// A large heap block is mapped by the C heap on its own, so its release shows
// in the heap's mapped total.
TEST(EntryPoints, HeapBlockReleaseReturnsStorage) {
#if defined(MEMTEST_SANITIZER_HEAP)
  GTEST_SKIP() << "no C heap totals under a sanitizer; its leak check covers this";
#else
  if (memtest::underValgrind()) {
    GTEST_SKIP() << "no C heap totals under memcheck; its leak check covers this";
  }
  const std::size_t before = mallinfo2().hblkhd;
  void* block = zm_malloc(4 << 20, 0);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0, 4 << 20);
  EXPECT_GE(mallinfo2().hblkhd, before + (4 << 20));
  zm_free(block);
  EXPECT_EQ(mallinfo2().hblkhd, before);
#endif
}

TEST(EntryPoints, NullIsIgnored) {
  zm_free(nullptr);
  EXPECT_EQ(getSizeOfAllocation(nullptr), 0);
  EXPECT_EQ(getCrashLocation(), nullptr);
  EXPECT_FALSE(inPassThroughMode());
}

TEST(EntryPoints, ReleasedPooledBlockComesBackAtSameAddress) {
  // Any size of the same class gets the chunk back: both ends of a class.
  const unsigned pairs[][2] = {{0, 4}, {20, 17}, {45, 54}, {84, 81}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(testing::Message() << "sizes " << pair[0] << ", " << pair[1]);
    void* first = zm_malloc(pair[0], 0);
    void* second = zm_malloc(pair[0], 0);
    ASSERT_NE(first, second);
    zm_free(first);
    void* again = zm_malloc(pair[1], 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(getSizeOfAllocation(again), static_cast<int>(pair[1]));
    zm_free(again);
    zm_free(second);
  }
}

TEST(EntryPoints, SizesUpToSaneLimitMakeNoReport) {
  void* block = nullptr;
  const std::string report = memtest::captureStderr([&] { block = zm_malloc(0x6000000, 0); });
  EXPECT_EQ(report, "");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(headerOf(block), heapHeader(0x6000004));
  EXPECT_EQ(getSizeOfAllocation(block), 0x6000000);
  zm_free(block);
}

TEST(EntryPoints, ImplausibleSizeIsReportedThenServed) {
  struct Case {
    unsigned size;
    const char* report;
  };
  const Case cases[] = {
      {0x6000001,
       "Quellvarden Memory Error: memory.dll: sanity check: block size 100663297 (96.00 MB) "
       "doesn't seem sane\n"},
      // The largest size whose gross size a heap header can still carry.
      {1073741819,
       "Quellvarden Memory Error: memory.dll: sanity check: block size 1073741819 (1024.00 MB) "
       "doesn't seem sane\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    void* block = nullptr;
    const std::string report = memtest::captureStderr([&] { block = zm_malloc(c.size, 0); });
    EXPECT_EQ(report, c.report);
    EXPECT_FALSE(inPassThroughMode());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(headerOf(block), heapHeader(c.size + 4));
    EXPECT_EQ(getSizeOfAllocation(block), static_cast<int>(c.size));
    zm_free(block);
  }
}

TEST(EntryPoints, ImplausibleSizeFromOtherThreadIsReportedToo) {
  std::string report;
  void* block = nullptr;
  std::thread worker(
      [&] { report = memtest::captureStderr([&] { block = zm_malloc(0x6000100, 0); }); });
  worker.join();
  EXPECT_NE(report.find("block size 100663552 (96.00 MB)"), std::string::npos) << report;
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(headerOf(block), heapHeader(0x6000104));
  zm_free(block);
}

}  // namespace
}  // namespace vesk::orl::memory
