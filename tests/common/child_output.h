// Reading what a host program in a child process writes to a terminal or a
// pipe, with deadlines, so a host that hangs fails the test instead of
// stalling it.
#ifndef MEMORYDLL_TESTS_COMMON_CHILD_OUTPUT_H
#define MEMORYDLL_TESTS_COMMON_CHILD_OUTPUT_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace memtest {

using Clock = std::chrono::steady_clock;

// Reads what has arrived on fd, or waits for it until the deadline; carriage
// returns (a terminal's line ends) are dropped. False at the deadline or once
// the writer has closed its end.
inline bool readSome(int fd, std::string& text, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd poller{fd, POLLIN, 0};
    const int ready = ::poll(&poller, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    char chunk[256];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      return false;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] != '\r') {
        text += chunk[i];
      }
    }
    return true;
  }
}

// Reads until a whole line holding marker has arrived.
inline bool readLine(int fd, std::string& text, const std::string& marker,
                     Clock::time_point deadline) {
  for (;;) {
    const std::size_t at = text.find(marker);
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      return true;
    }
    if (!readSome(fd, text, deadline)) {
      return false;
    }
  }
}

// Reads until the writer has closed its end; false if the deadline came first.
inline bool readToEnd(int fd, std::string& text, Clock::time_point deadline) {
  while (readSome(fd, text, deadline)) {
  }
  return Clock::now() < deadline;
}

// Waits for the child to end; kills it when it does not end in time.
inline int waitOrKill(pid_t child, Clock::time_point deadline) {
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "host did not end in time";
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

}  // namespace memtest

#endif  // MEMORYDLL_TESTS_COMMON_CHILD_OUTPUT_H
