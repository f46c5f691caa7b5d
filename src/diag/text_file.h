// Report texts go to files in text mode, replacing earlier content, and
// through "%s" so that a '%' in them is written as it is.
#ifndef MEMORYDLL_DIAG_TEXT_FILE_H
#define MEMORYDLL_DIAG_TEXT_FILE_H

#include <cstdio>

namespace vesk::orl::memory {

// A null path or a file that does not open writes nothing.
inline void writeTextFile(const char* path, const char* text) noexcept {
  if (path == nullptr) {
    return;
  }
  std::FILE* file = std::fopen(path, "wt");
  if (file == nullptr) {
    return;
  }
  std::fprintf(file, "%s", text);
  std::fclose(file);
}

}  // namespace vesk::orl::memory

#endif  // MEMORYDLL_DIAG_TEXT_FILE_H
