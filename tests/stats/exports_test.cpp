// The statistics exports as a host reaches them: through the built library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Opens the library once for the suite and keeps the handle in a static, so the tests share one
// loaded copy and the state inside it.
class LoadedLibrary : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves the library's references here, so an unresolved function fails the load
    // rather than a later call. RTLD_LOCAL keeps its symbols out of global lookup.
    handle_ = ::dlopen(MEMORYDLL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
  }
  // Never unloaded: registry records last as long as the process, and the
  // leak checker must still find them through the library's registry.

  template <typename F>
  static F* get(const char* symbol) {
    void* p = ::dlsym(handle_, symbol);
    // This failure is not fatal and a null pointer still goes back to the caller, so each test
    // asserts on its pointers before calling through them.
    EXPECT_NE(p, nullptr) << symbol;
    return reinterpret_cast<F*>(p);
  }

  static inline void* handle_ = nullptr;
};

using Total = unsigned int();
using Clear = void();
using Dump = void(const char*);
using Count = void(int&, const char*, int);

// Mangled names encode the parameter types, so changing an export's parameters makes its lookup
// fail. The return type is not encoded and must be kept in step with the aliases above by hand.
constexpr char kCurrent[] = "_ZN4vesk3orl6memory26histogramCurrentUsedMemoryEv";
constexpr char kPeak[] = "_ZN4vesk3orl6memory23histogramPeakUsedMemoryEv";
constexpr char kDump[] = "_ZN4vesk3orl6memory19histogramDumpToFileEPKc";
constexpr char kClearPeaks[] = "_ZN4vesk3orl6memory19histogramClearPeaksEv";
constexpr char kClearCurrent[] = "_ZN4vesk3orl6memory21histogramClearCurrentEv";
constexpr char kAllocate[] = "_ZN4vesk3orl6memory21resourceTraceAllocateERiPKci";
constexpr char kFree[] = "_ZN4vesk3orl6memory17resourceTraceFreeERiPKci";

std::string scratchPath(const char* tag) {
  return testing::TempDir() + "stats_exports_" + std::to_string(::getpid()) + "_" + tag;
}

TEST_F(LoadedLibrary, HistogramStaysInactive) {
  Total* current = get<Total>(kCurrent);
  Total* peak = get<Total>(kPeak);
  Dump* dump = get<Dump>(kDump);
  Clear* clearPeaks = get<Clear>(kClearPeaks);
  Clear* clearCurrent = get<Clear>(kClearCurrent);
  ASSERT_TRUE(current && peak && dump && clearPeaks && clearCurrent);

  // Blocks through the library do not reach the histogram.
  using Malloc = void*(unsigned int, int);
  using Free = void(void*);
  Malloc* zmMalloc = get<Malloc>("_ZN4vesk3orl6memory9zm_mallocEji");
  Free* zmFree = get<Free>("_ZN4vesk3orl6memory7zm_freeEPv");
  ASSERT_TRUE(zmMalloc && zmFree);
  // The two sizes lie on either side of the histogram's limit of 10000, so both the buckets and
  // the large counter would get a block if recording were on.
  zmFree(zmMalloc(20, 0));
  zmFree(zmMalloc(20000, 0));

  const std::string fresh = scratchPath("fresh");
  const std::string existing = scratchPath("existing");
  std::remove(fresh.c_str());
  { std::ofstream(existing, std::ios::binary) << "earlier content\n"; }

  // The second round repeats the checks after both clears, which must not activate the histogram.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "at load" : "after the clears");
    EXPECT_EQ(current(), 0u);
    EXPECT_EQ(peak(), 0u);
    dump(fresh.c_str());
    EXPECT_NE(::access(fresh.c_str(), F_OK), 0) << "a file was created";
    dump(existing.c_str());
    std::ifstream in(existing, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "earlier content\n");
    clearPeaks();
    clearCurrent();
  }
  std::remove(existing.c_str());
}

// An index of -1 asks for a lookup by name, ignoring case. New names are numbered from 0, whether
// an allocate or a release brings them first, so this test needs a library in which no name was
// recorded before.
TEST_F(LoadedLibrary, ResourceCountersGiveOutIndexesByName) {
  Count* allocate = get<Count>(kAllocate);
  Count* release = get<Count>(kFree);
  ASSERT_TRUE(allocate && release);
  int textures = -1;
  allocate(textures, "Textures", 100);
  int sounds = -1;
  release(sounds, "Sounds", 5);
  int texturesAgain = -1;
  allocate(texturesAgain, "TEXTURES", 1);
  EXPECT_EQ(textures, 0);
  EXPECT_EQ(sounds, 1);
  EXPECT_EQ(texturesAgain, 0);
  int stray = 12345;  // names no record: counts nothing, stays as it is
  allocate(stray, "Meshes", 1);
  release(stray, "Meshes", 1);
  EXPECT_EQ(stray, 12345);
  int meshes = -1;
  allocate(meshes, "Meshes", 1);
  // Getting 2, the next index after Sounds, shows that the stray calls above created no record for
  // Meshes.
  EXPECT_EQ(meshes, 2);
}

}  // namespace
