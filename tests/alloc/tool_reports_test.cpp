// What AddressSanitizer and memcheck report when a host commits a memory bug
// on a pooled block and on a heap block (tool_bug_host, one bug per child
// process, against the shared library as built). With the tool hooks the
// tools see the pooled block as they see the heap block; without them they
// see a pool area as one valid allocation and report nothing for it, which
// shows that these checks can fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "child_output.h"

namespace {

#if defined(MEMORYDLL_TOOL_HOOKS)
constexpr bool kHooks = true;
#else
constexpr bool kHooks = false;
#endif

struct ChildRun {
  std::string output;  // stdout and stderr, the tool's report included
  int status = 0;
};

ChildRun runChild(const std::vector<std::string>& command) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    ::close(pipeFds[0]);
    std::vector<char*> argv;
    for (const std::string& word : command) {
      argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  ChildRun run;
  const auto deadline = memtest::Clock::now() + std::chrono::seconds(120);
  memtest::readToEnd(pipeFds[0], run.output, deadline);
  ::close(pipeFds[0]);
  run.status = memtest::waitOrKill(child, deadline);
  return run;
}

// Whether the patterns occur in this order.
bool inOrder(const std::string& text, const std::vector<std::string>& patterns) {
  std::size_t at = 0;
  for (const std::string& pattern : patterns) {
    at = text.find(pattern, at);
    if (at == std::string::npos) {
      return false;
    }
    at += pattern.size();
  }
  return true;
}

struct Case {
  const char* bug;
  const char* where;                // pooled or heap
  const char* hostFunction;         // the host's function the report's stack names
  std::vector<std::string> report;  // what the tool says, in this order
};

constexpr const char* kPoolsRefuse = "memory.dll: chunkPools::free fails, should not come here!";

// --- AddressSanitizer --------------------------------------------------------
// Only bugs whose bytes its granules let it guard: the header of a 20-byte
// block shares its granule with the block, and a double release is the
// pools' to stop.

#if defined(MEMORYDLL_ASAN_HOST)
std::vector<Case> asanCases() {
  return {
      {"overflow",
       "pooled",
       "overflowByOne",
       {"ERROR: AddressSanitizer: use-after-poison", "WRITE of size 1"}},
      {"overflow",
       "heap",
       "overflowByOne",
       {"ERROR: AddressSanitizer: heap-buffer-overflow", "WRITE of size 1"}},
      {"read-after-release",
       "pooled",
       "readAfterRelease",
       {"ERROR: AddressSanitizer: use-after-poison", "READ of size 1"}},
      {"read-after-release",
       "heap",
       "readAfterRelease",
       {"ERROR: AddressSanitizer: heap-use-after-free", "READ of size 1"}},
  };
}

ChildRun runUnderAsan(const Case& c) {
  return runChild({MEMORYDLL_ASAN_HOST, MEMORYDLL_LIBRARY_PATH, c.bug, c.where});
}

TEST(ToolReports, AddressSanitizerReportsEachBugWithTheStackOfTheAccess) {
  for (const Case& c : asanCases()) {
    SCOPED_TRACE(std::string(c.bug) + " on a " + c.where + " block");
    const ChildRun run = runUnderAsan(c);
    if (!kHooks && std::string(c.where) == "pooled") {
      EXPECT_EQ(run.output.find("AddressSanitizer"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("host: done"), std::string::npos) << run.output;
      continue;
    }
    EXPECT_TRUE(inOrder(run.output, c.report)) << run.output;
    // Frame #0 is the host's access itself.
    EXPECT_TRUE(std::regex_search(
        run.output, std::regex(std::string("#0 0x[0-9a-f]+ in [^\\n]*") + c.hostFunction)))
        << run.output;
    EXPECT_EQ(run.output.find("host: done"), std::string::npos) << run.output;
  }
}

// The pools still refuse a double release and stop the process, hooks or not.
TEST(ToolReports, UnderAddressSanitizerAPooledDoubleReleaseStillStopsWithThePoolsReport) {
  const ChildRun run = runUnderAsan({"double-release", "pooled", "releaseTwice", {}});
  EXPECT_NE(run.output.find(kPoolsRefuse), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("host: done"), std::string::npos) << run.output;
}
#endif

// --- memcheck ----------------------------------------------------------------

#if defined(MEMORYDLL_VALGRIND)
#if defined(MEMORYDLL_TOOL_HOOKS_MEMCHECK)
constexpr bool kMemcheckHooks = true;
#else
constexpr bool kMemcheckHooks = false;
#endif

std::vector<Case> memcheckCases() {
  return {
      {"overflow",
       "pooled",
       "overflowByOne",
       {"Invalid write of size 1", "0 bytes after a block of size 20 alloc'd"}},
      {"overflow",
       "heap",
       "overflowByOne",
       {"Invalid write of size 1", "0 bytes after a block of size 24 alloc'd"}},
      {"header",
       "pooled",
       "writeOverHeader",
       {"Invalid write of size 4", "4 bytes before a block of size 20 alloc'd"}},
      {"header",
       "heap",
       "writeOverHeader",
       {"Invalid write of size 4", "0 bytes inside a block of size 24 alloc'd"}},
      {"read-after-release",
       "pooled",
       "readAfterRelease",
       {"Invalid read of size 1", "0 bytes inside a block of size 20 free'd"}},
      {"read-after-release",
       "heap",
       "readAfterRelease",
       {"Invalid read of size 1", "4 bytes inside a block of size 24 free'd"}},
      {"double-release",
       "pooled",
       "releaseTwice",
       {"Invalid free()", "block of size 20 free'd", kPoolsRefuse}},
      {"double-release", "heap", "releaseTwice", {"Invalid free()", "block of size 24 free'd"}},
      {"uninitialised",
       "pooled",
       "branchOnUninitialised",
       {"Conditional jump or move depends on uninitialised value(s)"}},
      {"uninitialised",
       "heap",
       "branchOnUninitialised",
       {"Conditional jump or move depends on uninitialised value(s)"}},
  };
}

ChildRun runUnderMemcheck(const char* bug, const char* where) {
  return runChild({MEMORYDLL_VALGRIND, "--tool=memcheck", "--leak-check=full", "--num-callers=30",
                   MEMORYDLL_PLAIN_HOST, MEMORYDLL_LIBRARY_PATH, bug, where});
}

// The heap block's header is fenced off only by the hooks.
bool reportedWithoutHooks(const Case& c) {
  return std::string(c.where) == "heap" && std::string(c.bug) != "header";
}

TEST(ToolReports, MemcheckReportsEachBugWithTheHostsStack) {
  for (const Case& c : memcheckCases()) {
    SCOPED_TRACE(std::string(c.bug) + " on a " + c.where + " block");
    const ChildRun run = runUnderMemcheck(c.bug, c.where);
    if (!kMemcheckHooks && !reportedWithoutHooks(c)) {
      EXPECT_FALSE(inOrder(run.output, {c.report.front()})) << run.output;
      if (std::string(c.bug) == "double-release") {
        EXPECT_NE(run.output.find(kPoolsRefuse), std::string::npos) << run.output;
      } else {
        EXPECT_NE(run.output.find("ERROR SUMMARY: 0 errors"), std::string::npos) << run.output;
      }
      continue;
    }
    EXPECT_TRUE(inOrder(run.output, c.report)) << run.output;
    // The first frame of the report that is the host's own names the function
    // that committed the bug.
    const std::size_t report = run.output.find(c.report.front());
    // (By its source file, or by the program where there is no debug information.)
    const std::size_t firstHostFrame = run.output.find("tool_bug_host", report);
    ASSERT_NE(firstHostFrame, std::string::npos) << run.output;
    const std::size_t lineStart = run.output.rfind('\n', firstHostFrame);
    EXPECT_NE(run.output.substr(lineStart, firstHostFrame - lineStart).find(c.hostFunction),
              std::string::npos)
        << run.output;
  }
}

// Loss records that name the leaking function: their blocks added up.
int blocksLostBy(const std::string& log, const std::string& function) {
  const std::regex record(R"(([0-9,]+) bytes in ([0-9,]+) blocks are definitely lost)");
  int blocks = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), record); it != std::sregex_iterator();
       ++it) {
    // A record's stack runs to the first blank report line.
    const auto start = static_cast<std::size_t>(it->position(0));
    const std::size_t end = log.find("== \n", start);
    if (log.substr(start, end - start).find(function) != std::string::npos) {
      blocks += std::stoi((*it)[2].str());
    }
  }
  return blocks;
}

TEST(ToolReports, MemcheckListsLeakedBlocksWithTheFunctionThatMadeThem) {
  const ChildRun pooled = runUnderMemcheck("leak", "pooled");
  EXPECT_EQ(blocksLostBy(pooled.output, "leakThreeBlocks"), kMemcheckHooks ? 3 : 0)
      << pooled.output;
  if (kMemcheckHooks) {
    EXPECT_NE(pooled.output.find("definitely lost: 120 bytes in 3 blocks"), std::string::npos)
        << pooled.output;
  }
  const ChildRun heap = runUnderMemcheck("leak", "heap");
  EXPECT_EQ(blocksLostBy(heap.output, "leakThreeBlocks"), 3) << heap.output;
}
#endif

}  // namespace
