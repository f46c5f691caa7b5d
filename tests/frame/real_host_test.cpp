// The built shared library as a real host uses it: loaded at run time from a
// thread that is not the process's first one, its exports found by their
// mangled names, unloaded and loaded again.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "memory/MemoryDll.h"
#include "test_support.h"
#include "worker_thread.h"

namespace {

namespace mem = vesk::orl::memory;

using memtest::captureStderr;
using memtest::headerOf;
// Flag bit in a block's header word. The expectations below build that word as (requested size +
// 4) * 4, so the low two bits stay free for flags: 20 bytes give 96 from the heap and 98 from a
// pool.
constexpr std::uint32_t kPooledBit = 2;

using memtest::WorkerThread;

// Looks up one export and hands it back as a typed pointer. A missing name is a non-fatal failure
// that yields null, so open goes on and one run reports each name that was not found.
template <typename Fn>
Fn resolve(void* handle, const char* mangled) {
  void* symbol = ::dlsym(handle, mangled);
  EXPECT_NE(symbol, nullptr) << mangled << ": " << ::dlerror();
  Fn fn = nullptr;
  static_assert(sizeof fn == sizeof symbol);
  // dlsym gives an object pointer. Copying its bytes avoids a cast between object and function
  // pointers, and the assertion above guards the copy against differing sizes.
  std::memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

// The library, opened with dlopen and reached only through dlsym.
struct Library {
  void* handle = nullptr;
  // Each pointer takes its type from the header's declaration and stays null until open fills it.
  // After close it still holds its old address, which no longer leads to loaded code.
  decltype(&mem::zm_malloc) zm_malloc = nullptr;
  decltype(&mem::zm_free) zm_free = nullptr;
  decltype(&mem::getSizeOfAllocation) getSizeOfAllocation = nullptr;
  decltype(&mem::getCrashLocation) getCrashLocation = nullptr;
  decltype(&mem::getStatus) getStatus = nullptr;
  decltype(&mem::register_err_callback) register_err_callback = nullptr;
  decltype(&mem::get_max_alloc_size) get_max_alloc_size = nullptr;
  decltype(&mem::set_max_alloc_size) set_max_alloc_size = nullptr;
  decltype(&mem::reset_max_alloc_size) reset_max_alloc_size = nullptr;
  decltype(&mem::addMemoryName) addMemoryName = nullptr;
  decltype(&mem::dump_allocations_to_file) dump_allocations_to_file = nullptr;
  decltype(&mem::dump_active_allocations_to_file) dump_active_allocations_to_file = nullptr;
  decltype(&mem::memoryTraceReport) memoryTraceReport = nullptr;
  decltype(&mem::memoryTraceReportToFile) memoryTraceReportToFile = nullptr;
  decltype(&mem::startMemoryTrace) startMemoryTrace = nullptr;
  decltype(&mem::endMemoryTrace) endMemoryTrace = nullptr;
  decltype(&mem::memoryTraceReset) memoryTraceReset = nullptr;
  decltype(&mem::nextVisualFrame) nextVisualFrame = nullptr;
  decltype(&mem::nextPhysicFrame) nextPhysicFrame = nullptr;
  decltype(&mem::memory_update_modules) memory_update_modules = nullptr;
  decltype(&mem::set_all_allocations_to_zero) set_all_allocations_to_zero = nullptr;
  decltype(&mem::get_callstack_debug_str) get_callstack_debug_str = nullptr;
  decltype(&mem::get_total_bytes_allocated) get_total_bytes_allocated = nullptr;
  decltype(&mem::get_accumulated_bytes_allocated) get_accumulated_bytes_allocated = nullptr;
  decltype(&mem::get_total_allocation_call_count) get_total_allocation_call_count = nullptr;
  decltype(&mem::get_accumulated_allocation_call_count) get_accumulated_allocation_call_count =
      nullptr;

  // Has to run on the thread that is meant to own the pools, since the tests expect pooled blocks
  // for the loading thread alone. The assertion leaves only this function when loading fails, so
  // callers check handle for themselves.
  void open(const char* path = MEMORYDLL_LIBRARY_PATH) {
    handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
// The member's own type selects the type to resolve, so a signature is written only in the header.
// The mangled text carries the parameters too: zm_malloc ends in "ji", unsigned int then int.
// Changing a parameter type in the library therefore makes the lookup fail, while a changed return
// type would not show in the name.
#define MEMORYDLL_RESOLVE(name, mangled) name = resolve<decltype(name)>(handle, mangled)
    MEMORYDLL_RESOLVE(zm_malloc, "_ZN4vesk3orl6memory9zm_mallocEji");
    MEMORYDLL_RESOLVE(zm_free, "_ZN4vesk3orl6memory7zm_freeEPv");
    MEMORYDLL_RESOLVE(getSizeOfAllocation, "_ZN4vesk3orl6memory19getSizeOfAllocationEPv");
    MEMORYDLL_RESOLVE(getCrashLocation, "_ZN4vesk3orl6memory16getCrashLocationEv");
    MEMORYDLL_RESOLVE(getStatus, "_ZN4vesk3orl6memory9getStatusEPKc");
    MEMORYDLL_RESOLVE(register_err_callback, "_ZN4vesk3orl6memory21register_err_callbackEPFvbPKcE");
    MEMORYDLL_RESOLVE(get_max_alloc_size, "_ZN4vesk3orl6memory18get_max_alloc_sizeEv");
    MEMORYDLL_RESOLVE(set_max_alloc_size, "_ZN4vesk3orl6memory18set_max_alloc_sizeEj");
    MEMORYDLL_RESOLVE(reset_max_alloc_size, "_ZN4vesk3orl6memory20reset_max_alloc_sizeEv");
    MEMORYDLL_RESOLVE(addMemoryName, "_ZN4vesk3orl6memory13addMemoryNameEPKc");
    MEMORYDLL_RESOLVE(dump_allocations_to_file,
                      "_ZN4vesk3orl6memory24dump_allocations_to_fileEPKci");
    MEMORYDLL_RESOLVE(dump_active_allocations_to_file,
                      "_ZN4vesk3orl6memory31dump_active_allocations_to_fileEPKc");
    MEMORYDLL_RESOLVE(memoryTraceReport, "_ZN4vesk3orl6memory17memoryTraceReportEv");
    MEMORYDLL_RESOLVE(memoryTraceReportToFile, "_ZN4vesk3orl6memory23memoryTraceReportToFileEPKc");
    MEMORYDLL_RESOLVE(startMemoryTrace, "_ZN4vesk3orl6memory16startMemoryTraceERiPKc");
    MEMORYDLL_RESOLVE(endMemoryTrace, "_ZN4vesk3orl6memory14endMemoryTraceEi");
    MEMORYDLL_RESOLVE(memoryTraceReset, "_ZN4vesk3orl6memory16memoryTraceResetEv");
    MEMORYDLL_RESOLVE(nextVisualFrame, "_ZN4vesk3orl6memory15nextVisualFrameEv");
    MEMORYDLL_RESOLVE(nextPhysicFrame, "_ZN4vesk3orl6memory15nextPhysicFrameEv");
    MEMORYDLL_RESOLVE(memory_update_modules, "_ZN4vesk3orl6memory21memory_update_modulesEPKc");
    MEMORYDLL_RESOLVE(set_all_allocations_to_zero,
                      "_ZN4vesk3orl6memory27set_all_allocations_to_zeroEv");
    MEMORYDLL_RESOLVE(get_callstack_debug_str, "_ZN4vesk3orl6memory23get_callstack_debug_strEPcii");
    MEMORYDLL_RESOLVE(get_total_bytes_allocated,
                      "_ZN4vesk3orl6memory25get_total_bytes_allocatedEv");
    MEMORYDLL_RESOLVE(get_accumulated_bytes_allocated,
                      "_ZN4vesk3orl6memory31get_accumulated_bytes_allocatedEv");
    MEMORYDLL_RESOLVE(get_total_allocation_call_count,
                      "_ZN4vesk3orl6memory31get_total_allocation_call_countEv");
    MEMORYDLL_RESOLVE(get_accumulated_allocation_call_count,
                      "_ZN4vesk3orl6memory37get_accumulated_allocation_call_countEv");
#undef MEMORYDLL_RESOLVE
  }

  // Drops one reference to the library. Clearing handle marks the object as closed, which lets the
  // fixture's TearDown skip a library that is not open; closing twice is a test failure.
  void close() {
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(::dlclose(handle), 0) << ::dlerror();
    handle = nullptr;
  }
};

// Tells whether the library's file is mapped into this process. A successful dlclose alone does
// not prove an unload, because another reference could keep the library in place, so the tests
// look at the kernel's list of mappings.
bool libraryIsMapped() {
  char resolved[PATH_MAX];
  // The mappings list real paths, so a build path that runs through a symbolic link would never
  // match as written. When the file cannot be resolved, the added failure keeps the false result
  // from passing as "not mapped".
  if (::realpath(MEMORYDLL_LIBRARY_PATH, resolved) == nullptr) {
    ADD_FAILURE() << "cannot resolve " << MEMORYDLL_LIBRARY_PATH;
    return false;
  }
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(resolved) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(RealHost, LoadingThreadAloneIsPooledAndReloadStartsFresh) {
  // If the library were already in the process, dlopen would only add a reference and the worker
  // would not be the thread that loaded it.
  ASSERT_FALSE(libraryIsMapped());
  Library lib;
  WorkerThread loader;
  void* pooled[3] = {};
  // Opening and allocating share one run call, and so one thread. The checks after it read handle
  // and pooled directly, which relies on run returning only when the work is done.
  loader.run([&] {
    lib.open();
    for (void*& block : pooled) {
      block = lib.zm_malloc(20, 0);
    }
  });
  ASSERT_NE(lib.handle, nullptr);
  EXPECT_TRUE(libraryIsMapped());
  for (void* block : pooled) {
    ASSERT_NE(block, nullptr);
    // The header records the request plus its 4 header bytes: (20 + 4) * 4 + 2 = 98.
    EXPECT_EQ(headerOf(block), 24u * 4 + kPooledBit);
  }
  // Neighbouring blocks lie 24 bytes apart, which is 20 bytes of payload and the next block's
  // 4-byte header, so the chunks are handed out in address order with no gap.
  EXPECT_EQ(static_cast<char*>(pooled[1]), static_cast<char*>(pooled[0]) + 24);
  EXPECT_EQ(static_cast<char*>(pooled[2]), static_cast<char*>(pooled[1]) + 24);

  // The process's first thread and any other thread get heap blocks.
  void* fromFirst = lib.zm_malloc(20, 0);
  EXPECT_EQ(headerOf(fromFirst), 24u * 4);
  void* fromOther = nullptr;
  // The join comes before fromOther is read, so the plain pointer needs no further
  // synchronization.
  std::thread([&] { fromOther = lib.zm_malloc(20, 0); }).join();
  EXPECT_EQ(headerOf(fromOther), 24u * 4);
  lib.zm_free(fromFirst);
  lib.zm_free(fromOther);

  // Leave a hole: pools that outlived the unload would hand it out next.
  void* hole = pooled[1];
  // The free and the unload both happen on the thread that loaded the library. Blocks 0 and 2 stay
  // allocated, so the freed chunk between them is the only hole.
  loader.run([&] {
    lib.zm_free(hole);
    lib.close();
  });
  EXPECT_FALSE(libraryIsMapped());

  Library again;
  WorkerThread secondLoader;
  void* fresh[3] = {};
  secondLoader.run([&] {
    again.open();
    for (void*& block : fresh) {
      // A request of 17 bytes still lands in 24-byte chunks, as the spacing checks below show, so
      // it would compete for the hole left by the first load. Its header differs, though: (17 + 4)
      // * 4 + 2 = 86, because the exact size is recorded and not the chunk size.
      block = again.zm_malloc(17, 0);
    }
  });
  ASSERT_NE(again.handle, nullptr);
  EXPECT_TRUE(libraryIsMapped());
  for (void* block : fresh) {
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(headerOf(block), 21u * 4 + kPooledBit);
  }
  // A fresh area: its first chunk starts where the heap gave it, and the
  // chunks follow in order.
  EXPECT_EQ((reinterpret_cast<std::uintptr_t>(fresh[0]) - 4) % alignof(std::max_align_t), 0u);
  // Had the old hole been reused for the first block, the next address would belong to a block
  // still in use, and this even spacing could not hold.
  EXPECT_EQ(static_cast<char*>(fresh[1]), static_cast<char*>(fresh[0]) + 24);
  EXPECT_EQ(static_cast<char*>(fresh[2]), static_cast<char*>(fresh[1]) + 24);
  // The first loader is an ordinary thread now.
  void* fromOldLoader = nullptr;
  // The first worker is still alive and runs again, now against a library that another thread
  // loaded. Its header is a plain 96 without the pooled bit, so being a loader does not carry over
  // to a later load.
  loader.run([&] { fromOldLoader = again.zm_malloc(20, 0); });
  EXPECT_EQ(headerOf(fromOldLoader), 24u * 4);
  again.zm_free(fromOldLoader);
  secondLoader.run([&] {
    for (void* block : fresh) {
      again.zm_free(block);
    }
    // Closing here leaves the process without the library, which the next test demands before it
    // starts.
    again.close();
  });
  EXPECT_FALSE(libraryIsMapped());
}

// A host may name the soname link or the development link instead of the
// real file; either opens that one library, and it works as loaded directly.
TEST(RealHost, OpensThroughItsSonameAndDevelopmentLinks) {
  ASSERT_FALSE(libraryIsMapped());
  // Each link gets its own Library and its own worker, so each pass begins with a real load by a
  // new thread and ends with the library unmapped.
  for (const char* link : {MEMORYDLL_SONAME_LINK, MEMORYDLL_DEVELOPMENT_LINK}) {
    SCOPED_TRACE(link);
    // A link path equal to the real one would make the pass succeed without following any link.
    ASSERT_STRNE(link, MEMORYDLL_LIBRARY_PATH);
    Library lib;
    WorkerThread loader;
    void* block = nullptr;
    loader.run([&] {
      lib.open(link);
      block = lib.zm_malloc(20, 0);
    });
    ASSERT_NE(lib.handle, nullptr);
    EXPECT_TRUE(libraryIsMapped());
    // RTLD_NOLOAD gives a handle only if this file is already loaded, and loads nothing itself.
    // The same handle proves that the link led to this file and not to a copy. Success also adds a
    // reference, which must be dropped again or the library would stay mapped after lib.close().
    void* direct = ::dlopen(MEMORYDLL_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(direct, lib.handle) << "the link did not lead to the built library";
    if (direct != nullptr) {
      ::dlclose(direct);
    }
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(headerOf(block), 24u * 4 + kPooledBit);
    loader.run([&] {
      lib.zm_free(block);
      lib.close();
    });
    EXPECT_FALSE(libraryIsMapped());
  }
}

// The exports with fixed answers, called from the first thread of a host
// that loaded the library elsewhere.
class FixedAnswers : public testing::Test {
 protected:
  void SetUp() override {
    // Loading on the worker makes the test body's thread an ordinary one, so blocks it allocates
    // come from the heap and their headers lack the pooled bit.
    loader_.run([this] { lib.open(); });
    ASSERT_NE(lib.handle, nullptr);
  }
  void TearDown() override {
    // TearDown runs even after SetUp failed, and close asserts a non-null handle.
    if (lib.handle != nullptr) {
      loader_.run([this] { lib.close(); });
    }
  }
  Library lib;

 private:
  WorkerThread loader_;
};

TEST_F(FixedAnswers, StatusIsOneStaticText) {
  char* status = lib.getStatus(nullptr);
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(status, "Memory.dll Ver:1.01 Date:2005/01/10 - Final");
  // This compares addresses, not text: whatever the argument, the same storage comes back.
  EXPECT_EQ(lib.getStatus("anything at all"), status);
  EXPECT_EQ(lib.getStatus(""), status);
}

TEST_F(FixedAnswers, CallstackTextIsExactly31Bytes) {
  // The pairs cover zero, negative and extreme values. The smallest int is written as a
  // subtraction because 2147483648 does not fit an int before the minus sign applies.
  const int args[][2] = {{0, 0}, {-1, -1}, {5, 5}, {-2147483647 - 1, 2147483647}};
  // The text has 30 characters, so an array of 31 also holds the terminator, and the comparison
  // below covers it.
  static const char kText[31] = "Only available in DEBUG builds";
  for (const auto& arg : args) {
    SCOPED_TRACE(testing::Message() << "args " << arg[0] << ", " << arg[1]);
    unsigned char buffer[64];
    std::memset(buffer, 0xEE, sizeof buffer);
    lib.get_callstack_debug_str(reinterpret_cast<char*>(buffer), arg[0], arg[1]);
    EXPECT_EQ(std::memcmp(buffer, kText, 31), 0);
    EXPECT_EQ(buffer[30], 0);
    // Bytes 31 to 63 must still hold the 0xEE fill, which shows that the export writes nothing
    // past its terminator, whatever the two numbers are.
    for (int i = 31; i < 64; ++i) {
      ASSERT_EQ(buffer[i], 0xEE) << "byte " << i;
    }
  }
}

TEST_F(FixedAnswers, MaxAllocSizeIsStoredButLimitsNothing) {
  EXPECT_EQ(lib.get_max_alloc_size(), 16777216u);
  lib.set_max_alloc_size(5);
  EXPECT_EQ(lib.get_max_alloc_size(), 5u);
  // The request is twenty times the stored maximum of 5 and still succeeds. Its header is (100 +
  // 4) * 4 = 416, while getSizeOfAllocation gives back the 100 without the header bytes.
  void* block = lib.zm_malloc(100, 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(headerOf(block), 104u * 4);
  EXPECT_EQ(lib.getSizeOfAllocation(block), 100);
  std::memset(block, 1, 100);
  lib.zm_free(block);
  lib.set_max_alloc_size(0xFFFFFFFFu);
  EXPECT_EQ(lib.get_max_alloc_size(), 0xFFFFFFFFu);
  lib.reset_max_alloc_size();
  EXPECT_EQ(lib.get_max_alloc_size(), 16777216u);
}

// The export takes a plain function pointer, which cannot carry captured state, so the callback
// reports through this variable.
bool callbackCalled = false;
void forbiddenCallback(bool, const char*) { callbackCalled = true; }

TEST_F(FixedAnswers, RegisteredCallbackIsNeverCalled) {
  lib.register_err_callback(forbiddenCallback);
  void* block = nullptr;
  // 0x6000001 is 100663297, one byte more than 96 MiB. The library complains on stderr but still
  // delivers the block; the registered callback hears nothing.
  const std::string report = captureStderr([&] { block = lib.zm_malloc(0x6000001, 0); });
  EXPECT_EQ(report,
            "Quellvarden Memory Error: memory.dll: sanity check: block size 100663297 (96.00 MB) "
            "doesn't seem sane\n");
  EXPECT_FALSE(callbackCalled);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(lib.getSizeOfAllocation(block), 100663297);
  lib.zm_free(block);
}

TEST_F(FixedAnswers, TraceAndDumpExportsTouchNothing) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dirTemplate[] = "/tmp/memorydll-frame-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string path = dir + "/out.txt";

  const char* notActive = lib.dump_allocations_to_file(path.c_str(), 0);
  EXPECT_STREQ(notActive, "no active in final build");
  // The second argument makes no difference: the pointer returned is the same one.
  EXPECT_EQ(lib.dump_allocations_to_file(path.c_str(), 1), notActive);
  EXPECT_STREQ(lib.dump_active_allocations_to_file(path.c_str()), "no active in final build");
  lib.memoryTraceReportToFile(path.c_str());
  EXPECT_STREQ(lib.memoryTraceReport(), "use_traceIdentifiers not enabled");

  // startMemoryTrace takes the index by reference. A value other than zero shows that it is
  // neither assigned nor cleared.
  int traceIndex = 7;
  lib.startMemoryTrace(traceIndex, "textures");
  EXPECT_EQ(traceIndex, 7);
  lib.endMemoryTrace(traceIndex);
  lib.memoryTraceReset();
  lib.nextVisualFrame();
  lib.nextPhysicFrame();
  lib.memory_update_modules(path.c_str());
  lib.set_all_allocations_to_zero();

  DIR* listing = ::opendir(dir.c_str());
  ASSERT_NE(listing, nullptr);
  int entries = 0;
  while (const dirent* entry = ::readdir(listing)) {
    // readdir also lists the directory itself and its parent. Anything else was created by one of
    // the calls above, since the directory was new and empty.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      ADD_FAILURE() << "file created: " << entry->d_name;
      ++entries;
    }
  }
  ::closedir(listing);
  EXPECT_EQ(entries, 0);
  ::rmdir(dir.c_str());
}

TEST_F(FixedAnswers, CountersAreZero) {
  EXPECT_EQ(lib.addMemoryName("sounds"), 0);
  EXPECT_EQ(lib.addMemoryName(nullptr), 0);
  EXPECT_EQ(lib.get_total_bytes_allocated(), 0);
  EXPECT_EQ(lib.get_total_allocation_call_count(), 0);
  EXPECT_EQ(lib.get_accumulated_allocation_call_count(), 0);
  // Allocations change none of them.
  void* block = lib.zm_malloc(500, 0);
  const long long accumulated = lib.get_accumulated_bytes_allocated();
  static_assert(sizeof accumulated == 8);
  // Both halves start at 1, so a zero can only come from the copy, and checking them separately
  // covers the full 64-bit result while a 500-byte block is live.
  std::uint32_t halves[2] = {1, 1};
  std::memcpy(halves, &accumulated, sizeof halves);
  EXPECT_EQ(halves[0], 0u);
  EXPECT_EQ(halves[1], 0u);
  EXPECT_EQ(lib.get_total_bytes_allocated(), 0);
  lib.zm_free(block);
}

}  // namespace
