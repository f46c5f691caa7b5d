// The tracking build's reports while another thread's memory-error notice
// waits on a terminal: nothing the reports or the recording take is held by
// the waiting thread, so they all finish before Enter is sent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "terminal_host.h"

namespace {

using memtest::Clock;
using memtest::readLine;
using memtest::waitOrKill;

struct Case {
  const char* mode;
  const char* reports;  // what the host finds while the notice waits
  const char* notice;
};

class ReportsWhileNoticeWaits : public testing::TestWithParam<Case> {};

TEST_P(ReportsWhileNoticeWaits, FinishBeforeTheNoticeIsDismissed) {
  const Case& c = GetParam();
  int master = -1;
  const pid_t child = memtest::startOnTerminal(MEMORYDLL_NOTICE_HOST, c.mode, master);
  ASSERT_GE(child, 0) << "forkpty failed";
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string text;
  EXPECT_TRUE(readLine(master, text, "reports:", deadline)) << text;
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the notice no longer waits\n" << text;
  EXPECT_NE(text.find(c.notice), std::string::npos) << text;
  EXPECT_NE(text.find(c.reports), std::string::npos) << text;

  ASSERT_EQ(::write(master, "\n", 1), 1);
  if (std::string(c.mode) == "recoverable") {
    EXPECT_TRUE(readLine(master, text, "done:", Clock::now() + std::chrono::seconds(30))) << text;
    EXPECT_NE(text.find("done: bytes=0\n"), std::string::npos) << text;
  }
  status = waitOrKill(child, Clock::now() + std::chrono::seconds(30));
  ::close(master);
  if (std::string(c.mode) == "recoverable") {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << text;
  } else {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer reports the deliberate fault and exits instead.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
        << "status " << status << text;
#else
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status << text;
#endif
  }
}

// While a recoverable notice waits, every allocation is still recorded
// (20 + 100 + 64 bytes). Once a fatal one is up, the library is in pass-through
// mode: nothing more is recorded, and the pooled block released by the other
// thread has already been taken back.
INSTANTIATE_TEST_SUITE_P(
    Tracking, ReportsWhileNoticeWaits,
    testing::Values(
        Case{"recoverable",
             "reports: leak report written; allocation history written; traced=1 bytes=184\n",
             "doesn't seem sane"},
        Case{"fatal",
             "reports: leak report written; allocation history written; traced=0 bytes=0\n",
             "is deallocating main thread memory"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.mode); });

}  // namespace
