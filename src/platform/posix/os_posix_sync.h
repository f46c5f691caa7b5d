// How the Windows-style thread priority levels land on Linux scheduling.
#ifndef MEMORYDLL_PLATFORM_POSIX_OS_POSIX_SYNC_H
#define MEMORYDLL_PLATFORM_POSIX_OS_POSIX_SYNC_H

namespace vesk::orl::os {

// Idle runs the thread under SCHED_IDLE. Every other level keeps (or, coming
// from idle, restores) SCHED_OTHER and sets the thread's nice value to the
// process's own plus niceOffset, clamped to -20..19. Raising a thread above
// the process needs privilege or RLIMIT_NICE; without it the call fails and
// the thread keeps its priority, which callers ignore.
struct PosixPriority {
  bool idle;
  int niceOffset;
};

// Levels: -15 idle, -1 below normal, 0 normal, 1 above normal, 15 time
// critical; levels in between go to the nearest one towards normal.
PosixPriority posixPriorityFor(int level) noexcept;

}  // namespace vesk::orl::os

#endif  // MEMORYDLL_PLATFORM_POSIX_OS_POSIX_SYNC_H
