// Runs a host program on a pseudo-terminal, so that a memory-error notice
// waits for Enter the way it does for a person at a terminal.
#ifndef MEMORYDLL_TESTS_COMMON_TERMINAL_HOST_H
#define MEMORYDLL_TESTS_COMMON_TERMINAL_HOST_H

#include <pty.h>
#include <unistd.h>

#include "child_output.h"

namespace memtest {

// Starts program (with one argument, or none when it is null) on a new
// pseudo-terminal whose controlling side goes to master; -1 when that failed.
inline pid_t startOnTerminal(const char* program, const char* argument, int& master) {
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    ::execl(program, program, argument, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

}  // namespace memtest

#endif  // MEMORYDLL_TESTS_COMMON_TERMINAL_HOST_H
