// The lock order's check in a debug build: locks taken in their order pass,
// a lock taken while one of a higher rank is held stops the process with a
// line that says so. A build with NDEBUG has no check to test.
#include <gtest/gtest.h>

#include "diag/tracking/block_tables.h"
#include "diag/tracking/lock_order.h"
#include "diag/tracking/tracker.h"

namespace {

namespace tracking = vesk::orl::memory::tracking;

#if defined(MEMORYDLL_LOCK_RANKS)
TEST(LockOrder, InOrderPassesAndOutOfOrderStops) {
  {
    tracking::trackingLock.lock();
    tracking::heapShards[0].lock.lock();
    tracking::heapShards[1].lock.lock();  // shards: several at once, in order
    {
      tracking::HistogramGuard histogram;
      tracking::HistogramGuard again;  // re-entrant
    }
    tracking::heapShards[1].lock.unlock();
    tracking::heapShards[0].lock.unlock();
    tracking::trackingLock.unlock();
  }
  EXPECT_DEATH(
      {
        tracking::HistogramGuard histogram;
        tracking::trackingLock.lock();
      },
      "lock of rank 1 taken out of order");
  EXPECT_DEATH(
      {
        tracking::heapShards[0].lock.lock();
        tracking::trackingLock.lock();
      },
      "lock of rank 1 taken out of order");
  EXPECT_DEATH(
      {
        tracking::trackingLock.lock();
        tracking::trackingLock.lock();  // not re-entrant: a deadlock
      },
      "lock of rank 1 taken out of order");
}
#else
TEST(LockOrder, CheckedInDebugBuildsOnly) {
  GTEST_SKIP() << "built with NDEBUG: the lock order is not checked";
}
#endif

}  // namespace
