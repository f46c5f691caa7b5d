// Death tests re-run the test binary in a fresh process ("threadsafe"), so a
// child never inherits another thread's half-done state.
#include <gtest/gtest.h>

// The library stops the process with a deliberate access fault; the
// sanitizers must let that fault kill the process as it would without them.
extern "C" const char* __asan_default_options() { return "handle_segv=0"; }
extern "C" const char* __tsan_default_options() { return "handle_segv=0"; }

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
