// Files for tests: a whole file read as text, and a path in the scratch
// directory (TMPDIR, else /tmp) that names the test program and its process.
#ifndef MEMORYDLL_TESTS_COMMON_SCRATCH_FILES_H
#define MEMORYDLL_TESTS_COMMON_SCRATCH_FILES_H

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace memtest {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// prefix names the program, e.g. "tally": /tmp/memorydll-tally-PID-name.
inline std::string scratchPath(const std::string& prefix, const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/memorydll-" + prefix + "-" +
         std::to_string(::getpid()) + "-" + name;
}

}  // namespace memtest

#endif  // MEMORYDLL_TESTS_COMMON_SCRATCH_FILES_H
