// The notice on a terminal says what the Enter it waits for does; on a pipe
// it is the one line and waits for nothing. Each case runs the notice host
// in a child process, on a pseudo-terminal or on pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "child_output.h"

namespace {

using memtest::Clock;
using memtest::readLine;
using memtest::readToEnd;
using memtest::waitOrKill;

struct Report {
  const char* mode;
  const char* notice;
  const char* prompt;
  bool recoverable;
};

const Report kReports[] = {
    {"recoverable",
     "Quellvarden Memory Error: memory.dll: sanity check: block size 100663297 (96.00 MB) "
     "doesn't seem sane\n",
     "Press Enter to continue.\n", true},
    {"fatal", "Quellvarden Memory Error: memory.dll: all alloc attempts failed for size 100\n",
     "Press Enter to end the process.\n", false},
};

[[noreturn]] void execHost(const Report& report) {
  ::execl(MEMORYDLL_NOTICE_HOST, MEMORYDLL_NOTICE_HOST, report.mode, static_cast<char*>(nullptr));
  ::_exit(127);
}

// A recoverable report lets the host finish normally; a fatal one ends it by
// the access fault.
void expectEnd(const Report& report, int status, const std::string& text) {
  if (report.recoverable) {
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << text;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV) << text;
  }
}

// Long enough that a host which did not wait would have gone on meanwhile.
void expectStillWaiting(pid_t child, const std::string& text) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the notice did not wait\n" << text;
}

TEST(TerminalNotice, OnATerminalTheSecondLineSaysWhatEnterDoes) {
  for (const Report& report : kReports) {
    SCOPED_TRACE(report.mode);
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0) << "forkpty failed";
    if (child == 0) {
      execHost(report);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string text;
    EXPECT_TRUE(readLine(master, text, "Press Enter", deadline)) << text;
    EXPECT_EQ(text, std::string(report.notice) + report.prompt);
    expectStillWaiting(child, text);

    ASSERT_EQ(::write(master, "\n", 1), 1);
    if (report.recoverable) {
      EXPECT_TRUE(readLine(master, text, "allocation returned a block", deadline)) << text;
    }
    const int status = waitOrKill(child, deadline);
    ::close(master);
    expectEnd(report, status, text);
  }
}

// stdin and stderr are pipes: the notice is its one line, and the host goes
// on (or stops) without reading stdin, which is left open and empty.
TEST(TerminalNotice, APipeGetsOnlyTheOneLineAndNothingWaits) {
  for (const Report& report : kReports) {
    SCOPED_TRACE(report.mode);
    int input[2];
    int errors[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(errors), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(errors[1], STDERR_FILENO);
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, STDOUT_FILENO);
      execHost(report);
    }
    ::close(input[0]);
    ::close(errors[1]);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string text;
    EXPECT_TRUE(readToEnd(errors[0], text, deadline)) << text;
    const int status = waitOrKill(child, deadline);
    ::close(errors[0]);
    ::close(input[1]);
    EXPECT_EQ(text, report.notice);
    expectEnd(report, status, text);
  }
}

// stdin is a terminal but stderr goes to a log: the log gets the notice
// alone, the terminal the line about Enter.
TEST(TerminalNotice, WithStderrInALogTheTerminalStillSaysWhatEnterDoes) {
  for (const Report& report : kReports) {
    SCOPED_TRACE(report.mode);
    int errors[2];
    ASSERT_EQ(::pipe(errors), 0);
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0) << "forkpty failed";
    if (child == 0) {
      ::dup2(errors[1], STDERR_FILENO);
      execHost(report);
    }
    ::close(errors[1]);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string onTerminal;
    EXPECT_TRUE(readLine(master, onTerminal, "Press Enter", deadline)) << onTerminal;
    EXPECT_EQ(onTerminal, report.prompt);
    expectStillWaiting(child, onTerminal);

    ASSERT_EQ(::write(master, "\n", 1), 1);
    std::string log;
    EXPECT_TRUE(readToEnd(errors[0], log, deadline)) << log;
    const int status = waitOrKill(child, deadline);
    ::close(errors[0]);
    ::close(master);
    EXPECT_EQ(log, report.notice);
    expectEnd(report, status, log);
  }
}

}  // namespace
