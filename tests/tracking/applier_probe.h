// How many threads named as the library names its applier the calling
// process has, from /proc: the tests see the thread without any hook.
#ifndef MEMORYDLL_TESTS_TRACKING_APPLIER_PROBE_H
#define MEMORYDLL_TESTS_TRACKING_APPLIER_PROBE_H

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <string>

inline int applierThreads() {
  int found = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') {
        continue;
      }
      std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      found += name == "memorydll-apply" ? 1 : 0;
    }
    ::closedir(tasks);
  }
  return found;
}

#endif  // MEMORYDLL_TESTS_TRACKING_APPLIER_PROBE_H
