// Every fatal report: its text on stderr, then the stop by an access fault.
// Each runs in a fresh child process, whose first thread is the main thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "memory/MemoryDll.h"
#include "platform/runtime_heap.h"
#include "test_support.h"

namespace vesk::orl::memory {
namespace {

using testing::KilledBySignal;

constexpr const char* kPrefix = "Quellvarden Memory Error: memory\\.dll: ";

std::string fatalLine(const std::string& text) { return std::string(kPrefix) + text + "\n$"; }

TEST(FatalReports, HeapFailureStopsWithSizeAfterZeroRule) {
  struct Case {
    unsigned size;
    bool refuseChunkAreas;
    bool onOtherThread;
    const char* printedSize;
  };
  // A pooled size whose pool cannot get its area falls back to the heap,
  // and only then fails.
  const Case cases[] = {
      {100, false, false, "100"},
      {0, true, false, "1"},
      {84, true, false, "84"},
      {10, false, true, "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    EXPECT_EXIT(
        {
          heapRefusal = [](HeapUse use, std::size_t) { return use == HeapUse::HostBlock; };
          if (c.refuseChunkAreas) {
            heapRefusal = [](HeapUse use, std::size_t) {
              return use == HeapUse::HostBlock || use == HeapUse::ChunkArea;
            };
          }
          if (c.onOtherThread) {
            std::thread([&] { zm_malloc(c.size, 0); }).join();
          } else {
            zm_malloc(c.size, 0);
          }
          std::fputs("allocation returned\n", stderr);
          std::_Exit(0);
        },
        KilledBySignal(SIGSEGV),
        fatalLine(std::string("all alloc attempts failed for size ") + c.printedSize));
  }
}

// No header could carry these gross sizes; they are refused, never served
// under a truncated header. The size is printed unsigned.
TEST(FatalReports, SizesBeyondHeaderRangeAreRefused) {
  for (const unsigned size : {1073741820u, 1073741821u, 0x7FFFFFFFu, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    EXPECT_EXIT(
        {
          void* block = zm_malloc(size, 0);
          std::fprintf(stderr, "served with header %u\n",
                       block != nullptr ? memtest::headerOf(block) : 0u);
          std::_Exit(0);
        },
        KilledBySignal(SIGSEGV),
        "doesn't seem sane\n" +
            fatalLine("all alloc attempts failed for size " + std::to_string(size)));
  }
}

// The handler in the child checks the crash location, says what it found,
// and lets the fault kill the process as it would have.
void* expectedCrashLocation = nullptr;

void reportCrashLocation(int) {
  const char* verdict =
      getCrashLocation() == expectedCrashLocation && expectedCrashLocation != nullptr
          ? "crash location is the header\n"
          : "crash location is wrong\n";
  (void)!::write(STDERR_FILENO, verdict, std::strlen(verdict));
  std::signal(SIGSEGV, SIG_DFL);
}

// The child prints the releasing thread's id first; the report must name
// that same thread.
MATCHER(NamesTheReleasingThread, "names the thread that released the block") {
  const std::string intro = "releasing on thread ";
  if (arg.rfind(intro, 0) != 0) {
    return false;
  }
  const std::size_t end = arg.find('\n');
  const std::string tid = arg.substr(intro.size(), end - intro.size());
  if (tid.empty() || tid.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  return arg.substr(end + 1) ==
         "Quellvarden Memory Error: memory.dll: thread " + tid +
             " is deallocating main thread memory\ncrash location is the header\n";
}

TEST(FatalReports, PooledBlockFreedByOtherThreadRecordsHeaderAndStops) {
  for (const unsigned size : {0u, 40u, 84u}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    EXPECT_EXIT(
        {
          void* block = zm_malloc(size, 0);
          if (getCrashLocation() != nullptr) {
            std::_Exit(3);
          }
          expectedCrashLocation = static_cast<char*>(block) - 4;
          std::signal(SIGSEGV, reportCrashLocation);
          std::thread([block] {
            std::fprintf(stderr, "releasing on thread %ld\n", static_cast<long>(::gettid()));
            zm_free(block);
          }).join();
          std::_Exit(0);
        },
        KilledBySignal(SIGSEGV), NamesTheReleasingThread());
  }
}

TEST(FatalReports, DamagedPooledHeaderStopsInRelease) {
  struct Case {
    std::uint32_t grossSize;
    std::uint32_t poolIndex;
  };
  const Case cases[] = {
      {89, 0},      // above the largest class
      {0x7FFF, 0},  // largest gross size the field holds
      {24, 1},      // a position the class has not reached
      {24, 511},    //
      {24, 512},    // beyond the chain's limit
      {24, 0x7FFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "gross size " << c.grossSize << ", position " << c.poolIndex);
    EXPECT_EXIT(
        {
          void* block = zm_malloc(20, 0);
          memtest::overwriteHeader(block, memtest::pooledHeader(c.grossSize, c.poolIndex));
          zm_free(block);
          std::fputs("release returned\n", stderr);
          std::_Exit(0);
        },
        // Appended: `"^" + std::string` draws a false -Wrestrict from g++ 12 at -O3.
        KilledBySignal(SIGSEGV),
        std::string("^").append(fatalLine("chunkPools::free fails, should not come here!")));
  }
}

}  // namespace
}  // namespace vesk::orl::memory
