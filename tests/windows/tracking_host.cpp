// A host of the tracking DLL (32-bit or x64), linked against it: leaks two
// blocks from one function and one from another, releases everything else, and
// checks the leak report it asks for: two sites with counts 2 and 1, frames of
// the width (0x%08x or 0x%016llx), and a module dump that names this program
// and MemoryDll.dll. The DLL writes the
// same leaks at unload when MEMORYDLL_LEAK_REPORT names a file. With
// MEMORYDLL_TIMELINE set to REPORT.tsv, the dump also writes REPORT.tsv.blocks:
// the leaking sites' blocks in frame 0, where they were made, and the
// released blocks' site with every one of its blocks temporary.
//
//   tracking_host.exe REPORT
//   tracking_host.exe snapshots DIR   (the DLL loaded with MEMORYDLL_SNAPSHOT_DIR=DIR,
//                                      MEMORYDLL_SNAPSHOT_EVERY=5): frames 5 and 10 take
//                                      snapshots on the cadence, snapshot.request one more
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_checks.h"
#include "leak_sites.h"
#include "memory/MemoryDll.h"

namespace mem = vesk::orl::memory;

namespace {

// Hex digits of an address as the report prints it.
constexpr std::size_t kDigits = sizeof(void*) * 2;

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

int field(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + name.size() + 2);
}

struct BlocksSite {
  std::string line;  // the site line up to " frames="
  long long blocks = 0, bytes = 0;
  bool allInFrameZero = true;
};

// The blocks file's sites by their frames= key; empty when the file is not
// in its format.
std::map<std::string, BlocksSite> readBlocks(const std::string& path, std::string& frameLine) {
  std::ifstream in(path);
  std::string line;
  std::map<std::string, BlocksSite> sites;
  CHECK(std::getline(in, line) && line == "# MemoryDll blocks v1");
  CHECK(std::getline(in, frameLine));
  BlocksSite* site = nullptr;
  while (std::getline(in, line)) {
    const std::size_t key = line.find(" frames=");
    if (line.rfind("site ", 0) == 0 && key != std::string::npos) {
      site = &sites[line.substr(key + 8)];
      site->line = line.substr(0, key);
      continue;
    }
    int first = -1, last = -1;
    unsigned size = 0, count = 0;
    CHECK(site != nullptr &&
          std::sscanf(line.c_str(), "blocks %d %d %u %u", &first, &last, &size, &count) == 4);
    if (site != nullptr) {
      site->blocks += static_cast<long long>(count) * (last - first + 1);
      site->bytes += static_cast<long long>(size) * count * (last - first + 1);
      site->allInFrameZero = site->allInFrameZero && first == 0 && last == 0;
    }
  }
  return sites;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Waits up to ten seconds for the writer thread to put snapshot number in place.
std::string awaitSnapshot(const std::string& dir, int number) {
  char name[64];
  std::snprintf(name, sizeof name, "/snapshot-%06d.txt", number);
  for (int tries = 0; !exists(dir + name) && tries < 1000; ++tries) {
    Sleep(10);
  }
  return readAll(dir + name);
}

void frames(int count) {
  for (int f = 0; f < count; ++f) {
    void* blocks[8];
    for (unsigned i = 0; i < 8; ++i) {
      blocks[i] = mem::zm_malloc(24 + 40 * i, 0);
    }
    for (void* block : blocks) {
      mem::zm_free(block);
    }
    mem::nextVisualFrame();
  }
}

void checkSnapshot(const std::string& text, const char* frame, const char* reason) {
  CHECK(text.rfind("%% memorydll snapshot v1\n", 0) == 0);
  CHECK(text.find(std::string("\n%% frame ") + frame + "\n") != std::string::npos);
  CHECK(text.find(std::string("\n%% reason ") + reason + "\n") != std::string::npos);
  CHECK(text.find("\n%% section report\n# Leak report format v1.10\n") != std::string::npos);
  CHECK(text.find(std::string("\n%% section blocks\n# MemoryDll blocks v1\n# frame ") + frame) !=
        std::string::npos);
  CHECK(text.find('\r') == std::string::npos);
  CHECK(endsWith(text, "\n%% end\n"));
}

int snapshots(const std::string& dir) {
  // Each snapshot is awaited before the next is due: one due while the
  // writer still writes the one before is skipped.
  frames(5);
  checkSnapshot(awaitSnapshot(dir, 1), "5", "cadence");
  frames(5);
  checkSnapshot(awaitSnapshot(dir, 2), "10", "cadence");
  frames(2);
  std::ofstream(dir + "/snapshot.request") << "";
  Sleep(150);  // the request file is looked for at most every 100 ms
  frames(1);
  checkSnapshot(awaitSnapshot(dir, 3), "13", "request");
  CHECK(!exists(dir + "/snapshot.request"));
  frames(1);
  Sleep(200);
  CHECK(!exists(dir + "/snapshot-000004.txt"));
  std::printf("snapshots: %s (%d failed checks)\n", failures == 0 ? "passed" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "snapshots") == 0) {
    return snapshots(argv[2]);
  }
  if (argc != 2) {
    std::printf("usage: tracking_host.exe REPORT\n");
    return 2;
  }
  CHECK_STR(mem::getStatus(nullptr), "Memory.dll Ver:1.01 Date:2005/01/10 - Tracking");

  std::vector<void*> released;
  for (unsigned int size = 1; size < 300; size += 7) {
    released.push_back(mem::zm_malloc(size, 0));
  }
  void* kept[3] = {};
  leakThreeBlocks(kept);
  for (void* block : released) {
    mem::zm_free(block);
  }
  CHECK_EQ(mem::get_total_allocation_call_count(), 3);
  CHECK_EQ(mem::get_total_bytes_allocated(), 1048);
  const std::string timeline = std::string(argv[1]) + ".tsv";
  CHECK(SetEnvironmentVariableA("MEMORYDLL_TIMELINE", timeline.c_str()));
  mem::nextVisualFrame();
  mem::nextVisualFrame();
  CHECK_STR(mem::dump_active_allocations_to_file(argv[1]), "leak report written");

  std::ifstream in(argv[1]);
  std::string line;
  std::vector<std::string> sites;
  bool host = false;
  bool library = false;
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  const char* selfName = std::strrchr(self, '\\');
  const std::string exe = lower(selfName != nullptr ? selfName + 1 : self);
  while (std::getline(in, line)) {
    if (line.rfind("alloc ", 0) == 0) {
      sites.push_back(line);
    } else if (line.rfind("module base=0x", 0) == 0) {
      // Whole code addresses: eight or sixteen hex digits.
      CHECK(line.size() > 14 + kDigits && line[14 + kDigits] == ' ');
      host = host || endsWith(lower(line), "\\" + exe);
      library = library || endsWith(lower(line), "\\memorydll.dll");
    }
  }
  CHECK(host);
  CHECK(library);
  CHECK_EQ(sites.size(), 2u);
  int twoBlocks = 0;
  int oneBlock = 0;
  for (const std::string& site : sites) {
    const int count = field(site, "currentNumAllocs");
    const int bytes = field(site, "currentTotalSize");
    twoBlocks += count == 2 && bytes == 48;
    oneBlock += count == 1 && bytes == 1000;
    // Frames are printed with all their digits and there is at least one of
    // the host's.
    const std::size_t frames = site.rfind(' ');
    const std::size_t end = frames + 3 + kDigits;
    CHECK(site.compare(frames + 1, 2, "0x") == 0 &&
          (site.size() == end || site.compare(end, 2, "<-") == 0));
  }
  CHECK_EQ(twoBlocks, 1);
  CHECK_EQ(oneBlock, 1);

  std::string frameLine;
  const std::map<std::string, BlocksSite> blocks = readBlocks(timeline + ".blocks", frameLine);
  CHECK_STR(frameLine.c_str(), "# frame 2");
  for (const std::string& site : sites) {
    const auto found = blocks.find(site.substr(site.rfind(' ') + 1));
    CHECK(found != blocks.end());
    if (found != blocks.end()) {
      CHECK_EQ(found->second.blocks, field(site, "currentNumAllocs"));
      CHECK_EQ(found->second.bytes, field(site, "currentTotalSize"));
      CHECK(found->second.allInFrameZero);
    }
  }
  int temporarySites = 0;
  for (const auto& [key, site] : blocks) {
    temporarySites += site.line == "site allocations=43 temporary=43 peak_temporary_per_frame=43" &&
                      site.blocks == 0;
  }
  CHECK_EQ(temporarySites, 1);
  CHECK_EQ(blocks.size(), 3u);
  (void)kept;  // still held at unload, for the unload report

  // The caller's stack as text: whole frames, the first one in this program;
  // below 31 bytes of room, the final build's 31 bytes.
  char stack[1024];
  std::memset(stack, '#', sizeof stack);
  mem::get_callstack_debug_str(stack, 0, 0);
  CHECK_STR(stack, "Only available in DEBUG builds");
  CHECK(stack[31] == '#');
  std::memset(stack, '#', sizeof stack);
  mem::get_callstack_debug_str(stack, 200, 0);
  const std::size_t length = std::strlen(stack);
  CHECK(length > 3 + kDigits && length < 200 && stack[200] == '#');
  CHECK(std::strncmp(stack, "0x", 2) == 0 && stack[2 + kDigits] == ' ');
  const std::string firstFrame = lower(std::string(stack, std::strcspn(stack, "\n")));
  std::printf("first frame: %s\n", firstFrame.c_str());
  CHECK(firstFrame.find("main") != std::string::npos || firstFrame.find(exe) != std::string::npos);

  std::printf("tracking: %s (%d failed checks)\n", failures == 0 ? "passed" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}
