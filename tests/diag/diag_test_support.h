// Helpers for the diagnostics tests: a file path that cleans up after itself,
// and the shared state put back to how it is at load.
#ifndef MEMORYDLL_TESTS_DIAG_DIAG_TEST_SUPPORT_H
#define MEMORYDLL_TESTS_DIAG_DIAG_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "diag/trace_stack.h"
#include "stats/identifier_registry.h"

namespace diagtest {

class TempFile {
 public:
  explicit TempFile(const std::string& stem)
      : path_(::testing::TempDir() + "diag_" + stem + "_" + std::to_string(::getpid()) + ".txt") {
    std::remove(path_.c_str());
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const char* path() const { return path_.c_str(); }
  bool exists() const { return std::ifstream(path_).good(); }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(const std::string& text) const {
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }

 private:
  std::string path_;
};

// A path whose directory does not exist, so it can never be opened.
inline std::string unopenablePath() { return ::testing::TempDir() + "no_such_dir_diag/x.txt"; }

// Trace stack empty with every level as at load, both registries empty.
inline void resetDiagnosticState() {
  using namespace vesk::orl::memory;
  for (TraceStackEntry& level : traceStack) {
    level.threadId = 0;
  }
  initTraceStackLevels();
  traceStackTop = -1;
  visualFrameNumber = 0;
  physicFrameNumber = 0;
  discardIdentifierRecords(traceIdentifierRegistry);
  discardIdentifierRecords(resourceIdentifierRegistry);
}

}  // namespace diagtest

#endif  // MEMORYDLL_TESTS_DIAG_DIAG_TEST_SUPPORT_H
